#pragma once
#include "core/http/client.h"
#include "core/quiet_hours.h"
#include "core/usual_hours.h"
#include "core/watch_gap.h"
#include "core/watch_periods.h"
#include "core/watch_round.h"
#include "core/watch_schedule.h"
#include "store/history_store.h"
#include "ui/watch/watch_clock.h"

#include <QDate>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class QThread;

namespace korvex::ui {

class OutageListener;
class WatchAnnouncer;

/// A time the window and the tray say "since": "03:55" on now's local day, "15.12 03:55" on another.
QString SinceText(UnixTime time, UnixTime now);

/// How long "Проверить сейчас" waits before its round, given how long ago the last round began (by
/// any watcher; unset when none did): not at all once the shortest interval has passed since (a
/// minute, a second for a site under localhost), else the rest of it.
std::chrono::milliseconds CheckNowWait(std::optional<std::chrono::milliseconds> sinceLastRound,
                                       bool localSite);

/// "В сети: Мария, Иван" for the watched members on-line now, or that none is; empty without members.
QString OnlineSummary(const std::vector<MemberView> &members);

/// The watch list at work in the background: rounds on a worker thread with a client and a store
/// connection of its own, on the schedule's timing and only when no other watcher of the file ran one
/// within the interval; the file's changes, whoever recorded them, for the window and as
/// announcements. Lives for the whole run, with or without the window. It coordinates: the worker
/// (watch_worker), what is told (watch_announcer), the system's word that the network is back
/// (outage_listener); its waits are on a WatchClock.
class WatchService final : public QObject {
    Q_OBJECT
  public:
    struct Options {
        /// The history file; empty for the user's own (HistoryStore::DefaultPath()).
        std::string storePath;
        /// A background round must not wait for ever on a site that stopped answering.
        http::HttpSettings http = WatchClientSettings();
        /// What one step of the interval box is worth, also the shortest interval; shorter than a
        /// minute only for a local site.
        std::chrono::seconds step = std::chrono::minutes(1);
        /// How often the file is looked at for changes other watchers recorded (no request).
        std::chrono::milliseconds changesPoll = std::chrono::seconds(2);
        /// The wall clock rounds are stored at and the timers between them; null for the real ones.
        /// Outlives the service.
        WatchClock *clock = nullptr;
    };

    /// The options of the running program: the default store and a minute a step, or for a local
    /// site the seconds in KORVEX_WATCH_STEP_SECONDS (tests of the real program).
    static Options ProgramOptions();

    explicit WatchService(Options options, QObject *parent = nullptr);
    ~WatchService() override;

    /// Opens the store on the worker thread, brings back the list and its settings and resumes watching;
    /// without a history file, only once the user adds a member or changes a setting.
    void Start();

    /// The members as last read from the store, in the list's order.
    const std::vector<MemberView> &Members() const { return members_; }
    const WatchSettings &Settings() const { return settings_; }
    /// Whether the store has been read since Start().
    bool Loaded() const { return loaded_; }

    /// The time of the last round, or the last failure and when the next try comes; empty before the first.
    QString StatusText() const { return status_; }
    /// Said once after an unreadable history file was put aside, or when none could be opened.
    QString StoreNotice() const { return notice_; }

    /// Adds nick (Windows-1251) to the list. A nick listed already costs nothing; a new one has its
    /// wall fetched at once, and the on-line list too when the last one is older than a step.
    void Add(const PageText &nick);
    /// Takes nick off the list; its history goes too with withHistory.
    void Remove(const PageText &nick, bool withHistory = false);
    /// What the user is told of nick's comings and goings; the window's check box stays above it.
    void SetNotifyChoice(const PageText &nick, NotifyChoice choice);
    void SetIntervalSteps(int steps);
    void SetNotify(bool notify);
    /// Meanwhile changes are kept back, and told in one summary when the quiet hours end.
    void SetQuietHours(const QuietHours &quiet);
    void SetStayInTray(bool stay);

    /// How long history is kept, one of kKeepDaysChoices; the store cuts older history once a day, and
    /// at once when the choice keeps less than before.
    void SetKeepDays(int days);

    /// "Проверить сейчас": the next round at once, the back-off and the interval set aside, but no
    /// sooner than CheckNowWait allows. Nothing while a round runs.
    void CheckNow();

    /// The wall clock the rounds are stored at.
    UnixTime Now() const { return clock_.Now(); }

    /// Asks for the on-line and not-observed periods of nick in the week ending today, or lastDay when
    /// given (never after today); WeekReady brings them, with the time after now as not observed.
    void RequestWeek(const PageText &nick, QDate lastDay = {});
    /// Asks for nick's usual hours over the last 8 weeks and the first time anything of nick is kept;
    /// UsualReady brings them.
    void RequestUsual(const PageText &nick);

    /// Since when the states are too old to be shown as now (rounds failing, or none since the
    /// start); unset while they are fresh.
    std::optional<UnixTime> StaleSince() const { return staleSince_; }
    /// What the tray tooltip says under the title: who is on-line, or since when the watching is
    /// interrupted and why; empty without members.
    QString TrayText() const;

    /// The network or the system (after sleep) is back: while rounds are failing, the next one runs
    /// within kBackSoon, however far the back-off has grown. A round under way then began on the
    /// network that went and may hang in a connect: it is given up and a new one runs at once.
    void NetworkBack();
    static constexpr std::chrono::seconds kBackSoon{5};
    /// A round waiting longer than this for the site says so in the status line, second by second.
    static constexpr std::chrono::seconds kNoAnswerAfter{10};

    /// How long until the next round or the next try to open the file; unset when none is due.
    std::optional<std::chrono::milliseconds> NextTryIn() const;

    /// Whether a watched member the user is told of is on-line now (the master switch on, the
    /// member's choice not "нет").
    bool AnyoneToldOnline() const;

    /// Whether a round is running now.
    bool RoundRunning() const { return running_ || addsRunning_ > 0; }
    /// Whether the history file is being opened (at the start, or tried again after a failure).
    bool Opening() const { return opening_; }

  signals:
    void MembersChanged();
    void SettingsChanged();
    void StatusChanged();
    void NoticeChanged();
    /// A round ended, well or not; also one left to another watcher of the file.
    void RoundFinished(bool ok);
    /// A change the user asked to be told of ("Мария в сети", the activity); nick in Windows-1251.
    void Announcement(const QString &summary, const QString &body, const korvex::PageText &nick);
    void WeekReady(const korvex::PageText &nick, const std::vector<korvex::WatchPeriod> &periods,
                   QDate lastDay);
    void UsualReady(const korvex::PageText &nick, const korvex::UsualHours &cells,
                    std::optional<korvex::UnixTime> firstKept);

  private:
    struct Worker;
    struct Snapshot;

    /// Starts the worker thread and opens the store on it, once; loadSettings also takes the list's
    /// settings from the file and resumes watching. False when there is no place for the file.
    bool OpenStore(bool loadSettings);
    /// Runs change on the store on the worker thread (opening it first); the members and the changes
    /// come back after it.
    void ChangeStore(std::function<void(Worker &)> change);
    void SaveSettings();
    void RunRound();
    void RoundDone(bool ok, bool cancelled, const QString &error, Snapshot snapshot);
    /// Takes what the worker read from the store: members, new changes, the last round's time.
    void Apply(Snapshot snapshot);
    /// Runs the next round after delay, never before it.
    void ScheduleNext(std::chrono::milliseconds delay);
    void TimerFired();
    void Announce(const std::vector<StoredChange> &changes);
    /// Posts the open of the file to the worker; its outcome loads the list or says why not.
    void PostOpen();
    /// Runs on the worker thread after a round: the whole-file check after an unclean end, once.
    void CheckWholeAfterRound(Worker *worker);
    /// Decides whether the states are old now and wakes up when they become so.
    void CheckStale();
    /// The open failed: says why and tries again after the rounds' back-off.
    void StoreDown(const QString &error);
    /// "Проверка… нет ответа N с" while a round has waited longer than kNoAnswerAfter.
    void ShowWaiting();
    UnixTime IntervalSeconds() const;
    template <typename Job> void Post(Job job);
    /// Runs job on the views' thread, starting it the first time.
    void PostView(std::function<void()> job);

    Options options_;
    WatchClock &clock_;
    std::string storePath_;
    std::unique_ptr<Worker> worker_;
    QThread *thread_ = nullptr;
    QObject *workerContext_ = nullptr; // lives in thread_; jobs posted to it run there
    // The views' reads have a thread and a connection of their own, so a round (its fetch, its
    // commit) never holds up a selected member's week.
    QThread *viewThread_ = nullptr;
    QObject *viewContext_ = nullptr;
    std::unique_ptr<HistoryStore> viewStore_; // used on viewThread_ only
    std::unique_ptr<WatchTimer> timer_;       // the next round, or the next try to open the file
    std::unique_ptr<WatchTimer> staleTimer_;
    std::unique_ptr<WatchTimer> waitingTimer_; // the status line of a round without an answer
    WatchSchedule schedule_;
    std::vector<MemberView> members_;
    WatchSettings settings_;
    QString status_;
    QString notice_;
    std::optional<UnixTime> shownRound_; // the round time the status line shows
    std::optional<UnixTime> lastRound_;  // the latest stored round, by any watcher of the file
    UnixTime startedAt_ = 0;
    std::optional<UnixTime> staleSince_;
    QString lastFailure_; // the last failed round's text, until a round succeeds
    WatchAnnouncer *announcer_ = nullptr;
    OutageListener *outage_ = nullptr;
    bool started_ = false;
    bool loaded_ = false;
    bool running_ = false;
    // The round running now can be given up alone (the network came back while it hangs).
    std::shared_ptr<std::stop_source> roundStop_;
    bool roundRenewed_ = false;
    std::chrono::milliseconds roundStartedAt_{0};             // on clock_'s steady time
    std::optional<std::chrono::milliseconds> lastRoundStart_; // of our own last round, on the same
    bool roundAsked_ = false; // the next round was asked for by the user: our own claim gives way
    int addsRunning_ = 0;     // adds being written and checked on the worker
    bool failed_ = false;     // no place for the file at all: no rounds
    bool opening_ = false;    // an open of the file is on the worker's queue
    bool storeDown_ = false;  // the last open failed; tried again on timer_
    bool openLoadsSettings_ = false;
};

} // namespace korvex::ui
