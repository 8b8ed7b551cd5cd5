#include "ui/watch/week_strip.h"

#include <QLocale>
#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvex::ui {
namespace {

constexpr int kLabelWidth = 64;   // "Пн 14.12" on the left of each row
constexpr int kHeaderHeight = 14; // hour numbers above the grid
constexpr int kDays = 7;
constexpr int kHours = 24;

// Seconds of local wall-clock time since the day's midnight; a day that ends is its full length.
double PartOfDay(const QDateTime &moment, const QDate &day) {
    if (moment.date() > day)
        return 1.0;
    const QTime time = moment.time();
    return (time.msecsSinceStartOfDay() / 1000.0) / 86400.0;
}

} // namespace

WeekStrip::WeekStrip(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Когда в сети за неделю"));
}

void WeekStrip::SetPeriods(std::vector<WatchPeriod> periods, const QDate &lastDay) {
    periods_ = std::move(periods);
    lastDay_ = lastDay;
    setAccessibleDescription(Description(periods_, lastDay_));
    update();
}

QString WeekStrip::Description(const std::vector<WatchPeriod> &periods, const QDate &lastDay) {
    if (!lastDay.isValid())
        return {};
    // A part of the day as the clock shows it; the day's end is 24:00.
    const auto clock = [](double part) {
        const int minutes = static_cast<int>(std::lround(part * 24 * 60));
        return QStringLiteral("%1:%2")
            .arg(minutes / 60, 2, 10, QChar(u'0'))
            .arg(minutes % 60, 2, 10, QChar(u'0'));
    };
    const QLocale russian(QLocale::Russian);
    QStringList days;
    const std::vector<Span> spans = Spans(periods, lastDay);
    for (int day = 0; day < kDays; ++day) {
        QStringList times;
        for (const Span &span : spans) {
            if (span.day == day && span.kind == WatchPeriod::Kind::Online)
                times << QStringLiteral("с %1 до %2").arg(clock(span.from), clock(span.to));
        }
        if (times.isEmpty())
            continue;
        const QDate date = lastDay.addDays(day - (kDays - 1));
        days << russian.dayName(date.dayOfWeek(), QLocale::ShortFormat) +
                    date.toString(QStringLiteral(" dd.MM ")) + times.join(QStringLiteral(", "));
    }
    if (days.isEmpty())
        return QStringLiteral("За эту неделю в сети не замечен.");
    return QStringLiteral("В сети: ") + days.join(QStringLiteral("; ")) + u'.';
}

std::vector<WeekStrip::Span> WeekStrip::Spans(const std::vector<WatchPeriod> &periods, const QDate &lastDay) {
    std::vector<Span> spans;
    if (!lastDay.isValid())
        return spans;
    for (int day = 0; day < kDays; ++day) {
        const QDate date = lastDay.addDays(day - (kDays - 1));
        const QDateTime dayStart = date.startOfDay();
        const QDateTime dayEnd = date.addDays(1).startOfDay();
        for (const WatchPeriod &period : periods) {
            const QDateTime from = std::max(QDateTime::fromSecsSinceEpoch(period.from), dayStart);
            const QDateTime to = std::min(QDateTime::fromSecsSinceEpoch(period.to), dayEnd);
            if (from >= to)
                continue;
            spans.push_back({day, PartOfDay(from, date), PartOfDay(to, date), period.kind});
        }
    }
    return spans;
}

QRect WeekStrip::gridRect() const {
    const int cellWidth = std::max(1, (width() - kLabelWidth - 1) / kHours);
    const int cellHeight = std::max(1, (height() - kHeaderHeight - 1) / kDays);
    return {kLabelWidth, kHeaderHeight, cellWidth * kHours, cellHeight * kDays};
}

QRect WeekStrip::CellRect(int day, int hour) const {
    const QRect grid = gridRect();
    const int cellWidth = grid.width() / kHours;
    const int cellHeight = grid.height() / kDays;
    return {grid.left() + hour * cellWidth, grid.top() + day * cellHeight, cellWidth, cellHeight};
}

QColor WeekStrip::FillColour() {
    return {0, 128, 0};
}

QColor WeekStrip::UnobservedColour() {
    return {176, 176, 176};
}

void WeekStrip::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const QRect grid = gridRect();
    painter.fillRect(grid, Qt::white);

    painter.setPen(palette().windowText().color());
    const int cellHeight = grid.height() / kDays;
    const int cellWidth = grid.width() / kHours;
    if (lastDay_.isValid()) {
        const QLocale russian(QLocale::Russian);
        for (int day = 0; day < kDays; ++day) {
            const QDate date = lastDay_.addDays(day - (kDays - 1));
            const QString label = russian.dayName(date.dayOfWeek(), QLocale::ShortFormat) +
                                  date.toString(QStringLiteral(" dd.MM"));
            painter.drawText(QRect(0, grid.top() + day * cellHeight, kLabelWidth - 4, cellHeight),
                             Qt::AlignRight | Qt::AlignVCenter, label);
        }
    }
    for (int hour = 0; hour < kHours; hour += 3)
        painter.drawText(QRect(grid.left() + hour * cellWidth - 10, 0, 20, kHeaderHeight), Qt::AlignCenter,
                         QString::number(hour));

    if (!lastDay_.isValid()) // no member: no week, neither watched nor not
        painter.fillRect(grid, palette().window());
    for (const Span &span : Spans(periods_, lastDay_)) {
        const int left = grid.left() + static_cast<int>(span.from * grid.width());
        // At least a pixel, so a short visit still shows.
        const int right = std::max(left + 1, grid.left() + static_cast<int>(span.to * grid.width()));
        const QRect part(QPoint(left, grid.top() + span.day * cellHeight),
                         QPoint(right - 1, grid.top() + (span.day + 1) * cellHeight - 1));
        if (span.kind == WatchPeriod::Kind::Online)
            painter.fillRect(part, FillColour());
        else // never drawn as off-line: hatched, so it reads as "not known" even in grey-scale
            painter.fillRect(part, QBrush(UnobservedColour(), Qt::BDiagPattern));
    }

    for (int hour = 0; hour <= kHours; ++hour) {
        painter.setPen(hour % 6 == 0 ? QColor(128, 128, 128) : QColor(216, 216, 216));
        const int x = grid.left() + hour * cellWidth;
        painter.drawLine(x, grid.top(), x, grid.bottom() + 1);
    }
    painter.setPen(QColor(128, 128, 128));
    for (int day = 0; day <= kDays; ++day) {
        const int y = grid.top() + day * cellHeight;
        painter.drawLine(grid.left(), y, grid.right() + 1, y);
    }
}

} // namespace korvex::ui
