#include "ui/watch/watch_service.h"

#include "core/site_addresses.h"
#include "ui/cp1251_text.h"

#include <QDateTime>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <utility>

namespace korvex::ui {
namespace {

QString LocalClock(UnixTime time) {
    return QDateTime::fromSecsSinceEpoch(time).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// A fetch error's text is two lines ("Socket Error # 10061", "Connection refused."); the status is one.
QString OneLine(const char *text) {
    return QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
}

// What the window tells of a failed add or round: the history file's failure, or the check's.
QString FailureText(const std::exception &e) {
    const QString text = OneLine(e.what());
    return dynamic_cast<const StoreError *>(&e) != nullptr
               ? QStringLiteral("Ошибка записи истории: %1").arg(text)
               : QStringLiteral("Ошибка проверки: %1").arg(text);
}

} // namespace

QString OnlineSummary(const std::vector<MemberView> &members) {
    if (members.empty())
        return {};
    QStringList online;
    for (const MemberView &view : members)
        if (view.state && view.state->state == WatchState::Online)
            online << FromCp1251(view.member.nick);
    return online.isEmpty() ? QStringLiteral("Никто из списка не в сети")
                            : QStringLiteral("В сети: ") + online.join(QStringLiteral(", "));
}

// What the worker read from the store for the window.
struct WatchService::Snapshot {
    bool read = false; // false: the store could not be read, nothing below is set
    std::vector<MemberView> members;
    std::vector<StoredChange> changes; // to announce
    std::optional<UnixTime> lastRound;
    QString notice; // the file was put aside during use
};

// Everything here is used on the worker thread only, by the jobs posted to it.
struct WatchService::Worker {
    explicit Worker(const HttpSettings &http) : client(http) {}
    HttpClient client;
    // Requested once, by the service's end: a fetch under way ends, and one not yet begun never starts.
    std::stop_source stop;
    std::unique_ptr<HistoryStore> store;
    QTimer *poll = nullptr;
    std::int64_t dataVersion = 0;
    // Where the changes already taken end; set at the open, so nothing from before the start is told.
    std::int64_t lastChange = 0;
    std::optional<UnixTime> roundAtOpen;
    bool firstRoundSeen = false;
    QString setAsideNotice;
    // Walls an add fetched, for the next round, and the states they decided alone, shown until then.
    std::map<PageText, WatchedMember> freshWalls;
    std::map<PageText, NickState> wallStates;

    HistoryStore &Store() {
        if (!store)
            throw StoreError("no history file");
        return *store;
    }

    void Open(const std::string &path) {
        store = std::make_unique<HistoryStore>(path);
        lastChange = store->LastChangeId();
        roundAtOpen = store->LastRoundTime();
        dataVersion = store->DataVersion();
    }

    // The list with the states an add's wall decided for members no round has seen yet.
    std::vector<MemberView> Members() {
        std::vector<MemberView> views = Store().Members();
        for (MemberView &view : views)
            if (const auto it = wallStates.find(view.member.nick); it != wallStates.end() && !view.state)
                view.state = it->second;
        return views;
    }

    // How a job on this thread ended: done, stopped, or failed with the text the window shows; and,
    // unless stopped, the file as it is now.
    struct Outcome {
        bool ok = false;
        bool cancelled = false;
        QString error;
        Snapshot snapshot;
    };
    Outcome Attempt(const std::function<void()> &job) {
        Outcome outcome;
        try {
            job();
            outcome.ok = true;
        } catch (const FetchCancelled &) {
            outcome.cancelled = true;
        } catch (const StoreError &e) {
            outcome.error = FailureText(e);
            SetAsideIfUnreadable(e);
        } catch (const std::exception &e) {
            outcome.error = FailureText(e);
        }
        try {
            if (!outcome.cancelled)
                outcome.snapshot = Read();
        } catch (const std::exception &) {
        }
        outcome.snapshot.notice = std::exchange(setAsideNotice, QString());
        return outcome;
    }

    // The changes stored since the last look, whoever stored them; those of the first round after
    // the start set the states only.
    Snapshot Read() {
        Snapshot snapshot;
        snapshot.members = Members();
        snapshot.lastRound = Store().LastRoundTime();
        std::vector<StoredChange> changes = Store().ChangesSince(lastChange);
        if (!changes.empty())
            lastChange = changes.back().id;
        if (!firstRoundSeen && snapshot.lastRound != roundAtOpen) {
            firstRoundSeen = true;
            changes.clear();
        }
        snapshot.changes = std::move(changes);
        snapshot.read = true;
        return snapshot;
    }

    // The list as the next round takes it: walls fetched by an add are not fetched again.
    std::vector<WatchedMember> RoundMembers() {
        std::vector<WatchedMember> members = Store().WatchList();
        for (WatchedMember &member : members)
            if (const auto it = freshWalls.find(member.nick); it != freshWalls.end())
                member = it->second;
        return members;
    }

    Fetcher Fetch() {
        return [this, token = stop.get_token()](const std::string &address) {
            return client.Get(address, token);
        };
    }

    void Round(UnixTime now, UnixTime interval) {
        const RoundResult round = RunWatchRound(Fetch(), RoundMembers(), Store().LatestStates(), now);
        Store().RecordRound(round, interval);
        freshWalls.clear();
        wallStates.clear();
        // After an unclean end the whole file is read once, here, never before the first round.
        if (Store().uncleanEnd() && !Store().CheckWhole())
            TellSetAside();
    }

    // SQLite found the file unreadable: it is put aside and watching goes on in a fresh one.
    void SetAsideIfUnreadable(const StoreError &error) {
        try {
            if (store && store->SetAsideIfUnreadable(error))
                TellSetAside();
        } catch (const std::exception &) {
            store.reset(); // no usable file at all: the next job says so
        }
    }

    void TellSetAside() {
        if (const auto &aside = Store().setAsidePath())
            setAsideNotice =
                QStringLiteral("Файл истории не читается; он сохранён как %1, начат новый.")
                    .arg(QString::fromStdString(std::filesystem::path(*aside).filename().string()));
        lastChange = Store().LastChangeId();
    }
};

WatchService::Options WatchService::ProgramOptions() {
    Options options;
    if (const char *seconds = std::getenv("KORVEX_WATCH_STEP_SECONDS");
        seconds && IsLocalSite(Addresses().siteHost)) {
        const long value = std::strtol(seconds, nullptr, 10);
        if (value > 0)
            options.step = std::chrono::seconds(value);
    }
    return options;
}

WatchService::WatchService(Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)), worker_(std::make_unique<Worker>(options_.http)),
      timer_(new QTimer(this)), schedule_(options_.step * WatchSettings{}.intervalMinutes) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &WatchService::TimerFired);
}

WatchService::~WatchService() {
    timer_->stop();
    if (viewThread_) {
        QMetaObject::invokeMethod(
            viewContext_,
            [this] {
                viewStore_.reset();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        viewThread_->wait();
        delete viewContext_;
    }
    if (!thread_)
        return;
    // Jobs already posted (a member added, a setting changed) are written first; a round among them
    // is stopped, whether its fetch is under way or still to begin.
    Worker *worker = worker_.get();
    Post([worker] {
        delete worker->poll; // its thread's timer, stopped there
        worker->poll = nullptr;
        QThread::currentThread()->quit();
    });
    worker_->stop.request_stop();
    thread_->wait();
    delete workerContext_;
}

template <typename Job> void WatchService::Post(Job job) {
    QMetaObject::invokeMethod(workerContext_, std::move(job), Qt::QueuedConnection);
}

UnixTime WatchService::IntervalSeconds() const {
    return static_cast<UnixTime>(options_.step.count()) * settings_.intervalMinutes;
}

void WatchService::Start() {
    if (started_)
        return;
    started_ = true;
    try {
        storePath_ = options_.storePath.empty() ? HistoryStore::DefaultPath() : options_.storePath;
    } catch (const std::exception &e) {
        // No home folder to keep the file in: the window says so, and nothing is watched.
        failed_ = true;
        notice_ = status_ = QStringLiteral("Файл истории недоступен: %1").arg(OneLine(e.what()));
        emit NoticeChanged();
        emit StatusChanged();
        return;
    }
    std::error_code error;
    if (!std::filesystem::exists(storePath_, error) && !error) {
        // Nothing was ever watched: no file to open, no thread, until the user adds a member or
        // changes a setting. Most starts of the program pay nothing for the watch list.
        loaded_ = true;
        emit SettingsChanged();
        emit MembersChanged();
        return;
    }
    OpenStore(true);
}

bool WatchService::OpenStore(bool loadSettings) {
    if (failed_ || storePath_.empty())
        return false; // no usable file, or no place for one
    if (thread_)
        return true;
    thread_ = new QThread(this);
    thread_->setObjectName(QStringLiteral("watch"));
    workerContext_ = new QObject;
    workerContext_->moveToThread(thread_);
    thread_->start(QThread::LowPriority);

    Worker *worker = worker_.get();
    Post([this, worker, path = storePath_, loadSettings, pollEvery = options_.changesPoll] {
        QString notice;
        Snapshot snapshot;
        WatchSettings settings;
        bool ok = false;
        try {
            worker->Open(path);
            if (const auto &aside = worker->store->setAsidePath())
                notice = QStringLiteral("Файл истории не читается; он сохранён как %1, начат новый.")
                             .arg(QString::fromStdString(std::filesystem::path(*aside).filename().string()));
            snapshot = worker->Read();
            settings = worker->store->Settings();
            ok = true;
        } catch (const std::exception &e) {
            worker->store.reset();
            notice = QStringLiteral("Файл истории недоступен: %1").arg(OneLine(e.what()));
        }
        if (ok) {
            // Changes other watchers commit move the file's data_version; looking costs no request.
            worker->poll = new QTimer;
            QObject::connect(worker->poll, &QTimer::timeout, worker->poll, [this, worker] {
                try {
                    const std::int64_t version = worker->Store().DataVersion();
                    if (version == worker->dataVersion)
                        return;
                    worker->dataVersion = version;
                    Snapshot snapshot = worker->Read();
                    QMetaObject::invokeMethod(
                        this,
                        [this, snapshot = std::move(snapshot)]() mutable { Apply(std::move(snapshot)); },
                        Qt::QueuedConnection);
                } catch (const std::exception &) {
                    // Busy or gone for a moment: the next look tries again.
                }
            });
            worker->poll->start(pollEvery);
        }
        QMetaObject::invokeMethod(
            this,
            [this, ok, notice, snapshot = std::move(snapshot), settings, loadSettings]() mutable {
                notice_ = notice;
                if (!notice_.isEmpty())
                    emit NoticeChanged();
                if (!ok) {
                    failed_ = true;
                    loaded_ = true;
                    status_ = notice_;
                    emit StatusChanged();
                    emit SettingsChanged();
                    return;
                }
                if (loadSettings) {
                    loaded_ = true;
                    settings_ = settings;
                    schedule_.SetInterval(options_.step * settings_.intervalMinutes);
                    emit SettingsChanged();
                }
                const std::optional<UnixTime> lastRound = snapshot.lastRound;
                Apply(std::move(snapshot));
                if (!loadSettings)
                    return; // opened for a change the user made: that change follows in the queue
                // Watching resumes once the interval since the file's last round has passed.
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                ScheduleAt(lastRound ? (*lastRound + IntervalSeconds()) * 1000 : now);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void WatchService::ChangeStore(std::function<void(Worker &)> change) {
    if (!OpenStore(false))
        return;
    Worker *worker = worker_.get();
    Post([this, worker, change = std::move(change)] {
        Snapshot snapshot;
        try {
            change(*worker);
            snapshot = worker->Read();
        } catch (const std::exception &) {
            return; // without a store there is no list to change; the notice says so
        }
        QMetaObject::invokeMethod(
            this, [this, snapshot = std::move(snapshot)]() mutable { Apply(std::move(snapshot)); },
            Qt::QueuedConnection);
    });
}

// Snapshots go by value and are moved on: with a long list, every copy counts in the peak.
void WatchService::Apply(Snapshot snapshot) {
    if (!snapshot.notice.isEmpty()) {
        notice_ = snapshot.notice;
        emit NoticeChanged();
    }
    if (!snapshot.read)
        return;
    members_ = std::move(snapshot.members);
    Announce(snapshot.changes);
    emit MembersChanged();
    // A round another watcher of the file ran is as good as one of ours.
    if (snapshot.lastRound && (!shownRound_ || *snapshot.lastRound > *shownRound_)) {
        shownRound_ = snapshot.lastRound;
        if (!failed_ && schedule_.Failures() == 0) {
            status_ = QStringLiteral("Последняя проверка в %1").arg(LocalClock(*snapshot.lastRound));
            emit StatusChanged();
        }
    }
}

void WatchService::Add(const PageText &nick) {
    if (!started_ || failed_ || nick.empty())
        return;
    if (std::any_of(members_.begin(), members_.end(),
                    [&nick](const MemberView &view) { return view.member.nick == nick; }))
        return; // listed already: nothing to ask
    if (!OpenStore(false))
        return;
    ++addsRunning_;
    Worker *worker = worker_.get();
    const UnixTime step = options_.step.count();
    const UnixTime interval = IntervalSeconds();
    Post([this, worker, nick, step, interval] {
        bool round = false;
        Worker::Outcome outcome = worker->Attempt([&] {
            HistoryStore &store = worker->Store();
            const UnixTime now = NowUtc();
            if (store.AddNick(nick, now)) {
                const std::optional<UnixTime> lastList = store.LastRoundTime();
                if (!lastList || now - *lastList >= step || now < *lastList) {
                    // The list is old enough to ask again: one round tells everything of the new member.
                    round = true;
                    worker->Round(now, interval);
                } else {
                    // Its wall alone now: whether it exists or is blocked; whether on-line, at the next
                    // round.
                    for (const WatchedMember &member : store.WatchList()) {
                        if (member.nick != nick)
                            continue;
                        const WallCheck check = CheckWalls(worker->Fetch(), {member}, now);
                        worker->freshWalls[nick] = check.members.front();
                        if (check.states.front())
                            worker->wallStates[nick] = *check.states.front();
                    }
                }
            }
        });
        QMetaObject::invokeMethod(
            this,
            [this, round, outcome = std::move(outcome)]() mutable {
                --addsRunning_;
                if (outcome.cancelled)
                    return;
                if (round || !outcome.ok) {
                    RoundDone(outcome.ok, false, outcome.error, std::move(outcome.snapshot));
                    return;
                }
                Apply(std::move(outcome.snapshot));
                if (!timer_->isActive() && !running_)
                    ScheduleNext(schedule_.AfterSuccess()); // a list first made by this add is watched
            },
            Qt::QueuedConnection);
    });
}

void WatchService::Remove(const PageText &nick, bool withHistory) {
    if (!thread_)
        return;
    ChangeStore([nick, withHistory](Worker &worker) {
        worker.freshWalls.erase(nick);
        worker.wallStates.erase(nick);
        worker.Store().RemoveNick(nick, withHistory);
    });
}

void WatchService::SetIntervalSteps(int steps) {
    steps = std::clamp(steps, korvex::kMinIntervalSteps, korvex::kMaxIntervalSteps);
    if (steps == settings_.intervalMinutes)
        return;
    settings_.intervalMinutes = steps;
    schedule_.SetInterval(options_.step * steps);
    // A waiting round follows the new interval from now; after a failure the back-off stands.
    if (timer_->isActive() && schedule_.Failures() == 0)
        ScheduleNext(schedule_.AfterSuccess());
    SaveSettings();
}

void WatchService::SetNotify(bool notify) {
    if (notify == settings_.notify)
        return;
    settings_.notify = notify;
    SaveSettings();
}

void WatchService::SetKeepDays(int days) {
    if (days == settings_.keepDays || std::ranges::find(kKeepDaysChoices, days) == std::end(kKeepDaysChoices))
        return;
    settings_.keepDays = days;
    SaveSettings();
}

void WatchService::SaveSettings() {
    if (started_)
        ChangeStore([settings = settings_](Worker &worker) { worker.Store().SaveSettings(settings); });
    emit SettingsChanged();
}

void WatchService::RequestWeek(const PageText &nick, QDate lastDay) {
    if (!thread_)
        return;
    const QDate today = !lastDay.isValid() || lastDay > QDate::currentDate() ? QDate::currentDate() : lastDay;
    const UnixTime from = today.addDays(-6).startOfDay().toSecsSinceEpoch();
    const UnixTime end = today.addDays(1).startOfDay().toSecsSinceEpoch();
    auto job = [this, path = storePath_, nick, today, from, end] {
        std::vector<WatchPeriod> periods;
        try {
            // Opened at the first view, and again after a failed read.
            if (!viewStore_)
                viewStore_ = std::make_unique<HistoryStore>(path);
            const UnixTime now = std::clamp(NowUtc(), from, end);
            periods = viewStore_->Periods(nick, from, now);
            // What is still to come today is not observed either.
            if (now < end) {
                if (!periods.empty() && periods.back().kind == WatchPeriod::Kind::Unobserved &&
                    periods.back().to >= now)
                    periods.back().to = end;
                else
                    periods.push_back({now, end, WatchPeriod::Kind::Unobserved});
            }
        } catch (const std::exception &) {
            viewStore_.reset();
            periods = {{from, end, WatchPeriod::Kind::Unobserved}};
        }
        QMetaObject::invokeMethod(
            this, [this, nick, periods, today] { emit WeekReady(nick, periods, today); },
            Qt::QueuedConnection);
    };
    PostView(std::move(job));
}

void WatchService::RequestUsual(const PageText &nick) {
    if (!thread_)
        return;
    PostView([this, path = storePath_, nick] {
        UsualHours cells = ComputeUsualHours({}, {}, 0, 0);
        std::optional<UnixTime> firstKept;
        try {
            if (!viewStore_)
                viewStore_ = std::make_unique<HistoryStore>(path);
            const UnixTime to = NowUtc();
            const UnixTime from = to - kUsualHoursSpan;
            cells = ComputeUsualHours(viewStore_->History(nick, from, to), viewStore_->Stretches(nick, from),
                                      from, to);
            firstKept = viewStore_->FirstKeptTime(nick);
        } catch (const std::exception &) {
            viewStore_.reset();
        }
        QMetaObject::invokeMethod(
            this, [this, nick, cells, firstKept] { emit UsualReady(nick, cells, firstKept); },
            Qt::QueuedConnection);
    });
}

void WatchService::PostView(std::function<void()> job) {
    if (!viewThread_) {
        viewThread_ = new QThread(this);
        viewThread_->setObjectName(QStringLiteral("watch views"));
        viewContext_ = new QObject;
        viewContext_->moveToThread(viewThread_);
        viewThread_->start();
    }
    QMetaObject::invokeMethod(viewContext_, std::move(job), Qt::QueuedConnection);
}

void WatchService::TimerFired() {
    // A timer may come a little early; the round never does.
    const qint64 left = dueMs_ - QDateTime::currentMSecsSinceEpoch();
    if (left > 0) {
        timer_->start(static_cast<int>(std::min<qint64>(left, INT_MAX)));
        return;
    }
    RunRound();
}

void WatchService::RunRound() {
    if (!loaded_ || !thread_ || failed_ || running_)
        return; // the load schedules one; without a store there is nothing to watch
    running_ = true;
    timer_->stop();
    Worker *worker = worker_.get();
    const UnixTime interval = IntervalSeconds();
    Post([this, worker, interval] {
        Worker::Outcome outcome = worker->Attempt([&] {
            HistoryStore &store = worker->Store();
            const UnixTime now = NowUtc();
            // Another watcher of the file ran this interval's round: its states are ours.
            if (store.ClaimRound(now, interval)) {
                try {
                    worker->Round(now, interval);
                } catch (const FetchCancelled &) {
                    // Closing during the round: another watcher may take it at once.
                    store.ReleaseRound(now);
                    throw;
                }
            }
        });
        QMetaObject::invokeMethod(
            this,
            [this, outcome = std::move(outcome)]() mutable {
                running_ = false;
                RoundDone(outcome.ok, outcome.cancelled, outcome.error, std::move(outcome.snapshot));
            },
            Qt::QueuedConnection);
    });
}

void WatchService::RoundDone(bool ok, bool cancelled, const QString &error, Snapshot snapshot) {
    if (cancelled || failed_)
        return; // without a store the status line keeps saying why
    std::chrono::milliseconds delay;
    if (ok) {
        delay = schedule_.AfterSuccess();
        shownRound_.reset(); // the status line says the latest round again, also after a failure
        Apply(std::move(snapshot));
    } else {
        delay = schedule_.AfterFailure();
        Apply(std::move(snapshot));
        const auto next = QDateTime::currentDateTime().addMSecs(delay.count());
        status_ =
            QStringLiteral("%1 Следующая попытка в %2").arg(error, next.toString(QStringLiteral("HH:mm:ss")));
        emit StatusChanged();
    }
    emit RoundFinished(ok);
    ScheduleNext(delay);
}

void WatchService::ScheduleAt(qint64 dueMs) {
    dueMs_ = dueMs;
    const qint64 left = std::clamp<qint64>(dueMs - QDateTime::currentMSecsSinceEpoch(), 0, INT_MAX);
    timer_->start(static_cast<int>(left));
}

void WatchService::ScheduleNext(std::chrono::milliseconds delay) {
    ScheduleAt(QDateTime::currentMSecsSinceEpoch() + delay.count());
}

void WatchService::Announce(const std::vector<StoredChange> &changes) {
    if (!settings_.notify)
        return;
    for (const StoredChange &change : changes) {
        if (!change.before)
            continue; // a member's first known state is no news
        if (std::none_of(members_.begin(), members_.end(),
                         [&change](const MemberView &view) { return view.member.nick == change.nick; }))
            continue;
        const bool wasOnline = change.before->state == WatchState::Online;
        const bool isOnline = change.row.state.state == WatchState::Online;
        const QString nick = FromCp1251(change.nick);
        if (isOnline && !wasOnline)
            emit Announcement(nick + QStringLiteral(" в сети"), FromCp1251(change.row.state.activity),
                              change.nick);
        else if (wasOnline && !isOnline)
            emit Announcement(nick + QStringLiteral(" не в сети"), QString(), change.nick);
    }
}

} // namespace korvex::ui
