#include "core/usual_hours.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace korvex {
namespace {

struct LocalHour {
    UnixTime end = 0; // the next local hour boundary
    int cell = 0;
};

// The local hour that holds t. The boundary comes from mktime with t's own DST flag, so the hour a
// clock change skips or repeats ends where the wall clock's hour does, not 3600 s on.
LocalHour HourAt(UnixTime t) {
    const std::time_t at = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&at, &local);
    LocalHour hour;
    hour.cell = ((local.tm_wday + 6) % 7) * 24 + local.tm_hour;
    // A zone that moves by other than whole hours, or a C library that cannot say: a plain hour on.
    const UnixTime plain = t - local.tm_min * 60 - local.tm_sec + 3600;
    // Most hours end a plain hour on with the same offset: mktime, which reads the zone again each
    // time, is asked only about an hour that holds a clock change.
    const std::time_t plainAt = static_cast<std::time_t>(plain);
    if (std::tm after{}; localtime_r(&plainAt, &after) != nullptr && after.tm_gmtoff == local.tm_gmtoff &&
                         after.tm_min == 0 && after.tm_sec == 0) {
        hour.end = plain;
        return hour;
    }
    std::tm next = local;
    next.tm_min = 0;
    next.tm_sec = 0;
    next.tm_hour += 1;
    const std::time_t end = std::mktime(&next);
    hour.end = end == static_cast<std::time_t>(-1) || end <= at || end > at + 3 * 3600 ? plain : end;
    return hour;
}

struct Span {
    UnixTime from;
    UnixTime to;
};

// Adds the spans (oldest first, inside [hours' first start, last end)) to the cells they fall in.
void AddSpans(const std::vector<Span> &spans, const std::vector<std::pair<UnixTime, LocalHour>> &hours,
              UsualHours &cells, UnixTime UsualCell::*field) {
    std::size_t k = 0;
    for (const Span &span : spans) {
        UnixTime at = span.from;
        while (at < span.to) {
            while (k < hours.size() && hours[k].second.end <= at)
                ++k;
            if (k == hours.size())
                return;
            const UnixTime end = std::min(span.to, hours[k].second.end);
            cells[static_cast<std::size_t>(hours[k].second.cell)].*field += end - at;
            at = end;
        }
    }
}

constexpr const char *kDayNames[7] = {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};

// "a", "a и b", "a, b и c".
std::string JoinWithAnd(const std::vector<std::string> &parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += i + 1 == parts.size() ? " и " : ", ";
        text += parts[i];
    }
    return text;
}

// Weekdays (1..7, ascending) in runs: "каждый день", "будни", "сб–вс", "пн–ср, пт".
std::string DaysText(const std::vector<int> &days) {
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < days.size();) {
        std::size_t j = i;
        while (j + 1 < days.size() && days[j + 1] == days[j] + 1)
            ++j;
        const int first = days[i], last = days[j];
        if (first == 1 && last == 7)
            runs.emplace_back("каждый день");
        else if (first == 1 && last == 5)
            runs.emplace_back("будни");
        else if (first == last)
            runs.emplace_back(kDayNames[first - 1]);
        else
            runs.push_back(std::string(kDayNames[first - 1]) + "–" + kDayNames[last - 1]);
        i = j + 1;
    }
    std::string text;
    for (const std::string &run : runs)
        text += (text.empty() ? "" : ", ") + run;
    return text;
}

} // namespace

UsualHours ComputeUsualHours(const std::vector<HistoryRow> &rows,
                             const std::vector<ObservedStretch> &stretches, UnixTime from, UnixTime to) {
    UsualHours cells;
    for (int i = 0; i < 7 * 24; ++i)
        cells[static_cast<std::size_t>(i)] = {i / 24 + 1, i % 24, 0, 0};
    if (to <= from)
        return cells;
    // The zone as it is now, read once: localtime_r does not read it again.
    tzset();
    std::vector<std::pair<UnixTime, LocalHour>> hours; // each local hour with its start
    for (UnixTime at = from; at < to;) {
        const LocalHour hour = HourAt(at);
        hours.emplace_back(at, hour);
        at = hour.end;
    }
    std::vector<Span> observed, online;
    UnixTime cursor = from;
    for (const WatchPeriod &period : WatchPeriods(rows, stretches, from, to)) {
        if (period.kind == WatchPeriod::Kind::Online) {
            online.push_back({period.from, period.to});
            continue;
        }
        if (period.from > cursor)
            observed.push_back({cursor, period.from});
        cursor = std::max(cursor, period.to);
    }
    if (cursor < to)
        observed.push_back({cursor, to});
    AddSpans(observed, hours, cells, &UsualCell::observedSeconds);
    AddSpans(online, hours, cells, &UsualCell::onlineSeconds);
    return cells;
}

std::string UsualHoursText(const UsualHours &cells) {
    // Each weekday's hours as ranges [first, end), and the weekdays that have the same ones.
    std::map<std::vector<std::pair<int, int>>, std::vector<int>> daysByRanges;
    bool anyObserved = false;
    for (int day = 1; day <= 7; ++day) {
        std::vector<std::pair<int, int>> ranges;
        for (int hour = 0; hour < 24; ++hour) {
            const UsualCell &cell = cells[static_cast<std::size_t>((day - 1) * 24 + hour)];
            anyObserved = anyObserved || cell.observedSeconds >= 3600;
            if (cell.observedSeconds < 3600 || 2 * cell.onlineSeconds < cell.observedSeconds)
                continue;
            if (!ranges.empty() && ranges.back().second == hour)
                ranges.back().second = hour + 1;
            else
                ranges.emplace_back(hour, hour + 1);
        }
        if (!ranges.empty())
            daysByRanges[ranges].push_back(day);
    }
    if (daysByRanges.empty())
        return anyObserved ? "Обычно не в сети" : "Мало наблюдений, чтобы сказать, когда обычно в сети";
    // Groups in the order of their first weekday.
    std::vector<std::pair<std::vector<int>, std::vector<std::pair<int, int>>>> groups;
    for (const auto &[ranges, days] : daysByRanges)
        groups.emplace_back(days, ranges);
    std::sort(groups.begin(), groups.end(),
              [](const auto &a, const auto &b) { return a.first.front() < b.first.front(); });
    std::string text = "Обычно в сети: ";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::string> parts;
        for (const auto &[first, end] : groups[g].second)
            parts.push_back(std::to_string(first) + "–" + std::to_string(end));
        text += (g > 0 ? ", " : "") + DaysText(groups[g].first) + " " + JoinWithAnd(parts);
    }
    return text;
}

} // namespace korvex
