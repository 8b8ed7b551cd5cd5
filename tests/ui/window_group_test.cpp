// The program's windows as one group, into the tray and back, and the later-start channel, with plain
// widgets.
#include "ui/later_starts.h"
#include "ui/window_group.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

using korvex::ui::LaterStarts;
using korvex::ui::WindowGroup;

namespace {

// Lets the event loop turn once, so work queued for its next turn (a zero timer) has run.
void TurnEventLoop() {
    bool turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    QTRY_VERIFY(turned);
}

std::unique_ptr<QWidget> Window(const char *title) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QString::fromLatin1(title));
    window->resize(200, 100);
    return window;
}

} // namespace

class WindowGroupTest final : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    std::unique_ptr<QWidget> main, about, help, unopened;
    std::unique_ptr<QSystemTrayIcon> icon;
    bool trayAvailable = true;
    WindowGroup *group = nullptr; // the main window's child, as in the program

    void ShowActive(QWidget *window) {
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

    void MinimiseToTray() {
        main->showMinimized();
        QTRY_VERIFY(!main->isVisible());
    }

  private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(home.isValid());
        // The later-start channel lives in a runtime folder of the test's own.
        QVERIFY(QDir(home.path()).mkdir("run"));
        QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toLocal8Bit());
    }

    void init() {
        main = Window("main");
        about = Window("about");
        help = Window("help");
        unopened = Window("never opened");
        QPixmap picture(16, 16);
        picture.fill(Qt::darkGreen);
        icon = std::make_unique<QSystemTrayIcon>(QIcon(picture));
        icon->show();
        trayAvailable = true;
        group = new WindowGroup(main.get(), icon.get(), [this] { return trayAvailable; });
        group->SetWindows({about.get(), nullptr, help.get(), unopened.get()});
    }

    void cleanup() {
        unopened.reset();
        help.reset();
        about.reset();
        main.reset();
        icon.reset();
    }

    void windowAddedLaterGoesToTheTrayWithTheProgram() {
        ShowActive(main.get());
        auto later = std::make_unique<QWidget>(); // as the watch window, made at its first opening
        group->Add(later.get());
        group->BringForward(later.get());
        QVERIFY(QTest::qWaitForWindowActive(later.get()));

        MinimiseToTray();
        QVERIFY(!later->isVisible());
        group->BringBack();
        QTRY_VERIFY(main->isVisible());
        QVERIFY(later->isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), main.get());

        later.reset(); // a window gone is no longer one of the program's
        QCOMPARE(group->Windows(), (std::vector<QWidget *>{about.get(), help.get(), unopened.get()}));
        MinimiseToTray();
        group->BringBack();
        QTRY_VERIFY(main->isVisible());
    }

    void windowGoneWhileInTheTrayIsLeftOut() {
        ShowActive(main.get());
        auto later = std::make_unique<QWidget>();
        group->Add(later.get());
        group->BringForward(later.get());
        QVERIFY(QTest::qWaitForWindowActive(later.get()));
        MinimiseToTray();
        later.reset();
        group->BringBack();
        QTRY_VERIFY(main->isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), main.get());
    }

    void windowsOutsideTheGroupStayWhereTheyAre() {
        ShowActive(main.get());
        auto stranger = Window("not one of the program's");
        ShowActive(stranger.get());
        group->Activated(stranger.get()); // not counted: it is no window of the group
        ShowActive(main.get());
        MinimiseToTray();
        QVERIFY(stranger->isVisible());
        group->BringBack();
        QTRY_VERIFY(main->isVisible());
        QVERIFY(stranger->isVisible());
    }

    void minimisingGoesToTheTrayOnlyWhereThereIsOne_data() {
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("iconShown");
        QTest::addColumn<bool>("toTray");
        QTest::newRow("no tray") << false << true << false;
        QTest::newRow("tray, icon not shown") << true << false << false;
        QTest::newRow("tray") << true << true << true;
    }
    void minimisingGoesToTheTrayOnlyWhereThereIsOne() {
        QFETCH(bool, available);
        QFETCH(bool, iconShown);
        QFETCH(bool, toTray);
        trayAvailable = available;
        icon->setVisible(iconShown);
        QCOMPARE(group->InTray(), toTray);
        ShowActive(main.get());
        group->BringForward(about.get());
        ShowActive(main.get());
        main->showMinimized();
        TurnEventLoop();
        QTRY_COMPARE(main->isVisible(), !toTray);
        QCOMPARE(about->isVisible(), !toTray); // the others go only with the whole program
        QVERIFY(main->isMinimized());
        // Restored the ordinary way, as a taskbar or window list does.
        main->showNormal();
        QVERIFY(main->isVisible());
        QVERIFY(!main->isMinimized());
        TurnEventLoop();
        QVERIFY(main->isVisible());
    }

    void laterCopyAsksOnceThenQuits_data() {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("named");
        QTest::newRow("a running copy listens") << true << true;
        QTest::newRow("no running copy") << false << true;
        QTest::newRow("no name given") << true << false;
    }
    void laterCopyAsksOnceThenQuits() {
        QFETCH(bool, listening);
        QFETCH(bool, named);
        const std::string name = "korvex-group-ask-once";
        LaterStarts running(true, [] {});
        if (listening)
            running.Connect(name);
        QSignalSpy asked(&running, &LaterStarts::ShowRequested);

        int quits = 0;
        LaterStarts later(false, [&quits] { ++quits; });
        if (named)
            later.Connect(name);
        QCOMPARE(quits, 0); // not before the event loop's first turn
        QTRY_COMPARE(quits, 1);
        const int expected = listening && named ? 1 : 0;
        QTRY_COMPARE(asked.size(), expected);
        QTest::qWait(100); // a second request or quit would have come by now
        QCOMPARE(asked.size(), expected);
        QCOMPARE(quits, 1);
    }

    // An exit that did not end the program (asked before the main event loop ran) is asked for again,
    // without a second request to the running copy.
    void laterCopyQuitsAgainWhileItStillRuns() {
        const std::string name = "korvex-group-quit-again";
        LaterStarts running(true, [] {});
        running.Connect(name);
        QSignalSpy asked(&running, &LaterStarts::ShowRequested);
        int quits = 0;
        LaterStarts later(false, [&quits] { ++quits; });
        later.Connect(name);
        QTRY_COMPARE(quits, 1);
        QTRY_COMPARE_WITH_TIMEOUT(quits, 2, 5000);
        QCOMPARE(asked.size(), 1);
    }

    // The running copy takes the guard before it listens; a later copy started in between is still heard.
    void laterCopyAsksARunningCopyThatListensLate() {
        const std::string name = "korvex-group-listens-late";
        LaterStarts running(true, [] {});
        QSignalSpy asked(&running, &LaterStarts::ShowRequested);
        int quits = 0;
        LaterStarts later(false, [&quits] { ++quits; });
        later.Connect(name);
        // Queued after the later copy's first request, which finds nobody listening.
        QTimer::singleShot(0, &running, [&running, &name] { running.Connect(name); });
        QTRY_COMPARE(asked.size(), 1);
        QTRY_COMPARE(quits, 1);
        QTest::qWait(100); // a second request would have come by now
        QCOMPARE(asked.size(), 1);
    }

    void listeningAgainKeepsTheChannel() {
        const std::string name = "korvex-group-listen-again";
        LaterStarts running(true, [] {});
        running.Connect(name);
        running.Connect(name); // the earlier socket's closing must not take the new one's name
        QSignalSpy asked(&running, &LaterStarts::ShowRequested);
        LaterStarts later(false, [] {});
        later.Connect(name);
        QTRY_COMPARE(asked.size(), 1);
    }
};

QTEST_MAIN(WindowGroupTest)
#include "window_group_test.moc"
