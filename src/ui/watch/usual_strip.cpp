/*
 * Draws when a member is usually on-line as a grid of seven weekday rows by 24 hours, with day
 * names on the left, every third hour on top, and a line of words and a legend underneath.
 * SetCells stores the cells, puts their text in the line and the accessible description, and asks
 * for a repaint. paintEvent, the tooltip and the keyboard cursor all find cells through gridRect
 * and CellRect, so they agree on where each cell is. CellRect takes weekdays 1 to 7, while the
 * cursor and HourCellAt count rows from 0.
 */
#include "ui/watch/usual_strip.h"

#include "ui/watch/strip_accessible.h"
#include "ui/watch/week_strip.h"

#include <QDate>
#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace korvex::ui {
namespace {

// The day names are drawn right-aligned inside this column, 4 px short of the grid.
constexpr int kLabelWidth = 64;
constexpr int kHeaderHeight = 14;
constexpr int kLineHeight = 18;
constexpr int kLegendHeight = 18; // the samples, under the line of words
constexpr int kDays = 7;
constexpr int kHours = 24;
// Index 0 is Monday, matching row 0 and weekday 1.
constexpr const char *kDayNames[kDays] = {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};

} // namespace

UsualStrip::UsualStrip(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    line_ = new QLabel(this);
    line_->setObjectName(QStringLiteral("UsualLine"));
    line_->setTextFormat(Qt::PlainText);
    legend_ = HourLegend(
        this, {{QStringLiteral("не в сети"), QBrush(ShareColour(0))},
               {QStringLiteral("в сети половину времени"), QBrush(ShareColour(0.5))},
               {QStringLiteral("в сети всё время"), QBrush(ShareColour(1))},
               {QStringLiteral("мало наблюдений"), QBrush(WeekStrip::UnobservedColour(), Qt::BDiagPattern)}});
    AddCursor();
}

void UsualStrip::AddCursor() {
    new HourCursor(
        this, {.words = [this](int row, int hour) { return UsualCellWords(cells_, row, hour); },
               .rect = [this](int row, int hour) { return CellRect(row + 1, hour); },
               .start =
                   [] {
                       // dayOfWeek gives 1 for Monday to 7 for Sunday, so the first arrow lands on
                       // today's row and the current hour; Wednesday at 19:40 starts at row 2,
                       // hour 19.
                       return std::pair{QDate::currentDate().dayOfWeek() - 1, QTime::currentTime().hour()};
                   }});
}

void UsualStrip::SetCells(std::optional<UsualHours> cells) {
    cells_ = std::move(cells);
    const QString text = Text();
    line_->setText(text);
    setAccessibleDescription(text);
    update();
}

QString UsualStrip::Text() const {
    return cells_ ? QString::fromStdString(UsualHoursText(*cells_)) : QString();
}

void UsualStrip::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // A strip narrower than the label column gives the line and the legend zero width, not a
    // negative one.
    const int width = std::max(0, this->width() - kLabelWidth);
    // The line sits directly above the legend at the bottom; with a height of 200 the line starts
    // at y 164 and the legend at y 182.
    line_->setGeometry(kLabelWidth, height() - kLineHeight - kLegendHeight, width, kLineHeight);
    legend_->setGeometry(kLabelWidth, height() - kLegendHeight, width, kLegendHeight);
}

QRect UsualStrip::gridRect() const {
    // The bottom margin is the line and the legend together, 36 px, so the grid ends where the
    // line of words begins.
    return HourGridRect(size(), kLabelWidth, kHeaderHeight, kLineHeight + kLegendHeight);
}

QRect UsualStrip::CellRect(int weekday, int hour) const {
    return HourCellRect(gridRect(), weekday - 1, hour);
}

QColor UsualStrip::ShareColour(double share) {
    // Each channel moves linearly from 255 toward the on-line colour; at share 0.5 a channel of 0
    // gives lround(127.5) = 128.
    share = std::clamp(share, 0.0, 1.0);
    const QColor full = WeekStrip::FillColour();
    const auto mix = [share](int to) { return static_cast<int>(std::lround(255 + (to - 255) * share)); };
    return {mix(full.red()), mix(full.green()), mix(full.blue())};
}

void UsualStrip::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const QRect grid = gridRect();
    const int cellHeight = grid.height() / kDays;
    const int cellWidth = grid.width() / kHours;
    painter.setPen(palette().windowText().color());
    for (int day = 0; day < kDays; ++day)
        painter.drawText(QRect(0, grid.top() + day * cellHeight, kLabelWidth - 4, cellHeight),
                         Qt::AlignRight | Qt::AlignVCenter, QString::fromUtf8(kDayNames[day]));
    // Each hour number is centred on its hour's left edge in a box 20 px wide.
    for (int hour = 0; hour < kHours; hour += 3)
        painter.drawText(QRect(grid.left() + hour * cellWidth - 10, 0, 20, kHeaderHeight), Qt::AlignCenter,
                         QString::number(hour));
    // Without cells only the labels are painted; the grid area keeps the window colour.
    if (!cells_)
        return;
    painter.fillRect(grid, Qt::white);
    for (const UsualCell &cell : *cells_) {
        const QRect rect = CellRect(cell.weekday, cell.hour);
        // A cell with 599 observed seconds is hatched; one with 600 is shaded by its share.
        if (cell.observedSeconds < kFewSeconds)
            painter.fillRect(rect, QBrush(WeekStrip::UnobservedColour(), Qt::BDiagPattern));
        else
            painter.fillRect(rect, ShareColour(cell.onlineShare()));
    }
    // The lines are drawn after the fills so they stay visible over every cell.
    DrawHourGridLines(painter, grid);
}

bool UsualStrip::event(QEvent *event) {
    if (event->type() != QEvent::ToolTip)
        return QWidget::event(event);
    auto *help = static_cast<QHelpEvent *>(event);
    const auto [day, hour] = HourCellAt(gridRect(), help->pos());
    // Returning true with the event ignored shows no tooltip and hides any earlier one; day is
    // negative when the pointer is outside the grid.
    if (!cells_ || day < 0) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    // Cells are read as day * 24 + hour, so day 2, hour 19 reads element 67.
    const UsualCell &cell = (*cells_)[static_cast<std::size_t>(day * kHours + hour)];
    // "пн 19–20: в сети 75% из 6 ч 30 мин наблюдения"
    const UnixTime minutes = cell.observedSeconds / 60;
    QString text = QString::fromUtf8(kDayNames[day]) + QStringLiteral(" %1–%2: ").arg(hour).arg(hour + 1);
    // With nothing observed the tooltip says so instead of giving a percentage.
    if (cell.observedSeconds == 0)
        text += QStringLiteral("не наблюдалось");
    else
        text += QStringLiteral("в сети %1% из %2 ч %3 мин наблюдения")
                    .arg(std::lround(cell.onlineShare() * 100))
                    .arg(minutes / 60)
                    .arg(minutes % 60);
    // Qt hides the tooltip once the pointer leaves the given rect, so it follows cell by cell; day
    // + 1 turns the row back into a weekday.
    QToolTip::showText(help->globalPos(), UnbrokenToolTip(text), this, CellRect(day + 1, hour));
    return true;
}

} // namespace korvex::ui
