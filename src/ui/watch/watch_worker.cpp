#include "ui/watch/watch_worker.h"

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
Fetcher WatchService::Worker::Fetch() {
    return RoundFetcher(client, stop.get_token());
}

void WatchService::Worker::Round(UnixTime now, UnixTime interval) {
    const RoundResult round = RunWatchRound(Fetch(), RoundMembers(), now);
    Store().RecordRound(round, interval);
    freshWalls.clear();
    wallStates.clear();
    // After an unclean end the whole file is read once, here, never before the first round.
    if (Store().uncleanEnd() && !Store().CheckWhole())
        TellSetAside();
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
    if (const auto &aside = Store().setAsidePath())
        setAsideNotice = SetAsideNotice(*aside);
    lastChange = Store().LastChangeId();
}

} // namespace korvex::ui
