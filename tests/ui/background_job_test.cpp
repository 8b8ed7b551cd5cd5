// Background jobs of the windows: answers on the owner's thread in the order their work ends,
// errors taken there, and a stop that ends a fetch whether it is under way or not begun.
#include "core/http/client.h"
#include "support/scripted_server.h"
#include "ui/background_job.h"
#include "ui/error_box.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvex::testing::Peer;
using korvex::testing::ScriptedServer;
using korvex::ui::BackgroundJobs;
using korvex::ui::Outcome;
using namespace std::chrono_literals;

/// Holds the jobs that wait on it until it is opened or their stop is asked for.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any opened;
    bool open = false;

    /// False when the stop came first.
    bool Wait(std::stop_token stop) {
        std::unique_lock lock(mutex);
        return opened.wait(lock, stop, [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

/// Answers each request after holding it: long enough that a fetch left running would be seen.
ScriptedServer::Script HeldPage(std::chrono::milliseconds hold) {
    return [hold](Peer &peer, int) {
        if (!peer.ReadRequest())
            return;
        if (!peer.WaitForClientClose(hold))
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
    };
}

} // namespace

class BackgroundJobTest : public QObject {
    Q_OBJECT

    std::vector<QString> boxes;

  private slots:
    void initTestCase() {
        korvex::ui::SetErrorBoxForTesting(
            [this](const QString &, const QString &text) { boxes.push_back(text); });
    }
    void init() { boxes.clear(); }

    void eachAnswerComesWhenItsOwnWorkEnds() {
        BackgroundJobs jobs;
        Gate slow;
        std::vector<std::string> answers;
        std::vector<bool> onOwnerThread;
        const auto record = [&](Outcome<std::string> outcome) {
            onOwnerThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
            answers.push_back(outcome.Take());
        };
        jobs.Run<std::string>(
            [&slow](std::stop_token stop) { return slow.Wait(stop) ? std::string("slow") : std::string(); },
            record);
        jobs.Run<std::string>([](std::stop_token) { return std::string("quick"); }, record);
        // The later job's answer is shown while the earlier one still waits.
        QTRY_COMPARE(answers, std::vector<std::string>{"quick"});
        QCOMPARE(jobs.Running(), 1u);
        slow.Open();
        QTRY_COMPARE(answers, (std::vector<std::string>{"quick", "slow"}));
        QCOMPARE(jobs.Running(), 0u);
        QCOMPARE(onOwnerThread, (std::vector<bool>{true, true}));
        QVERIFY(boxes.empty());
    }

    void failuresAreTakenOnTheOwnersThreadAndNeverCrossTheLoop() {
        BackgroundJobs jobs;
        QString taken;
        jobs.Run<int>([](std::stop_token) -> int { throw korvex::http::FetchError("Read Timeout"); },
                      [&taken](Outcome<int> outcome) {
                          try {
                              outcome.Take();
                          } catch (const korvex::http::FetchError &e) {
                              taken = QString::fromUtf8(e.what());
                          }
                      });
        // Not caught by the answer: the error box shows it, and the loop goes on.
        jobs.Run<int>([](std::stop_token) -> int { throw std::runtime_error("Socket Error # 10054"); },
                      [](Outcome<int> outcome) { outcome.Take(); });
        QTRY_COMPARE(jobs.Running(), 0u);
        QCOMPARE(taken, QStringLiteral("Read Timeout"));
        QCOMPARE(boxes, std::vector<QString>{QStringLiteral("Socket Error # 10054.")});
    }

    void stoppingEndsTheFetchAndDropsItsAnswer_data() {
        QTest::addColumn<bool>("atOnce");
        QTest::addColumn<bool>("byDying");
        QTest::newRow("stopped during the fetch") << false << false;
        QTest::newRow("dying during the fetch") << false << true;
        // Most likely before the fetch has reached the client.
        QTest::newRow("stopped at once") << true << false;
        QTest::newRow("dying at once") << true << true;
    }
    void stoppingEndsTheFetchAndDropsItsAnswer() {
        QFETCH(bool, atOnce);
        QFETCH(bool, byDying);
        ScriptedServer server(HeldPage(30s));
        korvex::http::HttpClient client;
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        bool answered = false;
        auto jobs = std::make_unique<BackgroundJobs>();
        jobs->Run<std::string>(
            [&client, cancelled, address = server.Base() + "/"](std::stop_token stop) {
                try {
                    return client.Get(address, stop);
                } catch (const korvex::http::FetchCancelled &) {
                    *cancelled = true;
                    throw;
                }
            },
            [&answered](Outcome<std::string>) { answered = true; });
        if (!atOnce)
            QVERIFY(server.WaitForRequests(1, 10s));
        QElapsedTimer clock;
        clock.start();
        if (byDying) {
            jobs.reset();
        } else {
            jobs->StopAll();
            QTRY_COMPARE(jobs->Running(), 0u);
        }
        // The page is held 30 s: an end well before that is the stop's.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(*cancelled);
        QCoreApplication::processEvents();
        QVERIFY(!answered);
        QVERIFY(boxes.empty());
    }
};

QTEST_GUILESS_MAIN(BackgroundJobTest)
#include "background_job_test.moc"
