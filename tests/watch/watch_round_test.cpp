// Watch rounds against the fake site, which changes who is on-line between rounds.
#include "core/http_client.h"
#include "core/site_addresses.h"
#include "core/status_check.h"
#include "core/watch_round.h"
#include "fake_site.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvex;
using korvex::testing::cp;
using korvex::testing::utf;
using korvex::testsite::FakeSite;

namespace {

constexpr UnixTime kStart = 1'800'000'000;

class WatchRoundTest : public ::testing::Test {
  protected:
    WatchRoundTest() {
        AddressSettings settings = BuiltInAddresses();
        settings.siteHost = site.host();
        SetAddressesForTesting(settings);
    }
    ~WatchRoundTest() override { SetAddressesForTesting(BuiltInAddresses()); }

    static std::vector<WatchedMember> fresh(const std::vector<std::string> &nicks) {
        std::vector<WatchedMember> members;
        for (const std::string &n : nicks)
            members.push_back({cp(n), {}, {}, false});
        return members;
    }

    // Runs a round and keeps what the next round needs.
    RoundResult round(UnixTime now) {
        RoundResult r = RunWatchRound(client, members, now);
        members = r.members;
        return r;
    }

    std::size_t requestCount() const { return site.requests().size(); }

    FakeSite site;
    HttpClient client;
    std::vector<WatchedMember> members;
};

const std::vector<std::string> kEveryone = {"Иван",   "Мария",   "Злодей", "Гость",
                                            "tester", "tester2", "nobody", "иван"};

TEST_F(WatchRoundTest, EachStateEqualsTheStatusCheck) {
    const Fetcher fetch = [this](const std::string &address) { return FetchPage(client, address); };
    members = fresh(kEveryone);
    const RoundResult r = round(kStart);
    ASSERT_EQ(r.states.size(), kEveryone.size());
    for (std::size_t i = 0; i < kEveryone.size(); ++i) {
        const PageText nick = cp(kEveryone[i]);
        const StatusAnswer answer = CheckStatus(fetch, [&] { return nick; });
        EXPECT_EQ(utf(StatusText(r.states[i])), utf(answer.text)) << kEveryone[i];
        const WatchState expected = answer.outcome == StatusOutcome::Activity  ? WatchState::Online
                                    : answer.outcome == StatusOutcome::Offline ? WatchState::Offline
                                    : answer.outcome == StatusOutcome::Blocked ? WatchState::Blocked
                                                                               : WatchState::Unknown;
        EXPECT_EQ(r.states[i].state, expected) << kEveryone[i];
    }
}

TEST_F(WatchRoundTest, SameOverAPaddedListPage) {
    site.setOnlineListPadding(1u << 20);
    members = fresh({"Иван", "tester", "Мария"});
    const RoundResult r = round(kStart);
    EXPECT_EQ(r.states[0], (NickState{WatchState::Online, cp("Читает стену пользователя Мария")}));
    EXPECT_EQ(r.states[1], (NickState{WatchState::Online, cp("Пишет новую заметку")}));
    EXPECT_EQ(r.states[2], (NickState{WatchState::Offline, {}}));
}

TEST_F(WatchRoundTest, WallsUntilSeenThenOnceADayAndUnknownNicksOnceAnHour) {
    members = fresh({"Иван", "Злодей", "nobody"});
    const RoundResult first = round(kStart);
    EXPECT_EQ(first.requests, 4); // three walls, one list
    EXPECT_EQ(requestCount(), 4u);
    EXPECT_EQ(site.requests().back(), "/index.php?cf=html-usersonline");
    EXPECT_EQ(first.members[0].number, PageText("100234"));
    EXPECT_EQ(first.members[0].wallCheckedAt, kStart);
    EXPECT_TRUE(first.members[1].blocked);
    EXPECT_FALSE(first.members[2].number.has_value());

    // Known members cost nothing more, and the nick the site does not know waits an hour.
    const RoundResult second = round(kStart + 300);
    EXPECT_EQ(second.requests, 1);
    EXPECT_EQ(requestCount(), 5u);
    EXPECT_EQ(second.states[1].state, WatchState::Blocked); // from the wall of the first round
    EXPECT_EQ(second.states[2].state, WatchState::Unknown);
    EXPECT_EQ(round(kStart + kUnknownRecheckSeconds - 1).requests, 1);
    const RoundResult hourLater = round(kStart + kUnknownRecheckSeconds);
    EXPECT_EQ(hourLater.requests, 2);
    EXPECT_EQ(site.requests()[site.requests().size() - 2].find("nobody") != std::string::npos, true);
    EXPECT_EQ(hourLater.members[2].wallCheckedAt, kStart + kUnknownRecheckSeconds);

    members.pop_back();
    const RoundResult known = round(kStart + kWallRecheckSeconds - 1);
    EXPECT_EQ(known.requests, 1);
    EXPECT_EQ(site.requests().back(), "/index.php?cf=html-usersonline");

    const RoundResult nextDay = round(kStart + kWallRecheckSeconds);
    EXPECT_EQ(nextDay.requests, 3);
    EXPECT_EQ(nextDay.members[0].wallCheckedAt, kStart + kWallRecheckSeconds);
}

TEST_F(WatchRoundTest, EachRoundTakesTheSiteAsItIsThen) {
    members = fresh({"Иван", "Мария", "tester"});
    const RoundResult first = round(kStart);
    EXPECT_EQ(first.states[1], (NickState{WatchState::Offline, {}}));

    site.setOnline("Мария", "Пишет на стену");
    site.setOnline("Иван", std::nullopt);
    site.setOnline("tester", "Играет в викторину");
    const RoundResult changed = round(kStart + 120);
    EXPECT_EQ(changed.states[0], (NickState{WatchState::Offline, {}}));
    EXPECT_EQ(changed.states[1], (NickState{WatchState::Online, cp("Пишет на стену")}));
    // A new activity of a member who stays on-line is a new state too.
    EXPECT_EQ(changed.states[2], (NickState{WatchState::Online, cp("Играет в викторину")}));
    EXPECT_EQ(changed.requests, 1);
}

TEST_F(WatchRoundTest, NoMembersNoRequests) {
    const RoundResult r = round(kStart);
    EXPECT_EQ(r.requests, 0);
    EXPECT_EQ(requestCount(), 0u);
}

TEST(WatchRoundFailureTest, AFailedFetchFailsTheWholeRound) {
    int calls = 0;
    const Fetcher fetch = [&calls](const std::string &) -> PageText {
        if (++calls == 2)
            throw FetchError("HTTP/1.1 503 Service Unavailable");
        return "<h1>Стена</h1>";
    };
    const std::vector<WatchedMember> members = {{"a", {}, {}, false}, {"b", {}, {}, false}};
    EXPECT_THROW(RunWatchRound(fetch, members, kStart), FetchError);
}

TEST(WatchTextTest, StateNamesAndTimes) {
    for (const WatchState s :
         {WatchState::Online, WatchState::Offline, WatchState::Blocked, WatchState::Unknown})
        EXPECT_EQ(StateFromName(StateName(s)), s);
    EXPECT_FALSE(StateFromName("Online").has_value());
    EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatUtc(1'797'395'460), "2026-12-16T04:31:00Z");
}

} // namespace

// An add learns from the wall alone whether the member exists or is blocked; the list is a round's.
TEST_F(WatchRoundTest, WallsOnlyDecideUnknownAndBlockedAndLeaveTheRestToTheList) {
    std::vector<WatchedMember> known = fresh({"Иван", "Злодей", "nobody"});
    known[0].number = cp("100234");
    known[0].wallCheckedAt = kStart; // not due, but asked all the same
    const WallCheck check = CheckWalls(client, known, kStart + 5);
    EXPECT_EQ(check.requests, 3);
    EXPECT_EQ(site.requests(),
              (std::vector<std::string>{"/wall_%C8%E2%E0%ED", "/wall_%C7%EB%EE%E4%E5%E9", "/wall_nobody"}));
    ASSERT_EQ(check.states.size(), 3u);
    EXPECT_EQ(check.states[0], std::nullopt);
    EXPECT_EQ(check.states[1], (NickState{WatchState::Blocked, {}}));
    EXPECT_EQ(check.states[2], (NickState{WatchState::Unknown, {}}));
    EXPECT_EQ(check.members[0].number, cp("100234"));
    EXPECT_EQ(check.members[2].number, std::nullopt);
    for (const WatchedMember &member : check.members)
        EXPECT_EQ(member.wallCheckedAt, kStart + 5);
}
