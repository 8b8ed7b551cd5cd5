#include "watch_service.h"

#include "cp1251_text.h"
#include "site_addresses.h"

#include <QDateTime>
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
namespace {

QString LocalClock(UnixTime time) {
    return QDateTime::fromSecsSinceEpoch(time).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// A fetch error's text is two lines ("Socket Error # 10061", "Connection refused."); the status is one.
QString OneLine(const char *text) {
    return QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
}

// The on-line stretches in rows (changes, oldest first); the last one, when still on-line, ends at
// the last round that saw the member on-line.
std::vector<OnlinePeriod> OnlinePeriods(const std::vector<HistoryRow> &rows, UnixTime from,
                                        std::optional<UnixTime> lastOnline) {
    std::vector<OnlinePeriod> periods;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].state.state != WatchState::Online)
            continue;
        const UnixTime start = std::max(rows[i].time, from);
        UnixTime end = start;
        if (i + 1 < rows.size())
            end = rows[i + 1].time;
        else if (lastOnline)
            end = std::max(*lastOnline, start);
        if (end > start)
            periods.push_back(
                {QDateTime::fromSecsSinceEpoch(start, Qt::UTC), QDateTime::fromSecsSinceEpoch(end, Qt::UTC)});
    }
    return periods;
}

} // namespace

// Everything here is used on the worker thread only, by the jobs posted to it.
struct WatchService::Worker {
    explicit Worker(const HttpSettings &http) : client(http) {}
    HttpClient client;
    std::unique_ptr<HistoryStore> store;

    HistoryStore &Store() {
        if (!store)
            throw StoreError("no history file");
        return *store;
    }
};

struct WatchService::RoundReport {
    bool ok = false;
    bool cancelled = false;
    QString error;
    UnixTime time = 0;
    std::vector<MemberView> members;
    std::vector<WatchEvent> events;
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
    connect(timer_, &QTimer::timeout, this, &WatchService::RunRound);
}

WatchService::~WatchService() {
    timer_->stop();
    if (!thread_)
        return;
    // Jobs already posted (a member added, a setting changed) are written first; a round among them
    // is cancelled below. A fetch that began after a cancel would hold the thread until its time-out,
    // so cancel until the thread ends.
    Post([] { QThread::currentThread()->quit(); });
    do
        worker_->client.Cancel();
    while (!thread_->wait(QDeadlineTimer(50)));
    delete workerContext_;
}

template <typename Job> void WatchService::Post(Job job) {
    QMetaObject::invokeMethod(workerContext_, std::move(job), Qt::QueuedConnection);
}

void WatchService::Start() {
    if (started_)
        return;
    started_ = true;
    try {
        storePath_ = options_.storePath.empty() ? HistoryStore::DefaultPath() : options_.storePath;
    } catch (const std::exception &e) {
        // No home folder to keep the file in: the window says so, and nothing is watched.
        notice_ = QStringLiteral("Файл истории недоступен: %1").arg(OneLine(e.what()));
        emit NoticeChanged();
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
    if (thread_)
        return true;
    if (storePath_.empty())
        return false; // no place for the file
    thread_ = new QThread(this);
    thread_->setObjectName(QStringLiteral("watch"));
    workerContext_ = new QObject;
    workerContext_->moveToThread(thread_);
    thread_->start(QThread::LowPriority);

    Worker *worker = worker_.get();
    Post([this, worker, path = storePath_, loadSettings] {
        QString notice;
        std::vector<MemberView> members;
        WatchSettings settings;
        bool ok = false;
        try {
            worker->store = std::make_unique<HistoryStore>(path);
            if (const auto &aside = worker->store->setAsidePath())
                notice = QStringLiteral("Файл истории не читается; он сохранён как %1, начат новый.")
                             .arg(QString::fromStdString(std::filesystem::path(*aside).filename().string()));
            members = worker->store->Members();
            settings = worker->store->Settings();
            ok = true;
        } catch (const std::exception &e) {
            notice = QStringLiteral("Файл истории недоступен: %1").arg(OneLine(e.what()));
        }
        QMetaObject::invokeMethod(
            this,
            [this, ok, notice, members, settings, loadSettings] {
                notice_ = notice;
                if (!notice_.isEmpty())
                    emit NoticeChanged();
                if (!ok)
                    return;
                members_ = members;
                emit MembersChanged();
                if (!loadSettings)
                    return; // opened for a change the user made: that change follows in the queue
                loaded_ = true;
                settings_ = settings;
                schedule_.SetInterval(options_.step * settings_.intervalMinutes);
                emit SettingsChanged();
                RunRound(); // watching resumes
            },
            Qt::QueuedConnection);
    });
    return true;
}

void WatchService::ChangeStore(std::function<void(HistoryStore &)> change, bool refresh) {
    if (!OpenStore(false))
        return;
    Worker *worker = worker_.get();
    Post([this, worker, change = std::move(change), refresh] {
        try {
            change(worker->Store());
            if (!refresh)
                return;
            std::vector<MemberView> members = worker->Store().Members();
            QMetaObject::invokeMethod(
                this,
                [this, members] {
                    members_ = members;
                    emit MembersChanged();
                },
                Qt::QueuedConnection);
        } catch (const std::exception &) {
            // Without a store there is no list to change; the notice says so.
        }
    });
}

void WatchService::Add(const PageText &nick) {
    if (!started_ || nick.empty())
        return;
    ChangeStore([nick](HistoryStore &store) { store.AddNick(nick, NowUtc()); }, true);
    RunRound(); // the new member is checked at once
}

void WatchService::Remove(const PageText &nick) {
    if (!thread_)
        return;
    ChangeStore([nick](HistoryStore &store) { store.RemoveNick(nick); }, true);
}

void WatchService::SetIntervalSteps(int steps) {
    steps = std::clamp(steps, 1, 60);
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

void WatchService::SaveSettings() {
    if (started_)
        ChangeStore([settings = settings_](HistoryStore &store) { store.SaveSettings(settings); }, false);
    emit SettingsChanged();
}

void WatchService::RequestWeek(const PageText &nick) {
    if (!thread_)
        return;
    const QDate today = QDate::currentDate();
    const UnixTime from = today.addDays(-6).startOfDay().toSecsSinceEpoch();
    std::optional<UnixTime> lastOnline;
    for (const MemberView &view : members_)
        if (view.member.nick == nick)
            lastOnline = view.lastOnline;
    Worker *worker = worker_.get();
    Post([this, worker, nick, today, from, lastOnline] {
        std::vector<OnlinePeriod> periods;
        try {
            periods = OnlinePeriods(worker->Store().History(nick, from, NowUtc() + 1), from, lastOnline);
        } catch (const std::exception &) {
        }
        QMetaObject::invokeMethod(
            this, [this, nick, periods, today] { emit WeekReady(nick, periods, today); },
            Qt::QueuedConnection);
    });
}

void WatchService::RunRound() {
    if (!loaded_ || !thread_)
        return; // the load runs one when it is through; without a store there is nothing to watch
    if (running_) {
        roundAsked_ = true;
        return;
    }
    running_ = true;
    timer_->stop();
    Worker *worker = worker_.get();
    Post([this, worker] {
        RoundReport report;
        try {
            HistoryStore &store = worker->Store();
            const RoundResult result =
                RunWatchRound(worker->client, store.WatchList(), store.LatestStates(), NowUtc());
            store.RecordRound(result);
            report.members = store.Members();
            report.events = result.events;
            report.time = result.time;
            report.ok = true;
        } catch (const FetchCancelled &) {
            report.cancelled = true;
        } catch (const std::exception &e) {
            report.error = OneLine(e.what());
        }
        QMetaObject::invokeMethod(
            this, [this, report] { RoundDone(report); }, Qt::QueuedConnection);
    });
}

void WatchService::RoundDone(const RoundReport &report) {
    running_ = false;
    if (report.cancelled)
        return;
    std::chrono::milliseconds delay;
    if (report.ok) {
        members_ = report.members;
        // The first round after a start only sets the states.
        if (firstRoundDone_)
            Announce(report.events);
        firstRoundDone_ = true;
        delay = schedule_.AfterSuccess();
        status_ = QStringLiteral("Последняя проверка в %1").arg(LocalClock(report.time));
        emit MembersChanged();
    } else {
        delay = schedule_.AfterFailure();
        const auto next = QDateTime::currentDateTime().addMSecs(delay.count());
        status_ = QStringLiteral("Ошибка проверки: %1 Следующая попытка в %2")
                      .arg(report.error, next.toString(QStringLiteral("HH:mm:ss")));
    }
    emit StatusChanged();
    emit RoundFinished(report.ok);
    if (roundAsked_) {
        roundAsked_ = false;
        RunRound();
    } else {
        ScheduleNext(delay);
    }
}

void WatchService::ScheduleNext(std::chrono::milliseconds delay) {
    timer_->start(std::chrono::milliseconds(std::clamp<long long>(delay.count(), 0, INT_MAX)));
}

void WatchService::Announce(const std::vector<WatchEvent> &events) {
    if (!settings_.notify)
        return;
    for (const WatchEvent &event : events) {
        if (!event.before)
            continue; // a member's first known state is no news
        const bool wasOnline = event.before->state == WatchState::Online;
        const bool isOnline = event.state.state == WatchState::Online;
        const QString nick = FromCp1251(event.nick);
        if (isOnline && !wasOnline)
            emit Announcement(nick + QStringLiteral(" в сети"), FromCp1251(event.state.activity));
        else if (wasOnline && !isOnline)
            emit Announcement(nick + QStringLiteral(" не в сети"), QString());
    }
}

} // namespace korvex::ui
