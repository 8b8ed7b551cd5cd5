// The wait of the main window's fetches: events served meanwhile, and the application's quit
// ending a fetch whether it is under way or has not reached the client yet.
#include "core/http/client.h"
#include "support/scripted_server.h"
#include "ui/fetch_wait.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <string>

namespace {

using korvex::testing::Peer;
using korvex::testing::ScriptedServer;
using namespace std::chrono_literals;

/// Part of the page at once, the rest after delay: a fetch that is not stopped gets all of it.
ScriptedServer::Script SlowPage(std::chrono::milliseconds delay) {
    return [delay](Peer &peer, int) {
        if (!peer.ReadRequest())
            return;
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsome");
        if (!peer.WaitForClientClose(delay))
            peer.Send("-rest");
        peer.WaitForClientClose(1s);
    };
}

std::string Outcome(korvex::http::HttpClient &client, const std::string &address) {
    try {
        return "page:" + korvex::ui::UiFetcher(client)(address);
    } catch (const korvex::http::FetchCancelled &) {
        return "<cancelled>";
    } catch (const korvex::http::FetchError &e) {
        return e.what();
    }
}

} // namespace

class FetchWaitTest : public QObject {
    Q_OBJECT

  private slots:
    void cleanup() {
        // A quit leaves the thread's loops refusing to run; a turn of the application's own loop
        // clears that for the next case.
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
    }

    void eventsAreServedUntilThePageComes() {
        ScriptedServer server(SlowPage(300ms));
        korvex::http::HttpClient client;
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&ticks] { ++ticks; });
        tick.start(20);
        QCOMPARE(Outcome(client, server.Base() + "/"), std::string("page:some-rest"));
        QVERIFY2(ticks > 0, "no event was served during the wait");
    }

    void quittingTheApplicationStopsTheFetch_data() {
        QTest::addColumn<bool>("beforeTheWait");
        QTest::newRow("during the fetch") << false;
        // The wait ends at once, most likely before the fetch has reached the client.
        QTest::newRow("before the wait") << true;
    }

    void quittingTheApplicationStopsTheFetch() {
        QFETCH(bool, beforeTheWait);
        // Long enough that a fetch left running would come back with the whole page.
        ScriptedServer server(SlowPage(3s));
        korvex::http::HttpClient client;
        QTimer quitOnRequest;
        connect(&quitOnRequest, &QTimer::timeout, this, [&server] {
            if (!server.Requests().empty())
                QCoreApplication::exit(0);
        });
        if (beforeTheWait)
            QCoreApplication::exit(0);
        else
            quitOnRequest.start(10);
        QCOMPARE(Outcome(client, server.Base() + "/"), std::string("<cancelled>"));
    }
};

QTEST_GUILESS_MAIN(FetchWaitTest)
#include "fetch_wait_test.moc"
