#pragma once
// The watch service's worker: what runs on its thread, with a client and a store connection of its own.
// Included only by the service.
#include "ui/watch/watch_service.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class QTimer;

namespace korvex::ui {

/// A fetch error's text is two lines ("Socket Error # 10061", "Connection refused."); the status is one.
QString OneLine(const char *text);

/// What the window says when the history file was put aside at aside and a fresh one started.
QString SetAsideNotice(const std::string &aside);
/// Everything the file has to tell the user once: where a damaged file went and what it still gave, how
/// much room its new layout waits for; empty when nothing.
QString StoreNotices(HistoryStore &store);

/// What the worker read from the store for the window.
struct WatchService::Snapshot {
    bool read = false; // false: the store could not be read, nothing below is set
    std::vector<MemberView> members;
    std::vector<StoredChange> changes; // to announce
    std::optional<UnixTime> lastRound;
    QString notice; // the file was put aside during use
};

/// Everything here is used on the worker thread only, by the jobs posted to it.
struct WatchService::Worker {
    Worker(const http::HttpSettings &settings, WatchClock &watchClock)
        : client(settings), clock(watchClock) {}
    http::HttpClient client;
    WatchClock &clock;
    // Requested once, by the service's end: a fetch under way ends, and one not yet begun never starts.
    std::stop_source stop;
    std::unique_ptr<HistoryStore> store;
    QTimer *poll = nullptr;
    std::int64_t dataVersion = 0;
    // Where the changes already taken end; set at the open, so nothing from before the start is told.
    std::int64_t lastChange = 0;
    std::optional<UnixTime> roundAtOpen;
    bool firstRoundSeen = false;
    // The last round this connection claimed, at the file's and at the clock's steady time.
    struct OwnClaim {
        UnixTime at;
        std::chrono::milliseconds steady;
    };
    std::optional<OwnClaim> ownClaim;
    bool wholeChecked = false;
    QString setAsideNotice;
    // Walls an add fetched, for the next round, and the states they decided alone, shown until then.
    std::map<PageText, WatchedMember> freshWalls;
    std::map<PageText, NickState> wallStates;

    HistoryStore &Store();
    void Open(const std::string &path);

    /// The list with the states an add's wall decided for members no round has seen yet.
    std::vector<MemberView> Members();

    /// How a job on this thread ended: done, stopped, or failed with the text the window shows; and,
    /// unless stopped, the file as it is now.
    struct Outcome {
        bool ok = false;
        bool cancelled = false;
        QString error;
        Snapshot snapshot;
    };
    Outcome Attempt(const std::function<void()> &job);

    /// The changes stored since the last look, whoever stored them; those of the first round after
    /// the start set the states only.
    Snapshot Read();

    /// The list as the next round takes it: walls fetched by an add are not fetched again.
    std::vector<WatchedMember> RoundMembers();

    /// Fetches end when the service ends or when roundStop says so.
    Fetcher Fetch(std::stop_token roundStop = {});
    /// Takes the round at now for this watcher, or leaves it to the one whose claim stands; asked (by
    /// the user, sooner than the interval) gives our own last claim back first.
    bool Claim(UnixTime now, UnixTime interval, bool asked = false);
    /// Claims the round and runs it; false when another watcher had it. A cancelled round is given back.
    bool ClaimedRound(UnixTime now, UnixTime interval, std::stop_token roundStop = {}, bool asked = false);
    void Round(UnixTime now, UnixTime interval, std::stop_token roundStop = {});
    /// After an unclean end the whole file is read once, after the first round; true when it ran.
    bool CheckWholeOnce();

    /// SQLite found the file unreadable: it is put aside and watching goes on in a fresh one.
    void SetAsideIfUnreadable(const StoreError &error);
    void TellSetAside();
};

} // namespace korvex::ui
