// The main window's fields, commands, menus and tray against the fake site.
#include "core/cp1251.h"
#include "core/http/client.h"
#include "core/site_addresses.h"
#include "fake_site.h"
#include "support/hostile_texts.h"
#include "support/scripted_server.h"
#include "support/show_order.h"
#include "system/autostart.h"
#include "system/settings_file.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"
#include "ui/Unit6.h"
#include "ui/error_box.h"
#include "ui/open_address.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using korvex::PageText;

namespace {

using korvex::testing::ShowOrder;
using korvex::testsite::ClosedPort;

// One record per address the opener hook was asked to open. The asking window is kept beside the
// address so cases can check that the main window, not another, made the request. init clears the
// vector, so each case sees only its own opens.
struct Opened {
    QWidget *owner;
    std::string address;
};

// Converts UTF-8 literals to the code page that the fake site's pages and the window's field
// copies use. Expected values can then be compared byte for byte with what the window stores or a
// scripted server sends.
std::string Cp(const char *utf8) {
    return korvex::Utf8ToCp1251(utf8);
}

// Starts from the built-in address settings and overrides only what the cases depend on: the site
// host, which is pointed at the fake site, a scripted server's port or a closed port, and the
// nicks, numbers and outside addresses that captions, referral links and quick links are built
// from.
korvex::AddressSettings SiteAt(const std::string &host) {
    korvex::AddressSettings settings = korvex::BuiltInAddresses();
    // Fixed values so captions and addresses below are known in advance, e.g. the designer's
    // number 100101 gives brf_uid=100101 and the nick gives the Label9 caption and tooltip.
    settings.siteHost = host;
    settings.designerNick = "Zarfel";
    settings.programmerNick = "Kodus";
    settings.designerNumber = "100101";
    settings.programmerNumber = "100102";
    settings.projectSiteAddress = "http://zarfel.example/";
    settings.wallBuilderAddress = "http://htmlwall.example/";
    return settings;
}

// Types text key by key, as a keyboard with that layout would.
void Type(QWidget *widget, const QString &text) {
    // Each character is sent as one key click carrying its text, so the field's key handling sees
    // typing rather than a setText. A space goes as Key_Space and every other character as
    // Key_unknown with its text, which is what typedSpaceIsDiscardedPastedKept relies on to tell a
    // typed space from a pasted one.
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, ch == u' ' ? Qt::Key_Space : Qt::Key_unknown, QString(ch),
                            Qt::NoModifier);
}

// Holds the fake site's answers to the requests whose target contains part, from the from-th such
// request on, until Release() (or 30 s, so a failing case cannot hang the suite).
class Hold {
  public:
    // Installs an observer that the fake site calls with each request target. The observer blocks
    // only targets containing part, from the from-th such target on. Example: with from = 2, the
    // first matching request raises seen to 1, which is below 2, and passes; the second raises it
    // to 2 and is held. The state sits behind a shared pointer, so a request still waking after
    // this Hold is gone keeps it alive.
    Hold(korvex::testsite::FakeSite &site, std::string part, int from = 1)
        : site_(site), state_(std::make_shared<State>()) {
        // part is moved into the lambda; the observer may run on the site's threads while the test
        // thread calls Held or Release, hence the mutex in State.
        site_.setRequestObserver([state = state_, part = std::move(part), from](const std::string &target) {
            if (target.find(part) == std::string::npos)
                return;
            std::unique_lock lock(state->mutex);
            // seen counts every matching request, held or not, so from counts matches since this
            // Hold was made, not since the site started.
            if (++state->seen < from)
                return;
            ++state->held;
            // wait_for releases the mutex while blocked, so Held() and Release() can take it
            // meanwhile. The 30 s limit lets the request through even without a Release, so a
            // failing check cannot leave the site blocked and the suite hung.
            state->released.wait_for(lock, 30s, [&] { return state->open; });
            // Decremented once the request is let through, so Held() reports only requests blocked
            // at this moment; two held requests give 2 until Release.
            --state->held;
        });
    }
    // Release comes before the observer is cleared, so any request blocked now is freed at once
    // instead of waiting out its 30 s. Clearing the observer leaves the site unheld for the next
    // case.
    ~Hold() {
        Release();
        site_.setRequestObserver(nullptr);
    }
    // Copying is deleted because a copy's destructor would also release the shared state and clear
    // the site's observer, ending the hold early.
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    /// Requests being held at the site now.
    int Held() const {
        // Read under the same mutex the observer changes held under, so the count is never taken
        // mid-update.
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    // Opens the gate for good: open is never set back, so every waiting request and every later
    // matching one passes at once.
    void Release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        // Notified after the lock is dropped, so the woken observers do not immediately block
        // again on the mutex.
        state_->released.notify_all();
    }

  private:
    // seen, held and open are read and written only under mutex; released is waited on by the
    // site's threads and notified only by Release.
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        int seen = 0;
        int held = 0;
        bool open = false;
    };
    // The site must outlive this Hold, since the destructor clears its observer through this
    // reference.
    korvex::testsite::FakeSite &site_;
    std::shared_ptr<State> state_;
};

// The targets the fake site sees for Иван's wall and Мария's by number.
const char *const kIvanWall = "wall_%C8%E2%E0%ED";
// The number the cases type for Мария's lookup; the fake site's target for a lookup by number
// contains it, so a Hold on it blocks only that lookup.
const char *const kMariaByNumber = "uid=100777";

// Lets the event loop turn once, so work queued for its next turn (a zero timer) has run.
void TurnEventLoop() {
    // A zero timer is queued behind whatever the window posted before it, so when it fires that
    // work has run too. QTRY_VERIFY turns the loop until the flag is set and fails the case after
    // its default timeout otherwise.
    bool turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    QTRY_VERIFY(turned);
}

} // namespace

// One fake site and one temporary home serve the whole run. init builds a fresh chart window and
// main window for each case, while the about, graph and help windows live from initTestCase to
// cleanupTestCase and are only hidden between cases. Hooks installed in initTestCase replace
// opening addresses and showing error boxes with records in the fields below, so no browser or
// dialog appears unless a case removes the hook.
class MainWindowTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<korvex::testsite::FakeSite> site;
    // Settings file, autostart folder and runtime folder all live under this folder and go with it
    // at the end of the run.
    QTemporaryDir home;
    std::vector<Opened> opened;
    // Title and text of each error box the program asked for, in the order asked; cases check its
    // size to count boxes.
    std::vector<std::pair<QString, QString>> boxes;
    std::unique_ptr<TForm2> about;
    std::unique_ptr<TForm3> graphByNumber;
    std::unique_ptr<TForm4> help;
    std::unique_ptr<TForm6> graphByNick;
    // Recreated in init because cases move its slider and read the position back, and a stored
    // position is applied only at a window's first showing.
    std::unique_ptr<TForm5> chart;
    // Declared last, so among these members it is destroyed first, while the windows given to it
    // by SetOtherWindows still exist.
    std::unique_ptr<TForm1> form;
    // Counts calls of the quit callback handed to each main window, which stands in for ending the
    // application.
    int quits = 0;
    // Size of the site's request list at the start of the current case, for RequestsSinceInit.
    std::size_t requestsAtInit = 0;

    // Looks up a child of the main window by object name. A missing control ends the run through
    // qFatal, since every caller uses the pointer at once and a null one would crash instead of
    // naming the control.
    template <typename T> T *Find(const char *name) const {
        T *child = form->findChild<T *>(QString::fromLatin1(name));
        if (!child)
            qFatal("no control %s", name);
        return child;
    }
    QLineEdit *Edit(const char *name) const { return Find<QLineEdit>(name); }
    QPushButton *Button(const char *name) const { return Find<QPushButton>(name); }
    // The tray icon is a child of the main window, so it is found like any control.
    QSystemTrayIcon *Tray() const { return Find<QSystemTrayIcon>("CoolTrayIcon1"); }
    // The answer field's colour is its palette's Base role: red (255,0,0) from the start and while
    // a status check waits, green (0,255,0) once an answer or an error has been taken.
    QColor AnswerColour() const { return Edit("Edit7")->palette().color(QPalette::Base); }
    std::string Host() const { return site->host(); }
    // Requests the site received during the current test.
    std::size_t RequestsSinceInit() const { return site->requests().size() - requestsAtInit; }

    // Clicks a command's button and waits until the answers of all commands running are shown.
    void Run(const QString &button) {
        // The click starts the command at once; the following wait turns the event loop until no
        // fetch of the window is running, up to 30 s, so answers, field changes and boxes are all
        // in place when Run returns.
        QTest::mouseClick(Button(qPrintable(button)), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(form->FetchesRunning(), 0u, 30000);
    }

    // A main window whose quit is counted; the offscreen platform's lack of a tray unless told otherwise.
    void MakeForm(bool firstInstance = true, std::function<bool()> trayAvailable = {}) {
        // The old window is destroyed before the new one is constructed; a plain assignment would
        // build the new window while the old one still existed.
        form.reset();
        // The quit callback only counts. An empty trayAvailable leaves the platform's own answer,
        // and under the offscreen platform that means no tray, so minimising leaves the window
        // visible.
        form = std::make_unique<TForm1>(TForm1::Options{.firstInstance = firstInstance,
                                                        .quit = [this] { ++quits; },
                                                        .trayAvailable = std::move(trayAvailable)});
        // The main window shows these windows from its menus and controls; chart is the one init
        // made for this case, the others are shared across the run.
        form->SetOtherWindows(about.get(), graphByNumber.get(), help.get(), chart.get(), graphByNick.get());
    }

    // Shows the window and waits until it is active, failing the case otherwise; cases that click
    // labels, send shortcuts or check focus need this first.
    void ShowActive() {
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

    // The offscreen platform has no tray; these tests stand in for a desktop that has one.
    void WithTray() {
        // A tray check that always says yes, so minimising hides the window to the tray as on a
        // desktop with one.
        MakeForm(true, [] { return true; });
    }

    void MinimiseToTray() {
        // With a tray, minimising hides the window; the loop is turned until it is no longer
        // visible, which may take more than one event.
        form->showMinimized();
        QTRY_VERIFY(!form->isVisible());
    }

  private slots:
    // However few logical pixels the screen has (a scale of 2 halves them; the scale entries of this
    // test run it on 1280×1024 and 1024×768 screens), the window opens with its title bar and left
    // edge on the screen and inside it, its picture whole: at its own fixed size, or in scroll bars
    // where the screen is smaller than that.
    void placedOnTheScreen() {
        MakeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // availableGeometry leaves out panels and docks, so the whole frame, title bar included,
        // must fit in what windows may cover.
        const QRect room = form->screen()->availableGeometry();
        const QRect frame = form->frameGeometry();
        const QString where = QStringLiteral("%1,%2 %3x%4 on %5x%6")
                                  .arg(frame.x())
                                  .arg(frame.y())
                                  .arg(frame.width())
                                  .arg(frame.height())
                                  .arg(room.width())
                                  .arg(room.height());
        QVERIFY2(room.contains(frame), qPrintable(where));
        auto *content = form->findChild<QWidget *>("centralwidget");
        // The content keeps its fixed 561×441 whether it sits directly in the window or inside a
        // scroll area.
        QCOMPARE(content->size(), QSize(561, 441));
        const auto *scroll = form->findChild<QScrollArea *>("ScrollBox1");
        const int menu = form->menuBar()->height();
        // The same fit rule the window is expected to use: 8 pixels across and the menu plus 32
        // down for frame and title. Example: on 1024×768 at scale 2 the room is at most 512×384
        // logical pixels, and 561 + 8 = 569 exceeds 512, so a scroll area must exist.
        const bool fits = 561 + 8 <= room.width() && 441 + menu + 32 <= room.height();
        // The scroll area exists exactly when the picture does not fit, never otherwise.
        QCOMPARE(scroll == nullptr, fits);
        if (!fits) {
            // What does not fit can be scrolled to.
            QVERIFY(scroll->horizontalScrollBar()->isVisible() || scroll->verticalScrollBar()->isVisible());
            // A scroll range at least as large as the hidden part reaches every edge: a viewport
            // 500 wide needs a maximum of at least 561 - 500 = 61.
            QVERIFY(scroll->horizontalScrollBar()->maximum() >= 561 - scroll->viewport()->width());
            QVERIFY(scroll->verticalScrollBar()->maximum() >= 441 - scroll->viewport()->height());
        } else {
            // When it fits, the content is itself the central widget, with no scroll area in
            // between.
            QCOMPARE(form->centralWidget(), content);
        }
        // Without a scale factor in the environment the case ends here; the scaled runs expect
        // exactly 2.
        if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR"))
            return;
        QCOMPARE(form->devicePixelRatio(), 2.0);
    }

    void initTestCase() {
        // With quit on last window closed turned off, closing or hiding windows during the cases
        // never ends the test application.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(home.isValid());
        site = std::make_unique<korvex::testsite::FakeSite>();
        // Point the window's addresses at the fake site; init sets them again because several
        // cases point them elsewhere.
        korvex::SetAddressesForTesting(SiteAt(site->host()));
        // Replaces opening addresses with a record of owner and address, so commands can be
        // checked without a browser.
        korvex::ui::SetOpenerForTesting([this](QWidget *owner, const std::string &address) {
            opened.push_back({owner, address});
        });
        korvex::ui::SetErrorBoxForTesting(
            [this](const QString &title, const QString &text) { boxes.emplace_back(title, text); });
        // Settings and autostart paths are redirected into the temporary home, so cases never
        // touch the user's own files.
        korvex::SetSettingsFolderForTesting(home.path().toStdString());
        korvex::SetAutostartFolderForTesting((home.path() + "/autostart").toStdString());
        // The second-start channel lives beside the lock file, in a runtime folder of the test's own.
        QVERIFY(QDir(home.path()).mkdir("run"));
        // The runtime folder is made readable, writable and searchable by its owner only, the
        // access a runtime folder is expected to have.
        QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Set before any main window is built, so the second-start channel and its lock file are
        // created under the test's own folder.
        qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toLocal8Bit());
        // These four windows are made once and shared by all cases; init makes the chart window
        // per case.
        about = std::make_unique<TForm2>();
        graphByNumber = std::make_unique<TForm3>();
        help = std::make_unique<TForm4>();
        graphByNick = std::make_unique<TForm6>();
    }

    // Destroyed in reverse order of their making, before the application object ends.
    void cleanupTestCase() {
        graphByNick.reset();
        help.reset();
        graphByNumber.reset();
        about.reset();
    }

    void init() {
        // Reset because cases point the addresses at scripted servers, a closed port or a hanging
        // host.
        korvex::SetAddressesForTesting(SiteAt(site->host()));
        // Cases that slow the site's answers must not slow the next case.
        site->setDelay(0ms);
        requestsAtInit = site->requests().size();
        // Each case starts with no settings file, so the chart slider's default of 25 applies
        // unless the case writes a position first.
        std::filesystem::remove(korvex::SettingsFilePath());
        opened.clear();
        boxes.clear();
        quits = 0;
        // Made before MakeForm, which hands it to the new main window.
        chart = std::make_unique<TForm5>();
        MakeForm();
    }

    void cleanup() {
        // The main window goes first, while the chart window it was given still exists.
        form.reset();
        chart.reset();
        // The shared windows are only hidden, so visibility checks in the next case start with all
        // of them closed.
        for (QWidget *window : std::initializer_list<QWidget *>{about.get(), graphByNumber.get(), help.get(),
                                                                graphByNick.get()})
            window->hide();
    }

    void startsWithButtonsDisabledAndAnswerRed() {
        // The seven buttons that act on field text start disabled because every field starts
        // empty; the four below need no input.
        for (const char *name : {"Button2", "Button3", "Button4", "Button5", "Button9", "BitBtn1", "BitBtn2"})
            QVERIFY2(!Button(name)->isEnabled(), name);
        for (const char *name : {"Button1", "Button6", "Button7", "Button8"})
            QVERIFY2(Button(name)->isEnabled(), name);
        // Red answer field before any check, and read-only so only answers fill it.
        QCOMPARE(AnswerColour(), QColor(255, 0, 0));
        QVERIFY(Edit("Edit7")->isReadOnly());
        QCOMPARE(form->windowTitle(), QStringLiteral("Korvex. Зарфель 1.02"));
        // Captions and tooltips are built from the nicks set in SiteAt, the tooltip with the nick
        // in lower case.
        QCOMPARE(Find<QLabel>("Label9")->text(), QStringLiteral("Рефералы от Zarfel"));
        QCOMPARE(Find<QLabel>("Label9")->toolTip(), QStringLiteral("посмотреть рефералов от zarfel"));
        QCOMPARE(Find<QLabel>("Label10")->text(), QStringLiteral("Рефералы от Kodus"));
        QCOMPARE(Find<QLabel>("Label10")->toolTip(), QStringLiteral("посмотреть рефералов от kodus"));
    }

    void windowIsFixedWithoutMaximise() {
        ShowActive();
        QCOMPARE(form->centralWidget()->size(), QSize(561, 441));
        // Equal minimum and maximum sizes mean the window cannot be resized.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        // The height is exactly the content's 441 plus the menu bar: no status bar or other room
        // below.
        QCOMPARE(form->height(), 441 + form->menuBar()->height());
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);

        // As a decoration's maximise button asks it, on the native window: undone, size kept.
        const QSize size = form->size();
        // The request goes to the native window, as a window manager's maximise button would send
        // it. The window must undo it; QTRY waits because the undo may come on a later event, and
        // the size must be unchanged after.
        form->windowHandle()->setWindowStates(Qt::WindowMaximized);
        QTRY_VERIFY(!(form->windowHandle()->windowStates() & Qt::WindowMaximized));
        QVERIFY(!form->isMaximized());
        QCOMPARE(form->size(), size);
        QVERIFY(form->isVisible());
    }

    void picturesDrawnAtNaturalSize_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("box");
        // The background covers the whole 561×441 content from its corner; the frame sits at its
        // own box.
        QTest::newRow("background (JPEG)") << "Image1" << QRect(0, 0, 561, 441);
        QTest::newRow("box frame") << "Image2" << QRect(376, 200, 169, 97);
    }
    void picturesDrawnAtNaturalSize() {
        QFETCH(QString, name);
        QFETCH(QRect, box);
        const auto *picture = Find<QLabel>(qPrintable(name));
        QCOMPARE(picture->geometry(), box);
        // The pixmap is as large as its label and scaling is off, so each picture is drawn pixel
        // for pixel.
        QCOMPARE(picture->pixmap().size(), box.size());
        QVERIFY(!picture->hasScaledContents());
        QCOMPARE(picture->alignment(), Qt::AlignLeft | Qt::AlignTop);
    }

    void everyCaptionFitsItsBox() {
        ShowActive();
        QStringList cut;
        // Each caption is measured with its own label's font; labels showing only a picture have
        // empty text and are skipped.
        for (const QLabel *label : form->findChildren<QLabel *>()) {
            const QString text = label->text();
            if (!text.isEmpty() && label->fontMetrics().horizontalAdvance(text) > label->width())
                cut << label->objectName();
        }
        // Every button is measured, including those with empty captions, which always pass.
        for (const QPushButton *button : form->findChildren<QPushButton *>()) {
            // Room for the button's frame on both sides.
            if (button->fontMetrics().horizontalAdvance(button->text()) + 4 > button->width())
                cut << button->objectName();
        }
        // All clipped controls are named in the failure message, not only the first.
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(u' ')));
    }

    void tabOrderFollowsTheSections() {
        // Controls not in this list, such as labels or other focusable widgets, may sit anywhere
        // in the chain; only the order among these is checked.
        const QStringList expected = {"Edit1",   "Edit2",   "Button1", "Button2", "Button3",
                                      "Edit3",   "Button4", "Edit4",   "Edit5",   "BitBtn1",
                                      "BitBtn2", "Edit6",   "Button5", "Edit7",   "Button6",
                                      "Button7", "Button8", "Edit8",   "Button9"};
        QStringList chain;
        QWidget *widget = Edit("Edit1");
        // The loop starts at Edit1 and ends when the circular focus chain comes back to it;
        // do-while records Edit1 itself first.
        do {
            if (expected.contains(widget->objectName()))
                chain << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != Edit("Edit1"));
        QCOMPARE(chain, expected);
    }

    void menuBarItemsAndShortcuts() {
        QStringList items;
        // Each item as caption, a bar, then its shortcut; items without a shortcut end with the
        // bar alone.
        for (QAction *action : form->menuBar()->actions())
            items << action->text() + "|" + action->shortcut().toString();
        QCOMPARE(items, (QStringList{"Справка |F1", "О программе|F2", "Очистить|Del", "Быстрые ссылки|",
                                     "Наблюдение|", "Выход|"}));
    }

    void watchItemsOfBothMenusAskForTheWatchWindow_data() {
        QTest::addColumn<QString>("item");
        QTest::newRow("main menu") << "N24";
        QTest::newRow("tray menu") << "N25";
    }
    // Both menus' watch items only emit WatchRequested: no address opened and no quit.
    void watchItemsOfBothMenusAskForTheWatchWindow() {
        QFETCH(QString, item);
        QSignalSpy asked(form.get(), &TForm1::WatchRequested);
        Find<QAction>(qPrintable(item))->trigger();
        QCOMPARE(asked.size(), 1);
        QVERIFY(opened.empty());
        QCOMPARE(quits, 0);
    }

    void clockShowsTheTimeAndMoves() {
        auto *clock = Find<QLabel>("RzClockStatus1");
        // Accepts 00:00:00 to 23:59:59 and nothing else.
        const QRegularExpression clockText(QStringLiteral("^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d$"));
        QVERIFY2(clockText.match(clock->text()).hasMatch(), qPrintable(clock->text()));
        const QString first = clock->text();
        // 2.5 s covers a full second's tick with room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(clock->text() != first, 2500);
        QVERIFY(clockText.match(clock->text()).hasMatch());
    }

    void fieldChangeEnablesItsButtonAndMirrors_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("button");
        // Edit8 has no copy in the list built by the test, hence -1.
        QTest::addColumn<int>("mirror"); // index into Mirrors(), -1 for none
        QTest::newRow("wall nick") << "Edit1"
                                   << "Button2" << 0;
        QTest::newRow("wall number") << "Edit2"
                                     << "Button3" << 1;
        QTest::newRow("graph number") << "Edit3"
                                      << "Button4" << 2;
        QTest::newRow("lookup nick") << "Edit4"
                                     << "BitBtn1" << 3;
        QTest::newRow("lookup number") << "Edit5"
                                       << "BitBtn2" << 4;
        QTest::newRow("status nick") << "Edit6"
                                     << "Button5" << 5;
        QTest::newRow("graph nick") << "Edit8"
                                    << "Button9" << -1;
    }
    void fieldChangeEnablesItsButtonAndMirrors() {
        QFETCH(QString, edit);
        QFETCH(QString, button);
        QFETCH(int, mirror);
        const TForm1::FieldCopies &copies = form->Copies();
        // Pointers into the window's copies, which stay valid and change as the fields change, so
        // they can be read after each edit.
        const std::vector<const PageText *> mirrors = {&copies.WallNick,     &copies.WallNumber,
                                                       &copies.GraphNumber,  &copies.LookupNick,
                                                       &copies.LookupNumber, &copies.StatusNick};
        QLineEdit *field = Edit(qPrintable(edit));
        QPushButton *own = Button(qPrintable(button));
        // "Ёж" is typed key by key; the copy holds the code-page text, so it is compared with Cp.
        Type(field, QStringLiteral("Ёж"));
        QVERIFY(own->isEnabled());
        if (mirror >= 0)
            QCOMPARE(*mirrors[mirror], Cp("Ёж"));
        // Two backspaces remove both characters, leaving the field empty, which must disable its
        // button and empty its copy.
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_Backspace);
        QVERIFY(!own->isEnabled());
        if (mirror >= 0)
            QCOMPARE(*mirrors[mirror], PageText());
        // Only its own button follows a field.
        int enabledNow = 0;
        // Every field starts empty in a fresh window and this one has just been emptied, so any
        // enabled button here would be following the wrong field.
        for (const char *name : {"Button2", "Button3", "Button4", "Button5", "Button9", "BitBtn1", "BitBtn2"})
            enabledNow += Button(name)->isEnabled();
        QCOMPARE(enabledNow, 0);
    }

    void graphAddressFollowsTheNumberField() {
        Edit("Edit3")->setText("100234");
        // Rebuilt on each change of the field; an empty field leaves the address ending in "uid="
        // with nothing after it.
        QCOMPARE(form->Copies().GraphNumberAddress, "http://" + Host() + "/grafuser.php?uid=100234");
        Edit("Edit3")->clear();
        QCOMPARE(form->Copies().GraphNumberAddress, "http://" + Host() + "/grafuser.php?uid=");
    }

    void typedSpaceIsDiscardedPastedKept_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("typed");
        for (const char *name : {"Edit1", "Edit2", "Edit3", "Edit4", "Edit5", "Edit6"})
            QTest::newRow(name) << name << "яb";
        QTest::newRow("Edit8 has no filter") << "Edit8"
                                             << "я b";
    }
    void typedSpaceIsDiscardedPastedKept() {
        QFETCH(QString, edit);
        QFETCH(QString, typed);
        QLineEdit *field = Edit(qPrintable(edit));
        Type(field, QStringLiteral("я b"));
        QCOMPARE(field->text(), typed);
        field->clear();
        // A pasted space is kept in every field, filtered or not.
        QApplication::clipboard()->setText(QStringLiteral("x y"));
        QTest::keySequence(field, QKeySequence::Paste);
        QCOMPARE(field->text(), QStringLiteral("x y"));
    }

    void pastedNickWithSpaceReachesTheCommand() {
        // A nick with a space can only come in by pasting. The click opens the wall at once
        // without a fetch; the space is sent as %20 between the two code-page-encoded words.
        QApplication::clipboard()->setText(QStringLiteral("Иван Петров"));
        QTest::keySequence(Edit("Edit1"), QKeySequence::Paste);
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        QCOMPARE(opened.size(), 1u);
        QCOMPARE(opened[0].address, "http://www." + Host() + "/wall_%C8%E2%E0%ED%20%CF%E5%F2%F0%EE%E2");
    }

    void commandsOpenTheirAddresses_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("path");
        // An empty field name means the control needs no input before its click.
        QTest::newRow("on-line list") << "Button1"
                                      << ""
                                      << ""
                                      << "index.php?cf=html-usersonline";
        QTest::newRow("wall by nick") << "Button2"
                                      << "Edit1"
                                      << "Мария"
                                      << "wall_%CC%E0%F0%E8%FF";
        QTest::newRow("wall by number") << "Button3"
                                        << "Edit2"
                                        << "100777"
                                        << "index.php?cf=wall-viewuser&uid=100777";
        QTest::newRow("designer's referrals") << "Label9"
                                              << ""
                                              << ""
                                              << "index.php?cf=birja-refusers&go=1&brf_uid=100101";
        QTest::newRow("programmer's referrals") << "Label10"
                                                << ""
                                                << ""
                                                << "index.php?cf=birja-refusers&go=1&brf_uid=100102";
    }
    void commandsOpenTheirAddresses() {
        QFETCH(QString, control);
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, path);
        // Shown and active so clicks on the labels reach them as they would for a user.
        ShowActive();
        // Only commands with a field get their text set; the others use the nicks and numbers from
        // SiteAt.
        if (!field.isEmpty())
            Edit(qPrintable(field))->setText(text);
        // Labels and buttons alike are clicked through Find<QWidget>, since a label here acts as a
        // link.
        QTest::mouseClick(Find<QWidget>(qPrintable(control)), Qt::LeftButton);
        QCOMPARE(opened.size(), 1u);
        QCOMPARE(opened[0].owner, form.get());
        QCOMPARE(QString::fromStdString(opened[0].address),
                 QString::fromStdString("http://www." + Host() + "/") + path);
        QVERIFY(boxes.empty());
    }

    void quickLinksOfBothMenusInOrder() {
        const QStringList captions = {"Новая идея",
                                      "Конструктор HTML",
                                      "Создать новый вопрос",
                                      "Создать новый пин-код",
                                      "Создать новую заметку",
                                      "Мгновенный вывод денег",
                                      "Добавить ставку на биржу кредитов",
                                      "Создать новый конкурс для рефералов"};
        const std::string base = "http://www." + Host() + "/";
        // In menu order; two entries come from the outside addresses set in SiteAt rather than
        // from the site's host.
        const std::vector<std::string> addresses = {
            base + "index.php?cf=idea-addnewidea",
            "http://htmlwall.example/",
            base + "index.php?cf=otvet-addnewvopros",
            base + "index.php?cf=pin-addpinkod",
            base + "index.php?cf=nb-addnote&type=0",
            "http://zarfel.example/index/sistema_vykupa_kreditov_korvex_ru/0-59",
            base + "index.php?cf=cr-birjacradd",
            base + "index.php?cf=kon-addrefkonkurs"};
        const QMenu *mainLinks = Find<QMenu>("N16");
        const QMenu *trayLinks = Find<QMenu>("N6");
        QCOMPARE(mainLinks->title(), QStringLiteral("Быстрые ссылки"));
        QCOMPARE(trayLinks->title(), QStringLiteral("Быстрые ссылки"));
        const QStringList mainNames = {"N17", "HTML1", "N18", "N19", "N20", "N21", "N22", "N23"};
        const QStringList trayNames = {"N12", "N15", "N8", "N10", "N11", "N14", "N9", "N13"};
        // The same eight captions and addresses are checked for the main menu and then the tray
        // menu, each with its own object names.
        for (const auto &[menu, names] : {std::pair{mainLinks, mainNames}, std::pair{trayLinks, trayNames}}) {
            const QList<QAction *> actions = menu->actions();
            QCOMPARE(actions.size(), 8);
            // Cleared per menu, so the eight opens are matched in order against the addresses for
            // that menu alone.
            opened.clear();
            for (int i = 0; i < 8; ++i) {
                QCOMPARE(actions[i]->objectName(), names[i]);
                QCOMPARE(actions[i]->text(), captions[i]);
                // Triggering opens at once; the addresses are checked after all eight, in the
                // order triggered.
                actions[i]->trigger();
            }
            QCOMPARE(opened.size(), addresses.size());
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                QCOMPARE(opened[i].address, addresses[i]);
                QCOMPARE(opened[i].owner, form.get());
            }
        }
    }

    void trayIconAndItsMenu() {
        QCOMPARE(Tray()->toolTip(), QStringLiteral("Korvex. Зарфель"));
        // The icon is visible under the offscreen platform too, whatever the tray check answers.
        QVERIFY(Tray()->isVisible());
        auto *menu = Find<QMenu>("PopupMenu1");
        QCOMPARE(Tray()->contextMenu(), menu);
        QStringList items;
        for (QAction *action : menu->actions())
            items << action->objectName() + "|" + action->text();
        // The second item has no object name of its own; it carries the quick-links submenu,
        // checked next by its name.
        QCOMPARE(items, (QStringList{"N5|Развернуть", "|Быстрые ссылки", "N25|Наблюдение",
                                     "N26|Проверить сейчас", "N7|Выход"}));
        QCOMPARE(menu->actions()[1]->menu()->objectName(), QStringLiteral("N6"));
        // "Проверить сейчас" asks the watch list for its next round.
        QSignalSpy checkNow(form.get(), &TForm1::CheckNowRequested);
        menu->actions()[3]->trigger();
        QCOMPARE(checkNow.size(), 1);
        const QIcon icon = Tray()->icon();
        // Each of the three common icon sizes must be available.
        for (const int size : {16, 32, 48})
            QVERIFY(icon.availableSizes().contains(QSize(size, size)));
    }

    void minimisingHidesToTrayAndTrayClickBringsItBack_data() {
        QTest::addColumn<bool>("byMenu");
        QTest::newRow("left click") << false;
        QTest::newRow("Развернуть") << true;
    }
    void minimisingHidesToTrayAndTrayClickBringsItBack() {
        // Both ways back are tried: the tray icon's click and the menu's Развернуть item.
        QFETCH(bool, byMenu);
        WithTray();
        ShowActive();
        MinimiseToTray();
        if (byMenu)
            Find<QAction>("N5")->trigger();
        else
            emit Tray()->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
        // A click on a shown window ends with it shown too.
        emit Tray()->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
    }

    void wholeProgramGoesToTheTrayAndComesBackInOrder_data() {
        QTest::addColumn<bool>("closeOneMeanwhile");
        QTest::newRow("all come back") << false;
        QTest::newRow("one closed while in the tray") << true;
    }
    void wholeProgramGoesToTheTrayAndComesBackInOrder() {
        QFETCH(bool, closeOneMeanwhile);
        WithTray();
        ShowActive();
        // Help opens after About, so help is in front; activating About then puts it in front
        // again.
        Find<QAction>("N2")->trigger(); // About
        Find<QAction>("N1")->trigger(); // help, now in front
        about->activateWindow();        // About in front again, as a click on it does
        QVERIFY(QTest::qWaitForWindowActive(about.get()));
        // Records the order in which these three windows are shown from here on, compared below
        // with the expected order.
        ShowOrder order{about.get(), help.get(), form.get()};

        MinimiseToTray();
        QVERIFY(!about->isVisible());
        QVERIFY(!help->isVisible());
        if (closeOneMeanwhile) {
            // Closing help while everything is hidden must not end the program or bring anything
            // back.
            help->close();
            QCOMPARE(quits, 0); // closing a window other than the main one ends nothing
            QVERIFY(!form->isVisible());
        }
        // One click on the tray icon brings back every window that went to the tray.
        emit Tray()->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
        QVERIFY(about->isVisible());
        QCOMPARE(help->isVisible(), !closeOneMeanwhile);
        // Only the windows that went to the tray come back.
        for (const QWidget *unopened :
             {static_cast<QWidget *>(graphByNumber.get()), static_cast<QWidget *>(graphByNick.get()),
              static_cast<QWidget *>(chart.get())})
            QVERIFY(!unopened->isVisible());
        // Back to front: help, About, then the main window in front with the focus.
        const std::vector<QObject *> expected =
            closeOneMeanwhile ? std::vector<QObject *>{about.get(), form.get()}
                              : std::vector<QObject *>{help.get(), about.get(), form.get()};
        // Windows come back from the back to the front, so the main window is shown last and ends
        // in front.
        QCOMPARE(order.shown, expected);
        // The main window, not About, must end with the focus.
        QTRY_COMPARE(QApplication::activeWindow(), form.get());
        QCOMPARE(quits, 0);
    }

    void laterStartBringsTheRunningCopyBack_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("in the tray") << "tray";
        QTest::newRow("minimised without a tray") << "minimised";
        QTest::newRow("behind another window") << "behind";
    }
    void laterStartBringsTheRunningCopyBack() {
        QFETCH(QString, state);
        const std::string name = "korvex-later-start";
        // Only the tray row uses a window with a tray; the others use the offscreen answer of no
        // tray.
        if (state == "tray")
            WithTray();
        // The first copy listens for later starts on this name; the later copy below connects to
        // the same name.
        form->ConnectLaterStarts(name);
        ShowActive();
        if (state == "behind") {
            Find<QAction>("N2")->trigger();
            QVERIFY(QTest::qWaitForWindowActive(about.get()));
        } else {
            form->showMinimized();
            QTRY_COMPARE(form->isVisible(), state != "tray");
            QVERIFY(form->isMinimized());
        }
        // Any settings file found after the later copy closes must then be one it wrote.
        std::filesystem::remove(korvex::SettingsFilePath());

        int laterQuits = 0;
        // A second window built as a later start, with its own quit count so it does not add to
        // quits.
        TForm1 later(TForm1::Options{.firstInstance = false, .quit = [&laterQuits] { ++laterQuits; }});
        later.ConnectLaterStarts(name);
        later.show();
        // Showing the later copy sends its start to the first copy and then quits it once.
        QTRY_COMPARE(laterQuits, 1);
        // The first copy comes back from the tray, from being minimised or from behind About, and
        // ends active.
        QTRY_VERIFY(form->isVisible() && !form->isMinimized());
        QTRY_COMPARE(QApplication::activeWindow(), form.get());
        later.close();
        QVERIFY(!std::filesystem::exists(korvex::SettingsFilePath())); // the later copy wrote nothing
        QCOMPARE(quits, 0);
    }

    void startedMinimisedWaitsForItsFirstShowing_data() {
        QTest::addColumn<bool>("tray");
        QTest::newRow("to the tray") << true;
        QTest::newRow("minimised without a tray") << false;
    }
    void startedMinimisedWaitsForItsFirstShowing() {
        QFETCH(bool, tray);
        if (tray)
            WithTray();
        // Stored position 9, applied only when the main window is first shown.
        korvex::WriteSliderPosition(9);
        form->ShowAtStart(true);
        // Lets the start's queued work run before the checks below.
        TurnEventLoop();
        // With a tray the window starts hidden; without one it starts visible but minimised.
        QCOMPARE(form->isVisible(), !tray);
        QVERIFY(Tray()->isVisible());
        if (!tray)
            QVERIFY(form->isMinimized());
        // Still the default 25: the first-show handling waits for the window's first real showing.
        QCOMPARE(chart->TrackBarPosition(), 25); // the show handler has not run
        form->RestoreMainWindow();
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
        // Restoring gives the first real showing, which applies the stored 9.
        QCOMPARE(chart->TrackBarPosition(), 9);
        QVERIFY(boxes.empty());
    }

    void statusCheckAnswers_data() {
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("answer");
        QTest::newRow("on-line") << "Иван"
                                 << "Читает стену пользователя Мария";
        QTest::newRow("own list") << "Гость"
                                  << "Смотрит список пользователей онлайн";
        QTest::newRow("off-line") << "Мария"
                                  << "не в сети";
        QTest::newRow("blocked") << "Злодей"
                                 << "аккаунт заблокирован";
        QTest::newRow("unknown") << "Никто"
                                 << "пользователя не существует";
        // A nick differing only in letter case counts as unknown.
        QTest::newRow("other letter case") << "иван"
                                           << "пользователя не существует";
    }
    void statusCheckAnswers() {
        QFETCH(QString, nick);
        QFETCH(QString, answer);
        Edit("Edit6")->setText(nick);
        Run("Button5");
        // The answer replaces the waiting text and the field turns green.
        QCOMPARE(Edit("Edit7")->text(), answer);
        QCOMPARE(AnswerColour(), QColor(0, 255, 0));
        QVERIFY(Button("Button5")->isEnabled());
        QVERIFY(boxes.empty());
    }

    void statusCheckWaitsInRedAndEditReenables() {
        // Blocks the fetch of Иван's wall, which the status check makes.
        Hold hold(*site, kIvanWall);
        Edit("Edit6")->setText("Иван");
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        QTRY_COMPARE(hold.Held(), 1);
        // While the fetch is held the answer field says to wait, in red, and the button is
        // disabled.
        QCOMPARE(Edit("Edit7")->text(), QStringLiteral("Пожалуйста, подождите"));
        QCOMPARE(AnswerColour(), QColor(255, 0, 0));
        QVERIFY(!Button("Button5")->isEnabled());
        // Its button is its only guard: an edit that leaves text enables it, and a second check
        // then runs beside the first, on a second connection of the same client.
        Edit("Edit6")->clear();
        Edit("Edit6")->setText("Иван");
        // Clearing and setting the text again re-enables the button through the field's change
        // handling.
        QVERIFY(Button("Button5")->isEnabled());
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        // Both checks now wait at the site at the same time.
        QTRY_COMPARE(hold.Held(), 2);
        QCOMPARE(form->FetchesRunning(), 2u);
        // Releasing lets both fetches end; each writes the same answer.
        hold.Release();
        QTRY_COMPARE(form->FetchesRunning(), 0u);
        QCOMPARE(Edit("Edit7")->text(), QStringLiteral("Читает стену пользователя Мария"));
        QCOMPARE(AnswerColour(), QColor(0, 255, 0));
        QVERIFY(Button("Button5")->isEnabled());
        QVERIFY(boxes.empty());
    }

    // Each answer shows when its own fetch ends, whichever command began first, and the slower
    // command's button still keeps it from a second run meanwhile.
    void eachAnswerShowsWhenItsOwnFetchEnds_data() {
        QTest::addColumn<bool>("lookupHeld");
        QTest::newRow("status check during a slow lookup") << true;
        QTest::newRow("lookup during a slow status check") << false;
    }
    void eachAnswerShowsWhenItsOwnFetchEnds() {
        QFETCH(bool, lookupHeld);
        const QString answer = QStringLiteral("Читает стену пользователя Мария");
        // The held command is the slow one; the other runs while it waits.
        const char *slow = lookupHeld ? "BitBtn2" : "Button5";
        const char *quick = lookupHeld ? "Button5" : "BitBtn2";
        // Holding the number lookup or the status check's wall fetch, depending on the row.
        Hold hold(*site, lookupHeld ? kMariaByNumber : kIvanWall);
        Edit("Edit5")->setText("100777");
        Edit("Edit6")->setText("Иван");
        QTest::mouseClick(Button(slow), Qt::LeftButton);
        // The slow command is under way and held before the quick one starts.
        QTRY_COMPARE(hold.Held(), 1);
        QTest::mouseClick(Button(quick), Qt::LeftButton);
        if (lookupHeld) {
            // The quick status check answers while the lookup still waits, so the nick field is
            // still empty.
            QTRY_COMPARE(Edit("Edit7")->text(), answer);
            QCOMPARE(AnswerColour(), QColor(0, 255, 0));
            QCOMPARE(Edit("Edit4")->text(), QString());
        } else {
            // The quick lookup fills the nick field while the check still shows its waiting text
            // in red.
            QTRY_COMPARE(Edit("Edit4")->text(), QStringLiteral("Мария"));
            QCOMPARE(Edit("Edit7")->text(), QStringLiteral("Пожалуйста, подождите"));
            QCOMPARE(AnswerColour(), QColor(255, 0, 0));
        }
        QVERIFY(Button(quick)->isEnabled());
        QCOMPARE(form->FetchesRunning(), 1u);
        QVERIFY(!Button(slow)->isEnabled());
        // A click on the disabled button does nothing, so still only the slow fetch runs.
        QTest::mouseClick(Button(slow), Qt::LeftButton);
        QCOMPARE(form->FetchesRunning(), 1u);
        hold.Release();
        QTRY_COMPARE(form->FetchesRunning(), 0u);
        // After release both commands' results are in place.
        QCOMPARE(Edit("Edit7")->text(), answer);
        QCOMPARE(AnswerColour(), QColor(0, 255, 0));
        QCOMPARE(Edit("Edit4")->text(), QStringLiteral("Мария"));
        QVERIFY(Button("Button5")->isEnabled());
        QVERIFY(Button("BitBtn2")->isEnabled());
        QVERIFY(boxes.empty());
    }

    void commandsReadTheMirrorAtEachStep() {
        {
            // Edited while the second wall fetch is held: Иван was found on his wall, but the on-line
            // list is searched for Мария, who is off-line.
            Hold hold(*site, kIvanWall, 2);
            Edit("Edit6")->setText("Иван");
            QTest::mouseClick(Button("Button5"), Qt::LeftButton);
            QTRY_COMPARE(hold.Held(), 1);
            // Changed while the second fetch is held; the steps after it read the new nick.
            Edit("Edit6")->setText("Мария");
            hold.Release();
            QTRY_COMPARE(form->FetchesRunning(), 0u);
            QCOMPARE(Edit("Edit7")->text(), QStringLiteral("не в сети"));
        }
        {
            // The lookup cuts Иван's page for the nick typed since: no match, the number field keeps its
            // text.
            Hold hold(*site, kIvanWall);
            Edit("Edit5")->setText("42");
            Edit("Edit4")->setText("Иван");
            QTest::mouseClick(Button("BitBtn1"), Qt::LeftButton);
            QTRY_COMPARE(hold.Held(), 1);
            Edit("Edit4")->setText("Мария");
            hold.Release();
            QTRY_COMPARE(form->FetchesRunning(), 0u);
            // No match for the new nick, so the number field keeps the 42 set before.
            QCOMPARE(Edit("Edit5")->text(), QStringLiteral("42"));
        }
        QVERIFY(boxes.empty());
    }

    void windowStaysLiveDuringAFetch() {
        // Each answer of the site now takes 300 ms.
        site->setDelay(300ms);
        Edit("Edit6")->setText("Мария");
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        // Ticks every 10 ms; they are counted only if the loop keeps turning during the fetches.
        timer.start(10);
        Run("Button5");
        // Three fetches of 300 ms each: a frozen window would have seen no tick at all.
        QVERIFY2(ticks > 5, qPrintable(QString::number(ticks)));
    }

    void lookupsFillTheOtherField_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("otherButton");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("result");
        QTest::newRow("nick to number") << "Edit4"
                                        << "Edit5"
                                        << "BitBtn1"
                                        << "BitBtn2"
                                        << "Иван"
                                        << "100234";
        QTest::newRow("number to nick") << "Edit5"
                                        << "Edit4"
                                        << "BitBtn2"
                                        << "BitBtn1"
                                        << "100777"
                                        << "Мария";
        QTest::newRow("latin nick") << "Edit4"
                                    << "Edit5"
                                    << "BitBtn1"
                                    << "BitBtn2"
                                    << "tester"
                                    << "100500";
    }
    void lookupsFillTheOtherField() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, button);
        QFETCH(QString, otherButton);
        QFETCH(QString, input);
        QFETCH(QString, result);
        Edit(qPrintable(from))->setText(input);
        // Run waits for the lookup to end, so the other field is filled when it returns.
        Run(button);
        QCOMPARE(Edit(qPrintable(to))->text(), result);
        QCOMPARE(Edit(qPrintable(from))->text(), input);
        QVERIFY(Button(qPrintable(button))->isEnabled());
        QVERIFY(Button(qPrintable(otherButton))->isEnabled());
        // The filled field's copy holds the result in the code page.
        QCOMPARE(to == "Edit5" ? form->Copies().LookupNumber : form->Copies().LookupNick,
                 korvex::Utf8ToCp1251(result.toStdString()));
        // Lookups never touch the status answer, which stays empty.
        QCOMPARE(Edit("Edit7")->text(), QString());
        QVERIFY(boxes.empty());
    }

    // A long answer would stall the window for seconds in the field: its first 64 KiB show, then "…".
    void longAnswersShowTheirStart_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("to");
        QTest::newRow("status check") << "Edit6"
                                      << "Button5"
                                      << "Edit7";
        QTest::newRow("nick to number") << "Edit4"
                                        << "BitBtn1"
                                        << "Edit5";
        QTest::newRow("number to nick") << "Edit5"
                                        << "BitBtn2"
                                        << "Edit4";
    }
    void longAnswersShowTheirStart() {
        QFETCH(QString, from);
        QFETCH(QString, button);
        QFETCH(QString, to);
        // 64 × 1024 = 65536 characters shown before the ellipsis.
        constexpr int kShown = 64 * 1024;
        // Cyrillic past the cut, so a cut after the conversion would show other characters.
        const std::string answer = std::string(kShown - 1, '7') + Cp("Ёжик") + std::string(200000, 'x');
        // Answers every request on a connection until reading or sending fails; the page's form
        // depends on the target, so each command gets a body it can parse.
        korvex::testing::ScriptedServer longSite([&answer](korvex::testing::Peer &peer, int) {
            while (const std::optional<std::string> request = peer.ReadRequest()) {
                std::string body = Cp("<h1>Стена пользователя: ") + answer + " " + Cp("Иван") + "</h1>";
                // The on-line list puts the long text after the nick in its cell; a lookup by
                // number puts it in the wall heading.
                if (request->find("usersonline") != std::string::npos)
                    body = "<td class=\"nobdr\"><b>" + Cp("Иван") + "</b>, " + answer + "</td>";
                else if (request->find("uid=") != std::string::npos)
                    body = Cp("<h1>Стена пользователя: 1 ") + answer + "</h1>";
                if (!peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body))
                    return;
            }
        });
        // The window's site now points at this server's port.
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(longSite.port())));
        // The number lookup needs a number; the others take a nick.
        Edit(qPrintable(from))->setText(from == "Edit5" ? QStringLiteral("1") : QStringLiteral("Иван"));
        Run(button);
        QVERIFY(boxes.empty());
        const QString shown = Edit(qPrintable(to))->text();
        // 65536 shown characters plus one for the ellipsis gives 65537.
        QCOMPARE(shown.size(), kShown + 1);
        // The last shown character must be Ё, which holds only if the cut is made after converting
        // from the code page.
        QCOMPARE(shown.first(kShown), QString(kShown - 1, u'7') + u'Ё');
        QCOMPARE(shown.back(), u'…');
    }

    void lookupWithoutResultLeavesFields() {
        Edit("Edit5")->setText("42");
        Edit("Edit4")->setText("Никто");
        Run("BitBtn1");
        // No match keeps the number field's text and raises no box.
        QCOMPARE(Edit("Edit5")->text(), QStringLiteral("42"));
        QVERIFY(Button("BitBtn1")->isEnabled());
        QVERIFY(boxes.empty());
    }

    void refusedConnectionIsShownAndControlsRecover_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("button");
        QTest::newRow("status check") << "Edit6"
                                      << "Button5";
        QTest::newRow("nick to number") << "Edit4"
                                        << "BitBtn1";
        QTest::newRow("number to nick") << "Edit5"
                                        << "BitBtn2";
        QTest::newRow("graph by nick") << "Edit8"
                                       << "Button9";
    }
    void refusedConnectionIsShownAndControlsRecover() {
        QFETCH(QString, field);
        QFETCH(QString, button);
        // Nothing listens on this port, so every fetch fails on connect.
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(ClosedPort())));
        // Set before the row's own field, which may overwrite one of them; the expected values
        // below allow for that.
        Edit("Edit4")->setText("before");
        Edit("Edit5")->setText("100777");
        Edit(qPrintable(field))->setText("Иван");
        Run(button);
        // Exactly one box per failed command.
        QCOMPARE(boxes.size(), 1u);
        // The box title is the application title, here the test executable's name.
        QCOMPARE(boxes[0].first, QStringLiteral("main_window_test"));
        // The carriage return is dropped from the line break and the text keeps its own full stop.
        QCOMPARE(boxes[0].second, QStringLiteral("Socket Error # 10061\nConnection refused."));
        // The button is enabled again after the failure.
        QVERIFY(Button(qPrintable(button))->isEnabled());
        QCOMPARE(Edit("Edit4")->text(), field == "Edit4" ? QStringLiteral("Иван") : QStringLiteral("before"));
        QCOMPARE(Edit("Edit5")->text(), field == "Edit5" ? QStringLiteral("Иван") : QStringLiteral("100777"));
        // For a status check the answer field is emptied and turned green even though the fetch
        // failed.
        if (button == "Button5") {
            QCOMPARE(Edit("Edit7")->text(), QString());
            QCOMPARE(AnswerColour(), QColor(0, 255, 0));
        }
    }

    void clearingEmptiesSevenFields() {
        Edit("Edit6")->setText("Мария");
        // A finished check turns the answer field green before the clearing below.
        Run("Button5");
        QCOMPARE(AnswerColour(), QColor(0, 255, 0));
        const char *names[] = {"Edit1", "Edit2", "Edit3", "Edit4", "Edit5"};
        for (const char *name : names)
            Edit(name)->setText("100234");
        Edit("Edit8")->setText("Иван");
        // The Очистить action.
        Find<QAction>("N4")->trigger();
        // The seven fields are emptied; Edit8 is not among them.
        for (const char *name : {"Edit1", "Edit2", "Edit3", "Edit4", "Edit5", "Edit6", "Edit7"})
            QVERIFY2(Edit(name)->text().isEmpty(), name);
        for (const char *name : {"Button2", "Button3", "Button4", "Button5", "BitBtn1", "BitBtn2"})
            QVERIFY2(!Button(name)->isEnabled(), name);
        const TForm1::FieldCopies &copies = form->Copies();
        // Every copy is emptied along with its field.
        for (const PageText *mirror : {&copies.WallNick, &copies.WallNumber, &copies.GraphNumber,
                                       &copies.LookupNick, &copies.LookupNumber, &copies.StatusNick})
            QVERIFY(mirror->empty());
        QCOMPARE(form->Copies().GraphNumberAddress, "http://" + Host() + "/grafuser.php?uid=");
        // Edit8 keeps its text, so its button stays enabled.
        QCOMPARE(Edit("Edit8")->text(), QStringLiteral("Иван"));
        QVERIFY(Button("Button9")->isEnabled());
        // The colour from the finished check stays green after clearing.
        QCOMPARE(AnswerColour(), QColor(0, 255, 0));
    }

    void deleteKeyDeletesInAFieldAndClearsElsewhere() {
        ShowActive();
        Edit("Edit1")->setText("abc");
        Edit("Edit2")->setText("123");
        Edit("Edit8")->setText("xyz");
        Edit("Edit1")->setFocus();
        Edit("Edit1")->setCursorPosition(0);
        // In a field, Delete deletes the character after the cursor and clears nothing else.
        QTest::keyClick(Edit("Edit1"), Qt::Key_Delete);
        QCOMPARE(Edit("Edit1")->text(), QStringLiteral("bc"));
        QCOMPARE(Edit("Edit2")->text(), QStringLiteral("123"));
        Edit("Edit8")->setFocus();
        // The cursor sits after "x", so Delete removes "y" and leaves "xz".
        Edit("Edit8")->setCursorPosition(1);
        QTest::keyClick(Edit("Edit8"), Qt::Key_Delete);
        QCOMPARE(Edit("Edit8")->text(), QStringLiteral("xz"));
        QCOMPARE(Edit("Edit2")->text(), QStringLiteral("123"));
        Button("Button1")->setFocus();
        // With a button focused, Delete acts as the Очистить shortcut: the cleared fields empty
        // and Edit8 keeps its text.
        QTest::keyClick(Button("Button1"), Qt::Key_Delete);
        QCOMPARE(Edit("Edit1")->text(), QString());
        QCOMPARE(Edit("Edit2")->text(), QString());
        QCOMPARE(Edit("Edit8")->text(), QStringLiteral("xz"));
    }

    void autostartButtons() {
        // Writes the autostart entry, which must name this executable's path.
        QTest::mouseClick(Button("Button6"), Qt::LeftButton);
        std::ifstream entry(korvex::AutostartEntryPath());
        const std::string content((std::istreambuf_iterator<char>(entry)), {});
        QVERIFY2(content.find(QCoreApplication::applicationFilePath().toStdString()) != std::string::npos,
                 content.c_str());
        QTest::mouseClick(Button("Button7"), Qt::LeftButton);
        // Removes the entry again.
        QVERIFY(!std::filesystem::exists(korvex::AutostartEntryPath()));
        QVERIFY(boxes.empty());
    }

    void firstShowingAppliesStoredSliderPosition() {
        // Stored position 9, applied at the first showing.
        korvex::WriteSliderPosition(9);
        ShowActive();
        QCOMPARE(chart->TrackBarPosition(), 9);
        // Later showings leave a changed slider alone.
        chart->SetTrackBarPosition(20);
        form->hide();
        form->show();
        QCOMPARE(chart->TrackBarPosition(), 20);
    }

    void unreadableSettingsAreShownAndWindowStillShown() {
        // Two bytes the settings reader cannot read as a position.
        std::ofstream(korvex::SettingsFilePath(), std::ios::binary) << "ab";
        ShowActive();
        // One box for the unreadable file; the window is still shown with the default slider
        // position.
        QCOMPARE(boxes.size(), 1u);
        QVERIFY(form->isVisible());
        QCOMPARE(chart->TrackBarPosition(), 25);
    }

    void closingWritesSliderOnceAndQuits() {
        ShowActive();
        chart->SetTrackBarPosition(12);
        // The Выход action.
        Find<QAction>("N3")->trigger();
        QVERIFY(!form->isVisible());
        QCOMPARE(quits, 1);
        QVERIFY(!Tray()->isVisible());
        // Closing writes the slider position once.
        QCOMPARE(korvex::ReadSliderPosition(), std::optional<std::int32_t>(12));
        // The tray's "Выход" on a closed window does not run the close handling again.
        std::filesystem::remove(korvex::SettingsFilePath());
        // The tray's Выход on a closed window neither quits again nor writes the file again.
        Find<QAction>("N7")->trigger();
        QCOMPARE(quits, 1);
        QVERIFY(!std::filesystem::exists(korvex::SettingsFilePath()));
    }

    void closingFromTheTrayWhileHidden() {
        WithTray();
        ShowActive();
        chart->SetTrackBarPosition(8);
        // Hidden to the tray before exiting from the tray menu.
        MinimiseToTray();
        Find<QAction>("N7")->trigger();
        QCOMPARE(quits, 1);
        // Even while hidden, exiting writes the slider position.
        QCOMPARE(korvex::ReadSliderPosition(), std::optional<std::int32_t>(8));
    }

    // With the choice on, the close box takes the program to the tray as minimising does and says so
    // once; "Выход" still ends it and writes the settings. Off, the close box ends it as before.
    void closeBoxStaysInTheTrayByChoice_data() {
        QTest::addColumn<bool>("stay");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }
    void closeBoxStaysInTheTrayByChoice() {
        QFETCH(bool, stay);
        WithTray();
        int told = 0;
        // The first function answers whether to stay in the tray; the second is called to say so,
        // counted in told.
        form->SetCloseToTray([stay] { return stay; }, [&told] { ++told; });
        ShowActive();
        chart->SetTrackBarPosition(14);
        // close() goes the same way as a click on the close box.
        form->close(); // as the close box does
        if (!stay) {
            QCOMPARE(quits, 1);
            QCOMPARE(told, 0);
            QCOMPARE(korvex::ReadSliderPosition(), std::optional<std::int32_t>(14));
            return;
        }
        QTRY_VERIFY(!form->isVisible());
        QCOMPARE(quits, 0);
        QVERIFY(Tray()->isVisible());
        QCOMPARE(told, 1);
        // Going to the tray writes no settings.
        QVERIFY(!std::filesystem::exists(korvex::SettingsFilePath()));
        // Back from the tray and closed again: no second word of it.
        Find<QAction>("N5")->trigger();
        QTRY_VERIFY(form->isVisible());
        // A second close to the tray does not say it again.
        form->close();
        QTRY_VERIFY(!form->isVisible());
        QCOMPARE(told, 1);
        QCOMPARE(quits, 0);
        // Выход still ends the program and writes the position.
        Find<QAction>("N7")->trigger();
        QCOMPARE(quits, 1);
        QCOMPARE(korvex::ReadSliderPosition(), std::optional<std::int32_t>(14));
    }

    void laterInstanceShowsOnceThenEndsWritingNothing() {
        // Built as a later start.
        MakeForm(false);
        korvex::WriteSliderPosition(9);
        // The later copy quits only once the event loop turns.
        QCOMPARE(quits, 0); // not before the event loop's first turn
        form->show();
        // Its show handler still applies the stored 9.
        QCOMPARE(chart->TrackBarPosition(), 9); // its show handler still runs
        QVERIFY(Tray()->isVisible());
        // It then quits once by itself.
        QTRY_COMPARE(quits, 1);
        chart->SetTrackBarPosition(12);
        form->close();
        // Closing it writes nothing, so the stored 9 remains, not the 12 set since.
        QCOMPARE(korvex::ReadSliderPosition(), std::optional<std::int32_t>(9));
    }

    // Closing ends every fetch under way: the window goes at once, its answers are never shown, and
    // nothing is left for the process to wait for.
    void closingDuringAFetchEndsIt() {
        Hold hold(*site, kIvanWall);
        Edit("Edit6")->setText("Иван");
        Edit("Edit4")->setText("Иван");
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        QTest::mouseClick(Button("BitBtn1"), Qt::LeftButton);
        // The check's and the lookup's wall fetches are both held at the site.
        QTRY_COMPARE(hold.Held(), 2);
        form->close();
        // Closing quits at once, without waiting for the fetches.
        QCOMPARE(quits, 1);
        // The site holds both answers 30 s: a window gone well before that stopped its fetches.
        QElapsedTimer clock;
        clock.start();
        // The site holds both answers up to 30 s, so fetches that end well before that were
        // stopped by the close.
        QTRY_COMPARE(form->FetchesRunning(), 0u);
        // Destroying the window must not wait for the held fetches either.
        form.reset();
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // Stopped fetches raise no box.
        QVERIFY(boxes.empty()); // a cancelled fetch is not an error
    }

    void closingDuringAHangingLookUpEndsIt() {
        // A name look-up that never answers, as a resolver stuck on its own time-outs does.
        struct Gate {
            std::mutex mutex;
            std::condition_variable opened;
            bool entered = false;
            bool open = false;
        };
        // Shared with the resolver, which may still be blocked after this case's window is gone.
        auto gate = std::make_shared<Gate>();
        // The hanging resolver is set only while this window is built, so later windows get the
        // saved settings back.
        const korvex::http::HttpSettings before = TForm1::ClientSettings();
        // Marks that the look-up has begun, then blocks until the case opens the gate; the empty
        // result is never used by a window still open.
        TForm1::ClientSettings().resolver = [gate](const std::string &, int) -> korvex::http::Resolution {
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->opened.wait(lock, [&] { return gate->open; });
            return {};
        };
        MakeForm();
        // Restored at once, so only the window made just above uses the hanging resolver.
        TForm1::ClientSettings() = before;
        // A host name that needs a look-up, so the status check reaches the resolver.
        korvex::SetAddressesForTesting(SiteAt("hangs.example"));
        ShowActive();
        Edit("Edit6")->setText("Иван");
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        // Waits until the look-up is under way before closing.
        QTRY_VERIFY([&] {
            std::lock_guard lock(gate->mutex);
            return gate->entered;
        }());
        QElapsedTimer clock;
        clock.start();
        form->close();
        // Closing and destroying are timed together; under 1 s means neither waited for the
        // hanging look-up.
        form.reset(); // what the process waits for at its end
        const qint64 afterClose = clock.elapsed();
        // Addresses put back before the gate opens, for whatever runs when the resolver returns.
        korvex::SetAddressesForTesting(SiteAt(site->host()));
        {
            std::lock_guard lock(gate->mutex);
            // Opening the gate lets the resolver's thread finish instead of blocking forever.
            gate->open = true;
        }
        gate->opened.notify_all();
        QVERIFY2(afterClose < 1000, qPrintable(QString::number(afterClose)));
        QCOMPARE(quits, 1);
        QVERIFY(boxes.empty()); // a cancelled fetch is not an error
    }

    void otherWindowsOpenFromTheirControls_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("window");
        // The help page's radio button the control should check; empty for windows other than
        // help.
        QTest::addColumn<QString>("topic"); // help page's radio button, if any
        QTest::newRow("F1") << "N1"
                            << "help"
                            << "RadioButton5";
        QTest::newRow("lookup heading") << "Label11"
                                        << "help"
                                        << "RadioButton2";
        QTest::newRow("wall heading") << "Label3"
                                      << "help"
                                      << "RadioButton3";
        QTest::newRow("graph heading") << "Label4"
                                       << "help"
                                       << "RadioButton1";
        QTest::newRow("status heading") << "Label12"
                                        << "help"
                                        << "RadioButton4";
        QTest::newRow("about") << "N2"
                               << "about"
                               << "";
        QTest::newRow("chart") << "Button8"
                               << "chart"
                               << "";
    }
    void otherWindowsOpenFromTheirControls() {
        QFETCH(QString, control);
        QFETCH(QString, window);
        QFETCH(QString, topic);
        ShowActive();
        QWidget *expected = window == "help"    ? static_cast<QWidget *>(help.get())
                            : window == "about" ? static_cast<QWidget *>(about.get())
                                                : static_cast<QWidget *>(chart.get());
        // Menu items are actions and are triggered; the rest are clicked.
        if (auto *action = form->findChild<QAction *>(control))
            action->trigger();
        else
            QTest::mouseClick(Find<QWidget>(qPrintable(control)), Qt::LeftButton);
        // The expected window is shown at once, with no fetch needed.
        QVERIFY(expected->isVisible());
        if (!topic.isEmpty())
            QVERIFY(help->findChild<QRadioButton *>(topic)->isChecked());
        // The chart's address is built from the site host when the chart opens.
        if (window == "chart")
            QCOMPARE(form->Copies().ChartAddress, "http://" + Host() + "/birjacr/mini1.png");
        // No other window opens alongside.
        for (QWidget *other : std::initializer_list<QWidget *>{about.get(), help.get(), chart.get(),
                                                               graphByNumber.get(), graphByNick.get()})
            if (other != expected)
                QVERIFY(!other->isVisible());
    }

    void graphByNumberCaptionAndWindow() {
        Edit("Edit3")->setText("100234");
        QTest::mouseClick(Button("Button4"), Qt::LeftButton);
        QVERIFY(graphByNumber->isVisible());
        // The window title includes the number typed in Edit3.
        QCOMPARE(graphByNumber->windowTitle(), QStringLiteral("График пользователя #100234"));
    }

    void graphByNickCaptionReadAfterTheFetch() {
        Hold hold(*site, kIvanWall);
        Edit("Edit8")->setText("Иван");
        QTest::mouseClick(Button("Button9"), Qt::LeftButton);
        QTRY_COMPARE(hold.Held(), 1);
        // Its button stays enabled during its fetch.
        QVERIFY(Button("Button9")->isEnabled()); // no guard of its own
        // Changed while the fetch is held, so the title must be read after the answer.
        Edit("Edit8")->setText("Мария");
        hold.Release();
        QTRY_VERIFY(graphByNick->isVisible());
        // The copies keep the nick at the click and its number, while the title shows the field's
        // later text.
        QCOMPARE(form->Copies().GraphNick, Cp("Иван"));
        QCOMPARE(form->Copies().GraphNickNumber, PageText("100234"));
        QCOMPARE(form->Copies().GraphNickAddress, "http://" + Host() + "/grafuser.php?uid=100234");
        QCOMPARE(graphByNick->windowTitle(), QStringLiteral("График пользователя Мария"));
    }

    void graphByNickCaptionGoesThroughTheCodePage_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("caption");
        QTest::newRow("outside the code page") << "Zoë ✓"
                                               << "График пользователя Zo? ?";
        QTest::newRow("inside the code page") << "Ёлка №1 €"
                                              << "График пользователя Ёлка №1 €";
    }
    void graphByNickCaptionGoesThroughTheCodePage() {
        QFETCH(QString, typed);
        QFETCH(QString, caption);
        // Edited while the fetch for Иван is held: the caption is read after it.
        Hold hold(*site, kIvanWall);
        Edit("Edit8")->setText("Иван");
        QTest::mouseClick(Button("Button9"), Qt::LeftButton);
        QTRY_COMPARE(hold.Held(), 1);
        // The row's text is put in the field while Иван's fetch is held, so the title shows it
        // after conversion.
        Edit("Edit8")->setText(typed);
        hold.Release();
        QTRY_VERIFY(graphByNick->isVisible());
        QCOMPARE(graphByNick->windowTitle(), caption);
    }

    // Two clicks before the first answer: two fetches on the one client, each run cutting the page
    // for its own nick, the caption the field's text when each answer comes.
    void graphByNickTwiceRunsTwoFetches() {
        Hold hold(*site, kIvanWall);
        Edit("Edit8")->setText("Иван");
        // The first click, for Иван, is held at the site.
        QTest::mouseClick(Button("Button9"), Qt::LeftButton);
        QTRY_COMPARE(hold.Held(), 1);
        Edit("Edit8")->setText("Мария");
        // The second click, for Мария, is not held and ends first, setting her number.
        QTest::mouseClick(Button("Button9"), Qt::LeftButton);
        QTRY_COMPARE(form->Copies().GraphNickNumber, PageText("100777"));
        // The first fetch is still held after the second ends.
        QCOMPARE(hold.Held(), 1);
        hold.Release();
        QTRY_COMPARE(form->FetchesRunning(), 0u);
        // Once Иван's answer comes, the nick copy shows the field's current text Мария, and the
        // number becomes Иван's 100234.
        QCOMPARE(form->Copies().GraphNick, Cp("Мария"));
        QCOMPARE(form->Copies().GraphNickNumber, PageText("100234"));
        QVERIFY(graphByNick->isVisible());
    }

    void showCommandsBringTheirWindowForwardWithFocus_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("window");
        QTest::newRow("About") << "N2"
                               << "about";
        QTest::newRow("help") << "N1"
                              << "help";
        QTest::newRow("help heading") << "Label12"
                                      << "help";
        QTest::newRow("chart") << "Button8"
                               << "chart";
        QTest::newRow("graph by number") << "Button4"
                                         << "graphByNumber";
        QTest::newRow("graph by nick") << "Button9"
                                       << "graphByNick";
    }
    void showCommandsBringTheirWindowForwardWithFocus() {
        QFETCH(QString, control);
        QFETCH(QString, window);
        const std::map<QString, QWidget *> windows = {{"about", about.get()},
                                                      {"help", help.get()},
                                                      {"chart", chart.get()},
                                                      {"graphByNumber", graphByNumber.get()},
                                                      {"graphByNick", graphByNick.get()}};
        QWidget *expected = windows.at(window);
        // Fields filled so the graph commands have something to show.
        Edit("Edit3")->setText("100234");
        Edit("Edit8")->setText("Иван");
        ShowActive();
        const auto run = [&] {
            if (auto *action = form->findChild<QAction *>(control))
                action->trigger();
            else
                QTest::mouseClick(Find<QWidget>(qPrintable(control)), Qt::LeftButton);
        };
        // The first run opens the window.
        run();
        // The graph by nick shows only after its fetch ends, hence the wait.
        QTRY_VERIFY(expected->isVisible()); // graph by nick: once its fetch ends
        // Already open, behind the main window: the command brings it forward with the focus.
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        run();
        // The second run moves the focus to the window, not only shows it.
        QTRY_COMPARE(QApplication::activeWindow(), expected);
    }

    void fetchedTextFieldsHoldAnyLength_data() {
        QTest::addColumn<QString>("edit");
        for (const char *name : {"Edit4", "Edit5", "Edit7"})
            QTest::newRow(name) << name;
    }
    void fetchedTextFieldsHoldAnyLength() {
        QFETCH(QString, edit);
        // 40000 characters, longer than a line edit's default maximum length.
        const QString text(40000, u'я');
        Edit(qPrintable(edit))->setText(text);
        // The whole text is kept, so these fields have no length limit.
        QCOMPARE(Edit(qPrintable(edit))->text().size(), text.size());
    }

    void refusedStatusLineInTheCodePageIsShownAsWritten() {
        // The longSite refuses with a status line in Windows-1251.
        korvex::testing::ScriptedServer refusing([](korvex::testing::Peer &peer, int) {
            if (peer.ReadRequest())
                peer.Send("HTTP/1.1 404 " + Cp("Не найдено") +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(refusing.port())));
        Edit("Edit6")->setText("Иван");
        Run("Button5");
        QCOMPARE(boxes.size(), 1u);
        // The reason shows as Cyrillic with a full stop added.
        QCOMPARE(boxes[0].second, QStringLiteral("HTTP/1.1 404 Не найдено."));
    }

    // A status line with markup in it is shown by the real box as written: no formatting, no link
    // to follow, no picture read from a file.
    void refusedStatusLineWithMarkupIsShownAsText() {
        // A status line containing markup.
        const std::string status =
            "HTTP/1.1 500 <b>x</b> <a href=\"file:///etc/passwd\">y</a> <img src=\"/dev/zero\">";
        korvex::testing::ScriptedServer refusing([&status](korvex::testing::Peer &peer, int) {
            if (peer.ReadRequest())
                peer.Send(status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        korvex::testing::BoundMemory();
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(refusing.port())));
        // An empty hook lets the real message box show.
        korvex::ui::SetErrorBoxForTesting({});
        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        QTimer poll;
        // Polls for the modal box, reads its text and format, then clicks OK so Run can go on.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                poll.stop();
                shown = box->text();
                format = box->textFormat();
                box->button(QMessageBox::Ok)->click();
            }
        });
        poll.start(10);
        Edit("Edit6")->setText("Иван");
        Run("Button5");
        // Waits until the box was seen and closed.
        QTRY_VERIFY(!poll.isActive());
        // The recording hook is put back before the checks, so a failed check does not leave later
        // cases with the real box.
        korvex::ui::SetErrorBoxForTesting(
            [this](const QString &title, const QString &text) { boxes.emplace_back(title, text); });
        // The box is set to plain text, so no markup is acted on.
        QCOMPARE(format, Qt::PlainText);
        // The status line is shown as written, with a full stop added.
        QCOMPARE(shown, QString::fromStdString(status) + '.');
    }

    void graphByUnknownNickShowsNothing() {
        Edit("Edit8")->setText("Никто");
        Run("Button9");
        // An unknown nick opens no window and sets no number.
        QVERIFY(!graphByNick->isVisible());
        QVERIFY(form->Copies().GraphNickNumber.empty());
        QVERIFY(boxes.empty());
    }

    void bothLookupsRunTogetherOnTheirSharedClient() {
        // Only the lookup by number is held.
        Hold hold(*site, kMariaByNumber);
        Edit("Edit5")->setText("100777");
        Edit("Edit4")->setText("Иван");
        QTest::mouseClick(Button("BitBtn2"), Qt::LeftButton);
        QTRY_COMPARE(hold.Held(), 1);
        // The other direction answers while the first still waits.
        QTest::mouseClick(Button("BitBtn1"), Qt::LeftButton);
        // The nick lookup answers while the number lookup waits.
        QTRY_COMPARE(Edit("Edit5")->text(), QStringLiteral("100234"));
        QCOMPARE(Edit("Edit4")->text(), QStringLiteral("Иван"));
        hold.Release();
        // The number lookup fills the nick field once released.
        QTRY_COMPARE(Edit("Edit4")->text(), QStringLiteral("Мария"));
        QTRY_COMPARE(form->FetchesRunning(), 0u);
        QVERIFY(Button("BitBtn1")->isEnabled());
        QVERIFY(Button("BitBtn2")->isEnabled());
        QVERIFY(boxes.empty());
    }

    // The application-wide error box and its text rules.
    void fullStopRule_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // After a letter, a full stop is added.
        QTest::newRow("letter") << "Read Timeout"
                                << "Read Timeout.";
        // Text already ending in a full stop keeps it and gets no second one.
        QTest::newRow("full stop") << "Connection refused."
                                   << "Connection refused.";
        // After a closing quote, nothing is added.
        QTest::newRow("quote sorts below") << "Failed to set data for 'korvex-ZF'"
                                           << "Failed to set data for 'korvex-ZF'";
        QTest::newRow("slash sorts above") << "a/"
                                           << "a/.";
        // After a digit, a full stop is added.
        QTest::newRow("digit") << "HTTP/1.1 404"
                               << "HTTP/1.1 404.";
        // Text ending in a line break is left as it is.
        QTest::newRow("line break") << "Socket Error # 10065\r\n"
                                    << "Socket Error # 10065\r\n";
        QTest::newRow("cyrillic") << "Ошибка"
                                  << "Ошибка.";
        // Empty text stays empty.
        QTest::newRow("empty") << ""
                               << "";
    }
    void fullStopRule() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(korvex::ui::ErrorBoxText(text), shown);
    }

    void titleIsTheExecutableName_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("title");
        // The title is the file name up to its first dot, with the first letter kept and the rest
        // lowered.
        QTest::newRow("plain") << "korvex"
                               << "korvex";
        QTest::newRow("up to the first dot") << "Korvex.ZF.bin"
                                             << "Korvex";
        QTest::newRow("later letters lowered") << "KORVEX-ZF"
                                               << "Korvex-zf";
        QTest::newRow("cyrillic") << "ЗАРФЕЛЬ.exe"
                                  << "Зарфель";
        // A name starting with a dot gives an empty title.
        QTest::newRow("starts with a dot") << ".korvex"
                                           << "";
    }
    void titleIsTheExecutableName() {
        QFETCH(QString, fileName);
        QFETCH(QString, title);
        QCOMPARE(korvex::ui::ApplicationTitleOf(fileName), title);
        // This test's own executable gives the title that the boxes above carry.
        QCOMPARE(korvex::ui::ApplicationTitle(), QStringLiteral("main_window_test"));
    }

    void guardedTurnsExceptionsIntoBoxes() {
        // A fetch error's carriage return is dropped and its full stop kept.
        korvex::ui::Guarded(
            [] { throw korvex::http::FetchError("Socket Error # 10061\r\nConnection refused."); });
        // Code-page text in an exception is converted and gets a full stop.
        korvex::ui::Guarded([] { throw std::runtime_error(Cp("Ошибка чтения")); });
        // A cancelled fetch raises no box.
        korvex::ui::Guarded([] { throw korvex::http::FetchCancelled(); });
        // Any other thrown value still raises a box.
        korvex::ui::Guarded([] { throw 42; });
        korvex::ui::Guarded([] {});
        // Three of the five calls raise boxes: the two errors and the thrown int.
        QCOMPARE(boxes.size(), 3u);
        QCOMPARE(boxes[0].second, QStringLiteral("Socket Error # 10061\nConnection refused."));
        QCOMPARE(boxes[1].second, QStringLiteral("Ошибка чтения."));
        QVERIFY(!boxes[2].second.isEmpty());
        // Every box carries the application title.
        for (const auto &box : boxes)
            QCOMPARE(box.first, QStringLiteral("main_window_test"));
    }
};

// QTEST_MAIN builds a QApplication, which the widgets need.
QTEST_MAIN(MainWindowTest)

#include "main_window_test.moc"
