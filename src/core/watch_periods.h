#pragma once
#include "core/watch_round.h"

#include <vector>

namespace korvex {

/// One stored change of a member's state.
struct HistoryRow {
    UnixTime time = 0;
    NickState state;
    bool operator==(const HistoryRow &) const = default;
};

/// Time one member was watched: from the first to the last of successful rounds that followed each
/// other at most maxGap seconds apart (2 x the interval + 10 s when they ran).
struct ObservedStretch {
    UnixTime from = 0;
    UnixTime to = 0;
    UnixTime maxGap = 0;
    bool operator==(const ObservedStretch &) const = default;
};

/// The longest time between two rounds that still counts as watching without a break.
UnixTime MaxRoundGap(UnixTime intervalSeconds);

/// A span of time drawn for a member: on-line, or not observed at all.
struct WatchPeriod {
    enum class Kind { Online, Unobserved };
    UnixTime from = 0;
    UnixTime to = 0;
    Kind kind = Kind::Online;
    bool operator==(const WatchPeriod &) const = default;
};

/// "online", "unobserved".
std::string_view PeriodKindName(WatchPeriod::Kind kind);

/// The on-line periods and the not-observed stretches of one member within [from, to), oldest first.
/// rows are its changes, oldest first (the last one before from may lead); stretches its watched
/// time, oldest first. A state holds only inside a stretch; a stretch whose last round is at most its
/// gap before to is taken as going on until to. Time outside every stretch is not observed.
std::vector<WatchPeriod> WatchPeriods(const std::vector<HistoryRow> &rows,
                                      const std::vector<ObservedStretch> &stretches, UnixTime from,
                                      UnixTime to);

// A span of days as the week strip draws it, read up to now.

/// Where the periods of the span [from, end) are read up to: now, kept inside the span.
UnixTime ObservedUntil(UnixTime from, UnixTime now, UnixTime end);

/// The span as drawn: periods read for [from, until), then the time from until to end, still to come,
/// as not observed, joined to a not-observed period that reaches until.
std::vector<WatchPeriod> WithTimeToCome(std::vector<WatchPeriod> periods, UnixTime until, UnixTime end);

} // namespace korvex
