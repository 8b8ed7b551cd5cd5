// The history store on real files in a temporary folder.
#include "core/online_list.h"
#include "store/history_store.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace korvex;
using korvex::testing::cp;
using korvex::testing::TempFolder;

namespace {

constexpr UnixTime kT = 1'800'000'000;

NickState online(const std::string &activity) {
    return {WatchState::Online, cp(activity)};
}
const NickState kOffline{WatchState::Offline, {}};

RoundResult roundOf(UnixTime time, const std::vector<std::pair<std::string, NickState>> &states) {
    RoundResult r;
    r.time = time;
    for (const auto &[nick, state] : states) {
        r.members.push_back({cp(nick), PageText("1"), time, false});
        r.states.push_back(state);
    }
    return r;
}

// The same round of members the store lists: a nick not yet listed is added first, as rounds record
// listed members only.
RoundResult roundOf(HistoryStore &store, UnixTime time,
                    const std::vector<std::pair<std::string, NickState>> &states) {
    for (const auto &[nick, state] : states)
        store.AddNick(cp(nick), time);
    return roundOf(time, states);
}

WatchSettings settingsOf(int intervalMinutes, bool notify) {
    WatchSettings settings;
    settings.intervalMinutes = intervalMinutes;
    settings.notify = notify;
    return settings;
}

WatchSettings keeping(int days) {
    WatchSettings settings;
    settings.keepDays = days;
    return settings;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Raw SQL on the file, past the store, for what the store does not show.
std::vector<std::string> query(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        char *error = nullptr;
        sqlite3_exec(
            db, sql.c_str(),
            [](void *sink, int columns, char **values, char **) {
                for (int i = 0; i < columns; ++i)
                    static_cast<std::vector<std::string> *>(sink)->push_back(values[i] ? values[i] : "NULL");
                return 0;
            },
            &out, &error);
        if (error != nullptr) {
            out.push_back(std::string("error: ") + error);
            sqlite3_free(error);
        }
    }
    sqlite3_close(db);
    return out;
}

// Garbles the pages pagesSql names (one page number a row); returns the file's bytes.
std::string garblePages(const std::string &path, const std::string &pagesSql) {
    const std::vector<std::string> pages = query(path, pagesSql);
    const std::size_t pageSize = std::stoul(query(path, "PRAGMA page_size").at(0));
    std::string bytes = readFile(path);
    EXPECT_FALSE(pages.empty()) << pagesSql;
    for (const std::string &page : pages)
        for (std::size_t i = (std::stoul(page) - 1) * pageSize, end = i + pageSize;
             i < end && i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7);
    writeFile(path, bytes);
    return bytes;
}

// The leaf pages of the history table, which an open never reads.
std::string garbleHistoryPages(const std::string &path) {
    const std::string leaves = "SELECT pageno FROM dbstat WHERE name = 'history' AND pagetype = 'leaf'";
    EXPECT_GT(query(path, leaves).size(), 3u);
    return garblePages(path, leaves);
}

class StoreTest : public ::testing::Test {
  protected:
    TempFolder folder;
    std::string path = (folder.path() / "korvex" / "history.sqlite3").string();
};

TEST_F(StoreTest, KeepsOneRowPerChangeNeverOnePerRound) {
    HistoryStore store(path);
    const std::vector<std::pair<UnixTime, NickState>> rounds = {
        {kT, kOffline},
        {kT + 60, kOffline},
        {kT + 120, online("Пишет")},
        {kT + 180, online("Пишет")},
        // An activity of its own row: ten minutes after the last one.
        {kT + 720, online("Читает")},
        {kT + 780, kOffline},
        {kT + 840, kOffline},
    };
    for (const auto &[time, state] : rounds)
        store.RecordRound(roundOf(store, time, {{"Мария", state}, {"Иван", online("Гуляет")}}));

    const std::vector<HistoryRow> expected = {
        {kT, kOffline}, {kT + 120, online("Пишет")}, {kT + 720, online("Читает")}, {kT + 780, kOffline}};
    EXPECT_EQ(store.History(cp("Мария")), expected);
    EXPECT_EQ(store.History(cp("Иван")), (std::vector<HistoryRow>{{kT, online("Гуляет")}}));
    EXPECT_TRUE(store.History(cp("Пётр")).empty());

    // A second connection that knows nothing of the first still adds no repeat.
    HistoryStore other(path);
    other.RecordRound(roundOf(other, kT + 900, {{"Мария", kOffline}}));
    EXPECT_EQ(store.History(cp("Мария")).size(), expected.size());

    const auto latest = store.LatestStates();
    EXPECT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest.at(cp("Мария")), kOffline);
    EXPECT_EQ(latest.at(cp("Иван")), online("Гуляет"));
}

// Activities are bounded as the on-line list reader bounds them, also for rows an older build wrote
// whole: a long stored activity that starts like the new one is no change.
TEST_F(StoreTest, ActivitiesAreKeptToTheWatchLimit) {
    const std::string longActivity(kWatchActivityLimit * 3, 'a');
    {
        HistoryStore store(path);
        store.RecordRound(roundOf(store, kT, {{"Мария", {WatchState::Online, longActivity}}}));
    }
    EXPECT_EQ(query(path, "SELECT length(activity) FROM history"),
              std::vector<std::string>{std::to_string(kWatchActivityLimit)});
    query(path, "UPDATE history SET activity = '" + longActivity + "'");

    HistoryStore store(path);
    const NickState cut{WatchState::Online, PageText(kWatchActivityLimit, 'a')};
    EXPECT_EQ(store.LatestStates().at(cp("Мария")), cut);
    store.RecordRound(roundOf(store, kT + 60, {{"Мария", cut}}));
    EXPECT_EQ(store.History(cp("Мария")), (std::vector<HistoryRow>{{kT, cut}}));
}

TEST_F(StoreTest, WatchListKeepsOrderWallDataAndTheTableColumns) {
    HistoryStore store(path);
    EXPECT_TRUE(store.AddNick(cp("Мария"), kT));
    EXPECT_TRUE(store.AddNick(cp("Иван"), kT));
    EXPECT_FALSE(store.AddNick(cp("Мария"), kT + 1));
    EXPECT_EQ(store.Members()[0].state, std::nullopt);

    RoundResult r = roundOf(kT + 10, {{"Мария", online("Пишет")}, {"Иван", kOffline}, {"Гость", kOffline}});
    r.members[0].number = PageText("100777");
    r.members[1].blocked = true;
    r.members[1].number.reset();
    store.RecordRound(r);
    store.RecordRound(roundOf(store, kT + 70, {{"Мария", online("Пишет")}, {"Иван", kOffline}}));
    store.RecordRound(roundOf(store, kT + 130, {{"Мария", kOffline}, {"Иван", kOffline}}));

    const std::vector<MemberView> views = store.Members();
    ASSERT_EQ(views.size(), 2u); // a nick of the round that is not listed gets nothing
    EXPECT_EQ(Cp1251ToUtf8(views[0].member.nick), "Мария");
    EXPECT_EQ(views[0].member.number, PageText("1"));
    EXPECT_EQ(views[0].member.wallCheckedAt, kT + 130);
    EXPECT_EQ(views[0].state, kOffline);
    EXPECT_EQ(views[0].since, kT + 130);
    EXPECT_EQ(views[0].lastOnline, kT + 70);
    EXPECT_EQ(Cp1251ToUtf8(views[1].member.nick), "Иван");
    EXPECT_EQ(views[1].since, kT + 10);
    EXPECT_EQ(views[1].lastOnline, std::nullopt);
    EXPECT_TRUE(store.History(cp("Гость")).empty());
    EXPECT_TRUE(store.Stretches(cp("Гость")).empty());

    EXPECT_TRUE(store.RemoveNick(cp("Мария")));
    EXPECT_FALSE(store.RemoveNick(cp("Мария")));
    EXPECT_EQ(store.History(cp("Мария")).size(), 2u);
    EXPECT_TRUE(store.AddNick(cp("Мария"), kT + 200));
    const std::vector<WatchedMember> list = HistoryStore(path).WatchList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Cp1251ToUtf8(list[0].nick), "Иван");
    EXPECT_EQ(list[0].number, PageText("1")); // the later rounds' walls replaced the first one's block
    EXPECT_FALSE(list[0].blocked);
    EXPECT_EQ(Cp1251ToUtf8(list[1].nick), "Мария");
    EXPECT_FALSE(list[1].number.has_value()); // a re-added nick starts unseen
    EXPECT_FALSE(list[1].wallCheckedAt.has_value());
}

TEST_F(StoreTest, RoundTripsTheWallDataOfARound) {
    HistoryStore store(path);
    store.AddNick(cp("Злодей"), kT);
    store.AddNick(cp("nobody"), kT);
    RoundResult r =
        roundOf(kT + 5, {{"Злодей", {WatchState::Blocked, {}}}, {"nobody", {WatchState::Unknown, {}}}});
    r.members[0] = {cp("Злодей"), PageText("100666"), kT + 5, true};
    r.members[1] = {cp("nobody"), std::nullopt, kT + 5, false};
    store.RecordRound(r);
    EXPECT_EQ(store.WatchList(), r.members);
}

// Each member's notifications are kept with the list: a member added now is told of its comings only,
// a choice made is seen by the next open, and a member added again starts afresh.
TEST_F(StoreTest, NotifyChoiceIsKeptPerMember) {
    const auto choices = [this] {
        std::vector<std::pair<std::string, NotifyChoice>> out;
        for (const MemberView &view : HistoryStore(path).Members())
            out.emplace_back(view.member.nick, view.notify);
        return out;
    };
    {
        HistoryStore store(path);
        store.AddNick(cp("Мария"), kT);
        store.AddNick(cp("Иван"), kT);
        store.SetNotifyChoice(cp("Иван"), NotifyChoice::None);
        store.SetNotifyChoice(cp("Пётр"), NotifyChoice::None); // not listed: nothing kept
    }
    using Choices = std::vector<std::pair<std::string, NotifyChoice>>;
    EXPECT_EQ(choices(), (Choices{{cp("Мария"), NotifyChoice::InOnly}, {cp("Иван"), NotifyChoice::None}}));
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM member_notify"), std::vector<std::string>{"2"});
    {
        HistoryStore store(path);
        store.RemoveNick(cp("Иван"));
        store.AddNick(cp("Иван"), kT + 1);
        store.SetNotifyChoice(cp("Мария"), NotifyChoice::InAndOut);
    }
    EXPECT_EQ(choices(),
              (Choices{{cp("Мария"), NotifyChoice::InAndOut}, {cp("Иван"), NotifyChoice::InOnly}}));
}

// A file from before the choice: its members go on being told of both directions.
TEST_F(StoreTest, MembersOfAnOlderFileKeepBothDirections) {
    {
        HistoryStore store(path);
        store.AddNick(cp("Мария"), kT);
        store.RecordRound(roundOf(store, kT, {{"Мария", kOffline}}), 300);
    }
    // The file as it was before member_notify.
    query(path, "DROP TABLE member_notify; PRAGMA user_version=3");
    HistoryStore store(path);
    store.AddNick(cp("Иван"), kT + 1);
    const std::vector<MemberView> members = store.Members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].notify, NotifyChoice::InAndOut);
    EXPECT_EQ(members[1].notify, NotifyChoice::InOnly);
    ASSERT_TRUE(members[0].state);
    EXPECT_EQ(*members[0].state, kOffline);
}

TEST_F(StoreTest, SettingsDefaultRoundTripAndRange) {
    {
        HistoryStore store(path);
        EXPECT_EQ(store.Settings(), settingsOf(5, true));
        store.SaveSettings(settingsOf(17, false));
        EXPECT_THROW(store.SaveSettings(settingsOf(0, true)), StoreError);
        EXPECT_THROW(store.SaveSettings(settingsOf(61, true)), StoreError);
    }
    EXPECT_EQ(HistoryStore(path).Settings(), settingsOf(17, false));
    query(path, "UPDATE watch_settings SET value = 600 WHERE key = 'interval_minutes'");
    EXPECT_EQ(HistoryStore(path).Settings(), settingsOf(5, false));

    // How long history is kept: one of the choices, else the default.
    EXPECT_EQ(HistoryStore(path).Settings().keepDays, 365);
    for (const int days : kKeepDaysChoices) {
        HistoryStore(path).SaveSettings(keeping(days));
        EXPECT_EQ(HistoryStore(path).Settings().keepDays, days);
    }
    EXPECT_THROW(HistoryStore(path).SaveSettings(keeping(45)), StoreError);
    query(path, "UPDATE watch_settings SET value = 45 WHERE key = 'keep_days'");
    EXPECT_EQ(HistoryStore(path).Settings().keepDays, 365);
}

// Quiet hours and staying in the tray are off by default and kept with the other settings; a time
// out of the day (a file edited by hand) falls back to its default.
TEST_F(StoreTest, QuietHoursAndStayInTrayRoundTrip) {
    const WatchSettings defaults;
    EXPECT_EQ(defaults.quiet, (QuietHours{false, 23 * 60, 8 * 60}));
    EXPECT_FALSE(defaults.stayInTray);
    WatchSettings chosen;
    chosen.quiet = {true, 22 * 60 + 30, 7 * 60};
    chosen.stayInTray = true;
    HistoryStore(path).SaveSettings(chosen);
    EXPECT_EQ(HistoryStore(path).Settings(), chosen);
    query(path, "UPDATE watch_settings SET value = 1440 WHERE key = 'quiet_from'");
    WatchSettings expected = chosen;
    expected.quiet.fromMinute = defaults.quiet.fromMinute;
    EXPECT_EQ(HistoryStore(path).Settings(), expected);
}

// A file whose conversion did not get through (another program was reading it) is converted at a later
// open.
static std::vector<std::chrono::milliseconds> conversionTold;

// The conversion is told of (its start with no time spent), and only an open that converts tells.
TEST_F(StoreTest, FileNotYetVacuumedIncrementallyIsConvertedAtTheNextOpen) {
    conversionTold.clear();
    store::HistoryFile::SetConversionProgress(
        [](std::chrono::milliseconds spent) { conversionTold.push_back(spent); });
    {
        HistoryStore store(path);
        store.RecordRound(roundOf(store, kT, {{"Мария", kOffline}}));
    }
    EXPECT_TRUE(conversionTold.empty()) << "a fresh file is made, not converted";
    EXPECT_EQ(query(path, "PRAGMA auto_vacuum"), std::vector<std::string>{"2"});
    query(path, "PRAGMA auto_vacuum=NONE; VACUUM;");
    ASSERT_EQ(query(path, "PRAGMA auto_vacuum"), std::vector<std::string>{"0"});
    {
        HistoryStore store(path);
        EXPECT_EQ(query(path, "PRAGMA auto_vacuum"), std::vector<std::string>{"2"});
        EXPECT_EQ(store.History(cp("Мария")), (std::vector<HistoryRow>{{kT, kOffline}}));
    }
    ASSERT_FALSE(conversionTold.empty());
    EXPECT_EQ(conversionTold.front(), std::chrono::milliseconds(0));
    conversionTold.clear();
    HistoryStore again(path);
    store::HistoryFile::SetConversionProgress(nullptr);
    EXPECT_TRUE(conversionTold.empty()) << "a converted file is told of again";
}

// An activity that changes every round while on-line keeps one row per ten minutes, the latest
// activity of them; every change of state is kept as it comes.
TEST_F(StoreTest, ActivityChangesAreKeptOncePerTenMinutes) {
    HistoryStore store(path);
    std::vector<NickState> states;
    for (int i = 0; i < 25; ++i)
        states.push_back(online("a" + std::to_string(i)));
    for (const NickState &state : {kOffline, online("z"), online("y"), NickState{WatchState::Unknown, {}},
                                   NickState{WatchState::Blocked, {}}, online("x")})
        states.push_back(state);
    for (std::size_t i = 0; i < states.size(); ++i)
        store.RecordRound(roundOf(store, kT + 60 * static_cast<UnixTime>(i), {{"Мария", states[i]}}), 60);
    EXPECT_EQ(store.History(cp("Мария")), (std::vector<HistoryRow>{{kT, online("a9")},
                                                                   {kT + 600, online("a19")},
                                                                   {kT + 1200, online("a24")},
                                                                   {kT + 1500, kOffline},
                                                                   {kT + 1560, online("y")},
                                                                   {kT + 1680, {WatchState::Unknown, {}}},
                                                                   {kT + 1740, {WatchState::Blocked, {}}},
                                                                   {kT + 1800, online("x")}}));
    // The latest state holds the latest activity whatever row it went into.
    EXPECT_EQ(store.LatestStates().at(cp("Мария")), online("x"));
}

// A long activity is kept less often, the longer of the row's and the newer one deciding, so that a
// short one now and then cannot open a row every ten minutes for long ones.
TEST_F(StoreTest, LongActivitiesAreKeptLessOften) {
    const UnixTime longEvery = HistoryStore::ActivityKeptEvery(kWatchActivityLimit);
    ASSERT_GT(longEvery, 1800); // 1,000 bytes every 30 minutes at most
    HistoryStore store(path);
    const auto longOne = [](int i) {
        return online(std::to_string(i) + std::string(kWatchActivityLimit - 4, 'a'));
    };
    for (int i = 0; i < 60; ++i) // a long activity every minute, a short one each tenth minute
        store.RecordRound(roundOf(store, kT + 60 * i, {{"Мария", i % 10 == 0 ? online("s") : longOne(i)}}),
                          60);
    const std::vector<HistoryRow> rows = store.History(cp("Мария"));
    ASSERT_EQ(rows.size(), std::size_t(2));
    EXPECT_EQ(rows[0], (HistoryRow{kT, online("s")})); // the last of its 31 minutes
    EXPECT_EQ(rows[1], (HistoryRow{kT + 1860, longOne(59)}));
}

// The cut removes what is older than the kept time, once a day, and never a member's latest state.
TEST_F(StoreTest, OldHistoryIsCutButNeverTheLatestState) {
    constexpr UnixTime kDay = 86400;
    HistoryStore store(path);
    ASSERT_TRUE(store.AddNick("a", kT - 200 * kDay));
    ASSERT_TRUE(store.AddNick("b", kT - 200 * kDay));
    const auto round = [&store](UnixTime day, std::vector<std::pair<std::string, NickState>> states) {
        store.RecordRound(roundOf(store, kT + day * kDay, states), 60);
    };
    round(-100, {{"b", online("b")}});
    round(-99, {{"b", online("b")}});
    round(-40, {{"a", kOffline}});
    round(-35, {{"a", online("x")}});
    round(-29, {{"a", kOffline}});
    round(-10, {{"a", online("y")}});
    round(-5, {{"b", online("b")}});
    // Rows of a long-gone week, big enough to leave free pages behind.
    query(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                "INSERT INTO history(nick, time, state, activity) SELECT x'63', " +
                    std::to_string(kT - 50 * kDay) + " + i, 'offline', randomblob(900) FROM n");
    ASSERT_EQ(store.History("c").size(), 2000u);

    store.SaveSettings(keeping(30));
    ASSERT_TRUE(store.CutOldHistory(kT));
    EXPECT_EQ(store.History("a"),
              (std::vector<HistoryRow>{
                  {kT - 35 * kDay, online("x")}, {kT - 29 * kDay, kOffline}, {kT - 10 * kDay, online("y")}}));
    EXPECT_EQ(store.Stretches("a"), (std::vector<ObservedStretch>{{kT - 29 * kDay, kT - 29 * kDay, 130},
                                                                  {kT - 10 * kDay, kT - 10 * kDay, 130}}));
    EXPECT_EQ(store.History("b"), (std::vector<HistoryRow>{{kT - 100 * kDay, online("b")}}));
    EXPECT_EQ(store.Stretches("b"), (std::vector<ObservedStretch>{{kT - 5 * kDay, kT - 5 * kDay, 130}}));
    EXPECT_EQ(store.History("c"), (std::vector<HistoryRow>{{kT - 50 * kDay + 2000, kOffline}}));
    const std::vector<MemberView> views = store.Members();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].state, online("y"));
    EXPECT_EQ(views[1].state, online("b"));
    // The removed rows' pages went back to the file system.
    EXPECT_EQ(query(path, "PRAGMA auto_vacuum"), std::vector<std::string>{"2"});
    EXPECT_EQ(query(path, "PRAGMA freelist_count"), std::vector<std::string>{"0"});

    // Once a day: the row now past the kept time stays until a day has gone by.
    EXPECT_FALSE(store.CutOldHistory(kT + kDay / 2));
    EXPECT_EQ(store.History("a").size(), 3u);
    EXPECT_TRUE(store.CutOldHistory(kT + 2 * kDay));
    EXPECT_EQ(store.History("a"),
              (std::vector<HistoryRow>{{kT - 29 * kDay, kOffline}, {kT - 10 * kDay, online("y")}}));
    EXPECT_EQ(store.Stretches("a"), (std::vector<ObservedStretch>{{kT - 10 * kDay, kT - 10 * kDay, 130}}));

    // A round cuts too, when a day has gone by since the last cut.
    round(25, {{"a", online("y")}});
    EXPECT_EQ(store.History("a"), (std::vector<HistoryRow>{{kT - 10 * kDay, online("y")}}));

    // "всегда" keeps everything.
    store.SaveSettings(keeping(0));
    EXPECT_FALSE(store.CutOldHistory(kT + 400 * kDay));
    EXPECT_EQ(store.History("a").size(), 1u);
}

// Rows about a cut 30 days before kT: members changing every 25 minutes for two months, some rows
// written late with much older times (a clock set back), gaps of removed rows, a member whose rows all
// lie before the cut and one whose rows all lie after it, and watched stretches on both sides.
void fillForCut(const std::string &file) {
    {
        HistoryStore store(file);
        store.SaveSettings(keeping(30));
    }
    const std::string from = std::to_string(kT - 60 * 86400);
    const std::vector<std::string> out = query(
        file,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3400) "
        "INSERT INTO history(nick, time, state, activity) SELECT CAST('m' || (i % 13) AS BLOB), " +
            from +
            " + 1500 * i - CASE WHEN i % 17 = 0 THEN 40 * 86400 ELSE 0 END, "
            "CASE WHEN i % 2 THEN 'online' ELSE 'offline' END, CAST('act' || i AS BLOB) FROM n; "
            "DELETE FROM history WHERE id % 11 = 0; "
            "INSERT INTO history(nick, time, state) VALUES (x'6f6c64', " +
            from + ", 'offline'), (x'6f6c64', " + from + " + 60, 'online'), (x'6e6577', " +
            std::to_string(kT - 86400) +
            ", 'online'); "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900) "
            "INSERT INTO observed(nick, from_at, to_at, max_gap) SELECT CAST('m' || (i % 13) AS BLOB), " +
            from + " + 5000 * i, " + from + " + 5000 * i + 3000, 610 FROM n;");
    ASSERT_TRUE(out.empty()) << out.front();
}

const char *const kHistoryDump =
    "SELECT group_concat(r, ';') FROM (SELECT id || ',' || hex(nick) || ',' || "
    "time || ',' || state || ',' || hex(activity) AS r FROM history ORDER BY id)";
const char *const kStretchDump =
    "SELECT group_concat(r, ';') FROM (SELECT rowid || ',' || hex(nick) || ',' || "
    "from_at || ',' || to_at AS r FROM observed ORDER BY rowid)";

// However it is sliced, the cut leaves what one statement over the whole table leaves, and the WAL
// goes back to nothing.
TEST_F(StoreTest, CutInSlicesLeavesWhatOneCutWould) {
    std::filesystem::create_directories(folder.path() / "korvex");
    const std::string base = (folder.path() / "base.sqlite3").string();
    fillForCut(base);
    const std::string once = (folder.path() / "once.sqlite3").string();
    ASSERT_TRUE(query(base, "VACUUM INTO '" + once + "'").empty());
    const std::string cut = std::to_string(kT - 30 * 86400);
    ASSERT_TRUE(
        query(once, "DELETE FROM history WHERE time < " + cut +
                        " AND id != (SELECT k.id FROM history AS k WHERE k.nick = history.nick AND "
                        "k.time < " +
                        cut +
                        " ORDER BY k.time DESC, k.id DESC LIMIT 1); DELETE FROM observed WHERE to_at < " +
                        cut)
            .empty());
    const std::vector<std::string> rows = query(once, kHistoryDump), stretches = query(once, kStretchDump);
    ASSERT_LT(std::stoul(query(once, "SELECT COUNT(*) FROM history").at(0)),
              std::stoul(query(base, "SELECT COUNT(*) FROM history").at(0)) / 2);

    struct PaceCase {
        const char *name;
        HistoryStore::CutPace pace;
        bool manySlices;
    };
    const PaceCase cases[] = {
        {"one id a slice", {1, 1, std::chrono::milliseconds(40), std::chrono::milliseconds(0)}, true},
        {"seven ids a slice", {7, 7, std::chrono::milliseconds(40), std::chrono::milliseconds(0)}, true},
        {"grown from five", {5, 640, std::chrono::milliseconds(40), std::chrono::milliseconds(0)}, false},
        {"as the program runs it", {}, false},
    };
    for (const PaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (folder.path() / (std::string(c.name) + ".sqlite3")).string();
        std::filesystem::remove(file);
        ASSERT_TRUE(query(base, "VACUUM INTO '" + file + "'").empty());
        HistoryStore store(file);
        store.SetCutPace(c.pace);
        ASSERT_TRUE(store.CutOldHistory(kT));
        EXPECT_EQ(query(file, kHistoryDump), rows);
        EXPECT_EQ(query(file, kStretchDump), stretches);
        if (c.manySlices) {
            EXPECT_GT(store.LastCut().slices, 100);
        }
        EXPECT_FALSE(store.LastCut().stoppedForRoom);
        EXPECT_EQ(query(file, "PRAGMA freelist_count"), std::vector<std::string>{"0"});
        EXPECT_EQ(std::filesystem::file_size(file + "-wal"), 0u);
        EXPECT_EQ(query(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

// While a long cut runs in slices, another connection's rounds and reads go in between them.
TEST_F(StoreTest, RoundsAndReadersGetInDuringTheCut) {
    fillForCut(path);
    HistoryStore other(path);
    ASSERT_TRUE(other.AddNick("w", kT));
    std::atomic<bool> done{false};
    auto cutting = std::async(std::launch::async, [&] {
        HistoryStore store(path);
        // About 3,700 ids in slices of 20 with 10 ms between them: a second or more.
        store.SetCutPace({20, 20, std::chrono::milliseconds(40), std::chrono::milliseconds(10)});
        const bool ran = store.CutOldHistory(kT);
        done = true;
        return ran;
    });
    // The cut has begun once it took the day's cut.
    while (query(path, "SELECT value FROM watch_clock WHERE key = 'history_cut_at'").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int rounds = 0, reads = 0;
    // A second a round, so that the rounds' own cut stays within the day of the one running.
    for (UnixTime t = kT; !done; ++t) {
        other.RecordRound(roundOf(t, {{"w", t % 2 ? online("x") : kOffline}}), 300);
        rounds += done ? 0 : 1;
        EXPECT_FALSE(other.History("m1").empty());
        reads += done ? 0 : 1;
    }
    EXPECT_TRUE(cutting.get());
    EXPECT_GE(rounds, 5);
    EXPECT_GE(reads, 5);
    EXPECT_EQ(
        std::stoul(query(path, "SELECT COUNT(*) FROM history WHERE time < " + std::to_string(kT - 30 * 86400))
                       .at(0)),
        14u)
        << "one row before the cut is kept for each of 14 members";
}

// On a disk without room the cut stops where it is: no error, reads go on, no WAL is left to fill the
// disk, it waits for the next day, and then it finishes.
TEST_F(StoreTest, CutWithoutRoomStopsCleanlyAndRunsTheNextDay) {
    const std::filesystem::path small = folder.path() / "small";
    std::filesystem::create_directories(small);
    const std::string file = (small / "history.sqlite3").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
            ::_exit(77);
        const auto fail = [](const char *what) {
            std::fprintf(stderr, "%s\n", what);
            ::_exit(1);
        };
        try {
            HistoryStore(file).SaveSettings(keeping(30));
            query(file,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
                  "INSERT INTO history(nick, time, state, activity) SELECT CAST('m' || (i % 5) AS BLOB), " +
                      std::to_string(kT - 60 * 86400) +
                      " + 1800 * i, 'online', randomblob(600) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
            HistoryStore store(file);
            const std::size_t rowsBefore = store.History("m1").size();
            const std::filesystem::path filler = small / "filler";
            std::FILE *out = std::fopen(filler.c_str(), "w");
            const std::string block(1024, 'x');
            while (out != nullptr && std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
                   std::fflush(out) == 0) {
            }
            if (out != nullptr)
                std::fclose(out);
            if (!store.CutOldHistory(kT))
                fail("the cut did not run");
            if (!store.LastCut().stoppedForRoom)
                fail("the cut did not run out of room");
            std::error_code ec;
            if (std::filesystem::file_size(file + "-wal", ec) > 64 * 1024)
                fail("a WAL is left");
            if (HistoryStore(file).History("m1").empty())
                fail("reads fail");
            if (store.CutOldHistory(kT + 3600))
                fail("tried again the same day");
            std::filesystem::remove(filler);
            if (!store.CutOldHistory(kT + 86400) || store.LastCut().stoppedForRoom)
                fail("not finished the next day");
            const std::size_t rowsAfter = store.History("m1").size();
            if (rowsAfter >= rowsBefore / 2)
                fail("the next day's cut removed too little");
        } catch (const StoreError &e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "a private tmpfs cannot be mounted here (needs root and unshare)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StoreTest, RangeStartsWithTheStateItOpensIn) {
    HistoryStore store(path);
    store.RecordRound(roundOf(store, kT, {{"a", kOffline}}));
    store.RecordRound(roundOf(store, kT + 100, {{"a", online("x")}}));
    store.RecordRound(roundOf(store, kT + 200, {{"a", kOffline}}));
    store.RecordRound(roundOf(store, kT + 300, {{"a", online("y")}}));
    store.RecordRound(roundOf(store, kT + 300, {{"b", online("y")}}));

    struct RangeCase {
        UnixTime from, to;
        std::vector<UnixTime> times;
    };
    for (const RangeCase &c :
         {RangeCase{kT + 150, kT + 300, {kT + 100, kT + 200}}, RangeCase{kT + 100, kT + 101, {kT, kT + 100}},
          RangeCase{kT - 10, kT, {}}, RangeCase{kT + 400, kT + 500, {kT + 300}},
          RangeCase{kT, kT + 1000, {kT, kT + 100, kT + 200, kT + 300}}}) {
        std::vector<UnixTime> times;
        for (const HistoryRow &row : store.History("a", c.from, c.to))
            times.push_back(row.time);
        EXPECT_EQ(times, c.times) << c.from - kT << ".." << c.to - kT;
    }
}

TEST_F(StoreTest, FileIsWalAtTheSchemaVersionWithAnIndexForNickAndTime) {
    HistoryStore store(path);
    EXPECT_EQ(query(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(query(path, "PRAGMA page_size"), std::vector<std::string>{"1024"});
    EXPECT_EQ(query(path, "PRAGMA user_version"),
              std::vector<std::string>{std::to_string(HistoryStore::SchemaVersion())});
    const std::vector<std::string> plan =
        query(path, "EXPLAIN QUERY PLAN SELECT time, state FROM history WHERE nick = x'61' AND time >= 5 AND "
                    "time < 9 ORDER BY time");
    std::string joined;
    for (const std::string &s : plan)
        joined += s + " ";
    EXPECT_NE(joined.find("USING INDEX history_by_nick_time"), std::string::npos) << joined;
}

TEST(StorePathTest, FollowsXdgDataHome) {
    const char *savedXdg = std::getenv("XDG_DATA_HOME");
    const char *savedHome = std::getenv("HOME");
    const std::string xdg = savedXdg ? savedXdg : "";
    const std::string home = savedHome ? savedHome : "";
    struct PathCase {
        const char *xdg; // nullptr: unset
        std::string expected;
    };
    ::setenv("HOME", "/home/someone", 1);
    for (const PathCase &c :
         {PathCase{"/data/x", "/data/x/korvex/history.sqlite3"},
          PathCase{nullptr, "/home/someone/.local/share/korvex/history.sqlite3"},
          PathCase{"", "/home/someone/.local/share/korvex/history.sqlite3"},
          PathCase{"relative/dir", "/home/someone/.local/share/korvex/history.sqlite3"}}) {
        if (c.xdg)
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(HistoryStore::DefaultPath(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
    savedXdg ? ::setenv("XDG_DATA_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

struct AsideCase {
    const char *name;
    std::function<void(const std::string &path)> make;
    bool foundInUse = false; // the open reads the header and the schema only
    std::size_t carried = 0; // members of the damaged file's list that the fresh one still gets
};

void PrintTo(const AsideCase &c, std::ostream *os) {
    *os << c.name;
}

class StoreAsideTest : public StoreTest, public ::testing::WithParamInterface<AsideCase> {};

TEST_P(StoreAsideTest, UnreadableFileIsRenamedAsideOnceAndAFreshOneStarted) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    GetParam().make(path);
    const std::string before = readFile(path);
    ASSERT_FALSE(before.empty());

    std::optional<std::string> aside;
    {
        HistoryStore store(path);
        if (GetParam().foundInUse) {
            ASSERT_FALSE(store.setAsidePath().has_value());
            try {
                store.Settings();
                store.LastRoundTime();
                store.AddNick("b", kT);
                store.ChangesSince(0);
                store.Members();
                store.LatestStates();
                for (int i = 0; i < 300; ++i) {
                    store.History(cp("a" + std::to_string(i)));
                    store.Stretches(cp("a" + std::to_string(i)));
                }
                FAIL() << "the corrupt pages were read without an error";
            } catch (const StoreError &error) {
                EXPECT_TRUE(error.unreadable()) << error.what();
                EXPECT_TRUE(store.SetAsideIfUnreadable(error));
            }
        }
        aside = store.setAsidePath();
        ASSERT_TRUE(aside.has_value());
        EXPECT_TRUE(std::regex_match(*aside, std::regex(std::regex_replace(path, std::regex("\\."), "\\.") +
                                                        "\\.unreadable-\\d{8}T\\d{6}Z")))
            << *aside;
        EXPECT_TRUE(store.AddNick("a", kT));
        store.RecordRound(roundOf(store, kT, {{"a", kOffline}}));
    }
    EXPECT_TRUE(readFile(*aside) == before) << "the file put aside is not the file found";
    HistoryStore again(path);
    EXPECT_FALSE(again.setAsidePath().has_value());
    // The list of the damaged file, where it can still be read, and a member added before the damage was
    // found are carried over into the fresh file.
    EXPECT_EQ(again.WatchList().size(), GetParam().carried + (GetParam().foundInUse ? 2u : 1u));
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoreAsideTest,
    ::testing::Values(
        AsideCase{"NotADatabase",
                  [](const std::string &p) { writeFile(p, "korvex history, kept by hand\n"); }},
        AsideCase{"CorruptPages",
                  [](const std::string &p) {
                      {
                          HistoryStore store(p);
                          for (int i = 0; i < 300; ++i)
                              store.RecordRound(roundOf(
                                  store, kT + i, {{"a" + std::to_string(i), online(std::string(200, 'x'))}}));
                      }
                      garbleHistoryPages(p);
                  },
                  true, 300},
        // A schema page past the header's: the open's first read of the schema fails.
        AsideCase{"CorruptSchema",
                  [](const std::string &p) {
                      HistoryStore(p).AddNick("a", kT);
                      garblePages(p, "SELECT pageno FROM dbstat WHERE name = 'sqlite_schema' AND pageno > 1 "
                                     "ORDER BY pageno DESC LIMIT 1");
                  }},
        AsideCase{"NewerVersion",
                  [](const std::string &p) {
                      HistoryStore(p).AddNick("a", kT);
                      query(p, "PRAGMA user_version=" + std::to_string(HistoryStore::SchemaVersion() + 1));
                  }},
        // The step to lasting ids finds a history table of another layout: nothing of it is changed.
        AsideCase{"PreviousVersionWithAnotherHistoryTable",
                  [](const std::string &p) {
                      HistoryStore(p).AddNick("a", kT);
                      query(p, "DROP TABLE history; CREATE TABLE history(nick, time); "
                               "INSERT INTO history VALUES (x'61', 1); PRAGMA user_version = 6;");
                  }},
        AsideCase{"OtherTableOfTheSameName",
                  [](const std::string &p) {
                      query(p, "CREATE TABLE history(x); INSERT INTO history VALUES (1)");
                  }}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(StoreTest, VersionZeroFileIsUpgradedInPlace) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    query(path, "CREATE TABLE notes(text); INSERT INTO notes VALUES ('kept')");
    ASSERT_EQ(query(path, "PRAGMA user_version"), std::vector<std::string>{"0"});
    {
        HistoryStore store(path);
        EXPECT_FALSE(store.setAsidePath().has_value());
        store.AddNick("a", kT);
        store.RecordRound(roundOf(store, kT, {{"a", kOffline}}));
    }
    EXPECT_EQ(query(path, "PRAGMA user_version"),
              std::vector<std::string>{std::to_string(HistoryStore::SchemaVersion())});
    EXPECT_EQ(query(path, "SELECT text FROM notes"), std::vector<std::string>{"kept"});
    EXPECT_EQ(HistoryStore(path).History("a").size(), 1u);
}

TEST_F(StoreTest, EmptyFileIsStartedNotPutAside) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, "");
    HistoryStore store(path);
    EXPECT_FALSE(store.setAsidePath().has_value());
    EXPECT_TRUE(store.AddNick("a", kT));
}

// A round of kNicks changes, every nick's state new each round, in a child killed at some moment.
constexpr int kNicks = 200;

[[noreturn]] void writeRoundsForever(const std::string &path, int startedPipe) {
    try {
        HistoryStore store(path);
        for (int n = 0;; ++n) {
            std::vector<std::pair<std::string, NickState>> states;
            for (int i = 0; i < kNicks; ++i)
                states.emplace_back("nick" + std::to_string(i), online("activity " + std::to_string(n)));
            store.RecordRound(roundOf(store, kT + n, states));
            if (n == 0) {
                const char byte = 1;
                [[maybe_unused]] const ssize_t w = ::write(startedPipe, &byte, 1);
            }
        }
    } catch (...) {
        ::_exit(3);
    }
}

class StoreKillTest : public StoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(StoreKillTest, KillMidWriteLosesAtMostThatRoundAndLeavesTheFileSound) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(started[0]);
        writeRoundsForever(path, started[1]);
    }
    ::close(started[1]);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1); // the first round is in
    ::close(started[0]);
    ::usleep(static_cast<useconds_t>(GetParam()));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

    EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Every nick has as many rows as there are whole rounds.
    const std::vector<std::string> counts =
        query(path, "SELECT COUNT(DISTINCT c) || ' ' || MIN(c) || ' ' || COUNT(*) FROM "
                    "(SELECT nick, COUNT(*) AS c FROM history GROUP BY nick)");
    ASSERT_EQ(counts.size(), 1u);
    int distinctCounts = 0, rounds = 0, nicks = 0;
    ASSERT_EQ(std::sscanf(counts[0].c_str(), "%d %d %d", &distinctCounts, &rounds, &nicks), 3) << counts[0];
    EXPECT_EQ(distinctCounts, 1);
    EXPECT_GE(rounds, 1);
    EXPECT_EQ(nicks, kNicks);
    HistoryStore store(path);
    EXPECT_FALSE(store.setAsidePath().has_value());
    EXPECT_EQ(store.History("nick0").size(), static_cast<std::size_t>(rounds));
}

// Microseconds after the first round: in the second round's write, or a few rounds later.
INSTANTIATE_TEST_SUITE_P(Moments, StoreKillTest, ::testing::Values(0, 300, 2000, 9000, 31000));

TEST_F(StoreTest, TwoWritersAtOnceBothGetEveryRoundIn) {
    constexpr int kRounds = 60;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (const char *prefix : {"left", "right"}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            char byte;
            [[maybe_unused]] const ssize_t r = ::read(go[0], &byte, 1); // both start when the pipe closes
            try {
                HistoryStore store(path);
                for (int n = 0; n < kRounds; ++n) {
                    std::vector<std::pair<std::string, NickState>> states;
                    for (int i = 0; i < 20; ++i)
                        states.emplace_back(prefix + std::to_string(i), n % 2 ? kOffline : online("x"));
                    store.RecordRound(roundOf(store, kT + n, states));
                    store.SaveSettings(settingsOf(1 + n % 60, n % 2 == 0));
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s: %s\n", prefix, e.what());
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM history"),
              std::vector<std::string>{std::to_string(2 * 20 * kRounds)});
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A round compares against the rows as it last saw them: whatever another connection wrote meanwhile
// (states, wall data, the list) and this one's own list changes count.
TEST_F(StoreTest, ARoundSeesWhatOthersWroteSinceItsLast) {
    HistoryStore a(path), b(path);
    a.RecordRound(roundOf(a, kT, {{"m", kOffline}, {"n", kOffline}}), 300);
    ASSERT_EQ(a.WatchList().size(), 2u);
    RoundResult other = roundOf(kT + 300, {{"m", online("x")}, {"n", kOffline}});
    other.members[0].number = PageText("2");
    b.RecordRound(other, 300);
    ASSERT_TRUE(b.AddNick("o", kT));

    a.RecordRound(roundOf(kT + 600, {{"m", online("x")}, {"n", online("y")}, {"o", kOffline}}), 300);
    EXPECT_EQ(a.History("m"), (std::vector<HistoryRow>{{kT, kOffline}, {kT + 300, online("x")}}));
    EXPECT_EQ(a.History("o"), (std::vector<HistoryRow>{{kT + 600, kOffline}}));
    EXPECT_EQ(query(path, "SELECT number FROM watch_list WHERE nick = x'6d'"), std::vector<std::string>{"1"});
    const std::vector<WatchedMember> list = a.WatchList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].number, PageText("1"));
    EXPECT_EQ(b.WatchList(), list);
    EXPECT_EQ(b.LatestStates().at("n"), online("y"));

    // b's round after a's: n is on-line already, and m's stretch goes on through both.
    b.RecordRound(roundOf(kT + 900, {{"m", online("x")}, {"n", online("y")}}), 300);
    EXPECT_EQ(b.History("n"), (std::vector<HistoryRow>{{kT, kOffline}, {kT + 600, online("y")}}));
    EXPECT_EQ(a.Stretches("m"), (std::vector<ObservedStretch>{{kT, kT + 900, MaxRoundGap(300)}}));
    // o went through a's round only: b's kept it as o's last.
    EXPECT_EQ(a.Stretches("o"), (std::vector<ObservedStretch>{{kT + 600, kT + 600, MaxRoundGap(300)}}));

    // This connection's own removal counts at its next round.
    ASSERT_TRUE(a.RemoveNick("o"));
    a.RecordRound(roundOf(kT + 1200, {{"o", online("z")}, {"m", kOffline}}), 300);
    EXPECT_EQ(a.History("o").size(), 1u);
    EXPECT_EQ(a.WatchList().size(), 2u);
    EXPECT_EQ(b.LatestStates().at("m"), kOffline);
}

// Watched time: rounds within 2 x the interval + 10 s go on one stretch; a longer gap starts another.
TEST_F(StoreTest, RoundsMakeWatchedStretchesAndPeriodsOnlyInsideThem) {
    HistoryStore store(path);
    const auto at = [&](UnixTime t, NickState state) {
        store.RecordRound(roundOf(store, t, {{"Мария", state}}), 300);
    };
    at(kT, online("Пишет"));
    at(kT + 300, online("Читает"));
    at(kT + 610 + 300, online("Читает")); // just within the gap
    at(kT + 3 * 86400, online("Читает")); // re-added three days later, still on-line
    at(kT + 3 * 86400 + 300, kOffline);
    EXPECT_EQ(
        store.Stretches(cp("Мария")),
        (std::vector<ObservedStretch>{{kT, kT + 910, 610}, {kT + 3 * 86400, kT + 3 * 86400 + 300, 610}}));
    EXPECT_EQ(
        store.Periods(cp("Мария"), kT, kT + 4 * 86400),
        (std::vector<WatchPeriod>{{kT, kT + 910, WatchPeriod::Kind::Online},
                                  {kT + 910, kT + 3 * 86400, WatchPeriod::Kind::Unobserved},
                                  {kT + 3 * 86400, kT + 3 * 86400 + 300, WatchPeriod::Kind::Online},
                                  {kT + 3 * 86400 + 300, kT + 4 * 86400, WatchPeriod::Kind::Unobserved}}));
}

// "Since" is the first round of the current stretch that saw the state, whatever the activity did.
TEST_F(StoreTest, SinceIsWhenTheStateWasFirstSeenInTheCurrentStretch) {
    HistoryStore store(path);
    store.AddNick(cp("Мария"), kT);
    const auto at = [&](UnixTime t, NickState state) {
        store.RecordRound(roundOf(store, t, {{"Мария", state}}), 300);
    };
    const auto since = [&] { return store.Members().at(0).since; };
    at(kT, kOffline);
    at(kT + 300, online("Пишет"));
    at(kT + 600, online("Читает"));
    EXPECT_EQ(since(), kT + 300);
    at(kT + 3 * 86400, online("Читает"));
    EXPECT_EQ(since(), kT + 3 * 86400);
    EXPECT_EQ(store.Members().at(0).lastOnline, kT + 3 * 86400);
    at(kT + 3 * 86400 + 300, kOffline);
    EXPECT_EQ(since(), kT + 3 * 86400 + 300);
}

// Rounds under a clock set back a little (within three intervals) keep their changes in order, each a
// second or more after the one before, and the watched stretch goes on through them.
TEST_F(StoreTest, ClockSetBackKeepsEveryChangeInOrderAfterTheLatestRound) {
    HistoryStore store(path);
    store.RecordRound(roundOf(store, kT, {{"a", online("x")}}), 300);
    store.RecordRound(roundOf(store, kT - 600, {{"a", kOffline}}), 300);
    store.RecordRound(roundOf(store, kT - 599, {{"a", online("y")}}), 300);
    store.RecordRound(roundOf(store, kT - 598, {{"a", online("y")}}), 300);
    store.RecordRound(roundOf(store, kT - 597, {{"a", kOffline}}), 300);
    // The steady clock decides how far apart: at least a second, more on a slow machine.
    const std::vector<HistoryRow> rows = store.History("a");
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<NickState> states = {online("x"), kOffline, online("y"), kOffline};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].state, states[i]) << i;
        if (i > 0) {
            EXPECT_GE(rows[i].time, rows[i - 1].time + (i == 3 ? 2 : 1)) << i;
        }
    }
    EXPECT_EQ(rows[0].time, kT);
    EXPECT_EQ(store.LatestStates().at("a"), kOffline);
    EXPECT_EQ(store.LastRoundTime(), rows.back().time);
    EXPECT_EQ(store.Stretches(cp("a")),
              (std::vector<ObservedStretch>{{kT, rows.back().time, MaxRoundGap(300)}}));
    // Once the clock is past the stored rounds again, its time is taken as it is.
    store.RecordRound(roundOf(store, kT + 300, {{"a", kOffline}}), 300);
    EXPECT_EQ(store.LastRoundTime(), kT + 300);
}

// A clock set a day ahead and put right again, and a file whose latest round lies a day ahead when it
// is opened: the rounds after are stored at the true time, the stretch under the wrong clock ends where
// that clock left it, and the time between is not observed.
TEST_F(StoreTest, AClockThatWasAheadIsForgotten) {
    constexpr UnixTime kDay = 86400;
    const UnixTime gap = MaxRoundGap(300);
    {
        SCOPED_TRACE("set a day ahead and right again");
        HistoryStore store(path);
        store.RecordRound(roundOf(store, kT, {{"a", kOffline}}), 300);
        store.RecordRound(roundOf(store, kT + 300, {{"a", online("x")}}), 300);
        store.RecordRound(roundOf(store, kT + kDay + 600, {{"a", online("x")}}), 300); // a day ahead
        store.RecordRound(roundOf(store, kT + 900, {{"a", online("x")}}), 300);        // right again
        const UnixTime lastAhead = *store.LastRoundTime();
        EXPECT_GT(lastAhead, kT + kDay + 600) << "one round behind is kept in order";
        store.RecordRound(roundOf(store, kT + 1200, {{"a", kOffline}}), 300);
        store.RecordRound(roundOf(store, kT + 1500, {{"a", online("z")}}), 300);
        EXPECT_EQ(store.LastRoundTime(), kT + 1500);
        EXPECT_EQ(store.Stretches("a"),
                  (std::vector<ObservedStretch>{
                      {kT, kT + 300, gap}, {kT + 1200, kT + 1500, gap}, {kT + kDay + 600, lastAhead, gap}}));
        const std::vector<WatchPeriod> periods = store.Periods("a", kT, kT + 1600);
        ASSERT_FALSE(periods.empty());
        EXPECT_EQ(
            periods,
            WatchPeriods(
                {{kT, kOffline}, {kT + 300, online("x")}, {kT + 1200, kOffline}, {kT + 1500, online("z")}},
                {{kT, kT + 300, gap}, {kT + 1200, kT + 1500, gap}}, kT, kT + 1600));
        const MemberView view = store.Members().at(0);
        EXPECT_EQ(view.state, online("z"));
        EXPECT_EQ(view.since, kT + 1500);
    }
    {
        SCOPED_TRACE("a file a day ahead at open");
        const std::string file = (folder.path() / "ahead.sqlite3").string();
        {
            HistoryStore fast(file);
            fast.RecordRound(roundOf(fast, kT + kDay, {{"a", online("x")}}), 300);
        }
        HistoryStore store(file);
        store.RecordRound(roundOf(store, kT, {{"a", online("x")}}), 300);
        store.RecordRound(roundOf(store, kT + 300, {{"a", kOffline}}), 300);
        EXPECT_EQ(store.LastRoundTime(), kT + 300);
        EXPECT_EQ(store.Stretches("a"),
                  (std::vector<ObservedStretch>{{kT, kT + 300, gap}, {kT + kDay, kT + kDay, gap}}));
        const MemberView view = store.Members().at(0);
        EXPECT_EQ(view.state, kOffline);
        EXPECT_EQ(view.since, kT + 300);
        EXPECT_EQ(store.History("a", kT, kT + 600).back(), (HistoryRow{kT + 300, kOffline}));
    }
}

// Every watcher sees the changes whoever wrote them, each once, with the state before.
TEST_F(StoreTest, ChangesSinceAreSeenFromAnotherConnectionInOrder) {
    HistoryStore reader(path);
    const std::int64_t start = reader.LastChangeId();
    const std::int64_t version = reader.DataVersion();
    {
        HistoryStore writer(path);
        writer.RecordRound(roundOf(writer, kT, {{"a", kOffline}, {"b", online("x")}}), 300);
        writer.RecordRound(roundOf(writer, kT + 300, {{"a", online("y")}, {"b", online("x")}}), 300);
    }
    EXPECT_NE(reader.DataVersion(), version);
    const std::vector<StoredChange> changes = reader.ChangesSince(start);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].nick, "a");
    EXPECT_FALSE(changes[0].before.has_value());
    EXPECT_EQ(changes[2].nick, "a");
    EXPECT_EQ(changes[2].row, (HistoryRow{kT + 300, online("y")}));
    EXPECT_EQ(changes[2].before, kOffline);
    EXPECT_TRUE(reader.ChangesSince(changes.back().id).empty());
    EXPECT_EQ(reader.LastChangeId(), changes.back().id);
}

// One round per interval for one file, whichever process asks first; clocks a little apart (a
// watcher that read the time just before another) do not let a second one in, and a claim far in the
// future (a clock set back) does not block the next round.
TEST_F(StoreTest, OneProcessTakesEachRound) {
    HistoryStore(path).AddNick("a", kT);
    constexpr int kWatchers = 4;
    constexpr int kSteps = 6;
    int taken = 0;
    for (int step = 0; step < kSteps; ++step) {
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < kWatchers; ++w) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                char byte;
                [[maybe_unused]] const ssize_t r = ::read(go[0], &byte, 1); // all start when the pipe closes
                try {
                    HistoryStore store(path);
                    ::_exit(store.ClaimRound(kT + step * 400 + w * 30, 300) ? 1 : 0);
                } catch (...) {
                    ::_exit(100);
                }
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]);
        int thisStep = 0;
        for (const pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 100);
            thisStep += WEXITSTATUS(status);
        }
        EXPECT_EQ(thisStep, 1) << "step " << step;
        taken += thisStep;
    }
    EXPECT_EQ(taken, kSteps);

    HistoryStore store(path);
    EXPECT_FALSE(store.ClaimRound(kT + (kSteps - 1) * 400 + 150, 300));
    // A round given back (abandoned before it fetched) is free again; an old claim given back late
    // does not free a newer one.
    const UnixTime next = kT + kSteps * 400;
    ASSERT_TRUE(store.ClaimRound(next, 300));
    store.ReleaseRound(next - 400);
    EXPECT_FALSE(store.ClaimRound(next + 1, 300));
    store.ReleaseRound(next);
    EXPECT_TRUE(store.ClaimRound(next + 1, 300));
    // Another watcher's claim far ahead of the clock (set back a day since) blocks nothing; a claim
    // holds for its interval on its own watcher's steady clock, whatever the wall clock says.
    HistoryStore other(path);
    EXPECT_TRUE(other.ClaimRound(kT - 86400, 300));
    EXPECT_FALSE(other.ClaimRound(kT + 86400, 300));
    EXPECT_FALSE(other.ClaimRound(kT - 2 * 86400, 300));
    EXPECT_FALSE(store.ClaimRound(kT - 86400 + 299, 300));
    EXPECT_TRUE(store.ClaimRound(kT - 86400 + 300, 300));
}

TEST_F(StoreTest, RemovingWithHistoryTakesTheRowsTooAndPlainRemovingKeepsThem) {
    HistoryStore store(path);
    for (const char *nick : {"a", "b"})
        store.AddNick(nick, kT);
    store.RecordRound(roundOf(store, kT, {{"a", online("x")}, {"b", online("y")}}), 300);
    EXPECT_TRUE(store.RemoveNick("a"));
    EXPECT_TRUE(store.RemoveNick("b", true));
    EXPECT_EQ(store.History("a").size(), 1u);
    EXPECT_EQ(store.Stretches("a").size(), 1u);
    EXPECT_TRUE(store.History("b").empty());
    EXPECT_TRUE(store.Stretches("b").empty());
    EXPECT_FALSE(store.RemoveNick("b", true));
}

// A member removed with its history whose rows are the newest in the file: each follower, the one that
// had read those rows (the window's) and the one that starts after the removal (korvex-cli watch's
// first look), gets the next change of another member exactly once.
TEST_F(StoreTest, RemovingTheNewestRowsMakesNoFollowerMissOrRepeatAChange) {
    HistoryStore store(path);
    store.RecordRound(roundOf(store, kT, {{"a", kOffline}, {"b", kOffline}}), 300);
    for (int i = 1; i <= 11; ++i)
        store.RecordRound(
            roundOf(store, kT + 300 * i, {{"a", i % 2 ? online("x") : kOffline}, {"b", kOffline}}), 300);
    HistoryStore window(path);
    const std::vector<StoredChange> seen = window.ChangesSince(0);
    ASSERT_EQ(seen.size(), 13u);
    ASSERT_EQ(seen.back().nick, "a");
    ASSERT_TRUE(store.RemoveNick("a", true));
    HistoryStore cli(path);
    struct Follower {
        const char *name;
        HistoryStore &store;
        std::int64_t last;
    };
    Follower followers[] = {{"read before the removal", window, seen.back().id},
                            {"started after the removal", cli, cli.LastChangeId()}};
    store.RecordRound(roundOf(store, kT + 3600, {{"b", online("y")}}), 300);
    store.RecordRound(roundOf(store, kT + 3900, {{"b", online("y")}}), 300);
    for (Follower &f : followers) {
        const std::vector<StoredChange> changes = f.store.ChangesSince(f.last);
        ASSERT_EQ(changes.size(), 1u) << f.name;
        EXPECT_EQ(changes[0].nick, "b") << f.name;
        EXPECT_EQ(changes[0].row, (HistoryRow{kT + 3600, online("y")})) << f.name;
        EXPECT_EQ(changes[0].before, kOffline) << f.name;
        EXPECT_EQ(f.store.LastChangeId(), changes[0].id) << f.name;
        EXPECT_TRUE(f.store.ChangesSince(changes[0].id).empty()) << f.name;
    }
}

// A round fetched while its member was listed and recorded after the member's removal (by the window,
// during a long round of korvex-cli) writes nothing for that member; the others are recorded.
TEST_F(StoreTest, ARoundRecordedAfterItsMembersRemovalWritesNothingForIt) {
    for (const bool withHistory : {true, false}) {
        SCOPED_TRACE(withHistory ? "removed with its history" : "removed, history kept");
        const std::string file = (folder.path() / (withHistory ? "with.sqlite3" : "kept.sqlite3")).string();
        HistoryStore store(file);
        store.RecordRound(roundOf(store, kT, {{"a", kOffline}, {"b", kOffline}}), 300);
        const RoundResult fetched = roundOf(kT + 300, {{"a", online("x")}, {"b", online("y")}});
        // Its state and stretch as the rounds go by them (round_at says which round was its last).
        const std::string seenSql = "SELECT state, activity, stretch_from, max_gap, run_from, online_at FROM "
                                    "rounds_seen WHERE nick = x'61'";
        const std::vector<std::string> seenBefore = query(file, seenSql);
        ASSERT_TRUE(HistoryStore(file).RemoveNick("a", withHistory));
        store.RecordRound(fetched, 300);

        const std::vector<HistoryRow> rowsKept =
            withHistory ? std::vector<HistoryRow>{} : std::vector<HistoryRow>{{kT, kOffline}};
        const std::vector<ObservedStretch> stretchesKept =
            withHistory ? std::vector<ObservedStretch>{}
                        : std::vector<ObservedStretch>{{kT, kT, MaxRoundGap(300)}};
        EXPECT_EQ(store.History("a"), rowsKept);
        EXPECT_EQ(store.Stretches("a"), stretchesKept);
        const std::vector<std::string> seenAfter = query(file, seenSql);
        if (withHistory)
            EXPECT_TRUE(seenAfter.empty());
        else
            EXPECT_EQ(seenAfter, seenBefore);
        EXPECT_EQ(store.WatchList().size(), 1u);
        EXPECT_EQ(store.History("b").back(), (HistoryRow{kT + 300, online("y")}));
        EXPECT_EQ(store.Stretches("b"), (std::vector<ObservedStretch>{{kT, kT + 300, MaxRoundGap(300)}}));
    }
}

// The step to ids that are never given again copies a file of the previous version row by row in its
// order: every row, with its rowid as its id (so a follower of the old build goes on where it was),
// also rows whose times go back (a clock set back) and gaps left by removed rows.
TEST_F(StoreTest, SchemaStepToLastingIdsKeepsEveryRowInOrder) {
    HistoryStore(path).AddNick("m1", kT);
    constexpr int kRows = 60000;
    query(path, "DROP TABLE history; CREATE TABLE history(nick BLOB NOT NULL, time INTEGER NOT NULL, "
                "state TEXT NOT NULL, activity BLOB NOT NULL DEFAULT x''); "
                "CREATE INDEX history_by_nick_time ON history(nick, time); DELETE FROM sqlite_sequence; "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kRows) +
                    ") INSERT INTO history(rowid, nick, time, state, activity) SELECT 3 * i, "
                    "CAST('m' || (i % 100) AS BLOB), " +
                    std::to_string(kT) +
                    " + 10 * i - 1000 * (i % 7), CASE WHEN i % 2 THEN 'online' ELSE 'offline' END, "
                    "CASE WHEN i % 2 THEN CAST('act' || i AS BLOB) ELSE x'' END FROM n; "
                    "DELETE FROM history WHERE rowid % 5 = 0; PRAGMA user_version = 6;");
    const std::string rows = "SELECT COUNT(*), group_concat(r, ';') FROM (SELECT rowid || ',' || hex(nick) "
                             "|| ',' || time || ',' || state || ',' || hex(activity) AS r FROM history "
                             "ORDER BY rowid)";
    const std::vector<std::string> before = query(path, rows);
    ASSERT_EQ(before.at(0), std::to_string(kRows - kRows / 5));
    const std::int64_t lastBefore = std::stoll(query(path, "SELECT MAX(rowid) FROM history").at(0));

    HistoryStore store(path);
    ASSERT_FALSE(store.setAsidePath().has_value());
    EXPECT_EQ(query(path, "PRAGMA user_version"),
              std::vector<std::string>{std::to_string(HistoryStore::SchemaVersion())});
    EXPECT_EQ(query(path, rows), before);
    EXPECT_EQ(query(path, "SELECT seq FROM sqlite_sequence WHERE name = 'history'"),
              std::vector<std::string>{std::to_string(lastBefore)});
    const std::vector<StoredChange> all = store.ChangesSince(0);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kRows - kRows / 5));
    EXPECT_TRUE(std::ranges::is_sorted(all, {}, &StoredChange::id));
    EXPECT_EQ(all.back().id, lastBefore);
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

    store.RecordRound(roundOf(store, kT + 10 * kRows, {{"m1", kOffline}}), 300);
    const std::vector<StoredChange> next = store.ChangesSince(lastBefore);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_GT(next[0].id, lastBefore);
    EXPECT_EQ(next[0].nick, "m1");
}

// The file says whom the user follows: 0600 in a 0700 folder, also when an older build made it wider.
TEST_F(StoreTest, FileAndFolderAreTheUsersAlone) {
    const auto mode = [](const std::string &p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    const mode_t saved = ::umask(022);
    {
        HistoryStore store(path);
        store.RecordRound(roundOf(store, kT, {{"a", online("x")}}), 300);
        EXPECT_EQ(mode((folder.path() / "korvex").string()), 0700);
        for (const char *suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode(path + suffix), 0600) << suffix;
    }
    ::chmod(path.c_str(), 0644);
    ::chmod((folder.path() / "korvex").c_str(), 0755);
    {
        HistoryStore store(path);
        EXPECT_EQ(mode(path), 0600);
        EXPECT_EQ(mode((folder.path() / "korvex").string()), 0700);
    }
    // The fresh file started after an unreadable one is put aside is private too.
    writeFile(path, std::string(8192, 'x'));
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    HistoryStore fresh(path);
    ::umask(saved);
    ASSERT_TRUE(fresh.setAsidePath().has_value());
    EXPECT_EQ(mode(path), 0600);
}

// A file that can be read but not written is found out at open, before any round needs it.
TEST_F(StoreTest, AFileThatCannotBeWrittenFailsAtOpen) {
    HistoryStore(path).AddNick("a", kT);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::chmod(path.c_str(), 0444);
        if (::geteuid() == 0) { // root writes anything: the file is given to a user it stops
            ::chmod(folder.path().c_str(), 0755);
            for (const std::string &p : {(folder.path() / "korvex").string(), path})
                if (::chown(p.c_str(), 65534, 65534) != 0)
                    ::_exit(2);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
        }
        try {
            HistoryStore store(path);
        } catch (const StoreError &e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(e.kind() == StoreError::Kind::ReadOnly &&
                            std::string(e.what()).starts_with("Файл истории только для чтения")
                        ? 0
                        : 3);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A version-1 file: each member counts as watched from its first change to its last round, as drawn then.
TEST_F(StoreTest, VersionOneFileKeepsItsHistoryDrawnAsBefore) {
    std::filesystem::create_directories(folder.path() / "korvex");
    query(path,
          "CREATE TABLE watch_list(nick BLOB PRIMARY KEY NOT NULL, position INTEGER NOT NULL, number BLOB,"
          " wall_checked_at INTEGER, blocked INTEGER NOT NULL DEFAULT 0, added_at INTEGER NOT NULL);"
          "CREATE TABLE watch_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
          "CREATE TABLE history(nick BLOB NOT NULL, time INTEGER NOT NULL, state TEXT NOT NULL,"
          " activity BLOB NOT NULL DEFAULT x'');"
          "CREATE INDEX history_by_nick_time ON history(nick, time);"
          "CREATE TABLE rounds_seen(nick BLOB PRIMARY KEY NOT NULL, round_at INTEGER NOT NULL,"
          " online_at INTEGER);"
          "INSERT INTO watch_list VALUES (x'61', 1, x'31', 1, 0, 1);"
          "INSERT INTO history VALUES (x'61', " +
              std::to_string(kT) +
              ", 'online', x'78');"
              "INSERT INTO history VALUES (x'61', " +
              std::to_string(kT + 600) +
              ", 'offline', x'');"
              "INSERT INTO rounds_seen VALUES (x'61', " +
              std::to_string(kT + 900) + ", " + std::to_string(kT + 300) +
              ");"
              "PRAGMA user_version=1;");
    HistoryStore store(path);
    EXPECT_FALSE(store.setAsidePath().has_value());
    EXPECT_EQ(store.History("a").size(), 2u);
    EXPECT_EQ(store.Stretches("a"), (std::vector<ObservedStretch>{{kT, kT + 900, 610}}));
    EXPECT_EQ(store.LastRoundTime(), kT + 900);
    EXPECT_EQ(store.Periods("a", kT, kT + 900),
              (std::vector<WatchPeriod>{{kT, kT + 600, WatchPeriod::Kind::Online}}));
}

// The whole file is read only after a program ended without closing it: a marker beside the file,
// which a clean close removes, tells the next open.
TEST_F(StoreTest, WholeFileIsCheckedAfterAnUncleanEndOnly) {
    const auto markers = [&] {
        int n = 0;
        for (const auto &entry : std::filesystem::directory_iterator(folder.path() / "korvex"))
            n += entry.path().filename().string().rfind("history.sqlite3.open-", 0) == 0;
        return n;
    };
    {
        HistoryStore store(path);
        EXPECT_FALSE(store.uncleanEnd());
        EXPECT_EQ(markers(), 1);
        for (int i = 0; i < 300; ++i)
            store.RecordRound(
                roundOf(store, kT + i, {{"a" + std::to_string(i), online(std::string(200, 'x'))}}));
    }
    EXPECT_EQ(markers(), 0) << "a clean close leaves no marker";
    {
        HistoryStore first(path), second(path); // two open at once end cleanly
        EXPECT_FALSE(second.uncleanEnd());
    }

    // A process that ends with the file open leaves its marker.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        new HistoryStore(path); // never closed
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(markers(), 1);
    {
        HistoryStore store(path);
        EXPECT_TRUE(store.uncleanEnd());
        EXPECT_TRUE(store.CheckWhole());
        EXPECT_FALSE(store.setAsidePath().has_value());
        EXPECT_EQ(store.History("a7").size(), 1u);
    }
    EXPECT_FALSE(HistoryStore(path).uncleanEnd()) << "the check clears the marker it was run for";

    // After an unclean end the check finds pages the open does not read, and starts afresh.
    const std::string bytes = garbleHistoryPages(path);
    writeFile(path + ".open-" + std::to_string(child) + "-0", "");
    HistoryStore store(path);
    ASSERT_TRUE(store.uncleanEnd());
    EXPECT_FALSE(store.setAsidePath().has_value()) << "the open itself read the whole file";
    EXPECT_FALSE(store.CheckWhole());
    ASSERT_TRUE(store.setAsidePath().has_value());
    EXPECT_TRUE(readFile(*store.setAsidePath()) == bytes);
    EXPECT_EQ(store.WatchList().size(), 300u) << "the list, on pages of its own, is carried over";
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A version-2 file: every change and stretch is kept, and it draws, lists and goes on as before.
TEST_F(StoreTest, VersionTwoFileKeepsEveryRowAndItsPeriods) {
    std::filesystem::create_directories(folder.path() / "korvex");
    const auto t = [](UnixTime offset) { return std::to_string(kT + offset); };
    query(path,
          "CREATE TABLE watch_list(nick BLOB PRIMARY KEY NOT NULL, position INTEGER NOT NULL, number BLOB,"
          " wall_checked_at INTEGER, blocked INTEGER NOT NULL DEFAULT 0, added_at INTEGER NOT NULL);"
          "CREATE TABLE watch_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
          "CREATE TABLE history(nick BLOB NOT NULL, time INTEGER NOT NULL, state TEXT NOT NULL,"
          " activity BLOB NOT NULL DEFAULT x'');"
          "CREATE INDEX history_by_nick_time ON history(nick, time);"
          "CREATE TABLE rounds_seen(nick BLOB PRIMARY KEY NOT NULL, round_at INTEGER NOT NULL,"
          " online_at INTEGER);"
          "CREATE TABLE observed(nick BLOB NOT NULL, from_at INTEGER NOT NULL, to_at INTEGER NOT NULL,"
          " max_gap INTEGER NOT NULL);"
          "CREATE INDEX observed_by_nick_time ON observed(nick, to_at);"
          "CREATE TABLE watch_clock(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
          "INSERT INTO watch_list VALUES (x'61', 1, x'31', 1, 0, 1), (x'62', 2, NULL, 1, 0, 1),"
          " (x'63', 3, NULL, NULL, 0, 1);"
          "INSERT INTO history VALUES (x'61', " +
              t(0) + ", 'online', x'78'), (x'62', " + t(0) + ", 'online', x'78'), (x'61', " + t(600) +
              ", 'online', x'79'), (x'62', " + t(600) + ", 'online', x'79'), (x'61', " + t(1200) +
              ", 'offline', x''), (x'61', " + t(5000) +
              ", 'online', x'7a');"
              "INSERT INTO observed VALUES (x'61', " +
              t(0) + ", " + t(1500) + ", 610), (x'62', " + t(0) + ", " + t(6000) + ", 610), (x'61', " +
              t(5000) + ", " + t(6000) +
              ", 610);"
              "INSERT INTO rounds_seen VALUES (x'61', " +
              t(6000) + ", " + t(6000) + "), (x'62', " + t(6000) + ", " + t(6000) +
              ");"
              "INSERT INTO watch_clock VALUES ('last_round_at', " +
              t(6000) +
              ");"
              "PRAGMA user_version=2;");
    const std::vector<HistoryRow> rowsA{
        {kT, online("x")}, {kT + 600, online("y")}, {kT + 1200, kOffline}, {kT + 5000, online("z")}};
    const std::vector<ObservedStretch> stretchesA{{kT, kT + 1500, 610}, {kT + 5000, kT + 6000, 610}};

    HistoryStore store(path);
    ASSERT_FALSE(store.setAsidePath().has_value());
    EXPECT_EQ(query(path, "PRAGMA user_version"),
              std::vector<std::string>{std::to_string(HistoryStore::SchemaVersion())});
    EXPECT_EQ(store.History("a"), rowsA);
    EXPECT_EQ(store.History("b").size(), 2u);
    EXPECT_EQ(store.Stretches("a"), stretchesA);
    EXPECT_EQ(store.Stretches("a", kT + 2000), (std::vector<ObservedStretch>{stretchesA.back()}));
    EXPECT_EQ(store.Stretches("b"), (std::vector<ObservedStretch>{{kT, kT + 6000, 610}}));
    // Converted so that removed rows give their space back.
    EXPECT_EQ(query(path, "PRAGMA auto_vacuum"), std::vector<std::string>{"2"});
    EXPECT_EQ(store.Periods("a", kT - 100, kT + 7000), WatchPeriods(rowsA, stretchesA, kT - 100, kT + 7000));
    EXPECT_EQ(store.LastRoundTime(), kT + 6000);

    const std::vector<MemberView> views = store.Members();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].state, online("z"));
    EXPECT_EQ(views[0].since, kT + 5000);
    EXPECT_EQ(views[0].lastOnline, kT + 6000);
    EXPECT_EQ(views[1].state, online("y"));
    EXPECT_EQ(views[1].since, kT) << "a new activity goes on with the run";
    EXPECT_EQ(views[2].state, std::nullopt);
    EXPECT_EQ(store.LatestStates(), (std::map<PageText, NickState>{{"a", online("z")}, {"b", online("y")}}));
    const std::vector<StoredChange> changes = store.ChangesSince(0);
    ASSERT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes[4].before, online("y"));

    // The open stretch goes on from where the old file left it, and a round after a gap begins another.
    store.RecordRound(roundOf(store, kT + 6300, {{"a", online("z")}, {"b", kOffline}}), 300);
    store.RecordRound(roundOf(store, kT + 9000, {{"a", online("z")}}), 300);
    EXPECT_EQ(store.Stretches("a"),
              (std::vector<ObservedStretch>{
                  stretchesA[0], {kT + 5000, kT + 6300, 610}, {kT + 9000, kT + 9000, 610}}));
    EXPECT_EQ(store.History("a"), rowsA);
    EXPECT_EQ(store.History("b").back(), (HistoryRow{kT + 6300, kOffline}));
    EXPECT_EQ(store.Stretches("b"), (std::vector<ObservedStretch>{{kT, kT + 6300, 610}}))
        << "a member left out of a round keeps its own last round";
    const std::vector<MemberView> later = store.Members();
    EXPECT_EQ(later[0].lastOnline, kT + 9000);
    EXPECT_EQ(later[1].lastOnline, kT + 6000);
    EXPECT_EQ(query(path, "PRAGMA page_size"), std::vector<std::string>{"1024"});
}

} // namespace

// A row that cannot be read is a failure of the store, never a member without a state. Each table
// is swapped for a view whose column fails as each row is stepped (json() of text that is no JSON).
TEST_F(StoreTest, RowsThatFailAsTheyAreReadThrowRatherThanGoMissing) {
    struct Case {
        const char *name;
        const char *breakSql;
        std::function<void(HistoryStore &)> read;
    };
    const Case cases[] = {
        {"latest state of a member",
         "ALTER TABLE rounds_seen RENAME TO seen_rows;"
         "CREATE VIEW rounds_seen AS SELECT nick, round_at, online_at, stretch_from, max_gap, state,"
         " json('{') AS activity, run_from FROM seen_rows;",
         [](HistoryStore &store) { store.Members(); }},
        {"latest states of every nick",
         "ALTER TABLE rounds_seen RENAME TO seen_rows;"
         "CREATE VIEW rounds_seen AS SELECT nick, round_at, online_at, stretch_from, max_gap, state,"
         " json('{') AS activity, run_from FROM seen_rows;",
         [](HistoryStore &store) { store.LatestStates(); }},
        {"last time on-line",
         "ALTER TABLE rounds_seen RENAME TO seen_rows;"
         "CREATE VIEW rounds_seen AS SELECT nick, round_at, json('{') AS online_at, stretch_from, max_gap,"
         " state, activity, run_from FROM seen_rows;",
         [](HistoryStore &store) { store.Members(); }},
        {"kept changes of a member",
         "ALTER TABLE history RENAME TO history_rows;"
         "CREATE VIEW history AS SELECT nick, time, state, json('{') AS activity FROM history_rows;",
         [](HistoryStore &store) { store.History("a"); }},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(folder.path() / "korvex");
        {
            HistoryStore store(path);
            store.AddNick("a", kT);
            store.RecordRound(roundOf(store, kT, {{"a", online("x")}}), 300);
            store.RecordRound(roundOf(store, kT + 300, {{"a", kOffline}}),
                              300); // its last time on-line is read
            c.read(store);          // sound before the break
        }
        ASSERT_EQ(query(path, c.breakSql), std::vector<std::string>{}) << c.name;
        HistoryStore store(path);
        ASSERT_FALSE(store.setAsidePath().has_value()) << c.name;
        EXPECT_THROW(c.read(store), StoreError) << c.name;
    }
}
