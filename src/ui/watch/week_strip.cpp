/*
 * Draws a member's week as seven rows of 24 hour cells, the bottom row being lastDay and each row
 * above it the day before, with a legend under the grid and an hour cursor over it. SetPeriods
 * stores the periods and the day, rebuilds the accessible description and asks for a repaint.
 * Spans turns periods into per-day fractions of a day, and both paintEvent and Description draw on
 * it. The tooltip text comes from CellText, which walks the same periods independently, treating
 * gaps between them as off-line time. The grid geometry, legend, tooltip and colour helpers are
 * free functions that other hour grids can share.
 */
#include "ui/watch/week_strip.h"

#include "ui/light_palette.h"
#include "ui/watch/strip_accessible.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QStringList>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace korvex::ui {
namespace {

constexpr int kLabelWidth = 64;   // "Пн 14.12" on the left of each row
constexpr int kHeaderHeight = 14; // hour numbers above the grid
constexpr int kDays = 7;
constexpr int kHours = 24;
constexpr int kLegendHeight = 18; // the samples under the grid
// At most this many tooltip lines: nine periods and one "и ещё" line.
constexpr qsizetype kTipLines = 10;
// The lowest shade a partly covered on-line column gets, so a short visit still shows as a visible
// tick.
constexpr double kTickShade = 0.6; // of the fill colour, for a column a visit covers only in part

// "3 периода", "5 периодов", "21 период".
QString PeriodsText(qsizetype count) {
    // Russian plural choice: 11–14 always take "периодов"; otherwise the last digit decides. For
    // example, 21 gives tens 21 and ones 1, so "21 период"; 112 gives tens 12, so "112 периодов".
    const qsizetype tens = count % 100;
    const qsizetype ones = count % 10;
    const char *word = (tens >= 11 && tens <= 14) ? "периодов"
                       : ones == 1                ? "период"
                       : (ones >= 2 && ones <= 4) ? "периода"
                                                  : "периодов";
    return QString::number(count) + u' ' + QString::fromUtf8(word);
}

// A sample of how a kind of time is drawn, for the legend.
QPixmap Sample(const QBrush &brush) {
    // White first, so a pattern brush such as the hatch is seen on the grid's own white; the
    // border rect is shrunk by one so it stays inside the pixmap.
    QPixmap pixmap(18, 10);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.fillRect(pixmap.rect(), brush);
    painter.setPen(QColor(128, 128, 128));
    painter.drawRect(pixmap.rect().adjusted(0, 0, -1, -1));
    return pixmap;
}

// "19:32", or "13.12 19:32" when the time is on another day than the cell's.
QString ClockText(UnixTime time, const QDate &day) {
    // The time is shown in local time, and the date is added only when it falls on a day other
    // than the cell's, as with a period that began the evening before.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(time);
    return local.toString(local.date() == day ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM HH:mm"));
}

// Seconds of local wall-clock time since the day's midnight; a day that ends is its full length.
double PartOfDay(const QDateTime &moment, const QDate &day) {
    // A clipped end at the next midnight has time 00:00, so it would read as 0; a moment past the
    // day therefore counts as the whole day.
    if (moment.date() > day)
        return 1.0;
    const QTime time = moment.time();
    // Wall-clock position, not elapsed seconds, so on a clock-change day the fraction follows what
    // the clock showed.
    return (time.msecsSinceStartOfDay() / 1000.0) / 86400.0;
}

} // namespace

WeekStrip::WeekStrip(QWidget *parent) : QWidget(parent) {
    // paintEvent fills the whole widget itself, so Qt need not erase it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Когда в сети за неделю"));
    AddLegend();
    AddCursor();
}

void WeekStrip::AddCursor() {
    // The cursor works through these callbacks: the words of a cell use the current time, and it
    // starts at the bottom row (lastDay) and the current hour.
    new HourCursor(this, {.words =
                              [this](int day, int hour) {
                                  return WeekCellWords(periods_, lastDay_, day, hour,
                                                       QDateTime::currentSecsSinceEpoch());
                              },
                          .rect = [this](int day, int hour) { return CellRect(day, hour); },
                          .start =
                              [] {
                                  return std::pair{kDays - 1, QTime::currentTime().hour()};
                              }});
}

void WeekStrip::AddLegend() {
    // The samples use the same brushes paintEvent uses, so the legend matches the grid.
    legend_ =
        HourLegend(this, {{QStringLiteral("в сети"), QBrush(FillColour())},
                          {QStringLiteral("не в сети"), QBrush(Qt::white)},
                          {QStringLiteral("не наблюдалось"), QBrush(UnobservedColour(), Qt::BDiagPattern)}});
}

QWidget *HourLegend(QWidget *parent, const std::vector<std::pair<QString, QBrush>> &samples) {
    auto *legend = new QWidget(parent);
    legend->setObjectName(QStringLiteral("Legend"));
    auto *row = new QHBoxLayout(legend);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // Each sample becomes the buddy of its words; the trailing stretch keeps the pairs packed to
    // the left.
    for (const auto &[words, brush] : samples) {
        auto *sample = new QLabel(legend);
        sample->setPixmap(Sample(brush));
        auto *text = new QLabel(words, legend);
        text->setTextFormat(Qt::PlainText);
        text->setBuddy(sample);
        row->addWidget(sample);
        row->addWidget(text);
        row->addSpacing(12);
    }
    row->addStretch(1);
    return legend;
}

QString UnbrokenToolTip(const QString &text) {
    // Escaped first so period text can never be read as markup; pre keeps a line such as "в сети
    // 19:32–20:10" from wrapping.
    return QStringLiteral("<p style='white-space:pre'>") +
           text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>")) + QStringLiteral("</p>");
}

QColor FaintColour(const QColor &from, const QColor &background, double minRatio) {
    const auto mix = [&](double t) {
        const auto channel = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
        return QColor(channel(from.red(), background.red()), channel(from.green(), background.green()),
                      channel(from.blue(), background.blue()));
    };
    // A colour already below the ratio is returned as is; the search below only fades colours that
    // start above it.
    if (ContrastRatio(from, background) < minRatio)
        return from;
    // Bisection on the mix toward the background: reads is the furthest mix known to keep
    // minRatio. After 24 halvings the step is under one 16-millionth, finer than a colour channel.
    double reads = 0, fails = 1; // the contrast falls as the colour nears the background
    for (int step = 0; step < 24; ++step) {
        const double t = (reads + fails) / 2;
        (ContrastRatio(mix(t), background) >= minRatio ? reads : fails) = t;
    }
    return mix(reads);
}

void WeekStrip::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The legend runs along the bottom kLegendHeight strip, to the right of the day labels.
    legend_->setGeometry(kLabelWidth, height() - kLegendHeight, std::max(0, width() - kLabelWidth),
                         kLegendHeight);
}

QString WeekStrip::CellText(const std::vector<WatchPeriod> &periods, const QDate &lastDay, int day, int hour,
                            UnixTime now) {
    // Out-of-range cells, including HourCellAt's (-1, -1) outside the grid, have no text.
    if (!lastDay.isValid() || day < 0 || day >= kDays || hour < 0 || hour >= kHours)
        return {};
    // Row 0 is six days before lastDay: with lastDay 14.12, row 0 is 08.12.
    const QDate date = lastDay.addDays(day - (kDays - 1));
    const UnixTime cellFrom = QDateTime(date, QTime(hour, 0)).toSecsSinceEpoch();
    // The last hour ends at the next day's start, since QTime(24, 0) is not valid.
    const UnixTime cellTo = hour + 1 < kHours ? QDateTime(date, QTime(hour + 1, 0)).toSecsSinceEpoch()
                                              : date.addDays(1).startOfDay().toSecsSinceEpoch();
    const UnixTime to = std::min<UnixTime>(cellTo, now);
    // A cell wholly after now is time to come and has no text.
    if (to <= cellFrom)
        return {};
    // The time between the periods is watched off-line time.
    QStringList lines;
    const auto add = [&lines, &date](const char *words, UnixTime a, UnixTime b) {
        if (b <= a)
            return; // a tail cut off by now: nothing to tell
        const QString from = ClockText(a, date);
        const QString until = ClockText(b, date);
        if (from == until) {
            // Within one minute: a visit is told as a moment, a moment of anything else is noise.
            if (std::string_view(words) == "в сети")
                lines << QStringLiteral("в сети в ") + from;
            return;
        }
        lines << QString::fromUtf8(words) + QLatin1Char(' ') + from + QStringLiteral("–") + until;
    };
    const UnixTime weekFrom = lastDay.addDays(1 - kDays).startOfDay().toSecsSinceEpoch();
    const UnixTime weekTo = std::min<UnixTime>(lastDay.addDays(1).startOfDay().toSecsSinceEpoch(), now);
    // at marks where the time already told ends; a period starting after it leaves an off-line gap
    // from at. Lines give whole periods touching the cell, not just the part inside it.
    UnixTime at = weekFrom;
    for (const WatchPeriod &period : periods) {
        const UnixTime end = std::min(period.to, now);
        if (period.from > at && period.from > cellFrom && at < to)
            add("не в сети", at, std::min(period.from, now));
        if (period.from < to && end > cellFrom)
            add(period.kind == WatchPeriod::Kind::Online ? "в сети" : "не наблюдалось", period.from, end);
        // max keeps at from moving back when a period ends inside one already passed.
        at = std::max(at, end);
    }
    // Off-line time runs from the last period to the week's end, or to now within the current day.
    if (at < to)
        add("не в сети", at, weekTo);
    // For example, 14 lines gives rest = 14 − 9 = 5: nine lines are kept, followed by "и ещё 5
    // периодов", for ten in all.
    if (lines.size() > kTipLines) {
        // A busy hour: the first periods and how many more, not a tooltip taller than the screen.
        const qsizetype rest = lines.size() - (kTipLines - 1);
        lines.resize(kTipLines - 1);
        lines << QStringLiteral("и ещё %1").arg(PeriodsText(rest));
    }
    return lines.join(QLatin1Char('\n'));
}

bool WeekStrip::event(QEvent *event) {
    if (event->type() != QEvent::ToolTip)
        return QWidget::event(event);
    auto *help = static_cast<QHelpEvent *>(event);
    // The cell under the pointer, found from the same grid paintEvent draws.
    const auto [day, hour] = HourCellAt(gridRect(), help->pos());
    const QString text = CellText(periods_, lastDay_, day, hour, QDateTime::currentSecsSinceEpoch());
    if (text.isEmpty()) {
        QToolTip::hideText();
        // With no text, any tooltip showing is hidden and the event is still reported as handled.
        event->ignore();
    } else {
        // Plain text, and a period is never broken across lines.
        QToolTip::showText(help->globalPos(), UnbrokenToolTip(text), this, CellRect(day, hour));
    }
    return true;
}

void WeekStrip::SetPeriods(std::vector<WatchPeriod> periods, const QDate &lastDay) {
    periods_ = std::move(periods);
    lastDay_ = lastDay;
    // The description is built once per change of data, not on each paint.
    setAccessibleDescription(Description(periods_, lastDay_));
    update();
}

QString WeekStrip::Description(const std::vector<WatchPeriod> &periods, const QDate &lastDay) {
    if (!lastDay.isValid())
        return {};
    // A part of the day as the clock shows it; the day's end is 24:00.
    const auto clock = [](double part) {
        // Fractions become minutes: 0.5 gives 720, so "12:00", and 1.0 gives "24:00" for a visit
        // lasting to midnight.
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
        // Days without on-line time are left out of the description.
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
    // Each period is clipped to each of the seven days, so a visit across midnight yields one span
    // on each day it touches.
    for (int day = 0; day < kDays; ++day) {
        const QDate date = lastDay.addDays(day - (kDays - 1));
        const QDateTime dayStart = date.startOfDay();
        const QDateTime dayEnd = date.addDays(1).startOfDay();
        const qint64 startSecs = dayStart.toSecsSinceEpoch();
        const qint64 endSecs = dayEnd.toSecsSinceEpoch();
        // A day without a clock change is plain seconds; local conversions of every period would
        // cost a frame far more than drawing it.
        const bool plainDay =
            endSecs - startSecs == 86400 && dayStart.offsetFromUtc() == dayEnd.offsetFromUtc();
        for (const WatchPeriod &period : periods) {
            // Periods outside the day, and empty or reversed ones, give no span.
            if (period.to <= startSecs || period.from >= endSecs || period.to <= period.from)
                continue;
            if (plainDay) {
                const qint64 from = std::max<qint64>(period.from, startSecs) - startSecs;
                const qint64 to = std::min<qint64>(period.to, endSecs) - startSecs;
                // For example, 10:00–14:00 on a plain day gives 36000/86400 ≈ 0.417 to 50400/86400
                // ≈ 0.583.
                spans.push_back({day, from / 86400.0, to / 86400.0, period.kind});
                continue;
            }
            const QDateTime from = std::max(QDateTime::fromSecsSinceEpoch(period.from), dayStart);
            const QDateTime to = std::min(QDateTime::fromSecsSinceEpoch(period.to), dayEnd);
            if (from >= to)
                continue;
            spans.push_back({day, PartOfDay(from, date), PartOfDay(to, date), period.kind});
        }
    }
    return spans;
}

QRect HourGridRect(QSize size, int labelWidth, int headerHeight, int footerHeight) {
    // Whole-pixel cells keep all 24 columns and 7 rows equal; the −1 leaves room for the closing
    // line at the right and bottom edges.
    const int cellWidth = std::max(1, (size.width() - labelWidth - 1) / kHours);
    const int cellHeight = std::max(1, (size.height() - headerHeight - footerHeight - 1) / kDays);
    return {labelWidth, headerHeight, cellWidth * kHours, cellHeight * kDays};
}

QRect HourCellRect(const QRect &grid, int row, int hour) {
    const int cellWidth = grid.width() / kHours;
    const int cellHeight = grid.height() / kDays;
    return {grid.left() + hour * cellWidth, grid.top() + row * cellHeight, cellWidth, cellHeight};
}

std::pair<int, int> HourCellAt(const QRect &grid, const QPoint &pos) {
    if (!grid.contains(pos))
        return {-1, -1};
    // min keeps the edge pixels in the last row and column.
    return {std::min(kDays - 1, (pos.y() - grid.top()) / (grid.height() / kDays)),
            std::min(kHours - 1, (pos.x() - grid.left()) / (grid.width() / kHours))};
}

void DrawHourGridLines(QPainter &painter, const QRect &grid) {
    const int cellWidth = grid.width() / kHours;
    const int cellHeight = grid.height() / kDays;
    for (int hour = 0; hour <= kHours; ++hour) {
        // Every sixth hour line is darker, so the eye finds 6, 12 and 18 at once.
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

QRect WeekStrip::gridRect() const {
    return HourGridRect(size(), kLabelWidth, kHeaderHeight, kLegendHeight);
}

QRect WeekStrip::CellRect(int day, int hour) const {
    return HourCellRect(gridRect(), day, hour);
}

QColor WeekStrip::FillColour() {
    return {0, 128, 0};
}

QColor WeekStrip::UnobservedColour() {
    return {176, 176, 176};
}

QColor WeekStrip::TimeToComeColour(const QPalette &palette) {
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    // A window colour that already stands out from the off-line white is used as it is.
    if (ContrastRatio(window, Qt::white) >= 3.0)
        return window;
    // A light desktop's window grey is all but the off-line white: the same grey, darker.
    return FaintColour(QColor(window.red() / 3, window.green() / 3, window.blue() / 3), Qt::white, 3.0);
}

void WeekStrip::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // Painting order matters: window, then the white off-line default, labels, time to come,
    // unobserved hatching, on-line columns, and grid lines on top.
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
    // Hour numbers every three hours, centred on their line.
    for (int hour = 0; hour < kHours; hour += 3)
        painter.drawText(QRect(grid.left() + hour * cellWidth - 10, 0, 20, kHeaderHeight), Qt::AlignCenter,
                         QString::number(hour));

    // Without a member, the grid is shown in the window's colour rather than as an all-white,
    // off-line week.
    if (!lastDay_.isValid()) // no member: no week, neither watched nor not
        painter.fillRect(grid, palette().window());
    // Hours that have not come yet are neither watched nor missed: drawn plain.
    std::vector<WatchPeriod> past = periods_;
    const UnixTime now = QDateTime::currentSecsSinceEpoch();
    // Periods starting at or after now are dropped, and the rest are cut at now, so time to come
    // is never drawn as watched.
    std::erase_if(past, [now](const WatchPeriod &period) { return period.from >= now; });
    for (WatchPeriod &period : past)
        period.to = std::min(period.to, now);
    if (lastDay_.isValid()) {
        const UnixTime weekEnd = lastDay_.addDays(1).startOfDay().toSecsSinceEpoch();
        // A single period from now to the week's end, cut into days by Spans, marks what is still
        // to come. When the week is over, its start is not before its end and Spans yields
        // nothing; the 8-day bound keeps it inside the week.
        for (const Span &span : Spans({{std::max(now, weekEnd - 8 * 86400), weekEnd}}, lastDay_)) {
            const int left = grid.left() + static_cast<int>(span.from * grid.width());
            const int right = grid.left() + static_cast<int>(span.to * grid.width());
            painter.fillRect(QRect(QPoint(left, grid.top() + span.day * cellHeight),
                                   QPoint(right, grid.top() + (span.day + 1) * cellHeight - 1)),
                             TimeToComeColour(palette()));
        }
    }
    // On-line time by how much of each pixel column it covers: a long visit is solid, a short one a
    // tick of its own, and many short ones close together a pale stretch rather than a solid block.
    std::vector<std::vector<double>> covered(kDays,
                                             std::vector<double>(static_cast<std::size_t>(grid.width())));
    for (const Span &span : Spans(past, lastDay_)) {
        if (span.kind == WatchPeriod::Kind::Online) {
            const double from = span.from * grid.width();
            const double to = std::min<double>(span.to * grid.width(), grid.width());
            for (int x = static_cast<int>(from); x < grid.width() && x < to; ++x)
                covered[span.day][x] += std::min<double>(x + 1, to) - std::max<double>(x, from);
            continue;
        }
        const int left = grid.left() + static_cast<int>(span.from * grid.width());
        // Unobserved time is at least one pixel wide, so a short gap in watching is not lost.
        const int right = std::max(left + 1, grid.left() + static_cast<int>(span.to * grid.width()));
        // Never drawn as off-line: hatched, so it reads as "not known" even in grey-scale.
        painter.fillRect(QRect(QPoint(left, grid.top() + span.day * cellHeight),
                               QPoint(right - 1, grid.top() + (span.day + 1) * cellHeight - 1)),
                         QBrush(UnobservedColour(), Qt::BDiagPattern));
    }
    const QColor fill = FillColour();
    for (int day = 0; day < kDays; ++day)
        for (int x = 0; x < grid.width(); ++x) {
            const double part = covered[day][x];
            if (part <= 0)
                continue;
            // A tick shows however short the visit.
            const double shade = part >= 0.999 ? 1.0 : std::clamp(part, kTickShade, 0.9);
            const auto mix = [shade](int to) {
                return static_cast<int>(std::lround(255 + (to - 255) * shade));
            };
            painter.setPen(QColor(mix(fill.red()), mix(fill.green()), mix(fill.blue())));
            painter.drawLine(grid.left() + x, grid.top() + day * cellHeight, grid.left() + x,
                             grid.top() + (day + 1) * cellHeight - 1);
        }

    // Drawn last, so the fills never cover the lines.
    DrawHourGridLines(painter, grid);
}

} // namespace korvex::ui
