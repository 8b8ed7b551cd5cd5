// Desktop notifications on a private session bus: through a stand-in notification service when one
// owns the name, through the fallback when none does.
#include "notification_standin.h"
#include "private_bus.h"
#include "watch_notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <memory>
#include <vector>

namespace {
std::string busAddress;
}

class WatchNotifyTest final : public QObject {
    Q_OBJECT

    struct Shown {
        QString summary, body;
    };
    std::unique_ptr<korvex::testbus::NotificationStandIn> standIn;

  private slots:
    void initTestCase() {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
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
            QCOMPARE(call.appIcon, QStringLiteral("korvex"));
        } else {
            QCOMPARE(standIn->Calls().size(), callsBefore);
            QCOMPARE(fallback.size(), std::size_t(1));
            QCOMPARE(fallback.front().summary, summary);
            QCOMPARE(fallback.front().body, body);
        }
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
