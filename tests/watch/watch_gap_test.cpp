// When the states shown are too old to pretend to be now, and what a round after a gap announces.
#include "core/watch_gap.h"
#include "core/watch_notify.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace korvex;

namespace {

struct StaleCase {
    const char *name;
    std::optional<UnixTime> lastRound;
    UnixTime now;
    std::optional<UnixTime> since;
};

} // namespace

TEST(StaleSinceTest, OlderThanTwoIntervalsAndTenSeconds) {
    constexpr UnixTime start = 1'000'000;
    constexpr UnixTime interval = 60;
    const std::vector<StaleCase> cases = {
        {"just after a round", start, start + 1, std::nullopt},
        {"at the limit", start, start + 130, std::nullopt},
        {"a second past it", start, start + 131, start},
        {"rounds failing for long", start, start + 3600, start},
        {"no round yet, just started", std::nullopt, start + 5, std::nullopt},
        {"no round since the start", std::nullopt, start + 131, start},
        {"the clock set back", start, start - 600, std::nullopt},
    };
    for (const StaleCase &c : cases) {
        const UnixTime startedAt = start;
        EXPECT_EQ(StaleSince(c.lastRound, startedAt, c.now, interval), c.since) << c.name;
    }
}

// Rounds fail for a while (nothing is observed), then one sees each member as before the gap: nothing
// is announced; a state that did change meanwhile is announced once, against the last one observed.
TEST(ObservedPresenceTest, AfterAGapOnlyRealChangesAreAnnounced) {
    const PageText maria = "\xcc\xe0\xf0\xe8\xff";
    const PageText ivan = "\xc8\xe2\xe0\xed";
    const NickState online{WatchState::Online, "quiz"};
    const NickState otherActivity{WatchState::Online, "wall"};
    const NickState offline{WatchState::Offline, {}};

    ObservedPresence presence;
    presence.Assume(maria, online); // kept from before the start
    EXPECT_EQ(presence.Observe(ivan, offline), PresenceChange::None) << "a first state is no news";
    // ... the gap: rounds failing, the rows say "нет данных" and nothing is observed ...
    EXPECT_EQ(presence.Observe(maria, online), PresenceChange::None);
    presence.Assume(ivan, online); // a state of before is no match for one observed
    EXPECT_EQ(presence.Observe(ivan, offline), PresenceChange::None);
    EXPECT_EQ(presence.Observe(maria, otherActivity), PresenceChange::None) << "still on-line";
    EXPECT_EQ(presence.Observe(ivan, online), PresenceChange::CameOnline);
    EXPECT_EQ(presence.Observe(ivan, online), PresenceChange::None);
    EXPECT_EQ(presence.Observe(maria, offline), PresenceChange::WentOffline);
    EXPECT_EQ(presence.Observe(maria, NickState{WatchState::Blocked, {}}), PresenceChange::None);
    presence.Forget(ivan);
    EXPECT_EQ(presence.Observe(ivan, offline), PresenceChange::None) << "added again: a first state";
}

TEST(NotifyChoiceTest, WhatEachChoiceTells) {
    struct Case {
        NotifyChoice choice;
        bool came, left;
    };
    for (const Case &c : {Case{NotifyChoice::InAndOut, true, true}, Case{NotifyChoice::InOnly, true, false},
                          Case{NotifyChoice::None, false, false}}) {
        const std::string_view name = NotifyChoiceName(c.choice);
        EXPECT_EQ(NotifyFor(c.choice, PresenceChange::CameOnline), c.came) << name;
        EXPECT_EQ(NotifyFor(c.choice, PresenceChange::WentOffline), c.left) << name;
        EXPECT_FALSE(NotifyFor(c.choice, PresenceChange::None)) << name;
        EXPECT_EQ(NotifyChoiceFromName(name), c.choice);
    }
    EXPECT_EQ(NotifyChoiceFromName("IN_ONLY"), std::nullopt);
    EXPECT_EQ(NotifyChoiceFromName(""), std::nullopt);
}
