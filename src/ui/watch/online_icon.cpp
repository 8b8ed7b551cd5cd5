/*
 * Wraps an icon in an icon engine that paints the base icon and then a green, white-rimmed dot in
 * the lower right corner. pixmap and clone go through that same paint, and the size queries answer
 * for any size. So the dot appears at every size that is asked for.
 */
#include "ui/watch/online_icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <utility>

namespace korvex::ui {
namespace {

class OnlineDotEngine final : public QIconEngine {
  public:
    explicit OnlineDotEngine(QIcon base) : base_(std::move(base)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override {
        base_.paint(painter, rect, Qt::AlignCenter, mode, state);
        // A third of the side, at least 4 px, with a light rim so it shows on a dark panel too.
        const int side = std::max(4, std::min(rect.width(), rect.height()) / 3);
        // QRect's right and bottom are its last pixel, so +1 puts the dot flush with the corner.
        // For a 24 px icon the side is max(4, 8) = 8, and the dot spans 16 to 24.
        const QRectF dot(rect.right() + 1 - side, rect.bottom() + 1 - side, side, side);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(QColor(255, 255, 255), std::max(1.0, side / 6.0)));
        painter->setBrush(QColor(0x2e, 0xcc, 0x40));
        painter->drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // Any requested size is reported as available as asked, since the dot is drawn at any size.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return base_.availableSizes(mode, state);
    }
    QIconEngine *clone() const override { return new OnlineDotEngine(base_); }
    QString key() const override { return QStringLiteral("korvex-online-dot"); }

  private:
    QIcon base_;
};

} // namespace

QIcon WithOnlineDot(const QIcon &base) {
    return QIcon(new OnlineDotEngine(base));
}

} // namespace korvex::ui
