// The watch table's update for one change among 10,000 members, on the window's thread: the slots
// that take the service's MembersChanged, timed from before the window's to after it.
#include "core/cp1251.h"
#include "store/history_store.h"
#include "ui/Unit7.h"
#include "ui/watch/watch_service.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the event loop in 10 ms slices until done or 60 s have passed. done() is asked once more at
// the end, so a condition met right at the deadline still counts.
bool WaitFor(const std::function<bool()> &done) {
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // The argument is clamped to at least 1, so members / 2 below is always a valid index.
    const int members = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("history.sqlite3")).toStdString();
    const korvex::UnixTime now = korvex::NowUtc();
    korvex::RoundResult round;
    {
        korvex::HistoryStore store(path);
        for (int i = 0; i < members; ++i)
            store.AddNick("member" + std::to_string(i), now);
        round.time = now;
        round.members = store.WatchList();
        round.states.assign(round.members.size(), {korvex::WatchState::Offline, {}});
        store.RecordRound(round, 300);
    }

    korvex::ui::WatchService::Options options;
    options.storePath = path;
    options.changesPoll = std::chrono::milliseconds(20);
    korvex::ui::WatchService service(options);
    QElapsedTimer clock;
    qint64 began = 0;
    std::vector<double> updates;
    // Connected before the window exists, so this slot stamps began first. Qt calls direct
    // connections in the order they were made, so any slots connected between this one and the
    // timing slot below run between the two stamps.
    QObject::connect(&service, &korvex::ui::WatchService::MembersChanged,
                     [&] { began = clock.nsecsElapsed(); });
    service.Start();
    if (!WaitFor([&] { return service.Members().size() == static_cast<std::size_t>(members); })) {
        std::fprintf(stderr, "watch_table: the list was not read\n");
        return 1;
    }
    clock.start();
    const qint64 beforeWindow = clock.nsecsElapsed();
    TForm7 window(service);
    // The fill time is the construction of TForm7, with the member list already read by the
    // service.
    const double fillMs = static_cast<double>(clock.nsecsElapsed() - beforeWindow) / 1e6;
    QObject::connect(&service, &korvex::ui::WatchService::MembersChanged,
                     [&] { updates.push_back(static_cast<double>(clock.nsecsElapsed() - began) / 1e6); });

    korvex::HistoryStore writer(path);
    constexpr int kRounds = 9;
    for (int i = 1; i <= kRounds; ++i) {
        round.time = now + i;
        // Odd rounds set the middle member online with a text and even rounds set it offline, so
        // each round changes exactly one state; with 10,000 members that is index 5000.
        round.states[members / 2] =
            i % 2 ? korvex::NickState{korvex::WatchState::Online,
                                      korvex::Utf8ToCp1251("Пишет " + std::to_string(i))}
                  : korvex::NickState{korvex::WatchState::Offline, {}};
        // Notes the count of updates before writing, so the wait below needs exactly one new
        // update from this round.
        const std::size_t seen = updates.size();
        writer.RecordRound(round, 300);
        if (!WaitFor([&] { return updates.size() > seen; })) {
            std::fprintf(stderr, "watch_table: the change did not reach the window\n");
            return 1;
        }
    }
    // With 9 updates, the median is at index 4.
    std::sort(updates.begin(), updates.end());
    std::printf("members: %d\nwindow built with the table filled: %.1f ms\n", members, fillMs);
    std::printf("one change, table update on the window's thread: median %.2f ms, worst %.2f ms of %zu "
                "(target <= 5 ms)\n",
                updates[updates.size() / 2], updates.back(), updates.size());
    return 0;
}
