#include "ui/watch/watch_service.h"

#include "core/site_addresses.h"
#include "core/watch_policy.h"
#include "ui/cp1251_text.h"
#include "ui/watch/outage_listener.h"
#include "ui/watch/watch_announcer.h"
#include "ui/watch/watch_worker.h"

#include <QDateTime>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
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

QString SinceText(UnixTime time, UnixTime now) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(time).toLocalTime();
    const bool today = local.date() == QDateTime::fromSecsSinceEpoch(now).toLocalTime().date();
    return local.toString(today ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM HH:mm"));
}

std::chrono::milliseconds CheckNowWait(std::optional<std::chrono::milliseconds> sinceLastRound,
                                       bool localSite) {
    const std::chrono::milliseconds shortest = localSite ? kMinLocalWatchInterval : kMinWatchInterval;
    if (!sinceLastRound || *sinceLastRound >= shortest || *sinceLastRound < std::chrono::milliseconds(0))
        return std::chrono::milliseconds(0);
    return shortest - *sinceLastRound;
}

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
        QString text = QStringLiteral("Наблюдение прервано с %1").arg(SinceText(*staleSince_, clock_.Now()));
        if (!lastFailure_.isEmpty())
            text += u'\n' + lastFailure_.section(u'\n', 0, 0);
        return text;
    }
    return OnlineSummary(members_);
}

void WatchService::CheckStale() {
    if (!loaded_ || failed_ || storeDown_)
        return;
    const UnixTime now = clock_.Now();
    const std::optional<UnixTime> stale = korvex::StaleSince(lastRound_, startedAt_, now, IntervalSeconds());
    if (!stale) {
        // Woken at the limit's second, then looked at a few times a second until the clock's whole
        // second passes it: a wake a second late would show the old states a second longer.
        const UnixTime limit = lastRound_.value_or(startedAt_) + 2 * IntervalSeconds() + kStaleGraceSeconds;
        staleTimer_->Start(limit > now ? std::chrono::milliseconds(std::chrono::seconds(limit - now))
                                       : std::chrono::milliseconds(200));
    } else {
        staleTimer_->Stop();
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
    : QObject(parent), options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealWatchClock()),
      worker_(std::make_unique<Worker>(options_.http, clock_)),
      schedule_(options_.step * WatchSettings{}.intervalMinutes) {
    timer_ = clock_.MakeTimer(this, [this] { TimerFired(); });
    staleTimer_ = clock_.MakeTimer(this, [this] { CheckStale(); });
    waitingTimer_ = clock_.MakeTimer(this, [this] { ShowWaiting(); });
    announcer_ = new WatchAnnouncer(clock_, this);
    connect(announcer_, &WatchAnnouncer::Announcement, this, &WatchService::Announcement);
    outage_ = new OutageListener(this);
    connect(outage_, &OutageListener::Back, this, &WatchService::NetworkBack);
}

WatchService::~WatchService() {
    timer_->Stop();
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
    startedAt_ = clock_.Now();
    try {
        storePath_ = options_.storePath.empty() ? HistoryStore::DefaultPath() : options_.storePath;
    } catch (const std::exception &e) {
        // No home folder to keep the file in: the window says so, and nothing is watched.
        failed_ = true;
        notice_ = status_ = OneLine(e.what());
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
    if (failed_ || storePath_.empty() || storeDown_)
        return false; // no place for a file, or none to be had until the next try
    if (thread_)
        return true;
    thread_ = new QThread(this);
    thread_->setObjectName(QStringLiteral("watch"));
    workerContext_ = new QObject;
    workerContext_->moveToThread(thread_);
    thread_->start(QThread::LowPriority);
    openLoadsSettings_ = loadSettings;
    PostOpen();
    return true;
}

void WatchService::PostOpen() {
    opening_ = true;
    Worker *worker = worker_.get();
    const bool loadSettings = openLoadsSettings_;
    Post([this, worker, path = storePath_, loadSettings, pollEvery = options_.changesPoll] {
        QString notice;
        QString error;
        Snapshot snapshot;
        WatchSettings settings;
        bool ok = false;
        try {
            worker->Open(path);
            notice = StoreNotices(*worker->store);
            snapshot = worker->Read();
            settings = worker->store->Settings();
            ok = true;
        } catch (const std::exception &e) {
            worker->store.reset();
            error = OneLine(e.what());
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
            [this, ok, notice, error, snapshot = std::move(snapshot), settings, loadSettings]() mutable {
                opening_ = false;
                if (!ok) {
                    StoreDown(error);
                    return;
                }
                const bool wasDown = std::exchange(storeDown_, false);
                if (wasDown || !notice.isEmpty()) {
                    notice_ = notice;
                    emit NoticeChanged();
                }
                if (wasDown) {
                    schedule_.AfterSuccess(); // the open's back-off is over; rounds start on their own
                    status_.clear();
                    emit StatusChanged();
                }
                if (loadSettings) {
                    loaded_ = true;
                    settings_ = settings;
                    schedule_.SetInterval(options_.step * settings_.intervalMinutes);
                    announcer_->SetSettings(settings_);
                    emit SettingsChanged();
                }
                const std::optional<UnixTime> lastRound = snapshot.lastRound;
                Apply(std::move(snapshot));
                if (!loadSettings)
                    return; // opened for a change the user made: that change follows in the queue
                // Watching resumes once the interval since the file's last round has passed.
                ScheduleNext(
                    FirstRoundDelay(lastRound, clock_.Now(), std::chrono::seconds(IntervalSeconds())));
            },
            Qt::QueuedConnection);
    });
}

void WatchService::StoreDown(const QString &error) {
    // Busy with another program's long write, a full disk, a read-only folder: all may pass, so the
    // open is tried again on the rounds' back-off; the list and settings come with the first success.
    storeDown_ = true;
    const bool first = !loaded_;
    loaded_ = true;
    if (notice_ != error) {
        notice_ = error;
        emit NoticeChanged();
    }
    status_ = error;
    emit StatusChanged();
    if (first)
        emit SettingsChanged();
    ScheduleNext(schedule_.AfterFailure());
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
                // where a failed round is, without an error box; a file not opened says so already.
                if (!outcome.ok && !outcome.cancelled && !storeDown_) {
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
                          .arg(LocalClock(std::min(*snapshot.lastRound, clock_.Now())));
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
            const UnixTime now = worker->clock.Now();
            if (store.AddNick(nick, now)) {
                const std::optional<UnixTime> lastList = store.LastRoundTime();
                // The list is old enough to ask again: one round tells everything of the new member,
                // taken in the file like any other so that no other watcher runs one beside it.
                if ((!lastList || now - *lastList >= step || now < *lastList) &&
                    worker->ClaimedRound(now, interval)) {
                    round = true;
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
                if (outcome.cancelled || storeDown_)
                    return;
                if (round || !outcome.ok) {
                    RoundDone(outcome.ok, false, outcome.error, std::move(outcome.snapshot));
                    return;
                }
                Apply(std::move(outcome.snapshot));
                if (!timer_->Active() && !running_)
                    ScheduleNext(schedule_.AfterSuccess()); // a list first made by this add is watched
            },
            Qt::QueuedConnection);
        if (round)
            CheckWholeAfterRound(worker);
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
    if (timer_->Active() && schedule_.Failures() == 0 && !storeDown_)
        ScheduleNext(schedule_.AfterSuccess());
    SaveSettings();
}

void WatchService::SetNotify(bool notify) {
    if (notify == settings_.notify)
        return;
    settings_.notify = notify;
    announcer_->SetSettings(settings_);
    SaveSettings();
}

void WatchService::SetQuietHours(const QuietHours &quiet) {
    if (quiet == settings_.quiet)
        return;
    settings_.quiet = quiet;
    SaveSettings();
    announcer_->SetSettings(settings_);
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
    if (running_ && roundStop_) {
        // A round under way began on the network that went: it may hang in a connect for long. It is
        // given up and a new one runs at once.
        roundRenewed_ = true;
        roundStop_->request_stop();
        return;
    }
    if (schedule_.Failures() == 0 || storeDown_ || !timer_->Active())
        return;
    const auto soon = std::chrono::duration_cast<std::chrono::milliseconds>(kBackSoon);
    if (timer_->Remaining() > soon)
        ScheduleNext(soon);
}

void WatchService::CheckNow() {
    if (!loaded_ || !thread_ || failed_ || storeDown_ || running_ || members_.empty())
        return;
    // Since the latest round by anyone: our own by the steady clock, another watcher's by the file's
    // time (a time ahead of the clock counts as long ago).
    std::optional<std::chrono::milliseconds> since;
    if (lastRoundStart_)
        since = clock_.Steady() - *lastRoundStart_;
    if (lastRound_ && *lastRound_ <= clock_.Now()) {
        const std::chrono::milliseconds wall = std::chrono::seconds(clock_.Now() - *lastRound_);
        since = since ? std::min(*since, wall) : wall;
    }
    const std::chrono::milliseconds wait = CheckNowWait(since, IsLocalSite(Addresses().siteHost));
    roundAsked_ = true;
    if (!timer_->Active() || timer_->Remaining() > wait)
        ScheduleNext(wait);
}

std::optional<std::chrono::milliseconds> WatchService::NextTryIn() const {
    if (!timer_->Active())
        return std::nullopt;
    return timer_->Remaining();
}

void WatchService::ShowWaiting() {
    if (!running_)
        return;
    const std::chrono::milliseconds waited = clock_.Steady() - roundStartedAt_;
    if (waited >= kNoAnswerAfter) {
        // Maybe the network is gone: from now on its return is heard.
        outage_->Listen();
        status_ = QStringLiteral("Проверка… нет ответа %1 с")
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
        emit StatusChanged();
    }
    waitingTimer_->Start(std::chrono::milliseconds(1000 - waited.count() % 1000));
}

void WatchService::SetKeepDays(int days) {
    if (days == settings_.keepDays || std::ranges::find(kKeepDaysChoices, days) == std::end(kKeepDaysChoices))
        return;
    const int before = std::exchange(settings_.keepDays, days);
    SaveSettings();
    // Less kept than before: cut now, not a day after the last cut (by whoever). The same choice again
    // or a wider one waits for the daily cut.
    const bool narrower = days != 0 && (before == 0 || days < before);
    if (narrower && started_)
        ChangeStore([](Worker &worker) {
            worker.Store().MakeHistoryCutDue();
            worker.Store().CutOldHistory(worker.clock.Now());
        });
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
            const UnixTime until = ObservedUntil(from, clock_.Now(), end);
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
            const UnixTime to = clock_.Now();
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
    if (storeDown_) {
        if (!opening_)
            PostOpen();
        return;
    }
    RunRound();
}

void WatchService::RunRound() {
    if (!loaded_ || !thread_ || failed_ || storeDown_ || running_)
        return; // the load schedules one; without a store there is nothing to watch
    running_ = true;
    roundRenewed_ = false;
    timer_->Stop();
    roundStartedAt_ = clock_.Steady();
    lastRoundStart_ = roundStartedAt_;
    const bool asked = std::exchange(roundAsked_, false);
    waitingTimer_->Start(kNoAnswerAfter);
    auto stop = std::make_shared<std::stop_source>();
    roundStop_ = stop;
    Worker *worker = worker_.get();
    const UnixTime interval = IntervalSeconds();
    Post([this, worker, interval, stop, asked] {
        // Another watcher of the file ran this interval's round: its states are ours.
        Worker::Outcome outcome = worker->Attempt(
            [&] { worker->ClaimedRound(worker->clock.Now(), interval, stop->get_token(), asked); });
        const bool ok = outcome.ok;
        QMetaObject::invokeMethod(
            this,
            [this, outcome = std::move(outcome)]() mutable {
                running_ = false;
                roundStop_.reset();
                waitingTimer_->Stop();
                if (outcome.cancelled && std::exchange(roundRenewed_, false) && !failed_) {
                    ScheduleNext(std::chrono::milliseconds(0));
                    return;
                }
                RoundDone(outcome.ok, outcome.cancelled, outcome.error, std::move(outcome.snapshot));
            },
            Qt::QueuedConnection);
        if (ok)
            CheckWholeAfterRound(worker);
    });
}

// On the worker thread, after the round's outcome went to the window: the first round and the window
// never wait for the whole file to be read.
void WatchService::CheckWholeAfterRound(Worker *worker) {
    try {
        if (!worker->CheckWholeOnce())
            return;
        Snapshot snapshot = worker->Read();
        snapshot.notice = std::exchange(worker->setAsideNotice, QString());
        QMetaObject::invokeMethod(
            this, [this, snapshot = std::move(snapshot)]() mutable { Apply(std::move(snapshot)); },
            Qt::QueuedConnection);
    } catch (const std::exception &) {
        // Busy or unusable: the next round's own failure says so.
    }
}

void WatchService::RoundDone(bool ok, bool cancelled, const QString &error, Snapshot snapshot) {
    if (cancelled || failed_ || storeDown_)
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
        outage_->Listen();
        Apply(std::move(snapshot));
        const auto next = QDateTime::fromMSecsSinceEpoch(clock_.Now() * 1000 + delay.count()).toLocalTime();
        status_ =
            QStringLiteral("%1 Следующая попытка в %2").arg(error, next.toString(QStringLiteral("HH:mm:ss")));
        emit StatusChanged();
    }
    emit RoundFinished(ok);
    ScheduleNext(delay);
}

// On the steady clock: a wall clock set back or forward moves no round.
void WatchService::ScheduleNext(std::chrono::milliseconds delay) {
    timer_->Start(delay);
}

// Announcements go by the members as now listed.
void WatchService::Announce(const std::vector<StoredChange> &changes) {
    announcer_->Announce(changes, members_);
}

} // namespace korvex::ui
