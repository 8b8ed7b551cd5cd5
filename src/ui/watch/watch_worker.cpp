#include "ui/watch/watch_worker.h"

#include <QStringList>

#include <filesystem>
#include <utility>

namespace korvex::ui {

using http::FetchCancelled;
namespace {

// What the window tells of a failed add or round: the history file's failure, or the check's.
QString FailureText(const std::exception &e) {
    const QString text = OneLine(e.what());
    return dynamic_cast<const StoreError *>(&e) != nullptr
               ? QStringLiteral("Ошибка записи истории: %1").arg(text)
               : QStringLiteral("Ошибка проверки: %1").arg(text);
}

} // namespace

QString OneLine(const char *text) {
    return QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
}

QString SetAsideNotice(const std::string &aside) {
    return QStringLiteral("Файл истории не читается; он сохранён как %1, начат новый.")
        .arg(QString::fromStdString(std::filesystem::path(aside).filename().string()));
}

QString StoreNotices(HistoryStore &store) {
    QStringList told;
    if (const auto &aside = store.setAsidePath())
        told << SetAsideNotice(*aside);
    // What was carried over from a damaged file, how much room the file's new layout waits for.
    for (const std::string &notice : store.file().TakeNotices())
        told << QString::fromStdString(notice) + QLatin1Char('.');
    return told.join(QLatin1Char(' '));
}

HistoryStore &WatchService::Worker::Store() {
    if (!store)
        throw StoreError("no history file");
    return *store;
}

void WatchService::Worker::Open(const std::string &path) {
    store = std::make_unique<HistoryStore>(path);
    lastChange = store->LastChangeId();
    roundAtOpen = store->LastRoundTime();
    dataVersion = store->DataVersion();
}

std::vector<MemberView> WatchService::Worker::Members() {
    std::vector<MemberView> views = Store().Members();
    for (MemberView &view : views)
        if (const auto it = wallStates.find(view.member.nick); it != wallStates.end() && !view.state)
            view.state = it->second;
    return views;
}

WatchService::Worker::Outcome WatchService::Worker::Attempt(const std::function<void()> &job) {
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

WatchService::Snapshot WatchService::Worker::Read() {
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

std::vector<WatchedMember> WatchService::Worker::RoundMembers() {
    std::vector<WatchedMember> members = Store().WatchList();
    for (WatchedMember &member : members)
        if (const auto it = freshWalls.find(member.nick); it != freshWalls.end())
            member = it->second;
    return members;
}

// One deadline for all the fetches made through it: see RoundFetcher.
Fetcher WatchService::Worker::Fetch(std::stop_token roundStop) {
    if (!roundStop.stop_possible())
        return RoundFetcher(client, stop.get_token());
    // Either stop ends the fetch; the fetcher keeps the joint source and its links alive.
    struct Joint {
        std::stop_source source;
        std::stop_callback<std::function<void()>> service, round;
        Joint(std::stop_token a, std::stop_token b)
            : service(std::move(a), [this] { source.request_stop(); }),
              round(std::move(b), [this] { source.request_stop(); }) {}
    };
    auto joint = std::make_shared<Joint>(stop.get_token(), std::move(roundStop));
    Fetcher fetch = RoundFetcher(client, joint->source.get_token());
    return [joint, fetch = std::move(fetch)](const std::string &address) { return fetch(address); };
}

bool WatchService::Worker::Claim(UnixTime now, UnixTime interval, bool asked) {
    HistoryStore &file = Store();
    const std::chrono::milliseconds steady = clock.Steady();
    // Our own claim is over once an interval has passed on our clock; the file's judge would say so on
    // the steady clock too, and a clock that is not the system's (tests) needs it given back.
    if (ownClaim && (asked || steady - ownClaim->steady >= std::chrono::seconds(interval)))
        file.ReleaseRound(ownClaim->at);
    if (!file.ClaimRound(now, interval))
        return false;
    ownClaim = OwnClaim{now, steady};
    return true;
}

bool WatchService::Worker::ClaimedRound(UnixTime now, UnixTime interval, std::stop_token roundStop,
                                        bool asked) {
    if (!Claim(now, interval, asked))
        return false;
    try {
        Round(now, interval, std::move(roundStop));
    } catch (...) {
        // Given up or failed before anything was written: another watcher, or our own next round (the
        // network back within seconds), may take it at once.
        try {
            Store().ReleaseRound(now);
        } catch (const std::exception &) {
        }
        ownClaim.reset();
        throw;
    }
    return true;
}

void WatchService::Worker::Round(UnixTime now, UnixTime interval, std::stop_token roundStop) {
    // Dated by the service's clock when the list arrives, as rounds are timed by it.
    const RoundResult round =
        RunWatchRound(Fetch(std::move(roundStop)), RoundMembers(), now, [this] { return clock.Now(); });
    Store().RecordRound(round, interval);
    freshWalls.clear();
    wallStates.clear();
}

bool WatchService::Worker::CheckWholeOnce() {
    if (wholeChecked || !store || !store->uncleanEnd())
        return false;
    wholeChecked = true;
    if (!store->CheckWhole())
        TellSetAside();
    return true;
}

void WatchService::Worker::SetAsideIfUnreadable(const StoreError &error) {
    try {
        if (store && store->SetAsideIfUnreadable(error))
            TellSetAside();
    } catch (const std::exception &) {
        store.reset(); // no usable file at all: the next job says so
    }
}

void WatchService::Worker::TellSetAside() {
    setAsideNotice = StoreNotices(Store());
    lastChange = Store().LastChangeId();
}

} // namespace korvex::ui
