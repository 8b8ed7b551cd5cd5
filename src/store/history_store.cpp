#include "store/history_store.h"

#include "core/nick_lookup.h"
#include "core/online_list.h"
#include "store/sqlite_statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

namespace korvex {

using store::Exec;
using store::Query;
using store::Transaction;

namespace {

// The columns of a history row, in the order ReadRow takes them; every query of rows starts so.
std::string SelectHistoryRows(std::string_view rest) {
    return "SELECT time, state, activity" + std::string(rest);
}

HistoryRow ReadRow(const Query &query) {
    HistoryRow row;
    row.time = query.Integer(0);
    row.state.state = StateFromName(query.Text(1)).value_or(WatchState::Unknown);
    // Rows written before activities were bounded are cut as new ones are.
    if (row.state.state == WatchState::Online)
        row.state.activity = WatchActivity(query.Bytes(2));
    return row;
}

// A state and its activity as two columns hold them, bounded as ReadRow bounds them.
NickState ReadState(const Query &query, int stateColumn, int activityColumn) {
    NickState state;
    state.state = StateFromName(query.Text(stateColumn)).value_or(WatchState::Unknown);
    if (state.state == WatchState::Online)
        state.activity = WatchActivity(query.Bytes(activityColumn));
    return state;
}

std::optional<std::int64_t> ClockValue(sqlite3 *db, const char *key) {
    Query query(db, "SELECT value FROM watch_clock WHERE key = ?1");
    query.BindText(1, key);
    return query.First("cannot read the round times", [](const Query &q) { return q.Integer(0); });
}

// Free pages beyond this many are given back at the open and when a cut is not due, so that a cut
// interrupted (a kill, a full disk) before it gave back its space finishes at the next open or round.
constexpr std::int64_t kFreePagesAtOpen = 1024;

// A connection cutting or giving space back writes the wall-clock second into this key at least every
// kCutBeatSeconds and removes it when done; others leave the free pages to it meanwhile (one killed
// leaves a beat that goes stale).
constexpr const char *kCutBeatKey = "history_cut_beat";
constexpr std::int64_t kCutBeatSeconds = 5;

void SetClockValue(sqlite3 *db, const char *key, std::int64_t value) {
    Query query(db, "INSERT OR REPLACE INTO watch_clock(key, value) VALUES (?1, ?2)");
    query.BindText(1, key);
    query.Bind(2, value);
    query.Run("cannot write the round times");
}

// A transaction of the cut: its failures keep SQLite's code (QueryError), so that a full disk is told
// from the rest before the rollback replaces it.
class SliceTransaction {
  public:
    explicit SliceTransaction(sqlite3 *db) : db_(db) { Run("BEGIN IMMEDIATE"); }
    ~SliceTransaction() {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    SliceTransaction(const SliceTransaction &) = delete;
    SliceTransaction &operator=(const SliceTransaction &) = delete;
    void Commit() { Run("COMMIT"); }

  private:
    void Run(const char *sql) {
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            throw store::QueryError(db_, sqlite3_extended_errcode(db_), sql);
        open_ = std::string_view(sql) != "COMMIT";
    }
    sqlite3 *db_;
    bool open_ = false;
};

bool DiskFull(const StoreError &error) {
    const auto *query = dynamic_cast<const store::QueryError *>(&error);
    return query != nullptr && (query->code() & 0xff) == SQLITE_FULL;
}

// Whether another connection is cutting or giving space back now.
bool CutGoingOn(sqlite3 *db) {
    const std::optional<std::int64_t> beat = ClockValue(db, kCutBeatKey);
    return beat && std::abs(NowUtc() - *beat) < 12 * kCutBeatSeconds;
}

} // namespace

std::string HistoryStore::DefaultPath() {
    return store::HistoryFile::DefaultPath();
}

int HistoryStore::SchemaVersion() {
    return store::HistoryFile::SchemaVersion();
}

HistoryStore::HistoryStore(const std::string &path) : file_(path) {
    // Space a cut (or the step to lasting ids) left free when it was killed is given back now, for a
    // moment; the rest after the next round.
    try {
        if (Query(db(), "PRAGMA freelist_count")
                    .First("cannot give space back", [](const Query &q) { return q.Integer(0); }) >
                kFreePagesAtOpen &&
            !CutGoingOn(db()))
            ReclaimFreePages(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    } catch (const StoreError &) {
        // Busy or without room: the file is read as it is, and the space given back later.
    }
}

HistoryStore::~HistoryStore() = default;

bool HistoryStore::CheckWhole() {
    DropSnapshot();
    return file_.CheckWhole();
}

bool HistoryStore::SetAsideIfUnreadable(const StoreError &error) {
    DropSnapshot();
    return file_.SetAsideIfUnreadable(error);
}

namespace {

// The list is read once into vectors of its exact size: with a long list, a second copy or the
// spare room of a growing vector shows in the program's peak memory.
std::size_t WatchListSize(sqlite3 *db) {
    Query query(db, "SELECT COUNT(*) FROM watch_list");
    return static_cast<std::size_t>(
        query.First("cannot read the watch list", [](const Query &q) { return q.Integer(0); }).value_or(0));
}

// The first four columns: nick, number, wall_checked_at, blocked.
WatchedMember ReadMember(const Query &query) {
    WatchedMember m;
    m.nick = query.Bytes(0);
    // A stored number that is not one (written before numbers were bounded) counts as none.
    if (!query.IsNull(1))
        if (PageText number = query.Bytes(1); IsAccountNumber(number))
            m.number = std::move(number);
    m.wallCheckedAt = query.OptionalInteger(2);
    m.blocked = query.Integer(3) != 0;
    return m;
}

} // namespace

std::vector<WatchedMember> HistoryStore::WatchList() {
    return CurrentSnapshot().list;
}

bool HistoryStore::AddNick(const PageText &nick, UnixTime now) {
    DropSnapshot();
    Transaction transaction(db());
    Query query(db(), "INSERT OR IGNORE INTO watch_list(nick, position, added_at) "
                      "VALUES (?1, (SELECT COALESCE(MAX(position), 0) + 1 FROM watch_list), ?2)");
    query.BindBytes(1, nick);
    query.Bind(2, now);
    query.Run("cannot add to the watch list");
    if (sqlite3_changes(db()) != 1)
        return false;
    Query notify(db(), "INSERT OR REPLACE INTO member_notify(nick, choice) VALUES (?1, ?2)");
    notify.BindBytes(1, nick);
    notify.BindText(2, NotifyChoiceName(NotifyChoice::InOnly));
    notify.Run("cannot add to the watch list");
    transaction.Commit();
    return true;
}

void HistoryStore::SetNotifyChoice(const PageText &nick, NotifyChoice choice) {
    Query query(db(), "UPDATE member_notify SET choice = ?2 WHERE nick = ?1");
    query.BindBytes(1, nick);
    query.BindText(2, NotifyChoiceName(choice));
    query.Run("cannot save the notifications");
    if (sqlite3_changes(db()) == 1)
        return;
    Query insert(db(),
                 "INSERT INTO member_notify(nick, choice) SELECT nick, ?2 FROM watch_list WHERE nick = ?1");
    insert.BindBytes(1, nick);
    insert.BindText(2, NotifyChoiceName(choice));
    insert.Run("cannot save the notifications");
}

bool HistoryStore::RemoveNick(const PageText &nick, bool withHistory) {
    DropSnapshot();
    Transaction transaction(db());
    Query query(db(), "DELETE FROM watch_list WHERE nick = ?1");
    query.BindBytes(1, nick);
    query.Run("cannot remove from the watch list");
    const bool removed = sqlite3_changes(db()) == 1;
    {
        Query notify(db(), "DELETE FROM member_notify WHERE nick = ?1");
        notify.BindBytes(1, nick);
        notify.Run("cannot remove from the watch list");
    }
    if (withHistory)
        for (const char *sql : {"DELETE FROM history WHERE nick = ?1", "DELETE FROM observed WHERE nick = ?1",
                                "DELETE FROM rounds_seen WHERE nick = ?1"}) {
            Query history(db(), sql);
            history.BindBytes(1, nick);
            history.Run("cannot remove the history");
        }
    transaction.Commit();
    return removed;
}

WatchSettings HistoryStore::Settings() {
    WatchSettings settings;
    Query query(db(), "SELECT key, value FROM watch_settings");
    while (query.Step("cannot read the watch settings")) {
        const std::string key = query.Text(0);
        const std::int64_t value = query.Integer(1);
        // Values out of range (a file edited by hand) fall back to the defaults.
        if (key == "interval_minutes" && value >= kMinIntervalSteps && value <= kMaxIntervalSteps)
            settings.intervalMinutes = static_cast<int>(value);
        else if (key == "notify")
            settings.notify = value != 0;
        else if (key == "quiet_on")
            settings.quiet.on = value != 0;
        else if (key == "quiet_from" && value >= 0 && value < 24 * 60)
            settings.quiet.fromMinute = static_cast<int>(value);
        else if (key == "quiet_to" && value >= 0 && value < 24 * 60)
            settings.quiet.toMinute = static_cast<int>(value);
        else if (key == "stay_in_tray")
            settings.stayInTray = value != 0;
        else if (key == "keep_days" &&
                 std::ranges::find(kKeepDaysChoices, value) != std::end(kKeepDaysChoices))
            settings.keepDays = static_cast<int>(value);
    }
    return settings;
}

void HistoryStore::SaveSettings(const WatchSettings &settings) {
    if (settings.intervalMinutes < kMinIntervalSteps || settings.intervalMinutes > kMaxIntervalSteps)
        throw StoreError("history file: the interval must be 1 to 60 minutes");
    if (std::ranges::find(kKeepDaysChoices, settings.keepDays) == std::end(kKeepDaysChoices))
        throw StoreError("history file: history is kept 30, 90 or 365 days or always (0)");
    Transaction transaction(db());
    Query query(db(), "INSERT OR REPLACE INTO watch_settings(key, value) VALUES (?1, ?2)");
    const int quietFrom = std::clamp(settings.quiet.fromMinute, 0, 24 * 60 - 1);
    const int quietTo = std::clamp(settings.quiet.toMinute, 0, 24 * 60 - 1);
    for (const auto &[key, value] :
         {std::pair{"interval_minutes", settings.intervalMinutes},
          std::pair{"notify", settings.notify ? 1 : 0}, std::pair{"quiet_on", settings.quiet.on ? 1 : 0},
          std::pair{"quiet_from", quietFrom}, std::pair{"quiet_to", quietTo},
          std::pair{"stay_in_tray", settings.stayInTray ? 1 : 0},
          std::pair{"keep_days", settings.keepDays}}) {
        query.BindText(1, key);
        query.Bind(2, value);
        query.Run("cannot save the watch settings");
    }
    transaction.Commit();
}

namespace {

// An activity that changes while the member stays on-line would add a row each round (about 1.3 KB
// with a long activity): within ActivityKeptEvery of the member's latest on-line row, the newer
// activity replaces that row's instead.
class ActivityCoalescing {
  public:
    explicit ActivityCoalescing(sqlite3 *db)
        : latest_(db, "SELECT rowid, time, state, length(CAST(activity AS BLOB)) FROM history "
                      "WHERE nick = ?1 ORDER BY time DESC, rowid DESC LIMIT 1"),
          replace_(db, "UPDATE history SET activity = ?2 WHERE rowid = ?1") {}

    // True when activity went into the latest row of nick, so no row is to be added.
    bool Replace(const PageText &nick, UnixTime time, const PageText &activity) {
        latest_.BindBytes(1, nick);
        struct Latest {
            std::int64_t id;
            UnixTime time;
            bool online;
            std::size_t activityBytes;
        };
        const std::optional<Latest> row = latest_.First("cannot record the round", [](const Query &q) {
            return Latest{q.Integer(0), q.Integer(1), q.Text(2) == StateName(WatchState::Online),
                          static_cast<std::size_t>(q.Integer(3))};
        });
        if (!row || !row->online || time < row->time ||
            time - row->time >=
                HistoryStore::ActivityKeptEvery(std::max(row->activityBytes, activity.size())))
            return false;
        replace_.Bind(1, row->id);
        replace_.BindBytes(2, activity);
        replace_.Run("cannot record the round");
        return true;
    }

  private:
    Query latest_;
    Query replace_;
};

} // namespace

namespace {

std::int64_t FirstInteger(sqlite3 *db, const char *sql, const char *what) {
    return Query(db, sql).First(what, [](const Query &q) { return q.Integer(0); }).value_or(0);
}

} // namespace

void HistoryStore::PauseAfter(std::chrono::steady_clock::duration took) {
    // A writer waiting on the busy timeout tries again every few to 100 ms: a pause of half the slice
    // lets it in within a few tries.
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(took / 2, pace_.leastPause));
}

std::int64_t HistoryStore::NextSlice(std::int64_t size, std::chrono::steady_clock::duration took) const {
    // In proportion to how far the slice was from its time, at most twice as large at a step, so that a
    // slice that ran long (the machine busy, pages not cached) is followed by a short one at once.
    const double ratio = std::chrono::duration<double>(pace_.sliceTime).count() /
                         std::max(1e-4, std::chrono::duration<double>(took).count());
    const auto next = static_cast<std::int64_t>(static_cast<double>(size) * std::min(ratio, 2.0));
    return std::clamp<std::int64_t>(next, 1, std::max<std::int64_t>(1, pace_.mostSlice));
}

template <typename Slice> void HistoryStore::InSlices(std::int64_t first, std::int64_t last, Slice slice) {
    std::int64_t size = std::max<std::int64_t>(1, pace_.firstSlice);
    for (std::int64_t from = first; from < last;) {
        const std::int64_t to = from + std::min(size, last - from);
        SliceTransaction transaction(db());
        const auto begun = std::chrono::steady_clock::now();
        slice(from, to);
        Beat();
        transaction.Commit();
        const auto took = std::chrono::steady_clock::now() - begun;
        ++lastCut_.slices;
        lastCut_.longestSlice =
            std::max(lastCut_.longestSlice, std::chrono::duration_cast<std::chrono::microseconds>(took));
        from = to;
        size = NextSlice(size, took);
        if (from < last)
            PauseAfter(took);
    }
}

void HistoryStore::TruncateWal() {
    // Waits for readers of older snapshots no longer than the busy timeout; a WAL left is cut later.
    sqlite3_wal_checkpoint_v2(db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void HistoryStore::ReclaimFreePages(std::optional<std::chrono::steady_clock::time_point> until) {
    std::int64_t size = std::max<std::int64_t>(1, pace_.firstSlice);
    for (;;) {
        if (FirstInteger(db(), "PRAGMA freelist_count", "cannot give space back") == 0)
            break;
        // One transaction of its own, taking the write lock like any other; timed once it has it.
        SliceTransaction transaction(db());
        const auto begun = std::chrono::steady_clock::now();
        Beat();
        Query vacuum(db(), "PRAGMA incremental_vacuum(" + std::to_string(size) + ")");
        while (vacuum.Step("cannot give space back")) {
        }
        transaction.Commit();
        const auto took = std::chrono::steady_clock::now() - begun;
        ++lastCut_.slices;
        lastCut_.longestSlice =
            std::max(lastCut_.longestSlice, std::chrono::duration_cast<std::chrono::microseconds>(took));
        size = NextSlice(size, took);
        if (until && std::chrono::steady_clock::now() >= *until)
            break;
        PauseAfter(took);
    }
    EndBeat();
    TruncateWal();
}

void HistoryStore::Beat() {
    const UnixTime now = NowUtc();
    if (lastBeat_ && std::abs(now - *lastBeat_) < kCutBeatSeconds)
        return;
    SetClockValue(db(), kCutBeatKey, now);
    lastBeat_ = now;
}

void HistoryStore::EndBeat() {
    if (!lastBeat_)
        return;
    lastBeat_.reset();
    try {
        Query(db(), std::string("DELETE FROM watch_clock WHERE key = '") + kCutBeatKey + "'")
            .Run("cannot give space back");
    } catch (const StoreError &) {
        // Without room: the beat goes stale by itself.
    }
}

// Checkpoints of the cut's WAL come every few MiB rather than after each slice, and the usual size comes
// back however the cut ends.
class HistoryStore::CutCheckpoints {
  public:
    explicit CutCheckpoints(sqlite3 *db)
        : db_(db), usual_(FirstInteger(db, "PRAGMA wal_autocheckpoint", "cannot read the file's settings")) {
        sqlite3_wal_autocheckpoint(db_, 8192);
    }
    ~CutCheckpoints() { sqlite3_wal_autocheckpoint(db_, static_cast<int>(usual_)); }
    CutCheckpoints(const CutCheckpoints &) = delete;
    CutCheckpoints &operator=(const CutCheckpoints &) = delete;

  private:
    sqlite3 *db_;
    std::int64_t usual_;
};

bool HistoryStore::CutOldHistory(UnixTime now) {
    const int keepDays = Settings().keepDays;
    // Once a day; a clock set back by more than a day makes it due again.
    const auto dayFrom = [now](std::optional<std::int64_t> last) {
        return !last || now - *last >= 86400 || *last - now >= 86400;
    };
    const auto due = [this, &dayFrom] { return dayFrom(ClockValue(db(), "history_cut_at")); };
    const auto leftOver = [this] {
        try {
            if (FirstInteger(db(), "PRAGMA freelist_count", "cannot give space back") > kFreePagesAtOpen &&
                !CutGoingOn(db())) {
                const CutCheckpoints checkpoints(db());
                lastCut_ = {};
                ReclaimFreePages();
            }
        } catch (const StoreError &error) {
            if (!DiskFull(error))
                throw;
            lastCut_.stoppedForRoom = true;
            EndBeat();
            TruncateWal();
        }
    };
    // Looked at first without the write lock, which a round would otherwise take twice.
    if (keepDays == 0 || !dayFrom(cutRefusedAt_) || !due()) {
        leftOver();
        return false;
    }
    lastCut_ = {};
    const auto begun = std::chrono::steady_clock::now();
    const UnixTime cut = now - static_cast<UnixTime>(keepDays) * 86400;
    const CutCheckpoints checkpoints(db());
    try {
        // The day's cut is taken first, so that another watcher does not run it beside this one, and a
        // cut that stops for want of room waits for the next day.
        {
            SliceTransaction transaction(db());
            if (!due())
                return false;
            SetClockValue(db(), "history_cut_at", now);
            transaction.Commit();
        }
        // By ranges of ids, the order rows were written in, so each slice frees whole pages. Each
        // member's latest change before the cut is looked for over all its rows, so the slices together
        // remove what one statement would.
        // Each table by ranges of its ids: rows ?1 < id <= ?2 older than ?3.
        const auto cutTable = [this, cut](const std::string &table, const std::string &id,
                                          const char *remove) {
            Query rows(db(), remove);
            const std::string lowest = "SELECT COALESCE(MIN(" + id + "), 1) - 1 FROM " + table;
            const std::string highest = "SELECT COALESCE(MAX(" + id + "), 0) FROM " + table;
            const std::int64_t first = FirstInteger(db(), lowest.c_str(), "cannot remove old history");
            const std::int64_t last = FirstInteger(db(), highest.c_str(), "cannot remove old history");
            InSlices(first, last, [&rows, cut](std::int64_t from, std::int64_t to) {
                rows.Bind(1, from);
                rows.Bind(2, to);
                rows.Bind(3, cut);
                rows.Run("cannot remove old history");
            });
        };
        cutTable("history", "id",
                 "DELETE FROM history WHERE id > ?1 AND id <= ?2 AND time < ?3 AND id != "
                 "(SELECT k.id FROM history AS k WHERE k.nick = history.nick AND k.time < ?3 "
                 "ORDER BY k.time DESC, k.id DESC LIMIT 1)");
        cutTable("observed", "rowid", "DELETE FROM observed WHERE rowid > ?1 AND rowid <= ?2 AND to_at < ?3");
        TruncateWal();
        const auto removed = std::chrono::steady_clock::now();
        lastCut_.removing = std::chrono::duration_cast<std::chrono::milliseconds>(removed - begun);
        ReclaimFreePages();
        lastCut_.givingBack =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed);
    } catch (const StoreError &error) {
        EndBeat();
        if (!DiskFull(error))
            throw;
        // What was removed stays removed; the WAL the slices filled goes back into the file.
        lastCut_.stoppedForRoom = true;
        cutRefusedAt_ = now;
        TruncateWal();
    }
    return true;
}

void HistoryStore::MakeHistoryCutDue() {
    Query query(db(), "DELETE FROM watch_clock WHERE key = 'history_cut_at'");
    query.Run("cannot write the round times");
}

void HistoryStore::RecordRound(const RoundResult &round) {
    RecordRound(round, static_cast<UnixTime>(Settings().intervalMinutes) * 60);
}

HistoryStore::Snapshot &HistoryStore::CurrentSnapshot() {
    const std::int64_t version = DataVersion();
    if (snapshot_ && snapshot_->db == db() && snapshot_->version == version)
        return *snapshot_;
    snapshot_.reset();
    Snapshot snapshot;
    snapshot.db = db();
    snapshot.version = version;
    const std::size_t size = WatchListSize(db());
    snapshot.list.reserve(size);
    snapshot.exact.reserve(size);
    snapshot.nicks.reserve(size);
    snapshot.entries.reserve(size);
    {
        Query query(db(), "SELECT nick, number, wall_checked_at, blocked FROM watch_list ORDER BY position");
        while (query.Step("cannot read the watch list")) {
            WatchedMember member = ReadMember(query);
            // A row the round's UPDATE would still rewrite (a number that is none, other types) is
            // marked so, and rewritten when its member is next in a round.
            snapshot.exact.push_back((query.IsNull(1) || (query.Type(1) == SQLITE_BLOB && member.number)) &&
                                     (query.IsNull(2) || query.Type(2) == SQLITE_INTEGER) &&
                                     query.Type(3) == SQLITE_INTEGER &&
                                     query.Integer(3) == (member.blocked ? 1 : 0));
            // The queries bind nicks as blobs: a row keyed otherwise is not found by them either.
            Snapshot::Entry *entry = nullptr;
            if (query.Type(0) == SQLITE_BLOB) {
                entry = &snapshot.nicks[member.nick];
                entry->listed = snapshot.list.size();
            }
            snapshot.entries.push_back(entry);
            snapshot.list.push_back(std::move(member));
        }
    }
    Query seen(db(),
               "SELECT nick, round_at, stretch_from, max_gap, state, activity, run_from FROM rounds_seen");
    while (seen.Step("cannot read the latest states")) {
        if (seen.Type(0) != SQLITE_BLOB)
            continue;
        SeenRow row{seen.OptionalInteger(1), seen.OptionalInteger(2), seen.Integer(3), std::nullopt,
                    seen.OptionalInteger(6)};
        if (!seen.IsNull(4))
            row.state = ReadState(seen, 4, 5);
        snapshot.nicks[seen.Bytes(0)].seen = std::move(row);
    }
    return snapshot_.emplace(std::move(snapshot));
}

void HistoryStore::RecordRound(const RoundResult &round, UnixTime intervalSeconds) {
    Transaction transaction(db());
    const std::optional<std::int64_t> lastRound = ClockValue(db(), "last_round_at");
    const UnixTime time = roundTimes_.StoredTime(round.time, lastRound, std::chrono::steady_clock::now(),
                                                 std::chrono::seconds(intervalSeconds));
    // The rows as they stand in this transaction, changed below as the file is: a round that fails
    // leaves them ahead of the file, so they go.
    Snapshot &snapshot = CurrentSnapshot();
    struct DropUnlessCommitted {
        HistoryStore &store;
        bool committed = false;
        ~DropUnlessCommitted() {
            if (!committed)
                store.DropSnapshot();
        }
    } drop{*this};
    const std::size_t count = std::min(round.members.size(), round.states.size());
    // Only members still listed are recorded, as the list stands in this transaction: one removed while
    // the round was fetching (by another watcher or the window) gets nothing back.
    const std::uint64_t mark = ++snapshot.rounds;
    std::vector<std::pair<std::size_t, Snapshot::Entry *>> listed;
    listed.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const PageText &nick = round.members[i].nick;
        Snapshot::Entry *entry = nullptr;
        if (i < snapshot.list.size() && snapshot.list[i].nick == nick) {
            entry = snapshot.entries[i];
        } else if (const auto it = snapshot.nicks.find(nick);
                   it != snapshot.nicks.end() && it->second.listed) {
            entry = &it->second;
        }
        if (entry != nullptr) {
            listed.emplace_back(i, entry);
            entry->round = mark;
        }
    }
    // A row without round_at went through the latest round; one whose member is not in this round
    // (removed, or its round had an older list) keeps that round as its own before the clock moves on.
    {
        std::optional<Query> keep;
        for (auto &[nick, entry] : snapshot.nicks) {
            if (!entry.seen || entry.seen->ownRoundAt || entry.round == mark)
                continue;
            if (!keep)
                keep.emplace(
                    db(), "UPDATE rounds_seen SET round_at = COALESCE(?2, stretch_from, 0) WHERE nick = ?1");
            keep->BindBytes(1, nick);
            keep->Bind(2, lastRound);
            keep->Run("cannot record the round");
            entry.seen->ownRoundAt = lastRound ? *lastRound : entry.seen->stretchFrom.value_or(0);
        }
    }
    SetClockValue(db(), "last_round_at", time);
    const UnixTime maxGap = MaxRoundGap(intervalSeconds);
    // Only what changed is written, and only then is a statement made: a member's wall data as the
    // round found it, and the member's one row of what rounds go by when its state or stretch changed;
    // older history only gains a row when the state changed.
    std::optional<Query> wall, close, seen, insert;
    std::optional<ActivityCoalescing> coalescing;
    for (const auto &[i, entry] : listed) {
        const WatchedMember &member = round.members[i];
        const NickState &state = round.states[i];

        const std::size_t at = *entry->listed;
        if (WatchedMember &kept = snapshot.list[at]; !snapshot.exact[at] || kept.number != member.number ||
                                                     kept.wallCheckedAt != member.wallCheckedAt ||
                                                     kept.blocked != member.blocked) {
            if (!wall)
                wall.emplace(db(), "UPDATE watch_list SET number = ?2, wall_checked_at = ?3, blocked = ?4 "
                                   "WHERE nick = ?1 AND (number IS NOT ?2 OR wall_checked_at IS NOT ?3 OR "
                                   "blocked IS NOT ?4)");
            wall->BindBytes(1, member.nick);
            wall->BindBytes(2, member.number);
            wall->Bind(3, member.wallCheckedAt);
            wall->Bind(4, member.blocked ? 1 : 0);
            wall->Run("cannot record the round");
            // As the list reads it back: a number that is none counts as none.
            const bool number = !member.number || IsAccountNumber(*member.number);
            kept.number = number ? member.number : std::nullopt;
            kept.wallCheckedAt = member.wallCheckedAt;
            kept.blocked = member.blocked;
            snapshot.exact[at] = number;
        }

        const SeenRow *was = entry->seen ? &*entry->seen : nullptr;
        const UnixTime wasRoundAt =
            was ? was->ownRoundAt.value_or(lastRound.value_or(was->stretchFrom.value_or(0))) : 0;

        // The open stretch goes on, or is closed as it stands and a new one begins.
        std::optional<UnixTime> stretchFrom = was ? was->stretchFrom : std::nullopt;
        // A round before the member's last one comes after a clock that was wrong: the stretch ends
        // where that clock left it.
        if (stretchFrom && (time - wasRoundAt > maxGap || time < wasRoundAt)) {
            if (!close)
                close.emplace(db(),
                              "INSERT INTO observed(nick, from_at, to_at, max_gap) VALUES (?1, ?2, ?3, ?4)");
            close->BindBytes(1, member.nick);
            close->Bind(2, *stretchFrom);
            close->Bind(3, wasRoundAt);
            close->Bind(4, was->maxGap);
            close->Run("cannot record the round");
            stretchFrom.reset();
        }
        const bool newStretch = !stretchFrom;
        if (!stretchFrom)
            stretchFrom = time;

        // Only changes are kept, whatever the caller took for the previous state.
        const std::string_view activity =
            state.state == WatchState::Online
                ? std::string_view(state.activity).substr(0, kWatchActivityLimit)
                : std::string_view();
        std::optional<UnixTime> runFrom = was ? was->runFrom : std::nullopt;
        const bool changed =
            !was || !was->state || was->state->state != state.state || was->state->activity != activity;
        if (was && !was->ownRoundAt && !changed && !newStretch && was->maxGap == maxGap)
            continue; // the row says it all already
        const NickState stored{state.state, PageText(activity)};
        if (changed) {
            // A new activity while on-line goes on with the run; another state starts one.
            if (!was || !was->state || was->state->state != stored.state || !runFrom)
                runFrom = time;
        }
        // A run stored as begun after now began under a clock that was wrong: it is known from now on.
        if (runFrom && *runFrom > time)
            runFrom = time;
        const bool activityOnly = changed && was && was->state && was->state->state == WatchState::Online &&
                                  stored.state == WatchState::Online;
        if (changed && activityOnly && !coalescing)
            coalescing.emplace(db());
        if (changed && !(activityOnly && coalescing->Replace(member.nick, time, stored.activity))) {
            if (!insert)
                insert.emplace(db(),
                               "INSERT INTO history(nick, time, state, activity) VALUES (?1, ?2, ?3, ?4)");
            insert->BindBytes(1, member.nick);
            insert->Bind(2, time);
            insert->BindText(3, StateName(stored.state));
            insert->BindBytes(4, stored.activity);
            insert->Run("cannot record the round");
        }

        // Leaving on-line keeps the last round that saw the member so.
        const bool leftOnline = was && was->state && was->state->state == WatchState::Online &&
                                stored.state != WatchState::Online;
        // round_at NULL: the member's round is the latest one. online_at is kept for a member no longer
        // on-line; for one on-line it is its round's time.
        if (!seen)
            seen.emplace(
                db(), "INSERT INTO rounds_seen(nick, round_at, online_at, stretch_from, max_gap, state, "
                      "activity, run_from) VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7) "
                      "ON CONFLICT(nick) DO UPDATE SET round_at = NULL, "
                      "online_at = COALESCE(excluded.online_at, online_at), "
                      "stretch_from = excluded.stretch_from, max_gap = excluded.max_gap, "
                      "state = excluded.state, activity = excluded.activity, run_from = excluded.run_from");
        seen->BindBytes(1, member.nick);
        seen->Bind(2, leftOnline ? std::optional<std::int64_t>(wasRoundAt) : std::nullopt);
        seen->Bind(3, stretchFrom);
        seen->Bind(4, maxGap);
        seen->BindText(5, StateName(stored.state));
        seen->BindBytes(6, stored.activity);
        seen->Bind(7, runFrom);
        seen->Run("cannot record the round");
        entry->seen = SeenRow{std::nullopt, stretchFrom, maxGap, stored, runFrom};
    }
    transaction.Commit();
    drop.committed = true;
    // The round is kept whatever the cut does; a cut that fails is tried again after the next round.
    try {
        CutOldHistory(time);
    } catch (const StoreError &error) {
        if (error.unreadable())
            throw;
    }
}

std::map<PageText, NickState> HistoryStore::LatestStates() {
    std::map<PageText, NickState> states;
    for (const auto &[nick, entry] : CurrentSnapshot().nicks)
        if (entry.seen && entry.seen->state)
            states.emplace(nick, *entry.seen->state);
    return states;
}

std::vector<MemberView> HistoryStore::Members() {
    std::vector<MemberView> views;
    views.reserve(WatchListSize(db()));
    Query query(
        db(), "SELECT w.nick, w.number, w.wall_checked_at, w.blocked, r.state, r.activity, r.run_from, "
              "r.stretch_from, CASE WHEN r.state = ?1 THEN COALESCE(r.round_at, "
              "(SELECT value FROM watch_clock WHERE key = 'last_round_at')) ELSE r.online_at END, "
              "n.choice FROM watch_list AS w "
              "LEFT JOIN rounds_seen AS r ON r.nick = w.nick LEFT JOIN member_notify AS n ON n.nick = w.nick "
              "ORDER BY w.position");
    query.BindText(1, StateName(WatchState::Online));
    while (query.Step("cannot read the watch list")) {
        MemberView view;
        view.member = ReadMember(query);
        if (!query.IsNull(4)) {
            view.state = ReadState(query, 4, 5);
            // When the run began, but no earlier than the stretch of watching that is going on.
            view.since = query.OptionalInteger(6);
            if (const std::optional<UnixTime> from = query.OptionalInteger(7); from && view.since)
                view.since = std::max(*view.since, *from);
        }
        view.lastOnline = query.OptionalInteger(8);
        if (!query.IsNull(9))
            view.notify = NotifyChoiceFromName(query.Text(9)).value_or(NotifyChoice::InAndOut);
        views.push_back(std::move(view));
    }
    return views;
}

std::vector<HistoryRow> HistoryStore::History(const PageText &nick, UnixTime from, UnixTime to) {
    std::vector<HistoryRow> rows;
    {
        Query before(db(), SelectHistoryRows(" FROM history WHERE nick = ?1 AND time < ?2 "
                                             "ORDER BY time DESC, rowid DESC LIMIT 1"));
        before.BindBytes(1, nick);
        before.Bind(2, from);
        if (std::optional<HistoryRow> row = before.First("cannot read the history", ReadRow))
            rows.push_back(std::move(*row));
    }
    Query range(db(), SelectHistoryRows(" FROM history WHERE nick = ?1 AND time >= ?2 AND time < ?3 "
                                        "ORDER BY time, rowid"));
    range.BindBytes(1, nick);
    range.Bind(2, from);
    range.Bind(3, to);
    while (range.Step("cannot read the history"))
        rows.push_back(ReadRow(range));
    return rows;
}

std::vector<HistoryRow> HistoryStore::History(const PageText &nick) {
    Query query(db(), SelectHistoryRows(" FROM history WHERE nick = ?1 ORDER BY time, rowid"));
    query.BindBytes(1, nick);
    std::vector<HistoryRow> rows;
    while (query.Step("cannot read the history"))
        rows.push_back(ReadRow(query));
    return rows;
}

bool HistoryStore::HasHistory(const PageText &nick) {
    Query query(db(), "SELECT 1 FROM history WHERE nick = ?1 LIMIT 1");
    query.BindBytes(1, nick);
    return query.First("cannot read the history", [](const Query &) { return true; }).has_value();
}

bool HistoryStore::ClaimRound(UnixTime now, UnixTime intervalSeconds) {
    Transaction transaction(db());
    const auto steadyNow = std::chrono::steady_clock::now();
    if (const std::optional<std::int64_t> claimed = ClockValue(db(), "round_claimed_at")) {
        const RoundClaim claim{*claimed,
                               static_cast<std::uint64_t>(ClockValue(db(), "round_claimer").value_or(0))};
        if (claims_.Holds(claim, now, steadyNow, std::chrono::seconds(intervalSeconds)))
            return false;
    }
    SetClockValue(db(), "round_claimed_at", now);
    SetClockValue(db(), "round_claimer", static_cast<std::int64_t>(claims_.Self()));
    transaction.Commit();
    claims_.Claimed(now, steadyNow);
    return true;
}

void HistoryStore::ReleaseRound(UnixTime claimedAt) {
    Query query(db(), "DELETE FROM watch_clock WHERE key = 'round_claimed_at' AND value = ?1");
    query.Bind(1, claimedAt);
    query.Run("cannot give the round back");
}

std::optional<UnixTime> HistoryStore::LastRoundTime() {
    return ClockValue(db(), "last_round_at");
}

std::int64_t HistoryStore::LastChangeId() {
    Query query(db(), "SELECT COALESCE(MAX(id), 0) FROM history");
    return query.Step("cannot read the history") ? query.Integer(0) : 0;
}

std::vector<StoredChange> HistoryStore::ChangesSince(std::int64_t afterId) {
    // Ids are never given out again (AUTOINCREMENT), so removed rows make no follower miss a change.
    Query query(db(), SelectHistoryRows(", id, nick FROM history WHERE id > ?1 ORDER BY id"));
    // A member's times never go down, so the row before is found walking the index back from the change.
    Query before(db(), SelectHistoryRows(" FROM history WHERE nick = ?1 AND time <= ?3 AND id < ?2 "
                                         "ORDER BY time DESC, id DESC LIMIT 1"));
    query.Bind(1, afterId);
    std::vector<StoredChange> changes;
    while (query.Step("cannot read the history")) {
        StoredChange change;
        change.row = ReadRow(query);
        change.id = query.Integer(3);
        change.nick = query.Bytes(4);
        before.BindBytes(1, change.nick);
        before.Bind(2, change.id);
        before.Bind(3, change.row.time);
        if (const std::optional<HistoryRow> row = before.First("cannot read the history", ReadRow))
            change.before = row->state;
        changes.push_back(std::move(change));
    }
    return changes;
}

std::int64_t HistoryStore::DataVersion() {
    Query query(db(), "PRAGMA data_version");
    return query.Step("cannot read the history") ? query.Integer(0) : 0;
}

std::vector<ObservedStretch> HistoryStore::Stretches(const PageText &nick, UnixTime from) {
    // Oldest first: the open one is the latest, unless stretches stored under a clock that was ahead lie
    // after it.
    Query query(
        db(),
        "SELECT from_at, to_at, max_gap, 0 AS open, rowid AS id FROM observed "
        "WHERE nick = ?1 AND to_at >= ?2 UNION ALL "
        "SELECT * FROM (SELECT stretch_from, COALESCE(round_at, (SELECT value FROM watch_clock "
        "WHERE key = 'last_round_at'), stretch_from) AS to_at, max_gap, 1 AS open, 0 AS id FROM rounds_seen "
        "WHERE nick = ?1 AND stretch_from IS NOT NULL) WHERE to_at >= ?2 ORDER BY to_at, open, id");
    query.BindBytes(1, nick);
    query.Bind(2, from);
    std::vector<ObservedStretch> stretches;
    while (query.Step("cannot read the watched time"))
        stretches.push_back({query.Integer(0), query.Integer(1), query.Integer(2)});
    return stretches;
}

std::optional<UnixTime> HistoryStore::FirstKeptTime(const PageText &nick) {
    Query query(db(), "SELECT MIN(t) FROM (SELECT MIN(time) AS t FROM history WHERE nick = ?1 UNION ALL "
                      "SELECT MIN(from_at) FROM observed WHERE nick = ?1 UNION ALL "
                      "SELECT stretch_from FROM rounds_seen WHERE nick = ?1)");
    query.BindBytes(1, nick);
    return query.First("cannot read the history", [](const Query &q) { return q.OptionalInteger(0); })
        .value_or(std::nullopt);
}

std::vector<WatchPeriod> HistoryStore::Periods(const PageText &nick, UnixTime from, UnixTime to) {
    // Stretches stored under a clock that was ahead may lie after to: they say nothing of [from, to).
    std::vector<ObservedStretch> stretches = Stretches(nick, from);
    std::erase_if(stretches, [to](const ObservedStretch &s) { return s.from >= to; });
    return WatchPeriods(History(nick, from, to), stretches, from, to);
}

} // namespace korvex
