/*
 * Turns a member's stored state changes and watched stretches into the on-line and not-observed
 * spans a strip draws. WatchPeriods walks the stretches and the rows in a single pass with one
 * shared row index, so both must be oldest first. WithTimeToCome then pads a span of days that is
 * drawn before it has ended.
 */
#include "core/watch_periods.h"

#include <algorithm>

namespace korvex {

UnixTime MaxRoundGap(UnixTime intervalSeconds) {
    // An interval of 300 s gives 610 s, the same limit StaleSince applies with kStaleGraceSeconds.
    return 2 * intervalSeconds + 10;
}

std::string_view PeriodKindName(WatchPeriod::Kind kind) {
    return kind == WatchPeriod::Kind::Online ? "online" : "unobserved";
}

std::vector<WatchPeriod> WatchPeriods(const std::vector<HistoryRow> &rows,
                                      const std::vector<ObservedStretch> &stretches, UnixTime from,
                                      UnixTime to) {
    std::vector<WatchPeriod> out;
    const auto add = [&out](UnixTime a, UnixTime b, WatchPeriod::Kind kind) {
        if (b <= a)
            return;
        // Touching spans of one kind are one span (an activity change, back-to-back stretches).
        if (!out.empty() && out.back().kind == kind && out.back().to >= a) {
            out.back().to = std::max(out.back().to, b);
            return;
        }
        out.push_back({a, b, kind});
    };
    UnixTime cursor = from; // everything before it is drawn
    std::size_t row = 0;    // rows before it have started
    bool online = false;    // the state of the last row started
    for (const ObservedStretch &stretch : stretches) {
        // Only the last stretch may run on to to, and only when its last round is recent. With
        // maxGap 610 and to 10000, a stretch ending at 9500 is extended and one ending at 9300 is
        // not.
        const bool goesOn = &stretch == &stretches.back() && to - stretch.to <= stretch.maxGap;
        const UnixTime start = std::max(stretch.from, from);
        const UnixTime end = std::min(goesOn ? to : stretch.to, to);
        // A stretch that is empty after clamping, or that ends before what is already drawn, adds
        // no span.
        if (end <= cursor || end <= start) {
            // Still move through the rows, so the state at a later stretch is right.
            while (row < rows.size() && rows[row].time <= stretch.to)
                online = rows[row++].state.state == WatchState::Online;
            continue;
        }
        // The gap between what is already drawn and this stretch's start is not observed.
        add(cursor, std::max(cursor, start), WatchPeriod::Kind::Unobserved);
        UnixTime at = std::max(cursor, start);
        // Rows up to the stretch's start set the state it begins in, including a leading row from
        // before from.
        while (row < rows.size() && rows[row].time <= at)
            online = rows[row++].state.state == WatchState::Online;
        while (at < end) {
            // Each step runs to the next change or to the stretch's end. Only on-line steps are
            // added, so off-line time inside a stretch is left out.
            const UnixTime next = row < rows.size() ? std::min(rows[row].time, end) : end;
            if (online)
                add(at, next, WatchPeriod::Kind::Online);
            at = next;
            while (row < rows.size() && rows[row].time <= at)
                online = rows[row++].state.state == WatchState::Online;
        }
        cursor = end;
    }
    // Time after the last stretch, or the whole of [from, to) when there are no stretches, is not
    // observed.
    add(cursor, to, WatchPeriod::Kind::Unobserved);
    return out;
}

UnixTime ObservedUntil(UnixTime from, UnixTime now, UnixTime end) {
    // A now before from gives from, and a now past end gives end.
    return std::clamp(now, from, end);
}

std::vector<WatchPeriod> WithTimeToCome(std::vector<WatchPeriod> periods, UnixTime until, UnixTime end) {
    // Nothing is left to come once the span has been read to its end.
    if (until >= end)
        return periods;
    // A not-observed last period that reaches until is stretched to end, rather than adding a
    // second period touching it.
    if (!periods.empty() && periods.back().kind == WatchPeriod::Kind::Unobserved &&
        periods.back().to >= until)
        periods.back().to = end;
    else
        periods.push_back({until, end, WatchPeriod::Kind::Unobserved});
    return periods;
}

} // namespace korvex
