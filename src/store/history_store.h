#pragma once
#include "core/quiet_hours.h"
#include "core/watch_notify.h"
#include "core/watch_periods.h"
#include "core/watch_policy.h"
#include "core/watch_round.h"
#include "core/watch_schedule.h"
#include "store/history_file.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace korvex {

/// A failure of the history file; what() is a text for stderr or a status line: in the user's words
/// for a file that is busy, lacks room or cannot be written, else an English one.
class StoreError : public std::runtime_error {
  public:
    enum class Kind {
        Other,
        Busy,       // another program held the write lock beyond the busy timeout: try again later
        NoRoom,     // the disk is full: try again once there is room
        ReadOnly,   // the file or its folder cannot be written
        Refused,    // a link, another user's file or folder, a folder others may write in
        Unreadable, // corrupt or not a database: HistoryStore::SetAsideIfUnreadable applies
    };
    explicit StoreError(const std::string &what, Kind kind = Kind::Other)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool unreadable() const { return kind_ == Kind::Unreadable; }
    /// Busy or NoRoom: the same open or write may well succeed later without the user doing anything.
    bool passing() const { return kind_ == Kind::Busy || kind_ == Kind::NoRoom; }

  private:
    Kind kind_;
};

/// How many days of history are kept: "1 месяц", "3 месяца", "1 год", "всегда" (0).
inline constexpr int kKeepDaysChoices[] = {30, 90, 365, 0};
inline constexpr int kDefaultKeepDays = 365;

/// The watch settings kept with the list.
struct WatchSettings {
    int intervalMinutes = kDefaultIntervalSteps; // kMinIntervalSteps to kMaxIntervalSteps
    bool notify = true;
    QuietHours quiet;
    /// The main window's close box leaves the program in the tray.
    bool stayInTray = false;
    int keepDays = kDefaultKeepDays; // one of kKeepDaysChoices
    bool operator==(const WatchSettings &) const = default;
};

/// A stored change with its place in the file's order of changes, and the state it followed.
struct StoredChange {
    std::int64_t id = 0; // grows with every change written, by whoever writes it
    PageText nick;
    HistoryRow row;
    std::optional<NickState> before; // unset for the first change of the nick
};

/// A watched member as the window's table shows it.
struct MemberView {
    WatchedMember member;
    std::optional<NickState> state;     // the latest stored change; unset before the first round
    std::optional<UnixTime> since;      // when that state was first seen in the current watched stretch
    std::optional<UnixTime> lastOnline; // the last round that saw it on-line; unset if never
    NotifyChoice notify = NotifyChoice::InAndOut;
};

/// The watch list, its settings and the on-line history in one SQLite file (WAL, one
/// transaction per round). One object is one connection: use it from one thread at a time;
/// other threads and processes open their own on the same file.
class HistoryStore {
  public:
    /// $XDG_DATA_HOME/korvex/history.sqlite3, else ~/.local/share/korvex/history.sqlite3.
    static std::string DefaultPath();

    /// Opens path (creating it and its folder, 0600 in 0700); an older file is upgraded in place, and a
    /// file that is not a database, is corrupt or is newer is renamed aside and a fresh one started.
    /// Throws StoreError when no usable file can be had, also for a file that cannot be written.
    explicit HistoryStore(const std::string &path = DefaultPath());
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    const std::string &path() const { return file_.path(); }
    /// The file's life beside the queries: its notices (HistoryFile::TakeNotices) and who has it open.
    store::HistoryFile &file() { return file_; }

    /// Where an unreadable file was put aside by this open ("history.sqlite3.unreadable-<UTC time>").
    const std::optional<std::string> &setAsidePath() const { return file_.setAsidePath(); }

    /// The file is not checked whole at open. A program that used it ended without closing it (a
    /// marker beside the file says so), so CheckWhole is due: run it after the first round.
    bool uncleanEnd() const { return file_.uncleanEnd(); }
    /// Reads the whole file (PRAGMA quick_check); a file found unsound is put aside and a fresh one
    /// started (setAsidePath() then says where). True when the file was sound.
    bool CheckWhole();
    /// Puts the file aside and starts a fresh one when error says SQLite found it unreadable during
    /// use; true when it did.
    bool SetAsideIfUnreadable(const StoreError &error);

    /// The schema version this build writes.
    static int SchemaVersion();

    /// The watch list in the order the nicks were added.
    std::vector<WatchedMember> WatchList();
    /// Adds nick to the end of the list, told only of its comings; false when it is there already.
    bool AddNick(const PageText &nick, UnixTime now);
    /// Takes nick off the list, and its history and watched time too when withHistory; false when it
    /// was not on the list.
    bool RemoveNick(const PageText &nick, bool withHistory = false);

    /// What the user is told of nick's comings and goings; nothing for a nick not on the list.
    void SetNotifyChoice(const PageText &nick, NotifyChoice choice);

    WatchSettings Settings();
    void SaveSettings(const WatchSettings &settings);

    /// Writes one round in one transaction: the watched members' wall data and round time, their
    /// watched time (a round at most MaxRoundGap(intervalSeconds) after the last one goes on its
    /// stretch), and a history row for each nick whose state differs from its latest stored one.
    /// A round whose time is behind the latest stored round (a clock set back) is stored after it, by
    /// the real time passed since this connection's last round and at least a second later.
    void RecordRound(const RoundResult &round, UnixTime intervalSeconds);
    /// The same with the interval kept in the settings.
    void RecordRound(const RoundResult &round);

    /// An activity that changes while the member stays on-line is kept at most once per this many
    /// seconds: a change within it of the member's latest stored on-line row replaces that row's
    /// activity. Ten minutes, and longer for a long activity (the longer of the row's and the new
    /// one), so that a member's rows take at most about 2 MB a month whatever the site sends: a row
    /// costs about 400 bytes besides its activity, and 2 MB a month is 0.77 bytes a second.
    static constexpr UnixTime ActivityKeptEvery(std::size_t activityBytes) {
        return std::max<UnixTime>(600, static_cast<UnixTime>((activityBytes + 400) * 13 / 10));
    }

    /// Removes the changes and watched stretches older than the settings' keepDays before now, and gives
    /// the space back to the file system. A member's latest state stays: its rounds_seen row and its
    /// latest change before the cut, so the kept time starts in a known state. It deletes in short
    /// transactions (see CutPace) with pauses between them, so rounds and readers of other connections
    /// get in meanwhile, and leaves the WAL truncated. Without room on the disk it stops where it is and
    /// is tried again a day later. Runs at most once a day (the last cut's time is kept in the file);
    /// true when it ran. When not due, it goes on giving back space an interrupted cut left.
    bool CutOldHistory(UnixTime now);
    /// Makes the next CutOldHistory run whenever the last one ran: the kept span was just narrowed.
    void MakeHistoryCutDue();

    /// How the cut and the giving back of space are sliced: each transaction takes a range of ids (or of
    /// pages) grown or shrunk between firstSlice and mostSlice to last about sliceTime, followed by a
    /// pause of half its length, at least leastPause.
    struct CutPace {
        std::int64_t firstSlice = 256;
        std::int64_t mostSlice = 1 << 14;
        std::chrono::milliseconds sliceTime{25};
        std::chrono::milliseconds leastPause{10};
    };
    void SetCutPace(const CutPace &pace) { pace_ = pace; }

    /// What the last cut or giving back of space did, for benches and tests.
    struct CutReport {
        int slices = 0;
        std::chrono::microseconds longestSlice{0};
        std::chrono::milliseconds removing{0};   // deleting rows and stretches, pauses included
        std::chrono::milliseconds givingBack{0}; // incremental_vacuum, pauses included
        bool stoppedForRoom = false;
    };
    const CutReport &LastCut() const { return lastCut_; }

    /// Takes the next round for the caller, in one IMMEDIATE transaction: false when another claim
    /// still stands (see ClaimJudge; this connection's own by its steady clock), the round then left to
    /// whoever took it; true, and the round marked as taken at now by this connection, otherwise.
    bool ClaimRound(UnixTime now, UnixTime intervalSeconds);
    /// Gives back the round claimed at claimedAt, when it was abandoned before anything was
    /// fetched or written, so that another watcher need not wait an interval for it.
    void ReleaseRound(UnixTime claimedAt);

    /// When the latest round was recorded (its stored time); unset before the first.
    std::optional<UnixTime> LastRoundTime();

    /// The id of the latest stored change, 0 when there is none.
    std::int64_t LastChangeId();
    /// Changes stored after the change afterId, in the order they were stored.
    std::vector<StoredChange> ChangesSince(std::int64_t afterId);

    /// A number that moves whenever another connection commits to the file (PRAGMA data_version).
    std::int64_t DataVersion();

    /// Latest stored state of every nick with history, for the next round's previous states.
    std::map<PageText, NickState> LatestStates();

    /// The watch list with each member's current state, since-when and last time on-line.
    std::vector<MemberView> Members();

    /// Changes of nick with from <= time < to, oldest first, preceded by the last change before
    /// from (the state the range starts in) when there is one.
    std::vector<HistoryRow> History(const PageText &nick, UnixTime from, UnixTime to);

    /// Every change of nick, oldest first.
    std::vector<HistoryRow> History(const PageText &nick);

    /// Whether any change of nick is kept (one probe of the index).
    bool HasHistory(const PageText &nick);

    /// The stretches nick was watched that end at or after from, oldest first.
    std::vector<ObservedStretch> Stretches(const PageText &nick, UnixTime from = 0);

    /// The earliest time anything of nick is kept for (a change or watched time); unset when nothing is.
    std::optional<UnixTime> FirstKeptTime(const PageText &nick);

    /// WatchPeriods of nick within [from, to), from the stored changes and watched time.
    std::vector<WatchPeriod> Periods(const PageText &nick, UnixTime from, UnixTime to);

  private:
    sqlite3 *db() const { return file_.db(); }
    // Runs slice(from, to) over the ids after first up to last, each in a transaction of its own.
    template <typename Slice> void InSlices(std::int64_t first, std::int64_t last, Slice slice);
    void PauseAfter(std::chrono::steady_clock::duration took);
    std::int64_t NextSlice(std::int64_t size, std::chrono::steady_clock::duration took) const;
    /// Gives free pages back to the file system in slices; until bounds the time spent.
    void ReclaimFreePages(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
    void TruncateWal();
    // The beat that tells other connections a cut is going on (see CutGoingOn).
    void Beat();
    void EndBeat();
    class CutCheckpoints;

    // A member's rounds_seen row as a round reads it.
    struct SeenRow {
        std::optional<UnixTime> ownRoundAt; // none: the latest round
        std::optional<UnixTime> stretchFrom;
        UnixTime maxGap = 0;
        std::optional<NickState> state;
        std::optional<UnixTime> runFrom;
    };
    // The list and the members' rows as this connection last read or wrote them, so that a round
    // compares in memory and writes only what changed. Valid while no other connection committed
    // (data_version, which this connection's own commits do not move); every other write of these
    // tables by this connection drops it.
    struct Snapshot {
        sqlite3 *db = nullptr;
        std::int64_t version = 0;
        std::vector<WatchedMember> list; // in the list's order
        std::vector<bool> exact;         // the stored row is just what list holds
        // Every nick listed or with a rounds_seen row.
        struct Entry {
            std::optional<std::size_t> listed; // into list
            std::optional<SeenRow> seen;
            std::uint64_t round = 0; // the last round it was in
        };
        std::unordered_map<PageText, Entry> nicks;
        std::vector<Entry *> entries; // of list, in its order: a round in the list's order needs no lookup
        std::uint64_t rounds = 0;
    };
    Snapshot &CurrentSnapshot();
    void DropSnapshot() { snapshot_.reset(); }

    store::HistoryFile file_;
    std::optional<Snapshot> snapshot_;
    // This connection's own view of the round times and claims, on its steady clock.
    RoundTimes roundTimes_;
    ClaimJudge claims_{ClaimJudge::NewClaimer()};
    CutPace pace_;
    CutReport lastCut_;
    // A cut this connection could not even begin for want of room: not tried again for a day.
    std::optional<UnixTime> cutRefusedAt_;
    std::optional<UnixTime> lastBeat_;
};

} // namespace korvex
