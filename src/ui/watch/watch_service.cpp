#include "ui/watch/watch_service.h"

#include "core/site_addresses.h"
#include "ui/cp1251_text.h"
#include "ui/watch/watch_worker.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <utility>

namespace korvex::ui {

using http::FetchCancelled;
using http::IsLocalSite;
namespace {

QString LocalClock(UnixTime time) {
    return QDateTime::fromSecsSinceEpoch(time).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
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

QString WatchService::TrayText() const {
    if (members_.empty())
        return {};
    if (staleSince_) {
        QString text = QStringLiteral("Наблюдение прервано с %1")
                           .arg(QDateTime::fromSecsSinceEpoch(*staleSince_)
                                    .toLocalTime()
                                    .toString(QStringLiteral("HH:mm")));
        if (!lastFailure_.isEmpty())
            text += u'\n' + lastFailure_.section(u'\n', 0, 0);
        return text;
    }
    return OnlineSummary(members_);
}

void WatchService::CheckStale() {
    if (!loaded_ || failed_)
        return;
    const UnixTime now = NowUtc();
    const std::optional<UnixTime> stale = korvex::StaleSince(lastRound_, startedAt_, now, IntervalSeconds());
    if (!stale) {
        // Woken a second after the limit, when the rounds are that late.
        const UnixTime limit = lastRound_.value_or(startedAt_) + 2 * IntervalSeconds() + kStaleGraceSeconds;
        staleTimer_->start(static_cast<int>(std::clamp<UnixTime>(limit - now + 1, 1, INT_MAX / 1000) * 1000));
    } else {
        staleTimer_->stop();
    }
    if (stale == staleSince_)
        return;
    staleSince_ = stale;
    emit MembersChanged();
    emit StatusChanged();
}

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
    staleTimer_ = new QTimer(this);
    staleTimer_->setSingleShot(true);
    connect(staleTimer_, &QTimer::timeout, this, &WatchService::CheckStale);
    quietTimer_ = new QTimer(this);
    quietTimer_->setSingleShot(true);
    connect(quietTimer_, &QTimer::timeout, this, &WatchService::CheckQuiet);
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
    startedAt_ = NowUtc();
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
                notice = SetAsideNotice(*aside);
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
                    Snapshot changed = worker->Read();
                    QMetaObject::invokeMethod(
                        this, [this, changed = std::move(changed)]() mutable { Apply(std::move(changed)); },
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
                ScheduleNext(FirstRoundDelay(lastRound, NowUtc(), std::chrono::seconds(IntervalSeconds())));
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
        Worker::Outcome outcome = worker->Attempt([&] { change(*worker); });
        QMetaObject::invokeMethod(
            this,
            [this, outcome = std::move(outcome)]() mutable {
                // A change that did not reach the file (a busy file, a failed settings save) is said
                // where a failed round is, without an error box.
                if (!outcome.ok && !outcome.cancelled) {
                    status_ = outcome.error;
                    emit StatusChanged();
                }
                Apply(std::move(outcome.snapshot));
            },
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
    if (snapshot.lastRound && (!lastRound_ || *snapshot.lastRound > *lastRound_))
        lastRound_ = snapshot.lastRound;
    CheckStale();
    Announce(snapshot.changes);
    emit MembersChanged();
    // A round another watcher of the file ran is as good as one of ours.
    if (snapshot.lastRound && (!shownRound_ || *snapshot.lastRound > *shownRound_)) {
        shownRound_ = snapshot.lastRound;
        if (!failed_ && schedule_.Failures() == 0) {
            // A round stored ahead of the clock (one set back since) ran no later than now.
            status_ = QStringLiteral("Последняя проверка в %1")
                          .arg(LocalClock(std::min(*snapshot.lastRound, NowUtc())));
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

void WatchService::SetNotifyChoice(const PageText &nick, NotifyChoice choice) {
    const auto it = std::find_if(members_.begin(), members_.end(),
                                 [&nick](const MemberView &view) { return view.member.nick == nick; });
    if (it == members_.end() || it->notify == choice)
        return;
    it->notify = choice; // at once, for a change read before the store has it
    ChangeStore([nick, choice](Worker &worker) { worker.Store().SetNotifyChoice(nick, choice); });
    // Later: the table's cell that made this choice is still in its change signal.
    QMetaObject::invokeMethod(this, &WatchService::MembersChanged, Qt::QueuedConnection);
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

void WatchService::SetQuietHours(const QuietHours &quiet) {
    if (quiet == settings_.quiet)
        return;
    settings_.quiet = quiet;
    SaveSettings();
    CheckQuiet();
}

void WatchService::SetStayInTray(bool stay) {
    if (stay == settings_.stayInTray)
        return;
    settings_.stayInTray = stay;
    SaveSettings();
}

bool WatchService::AnyoneToldOnline() const {
    return settings_.notify && !staleSince_ &&
           std::any_of(members_.begin(), members_.end(), [](const MemberView &view) {
               return view.notify != NotifyChoice::None && view.state &&
                      view.state->state == WatchState::Online;
           });
}

void WatchService::NetworkBack() {
    if (schedule_.Failures() == 0 || running_ || !timer_->isActive())
        return;
    const auto soon = std::chrono::duration_cast<std::chrono::milliseconds>(kBackSoon);
    if (due_.remainingTime() > soon.count())
        ScheduleNext(soon);
}

void WatchService::ListenForNetworkBack() {
    if (listeningForBack_)
        return;
    listeningForBack_ = true;
    // NetworkManager's own signal, as Qt's reachability backend reads it; asking it directly keeps
    // Qt Network and the libraries it pulls in (Kerberos, libproxy) out of the process.
    QDBusConnection system = QDBusConnection::systemBus();
    system.connect(QStringLiteral("org.freedesktop.NetworkManager"),
                   QStringLiteral("/org/freedesktop/NetworkManager"),
                   QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("StateChanged"), this,
                   SLOT(NetworkStateChanged(uint)));
    system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                   SLOT(PrepareForSleep(bool)));
}

void WatchService::NetworkStateChanged(uint state) {
    constexpr uint kConnectedGlobal = 70; // NM_STATE_CONNECTED_GLOBAL: the Internet is reachable
    if (state == kConnectedGlobal)
        NetworkBack();
}

void WatchService::PrepareForSleep(bool sleeping) {
    if (!sleeping)
        NetworkBack(); // woken up
}

void WatchService::CheckQuiet() {
    if (keptQuiet_.empty())
        return;
    const UnixTime now = NowUtc();
    if (IsQuiet(settings_.quiet, now)) {
        // A timer's milliseconds are bounded; a long wait is taken in parts.
        const qint64 wait =
            std::clamp<qint64>((QuietEnd(settings_.quiet, now) - now) * 1000, 1000, 3600 * 1000);
        quietTimer_->start(static_cast<int>(wait));
        return;
    }
    quietTimer_->stop();
    const std::string summary = QuietSummary(std::exchange(keptQuiet_, {}));
    if (settings_.notify && !summary.empty())
        emit Announcement(QString::fromStdString(summary), QString(), PageText());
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
            const UnixTime until = ObservedUntil(from, NowUtc(), end);
            periods = WithTimeToCome(viewStore_->Periods(nick, from, until), until, end);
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
    if (const qint64 left = due_.remainingTime(); left > 0) {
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
        lastFailure_.clear();
        Apply(std::move(snapshot));
    } else {
        delay = schedule_.AfterFailure();
        lastFailure_ = error;
        ListenForNetworkBack();
        Apply(std::move(snapshot));
        const auto next = QDateTime::currentDateTime().addMSecs(delay.count());
        status_ =
            QStringLiteral("%1 Следующая попытка в %2").arg(error, next.toString(QStringLiteral("HH:mm:ss")));
        emit StatusChanged();
    }
    emit RoundFinished(ok);
    ScheduleNext(delay);
}

// On the steady clock: a wall clock set back or forward moves no round.
void WatchService::ScheduleNext(std::chrono::milliseconds delay) {
    due_ = QDeadlineTimer(delay, Qt::PreciseTimer);
    timer_->start(static_cast<int>(std::clamp<qint64>(delay.count(), 0, INT_MAX)));
}

void WatchService::Announce(const std::vector<StoredChange> &changes) {
    for (const StoredChange &change : changes) {
        // Against the last state observed, also while nothing is told; the file knows the states of
        // before this run.
        if (change.before)
            presence_.Assume(change.nick, *change.before);
        const PresenceChange presence = presence_.Observe(change.nick, change.row.state);
        if (!settings_.notify || presence == PresenceChange::None)
            continue;
        const auto member = std::find_if(members_.begin(), members_.end(), [&change](const MemberView &view) {
            return view.member.nick == change.nick;
        });
        if (member == members_.end() || member->notify == NotifyChoice::None)
            continue;
        if (IsQuiet(settings_.quiet, NowUtc())) {
            // Both directions, so the summary tells a visit as one, whatever is told one by one.
            keptQuiet_.push_back({change.nick, change.row.time, presence});
            CheckQuiet();
            continue;
        }
        if (!NotifyFor(member->notify, presence))
            continue;
        const QString nick = FromCp1251(change.nick);
        // When the round saw it: a notification may be read long after it came.
        const QString when =
            QDateTime::fromSecsSinceEpoch(change.row.time).toLocalTime().toString(QStringLiteral("HH:mm"));
        const QString activity = FromCp1251(change.row.state.activity);
        if (presence == PresenceChange::CameOnline)
            emit Announcement(nick + QStringLiteral(" в сети"),
                              activity.isEmpty() ? when : when + QStringLiteral(" · ") + activity,
                              change.nick);
        else
            emit Announcement(nick + QStringLiteral(" не в сети"), when, change.nick);
    }
}

} // namespace korvex::ui
