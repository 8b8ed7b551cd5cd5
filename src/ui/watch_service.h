#pragma once
#include "history_store.h"
#include "http_client.h"
#include "watch_round.h"
#include "watch_schedule.h"
#include "week_strip.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThread;
class QTimer;

namespace korvex::ui {

/// The watch list at work in the background: rounds on a worker thread with a client and a store
/// connection of its own, one at a time, on the schedule's timing; the results for the window, the
/// changes worth telling as announcements. Lives for the whole run, with or without the window.
class WatchService final : public QObject {
    Q_OBJECT
  public:
    struct Options {
        /// The history file; empty for the user's own (HistoryStore::DefaultPath()).
        std::string storePath;
        /// A background round must not wait for ever on a site that stopped answering.
        HttpSettings http = [] {
            HttpSettings settings;
            settings.readTimeout = std::chrono::seconds(60);
            // A list page cut short would turn everyone in its missing part off-line.
            settings.rejectCutShortBodies = true;
            return settings;
        }();
        /// What one step of the interval box is worth; shorter than a minute only for a local site.
        std::chrono::seconds step = std::chrono::minutes(1);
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

    /// Adds nick (Windows-1251) to the list and checks the list at once.
    void Add(const PageText &nick);
    void Remove(const PageText &nick);
    void SetIntervalSteps(int steps);
    void SetNotify(bool notify);

    /// Asks for the on-line periods of nick in the week ending today; WeekReady brings them.
    void RequestWeek(const PageText &nick);

    /// Whether a round is running now.
    bool RoundRunning() const { return running_; }

  signals:
    void MembersChanged();
    void SettingsChanged();
    void StatusChanged();
    void NoticeChanged();
    /// A round ended, well or not.
    void RoundFinished(bool ok);
    /// A change the user asked to be told of ("Мария в сети", the activity).
    void Announcement(const QString &summary, const QString &body);
    void WeekReady(const PageText &nick, const std::vector<korvex::ui::OnlinePeriod> &periods, QDate lastDay);

  private:
    struct Worker;
    struct RoundReport;

    /// Starts the worker thread and opens the store on it, once; loadSettings also takes the list's
    /// settings from the file and resumes watching. False when there is no place for the file.
    bool OpenStore(bool loadSettings);
    /// Runs change on the store on the worker thread (opening it first); with refresh, the members
    /// come back after it.
    void ChangeStore(std::function<void(HistoryStore &)> change, bool refresh);
    void SaveSettings();
    void RunRound();
    void RoundDone(const RoundReport &report);
    void ScheduleNext(std::chrono::milliseconds delay);
    void Announce(const std::vector<WatchEvent> &events);
    template <typename Job> void Post(Job job);

    Options options_;
    std::string storePath_;
    std::unique_ptr<Worker> worker_;
    QThread *thread_ = nullptr;
    QObject *workerContext_ = nullptr; // lives in thread_; jobs posted to it run there
    QTimer *timer_ = nullptr;
    WatchSchedule schedule_;
    std::vector<MemberView> members_;
    WatchSettings settings_;
    QString status_;
    QString notice_;
    bool started_ = false;
    bool loaded_ = false;
    bool running_ = false;
    bool roundAsked_ = false; // a round was asked for while one ran
    bool firstRoundDone_ = false;
};

} // namespace korvex::ui
