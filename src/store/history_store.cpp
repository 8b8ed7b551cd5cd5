#include "store/history_store.h"

#include "core/nick_lookup.h"
#include "core/online_list.h"
#include "store/sqlite_statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>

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

void SetClockValue(sqlite3 *db, const char *key, std::int64_t value) {
    Query query(db, "INSERT OR REPLACE INTO watch_clock(key, value) VALUES (?1, ?2)");
    query.BindText(1, key);
    query.Bind(2, value);
    query.Run("cannot write the round times");
}

} // namespace

std::string HistoryStore::DefaultPath() {
    return store::HistoryFile::DefaultPath();
}

int HistoryStore::SchemaVersion() {
    return store::HistoryFile::SchemaVersion();
}

HistoryStore::HistoryStore(const std::string &path) : file_(path) {}

HistoryStore::~HistoryStore() = default;

bool HistoryStore::CheckWhole() {
    return file_.CheckWhole();
}

bool HistoryStore::SetAsideIfUnreadable(const StoreError &error) {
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

template <typename Take> void ReadWatchList(sqlite3 *db, Take take) {
    Query query(db, "SELECT nick, number, wall_checked_at, blocked FROM watch_list ORDER BY position");
    while (query.Step("cannot read the watch list"))
        take(ReadMember(query));
}

} // namespace

std::vector<WatchedMember> HistoryStore::WatchList() {
    std::vector<WatchedMember> list;
    list.reserve(WatchListSize(db()));
    ReadWatchList(db(), [&list](WatchedMember &&member) { list.push_back(std::move(member)); });
    return list;
}

bool HistoryStore::AddNick(const PageText &nick, UnixTime now) {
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

bool HistoryStore::CutOldHistory(UnixTime now) {
    const int keepDays = Settings().keepDays;
    if (keepDays == 0)
        return false;
    // Once a day; a clock set back by more than a day makes it due again.
    const auto due = [this, now] {
        const std::optional<std::int64_t> last = ClockValue(db(), "history_cut_at");
        return !last || now - *last >= 86400 || *last - now >= 86400;
    };
    // Looked at first without the write lock, which a round would otherwise take twice.
    if (!due())
        return false;
    {
        Transaction transaction(db());
        if (!due())
            return false;
        const UnixTime cut = now - static_cast<UnixTime>(keepDays) * 86400;
        Query rows(db(),
                   "DELETE FROM history WHERE time < ?1 AND rowid != (SELECT k.rowid FROM history AS k "
                   "WHERE k.nick = history.nick AND k.time < ?1 ORDER BY k.time DESC, k.rowid DESC LIMIT 1)");
        rows.Bind(1, cut);
        rows.Run("cannot remove old history");
        Query stretches(db(), "DELETE FROM observed WHERE to_at < ?1");
        stretches.Bind(1, cut);
        stretches.Run("cannot remove old history");
        SetClockValue(db(), "history_cut_at", now);
        transaction.Commit();
    }
    Exec(db(), "PRAGMA incremental_vacuum");
    return true;
}

void HistoryStore::MakeHistoryCutDue() {
    Query query(db(), "DELETE FROM watch_clock WHERE key = 'history_cut_at'");
    query.Run("cannot write the round times");
}

void HistoryStore::RecordRound(const RoundResult &round) {
    RecordRound(round, static_cast<UnixTime>(Settings().intervalMinutes) * 60);
}

void HistoryStore::RecordRound(const RoundResult &round, UnixTime intervalSeconds) {
    Transaction transaction(db());
    const std::optional<std::int64_t> lastRound = ClockValue(db(), "last_round_at");
    const UnixTime time = roundTimes_.StoredTime(round.time, lastRound, std::chrono::steady_clock::now());
    const std::size_t count = std::min(round.members.size(), round.states.size());
    // A row without round_at went through the latest round; one whose member is not in this round
    // (removed, or its round had an older list) keeps that round as its own before the clock moves on.
    {
        std::vector<PageText> inRound;
        inRound.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            inRound.push_back(round.members[i].nick);
        std::ranges::sort(inRound);
        Query following(db(), "SELECT nick FROM rounds_seen WHERE round_at IS NULL");
        Query keep(db(), "UPDATE rounds_seen SET round_at = COALESCE(?2, stretch_from, 0) WHERE nick = ?1");
        std::vector<PageText> left;
        while (following.Step("cannot record the round"))
            if (PageText nick = following.Bytes(0); !std::ranges::binary_search(inRound, nick))
                left.push_back(std::move(nick));
        for (const PageText &nick : left) {
            keep.BindBytes(1, nick);
            keep.Bind(2, lastRound);
            keep.Run("cannot record the round");
        }
    }
    SetClockValue(db(), "last_round_at", time);
    const UnixTime maxGap = MaxRoundGap(intervalSeconds);
    // Only what changed is written: a member's wall data as the round found it, and the member's
    // one row of what rounds go by when its state or stretch changed; older history only gains a row
    // when the state changed.
    Query wall(db(), "UPDATE watch_list SET number = ?2, wall_checked_at = ?3, blocked = ?4 WHERE nick = ?1 "
                     "AND (number IS NOT ?2 OR wall_checked_at IS NOT ?3 OR blocked IS NOT ?4)");
    Query current(db(), "SELECT round_at, stretch_from, max_gap, state, activity, run_from FROM rounds_seen "
                        "WHERE nick = ?1");
    Query close(db(), "INSERT INTO observed(nick, from_at, to_at, max_gap) VALUES (?1, ?2, ?3, ?4)");
    // round_at NULL: the member's round is the latest one. online_at is kept for a member no longer
    // on-line; for one on-line it is its round's time.
    Query seen(db(),
               "INSERT INTO rounds_seen(nick, round_at, online_at, stretch_from, max_gap, state, activity, "
               "run_from) VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7) "
               "ON CONFLICT(nick) DO UPDATE SET round_at = NULL, "
               "online_at = COALESCE(excluded.online_at, online_at), stretch_from = excluded.stretch_from, "
               "max_gap = excluded.max_gap, state = excluded.state, activity = excluded.activity, "
               "run_from = excluded.run_from");
    Query insert(db(), "INSERT INTO history(nick, time, state, activity) VALUES (?1, ?2, ?3, ?4)");
    ActivityCoalescing coalescing(db());
    for (std::size_t i = 0; i < count; ++i) {
        const WatchedMember &member = round.members[i];
        const NickState &state = round.states[i];

        wall.BindBytes(1, member.nick);
        wall.BindBytes(2, member.number);
        wall.Bind(3, member.wallCheckedAt);
        wall.Bind(4, member.blocked ? 1 : 0);
        wall.Run("cannot record the round");

        struct Current {
            std::optional<UnixTime> ownRoundAt; // none: the latest round
            std::optional<UnixTime> stretchFrom;
            UnixTime maxGap;
            std::optional<NickState> state;
            std::optional<UnixTime> runFrom;
        };
        current.BindBytes(1, member.nick);
        const std::optional<Current> was = current.First("cannot record the round", [](const Query &q) {
            Current c{q.OptionalInteger(0), q.OptionalInteger(1), q.Integer(2), std::nullopt,
                      q.OptionalInteger(5)};
            if (!q.IsNull(3))
                c.state = ReadState(q, 3, 4);
            return c;
        });
        const UnixTime wasRoundAt =
            was ? was->ownRoundAt.value_or(lastRound.value_or(was->stretchFrom.value_or(0))) : 0;

        // The open stretch goes on, or is closed as it stands and a new one begins.
        std::optional<UnixTime> stretchFrom = was ? was->stretchFrom : std::nullopt;
        if (stretchFrom && time - wasRoundAt > maxGap) {
            close.BindBytes(1, member.nick);
            close.Bind(2, *stretchFrom);
            close.Bind(3, wasRoundAt);
            close.Bind(4, was->maxGap);
            close.Run("cannot record the round");
            stretchFrom.reset();
        }
        const bool newStretch = !stretchFrom;
        if (!stretchFrom)
            stretchFrom = time;

        // Only changes are kept, whatever the caller took for the previous state.
        const NickState stored{state.state, state.state == WatchState::Online ? WatchActivity(state.activity)
                                                                              : PageText()};
        std::optional<UnixTime> runFrom = was ? was->runFrom : std::nullopt;
        const bool changed = !was || !was->state || *was->state != stored;
        if (changed) {
            // A new activity while on-line goes on with the run; another state starts one.
            if (!was || !was->state || was->state->state != stored.state || !runFrom)
                runFrom = time;
        }
        const bool activityOnly = changed && was && was->state && was->state->state == WatchState::Online &&
                                  stored.state == WatchState::Online;
        if (changed && !(activityOnly && coalescing.Replace(member.nick, time, stored.activity))) {
            insert.BindBytes(1, member.nick);
            insert.Bind(2, time);
            insert.BindText(3, StateName(stored.state));
            insert.BindBytes(4, stored.activity);
            insert.Run("cannot record the round");
        }

        if (was && !was->ownRoundAt && !changed && !newStretch && was->maxGap == maxGap)
            continue; // the row says it all already
        // Leaving on-line keeps the last round that saw the member so.
        const bool leftOnline = was && was->state && was->state->state == WatchState::Online &&
                                stored.state != WatchState::Online;
        seen.BindBytes(1, member.nick);
        seen.Bind(2, leftOnline ? std::optional<std::int64_t>(wasRoundAt) : std::nullopt);
        seen.Bind(3, stretchFrom);
        seen.Bind(4, maxGap);
        seen.BindText(5, StateName(stored.state));
        seen.BindBytes(6, stored.activity);
        seen.Bind(7, runFrom);
        seen.Run("cannot record the round");
    }
    transaction.Commit();
    // The round is kept whatever the cut does; a cut that fails is tried again after the next round.
    try {
        CutOldHistory(time);
    } catch (const StoreError &error) {
        if (error.unreadable())
            throw;
    }
}

std::map<PageText, NickState> HistoryStore::LatestStates() {
    Query query(db(), "SELECT nick, state, activity FROM rounds_seen WHERE state IS NOT NULL");
    std::map<PageText, NickState> states;
    while (query.Step("cannot read the latest states"))
        states.emplace(query.Bytes(0), ReadState(query, 1, 2));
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
    Query query(db(), "SELECT COALESCE(MAX(rowid), 0) FROM history");
    return query.Step("cannot read the history") ? query.Integer(0) : 0;
}

std::vector<StoredChange> HistoryStore::ChangesSince(std::int64_t afterId) {
    Query query(db(), SelectHistoryRows(", rowid, nick FROM history WHERE rowid > ?1 ORDER BY rowid"));
    // A member's times never go down, so the row before is found walking the index back from the change.
    Query before(db(), SelectHistoryRows(" FROM history WHERE nick = ?1 AND time <= ?3 AND rowid < ?2 "
                                         "ORDER BY time DESC, rowid DESC LIMIT 1"));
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
    // The closed stretches, then the open one.
    Query query(
        db(),
        "SELECT from_at, to_at, max_gap, 0 AS open, rowid AS id FROM observed "
        "WHERE nick = ?1 AND to_at >= ?2 UNION ALL "
        "SELECT * FROM (SELECT stretch_from, COALESCE(round_at, (SELECT value FROM watch_clock "
        "WHERE key = 'last_round_at'), stretch_from) AS to_at, max_gap, 1 AS open, 0 AS id FROM rounds_seen "
        "WHERE nick = ?1 AND stretch_from IS NOT NULL) WHERE to_at >= ?2 ORDER BY open, to_at, id");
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
    return WatchPeriods(History(nick, from, to), Stretches(nick, from), from, to);
}

} // namespace korvex
