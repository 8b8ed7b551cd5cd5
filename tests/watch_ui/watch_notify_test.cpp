// Desktop notifications on a private session bus: through a stand-in notification service when one
// owns the name, through the fallback when none does.
#include "notification_standin.h"
#include "private_bus.h"
#include "support/hostile_texts.h"
#include "ui/Unit1.h"
#include "ui/open_address.h"
#include "ui/watch/watch_notifier.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
std::string busAddress;

// What a service that reads markup makes of a body.
QString ReadMarkup(QString body) {
    body.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    body.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    body.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return body;
}
} // namespace

class WatchNotifyTest final : public QObject {
    Q_OBJECT

    struct Shown {
        QString summary, body;
    };
    std::unique_ptr<korvex::testbus::NotificationStandIn> standIn;

  private slots:
    void initTestCase() {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QApplication::setWindowIcon(TForm1::ApplicationIcon()); // as the program sets it
        // The service on a connection of its own, as a separate program would be.
        standIn = std::make_unique<korvex::testbus::NotificationStandIn>(
            QDBusConnection::connectToBus(QString::fromStdString(busAddress), QStringLiteral("stand-in")));
    }

    void cleanupTestCase() {
        standIn.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
    }

    void deliveredByTheServiceOrTheFallback_data() {
        QTest::addColumn<bool>("serviceOnBus");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        QTest::newRow("service, on-line") << true << "Мария в сети"
                                          << "Читает стену пользователя Иван";
        QTest::newRow("service, off-line") << true << "Мария не в сети"
                                           << "";
        QTest::newRow("no service, on-line") << false << "Иван в сети"
                                             << "Пишет новую заметку";
        QTest::newRow("no service, off-line") << false << "Иван не в сети"
                                              << "";
    }
    void deliveredByTheServiceOrTheFallback() {
        QFETCH(bool, serviceOnBus);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        if (serviceOnBus)
            QVERIFY(standIn->Own());
        else
            standIn->Release();
        const std::size_t callsBefore = standIn->Calls().size();

        std::vector<Shown> fallback;
        korvex::ui::WatchNotifier notifier([&fallback](const QString &s, const QString &b) {
            fallback.push_back({s, b});
        });
        QSignalSpy delivered(&notifier, &korvex::ui::WatchNotifier::Delivered);
        notifier.Notify(summary, body);
        QVERIFY(delivered.wait(10000));
        QCOMPARE(delivered.front().front().toBool(), serviceOnBus);

        if (serviceOnBus) {
            QVERIFY(fallback.empty());
            QCOMPARE(standIn->Calls().size(), callsBefore + 1);
            const auto &call = standIn->Calls().back();
            QCOMPARE(call.summary, summary);
            QCOMPARE(call.body, body);
            QCOMPARE(call.appName, QStringLiteral("Korvex. Зарфель"));
            // The installed icon by name; from the build folder, as here, the program's own picture.
            QCOMPARE(call.appIcon, korvex::ui::NotificationIconName());
            if (call.appIcon.isEmpty()) {
                QVERIFY(call.hints.contains(QStringLiteral("image-data")));
                const QDBusArgument image =
                    call.hints.value(QStringLiteral("image-data")).value<QDBusArgument>();
                int width = 0, height = 0, rowBytes = 0, bits = 0, channels = 0;
                bool alpha = false;
                QByteArray data;
                image.beginStructure();
                image >> width >> height >> rowBytes >> alpha >> bits >> channels >> data;
                image.endStructure();
                QCOMPARE(width, 48);
                QCOMPARE(height, 48);
                QCOMPARE(rowBytes, 48 * 4);
                QVERIFY(alpha);
                QCOMPARE(bits, 8);
                QCOMPARE(channels, 4);
                QCOMPARE(data.size(), 48 * 48 * 4);
                QVERIFY(data.count('\0') < data.size()); // a picture, not an empty buffer
            } else {
                QVERIFY(!call.hints.contains(QStringLiteral("image-data")));
            }
        } else {
            QCOMPARE(standIn->Calls().size(), callsBefore);
            QCOMPARE(fallback.size(), std::size_t(1));
            QCOMPARE(fallback.front().summary, summary);
            QCOMPARE(fallback.front().body, body);
        }
    }

    // A site's activity is the body: a service that reads markup gets it escaped, so it shows the
    // text as written; another gets it as is. The summary is plain text for every service.
    void hostileTextsAreShownAsWritten_data() {
        QTest::addColumn<bool>("bodyMarkup");
        QTest::addColumn<QString>("text");
        for (const bool markup : {true, false})
            for (const auto &hostile : korvex::testing::HostileTexts())
                QTest::addRow("%s, %s", markup ? "body-markup" : "plain body", hostile.name)
                    << markup << hostile.text;
    }
    void hostileTextsAreShownAsWritten() {
        QFETCH(bool, bodyMarkup);
        QFETCH(QString, text);
        QVERIFY(standIn->Own());
        standIn->SetBodyMarkup(bodyMarkup);
        const std::size_t callsBefore = standIn->Calls().size();
        korvex::ui::WatchNotifier notifier([](const QString &, const QString &) {});
        QSignalSpy delivered(&notifier, &korvex::ui::WatchNotifier::Delivered);
        notifier.Notify(text + " в сети", text);
        QVERIFY(delivered.wait(10000));
        QCOMPARE(standIn->Calls().size(), callsBefore + 1);
        const auto &call = standIn->Calls().back();
        QCOMPARE(call.summary, text + " в сети");
        if (bodyMarkup) {
            QVERIFY2(!call.body.contains(u'<') && !call.body.contains(u'>'), qPrintable(call.body));
            QCOMPARE(ReadMarkup(call.body), text);
        } else {
            QCOMPARE(call.body, text);
        }
        standIn->SetBodyMarkup(false);
    }

    // The tray's message draws plain text: it gets the texts as they are, whatever the service said.
    void fallbackGetsThePlainTexts() {
        QVERIFY(standIn->Own());
        standIn->SetBodyMarkup(true);
        std::vector<Shown> fallback;
        korvex::ui::WatchNotifier notifier([&fallback](const QString &s, const QString &b) {
            fallback.push_back({s, b});
        });
        QSignalSpy delivered(&notifier, &korvex::ui::WatchNotifier::Delivered);
        notifier.Notify(QStringLiteral("Иван в сети"), QStringLiteral("первое"));
        QVERIFY(delivered.wait(10000));
        standIn->Release();
        const QString text = QStringLiteral("<b>Tom</b> & <a href=\"file:///etc/passwd\">Jerry</a>");
        notifier.Notify(QStringLiteral("Иван в сети"), text);
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 2, 10000);
        QCOMPARE(delivered.back().front().toBool(), false);
        QCOMPARE(fallback.size(), std::size_t(1));
        QCOMPARE(fallback.front().body, text);
        standIn->SetBodyMarkup(false);
    }

    // The service is asked what it reads once, not before every notification; the ones sent while
    // the answer is on its way wait for it and keep their order.
    void capabilitiesAreAskedOnce() {
        QVERIFY(standIn->Own());
        standIn->SetBodyMarkup(true);
        const int questionsBefore = standIn->CapabilityQuestions();
        const std::size_t callsBefore = standIn->Calls().size();
        korvex::ui::WatchNotifier notifier([](const QString &, const QString &) {});
        QSignalSpy delivered(&notifier, &korvex::ui::WatchNotifier::Delivered);
        notifier.Notify(QStringLiteral("a"), QStringLiteral("1 < 2"));
        notifier.Notify(QStringLiteral("b"), QStringLiteral("3 > 2"));
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 2, 10000);
        notifier.Notify(QStringLiteral("c"), QStringLiteral("&"));
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 3, 10000);
        QCOMPARE(standIn->CapabilityQuestions(), questionsBefore + 1);
        QCOMPARE(standIn->Calls().size(), callsBefore + 3);
        QCOMPARE(standIn->Calls()[callsBefore].body, QStringLiteral("1 &lt; 2"));
        QCOMPARE(standIn->Calls()[callsBefore + 1].body, QStringLiteral("3 &gt; 2"));
        QCOMPARE(standIn->Calls()[callsBefore + 2].body, QStringLiteral("&amp;"));
        standIn->SetBodyMarkup(false);
    }

    // A click on the notification (its default action) opens the member's wall through the program's
    // opener, once; a service without actions gets none to offer, and a click on a notification of
    // someone else's opens nothing.
    void clickOpensTheMembersWall_data() {
        QTest::addColumn<bool>("actions");
        QTest::newRow("service with actions") << true;
        QTest::newRow("service without actions") << false;
    }
    void clickOpensTheMembersWall() {
        QFETCH(bool, actions);
        QVERIFY(standIn->Own());
        standIn->SetActions(actions);
        std::vector<std::string> opened;
        korvex::ui::SetOpenerForTesting(
            [&opened](QWidget *, const std::string &address) { opened.push_back(address); });
        korvex::ui::WatchNotifier notifier([](const QString &, const QString &) {});
        QSignalSpy delivered(&notifier, &korvex::ui::WatchNotifier::Delivered);
        const std::string wall = "http://korvex.localhost/wall_%CC%E0%F0%E8%FF";
        notifier.Notify(QStringLiteral("Мария в сети"), QString(), wall);
        QVERIFY(delivered.wait(10000));
        const auto call = standIn->Calls().back();
        QCOMPARE(call.actions.size(), actions ? 2 : 0);
        if (actions)
            QCOMPARE(call.actions.front(), QStringLiteral("default"));

        standIn->InvokeAction(call.id + 1000, QStringLiteral("default")); // not ours
        standIn->InvokeAction(call.id, QStringLiteral("default"));
        standIn->InvokeAction(call.id, QStringLiteral("default")); // gone once used
        if (actions) {
            QTRY_COMPARE_WITH_TIMEOUT(opened.size(), std::size_t(1), 10000);
            QCOMPARE(opened.front(), wall);
        }
        // A round trip over the bus after the clicks: anything they would open has come by now.
        notifier.Notify(QStringLiteral("b"), QString());
        QVERIFY(delivered.wait(10000));
        QCOMPARE(opened.size(), std::size_t(actions ? 1 : 0));
        korvex::ui::SetOpenerForTesting(nullptr);
        standIn->SetActions(false);
    }

    // Notifications sent in a burst all arrive, in order, whichever way they go.
    void aBurstArrivesInOrder() {
        QVERIFY(standIn->Own());
        const std::size_t callsBefore = standIn->Calls().size();
        korvex::ui::WatchNotifier notifier([](const QString &, const QString &) {});
        QSignalSpy delivered(&notifier, &korvex::ui::WatchNotifier::Delivered);
        const QStringList nicks = {"Иван", "Мария", "Гость"};
        for (const QString &nick : nicks)
            notifier.Notify(nick + " в сети", QString());
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), nicks.size(), 10000);
        QCOMPARE(standIn->Calls().size(), callsBefore + nicks.size());
        for (qsizetype i = 0; i < nicks.size(); ++i)
            QCOMPARE(standIn->Calls()[callsBefore + i].summary, nicks[i] + " в сети");
    }
};

int main(int argc, char *argv[]) {
    // The bus must be there before Qt first looks for the session bus.
    korvex::testbus::PrivateBus bus;
    if (bus.address().empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    busAddress = bus.address();
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(busAddress));
    QApplication app(argc, argv);
    WatchNotifyTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "watch_notify_test.moc"
