// Drawing the week strip and the usual view, as hovering and every round redraw them: a busy week
// (on-line and off-line every 5 minutes, seven nights not observed) and 168 usual cells.
//
//   QT_QPA_PLATFORM=offscreen bench_strip_paint
#include "core/usual_hours.h"
#include "ui/watch/usual_strip.h"
#include "ui/watch/week_strip.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

template <typename Widget> double MedianFrameMs(Widget &widget) {
    std::vector<double> frames;
    QPixmap target(widget.size());
    for (int i = 0; i < 31; ++i) {
        QElapsedTimer timer;
        timer.start();
        widget.render(&target);
        frames.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(frames.begin(), frames.end());
    return frames[frames.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QDate today = QDate::currentDate();
    // from is the start of the day six days back and to is the start of tomorrow, so the periods
    // cover seven whole local days, today included.
    const korvex::UnixTime from = today.addDays(-6).startOfDay().toSecsSinceEpoch();
    const korvex::UnixTime to = today.addDays(1).startOfDay().toSecsSinceEpoch();
    std::vector<korvex::WatchPeriod> periods;
    // A period of 300 seconds starts every 600 seconds, five minutes in and five out; on a week
    // without a clock change that is 7 × 86400 / 600 = 1008 periods.
    for (korvex::UnixTime t = from; t < to; t += 600) {
        // Night is the first six hours after each day's start counted from from, so 36 of the 144
        // periods a day are Unobserved and the rest Online.
        const bool night = (t - from) % 86400 < 6 * 3600;
        periods.push_back(
            {t, t + 300, night ? korvex::WatchPeriod::Kind::Unobserved : korvex::WatchPeriod::Kind::Online});
    }
    korvex::ui::WeekStrip week;
    week.resize(705, 128);
    week.SetPeriods(periods, today);
    std::printf("week strip, %zu periods: %.2f ms a frame (median of 31; target <= 16)\n", periods.size(),
                MedianFrameMs(week));
    // The same periods drawn at about four times the area, to see how the frame time grows with
    // the size.
    week.resize(1400, 400);
    std::printf("  at 1400 x 400: %.2f ms a frame\n", MedianFrameMs(week));

    // Only the cells matter here: their observed and on-line seconds are overwritten below, while
    // their weekday and hour are kept.
    korvex::UsualHours cells = korvex::ComputeUsualHours({}, {}, 0, 0);
    for (korvex::UsualCell &cell : cells) {
        // Hours 0, 5, 10, 15 and 20 are barely observed (300 s); every other hour has eight hours
        // observed.
        cell.observedSeconds = (cell.hour % 5 == 0) ? 300 : 8 * 3600;
        // Multiplying before dividing keeps the integer share exact: weekday 1, hour 3 gives (24 +
        // 3) % 10 = 7, so 28800 × 7 / 10 = 20160 seconds on-line.
        cell.onlineSeconds = cell.observedSeconds * ((cell.weekday * 24 + cell.hour) % 10) / 10;
    }
    korvex::ui::UsualStrip usual;
    usual.resize(705, 128);
    usual.SetCells(cells);
    std::printf("usual view, 168 cells: %.2f ms a frame (median of 31; target <= 16)\n",
                MedianFrameMs(usual));
    return 0;
}
