// Watch rounds against the fake site, which changes who is on-line between rounds.
#include "core/http/client.h"
#include "core/site_addresses.h"
#include "core/status_check.h"
#include "core/watch_policy.h"
#include "core/watch_round.h"
#include "fake_site.h"
#include "support/scripted_server.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

using korvex::http::FetchError;
using korvex::http::HttpClient;
using korvex::http::HttpSettings;
using korvex::http::kBackgroundReadTimeout;
using korvex::http::kPageCutShort;
using korvex::http::kReadTimeout;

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

// A heading's "number" that is not 1 to 20 digits is not kept, however long; the member still exists,
// so its state comes from the list, and its wall stays due.
TEST(WatchRoundWallTest, ANumberThatIsNotOneIsNotStored) {
    const PageText list = cp("<table><tr><td class=\"nobdr\"><b>Иван</b>, Гуляет</td></tr></table></html>");
    const std::vector<std::string> cuts = {std::string(4u << 20, '7'), std::string(21, '1'), "12a", "", "-1"};
    for (const std::string &cut : cuts) {
        SCOPED_TRACE(cut.substr(0, 24));
        const PageText wall = cp("<h1>Стена пользователя: ") + cut + cp(" Иван</h1>");
        const Fetcher fetch = [&](const std::string &address) {
            return address == OnlineListAddress() ? list : wall;
        };
        for (const std::optional<PageText> &before :
             {std::optional<PageText>(), std::optional<PageText>("100234")}) {
            const WatchedMember member{
                cp("Иван"), before,
                before ? std::optional<UnixTime>(kStart - kWallRecheckSeconds) : std::nullopt, false};
            const RoundResult r = RunWatchRound(fetch, {member}, kStart);
            ASSERT_EQ(r.states.size(), 1u);
            EXPECT_EQ(r.states[0], (NickState{WatchState::Online, cp("Гуляет")}));
            EXPECT_EQ(r.members[0], member); // nothing of that wall kept
            EXPECT_TRUE(WallDue(r.members[0], kStart + 1));

            const WallCheck check = CheckWalls(fetch, {member}, kStart);
            EXPECT_EQ(check.states, (std::vector<std::optional<NickState>>{std::nullopt}));
            EXPECT_EQ(check.members[0], member);
        }
    }
    // The bound is the only change: a number of 20 digits is taken.
    const PageText wall = cp("<h1>Стена пользователя: ") + std::string(20, '9') + cp(" Иван</h1>");
    const Fetcher fetch = [&](const std::string &address) {
        return address == OnlineListAddress() ? list : wall;
    };
    const RoundResult r = RunWatchRound(fetch, {{cp("Иван"), {}, {}, false}}, kStart);
    EXPECT_EQ(r.members[0].number, std::string(20, '9'));
    EXPECT_EQ(r.members[0].wallCheckedAt, kStart);
}

// A round's states are of the time its list page arrived, not of its start: a round that hung in
// connect for 69 s before the list came is dated when the list came; its walls keep the start.
TEST(WatchRoundWallTest, TheRoundIsOfTheTimeItsListArrived) {
    UnixTime clock = kStart;
    const PageText list = cp("<table><tr><td class=\"nobdr\"><b>Иван</b>, Гуляет</td></tr></table></html>");
    const Fetcher fetch = [&](const std::string &address) {
        if (address != OnlineListAddress())
            return cp("<h1>Стена пользователя: 100234 Иван</h1>");
        clock += 69;
        return list;
    };
    const RoundResult r =
        RunWatchRound(fetch, {{cp("Иван"), {}, {}, false}}, kStart, [&clock] { return clock; });
    EXPECT_EQ(r.time, kStart + 69);
    EXPECT_EQ(r.members[0].wallCheckedAt, kStart);
    EXPECT_EQ(r.states[0], (NickState{WatchState::Online, cp("Гуляет")}));
}

// The same through the client with the wall clock: a site that holds the list page back.
TEST_F(WatchRoundTest, ARoundOfASlowListIsOfTheListsArrival) {
    members = {{cp("Иван"), PageText("100234"), NowUtc(), false}}; // known: the list alone is fetched
    site.setDelay(std::chrono::milliseconds(2100));
    const UnixTime begun = NowUtc();
    const RoundResult r = round(begun);
    EXPECT_EQ(r.requests, 1);
    EXPECT_GE(r.time, begun + 2);
    EXPECT_LE(r.time, NowUtc());
}

// A list page without length or chunks that the close cut before its end fails the round, as a
// short Content-Length does; the same page whole is read.
TEST(WatchRoundFailureTest, AListPageCutByTheCloseFailsTheRound) {
    const std::string whole =
        cp("<html><body><table>\n<tr><td class=\"nobdr\"><b>Пётр</b>, Гуляет</td></tr>\n"
           "<tr><td class=\"nobdr\"><b>Иван</b>, Пишет</td></tr>\n</table></body></html>\n");
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        const std::string body = cut ? whole.substr(0, whole.size() / 2) : whole;
        korvex::testing::ScriptedServer server([&body](korvex::testing::Peer &peer, int) {
            if (peer.ReadRequest())
                peer.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body); // then closes
        });
        AddressSettings settings = BuiltInAddresses();
        settings.siteHost = "korvex.localhost:" + std::to_string(server.port());
        SetAddressesForTesting(settings);
        HttpClient client(WatchClientSettings());
        // Both walls fresh, so the round asks only for the list.
        const std::vector<WatchedMember> members = {{cp("Пётр"), "1", kStart, false},
                                                    {cp("Иван"), "2", kStart, false}};
        if (cut) {
            try {
                RunWatchRound(client, members, kStart);
                ADD_FAILURE() << "the cut page was taken";
            } catch (const FetchError &error) {
                EXPECT_STREQ(error.what(), kPageCutShort);
            }
        } else {
            const RoundResult r = RunWatchRound(client, members, kStart);
            EXPECT_EQ(r.states[1], (NickState{WatchState::Online, cp("Пишет")}));
        }
        SetAddressesForTesting(BuiltInAddresses());
    }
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

// The client's deadline bounds the round's fetches together: two pages that each come in well within
// it, but not both, fail the round on the second.
TEST(WatchRoundFailureTest, OneDeadlineForTheWholeRound) {
    using namespace std::chrono_literals;
    const std::vector<std::string> pages = {
        cp("<html><h1>Стена пользователя: 100234 Иван</h1></html>"),
        cp("<html><table>\n<tr><td class=\"nobdr\"><b>Иван</b>, Пишет</td></tr>\n</table></html>\n")};
    std::atomic<int> served{0};
    korvex::testing::ScriptedServer server([&](korvex::testing::Peer &peer, int) {
        if (!peer.ReadRequest())
            return;
        const std::string &page = pages[std::min<std::size_t>(served, pages.size() - 1)];
        ++served;
        const std::string reply =
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(page.size()) +
            "\r\n\r\n" + page;
        // In ten pieces over some 600 ms: one page takes longer than half the deadline.
        const std::size_t piece = reply.size() / 10 + 1;
        for (std::size_t at = 0; at < reply.size(); at += piece)
            if (!peer.Send(reply.substr(at, piece)) || peer.WaitForClientClose(60ms))
                return;
    });
    AddressSettings settings = BuiltInAddresses();
    settings.siteHost = "korvex.localhost:" + std::to_string(server.port());
    SetAddressesForTesting(settings);
    HttpSettings clientSettings;
    clientSettings.readTimeout = kBackgroundReadTimeout;
    clientSettings.fetchDeadline = 1000ms;
    HttpClient client(clientSettings);
    // The wall is due, so the round asks for it and then for the list.
    try {
        RunWatchRound(client, {{cp("Иван"), {}, {}, false}}, kStart);
        ADD_FAILURE() << "the round outlived its deadline";
    } catch (const FetchError &error) {
        EXPECT_STREQ(error.what(), kReadTimeout);
    }
    EXPECT_EQ(served, 2) << "the first page alone should come within the deadline";
    SetAddressesForTesting(BuiltInAddresses());
}
