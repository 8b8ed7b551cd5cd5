// The chart window's own controls (settings panel, number box, timer, opacity) and the chart picture
// it fetches and draws itself. No browser module is reachable here.
#include "core/site_addresses.h"
#include "fake_site.h"
#include "support/hostile_texts.h"
#include "support/scripted_server.h"
#include "ui/Unit5.h"
#include "ui/error_box.h"
#include "ui/picture_view.h"
#include "ui/spin_edit.h"

#include <QBuffer>
#include <QCheckBox>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <climits>

using korvex::testsite::FakeSite;
using korvex::ui::PictureView;
using korvex::ui::SpinEdit;

namespace {

// Milliseconds given to each QSignalSpy::wait and QTRY_..._WITH_TIMEOUT below, so a fetch that
// never ends fails its test after 20 seconds instead of stalling the run.
constexpr int kFetchWait = 20000;

// A picture of size: blue, with its right part from x = greenFrom on green, encoded in format.
std::string Encoded(QSize size, const char *format, int greenFrom = INT_MAX, bool transparent = false) {
    // ARGB32 keeps an alpha channel, so the transparent fill below reaches the PNG as transparent
    // pixels rather than black.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(transparent ? QColor(0, 0, 0, 0) : QColor(Qt::blue));
    // The default greenFrom of INT_MAX is never below the width, so nothing is painted green; with
    // width 600 and greenFrom 345 the 255 columns 345 to 599 turn green.
    if (greenFrom < size.width()) {
        QPainter painter(&image);
        painter.fillRect(greenFrom, 0, size.width() - greenFrom, size.height(), Qt::green);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// 1 x 1, its one colour red; Qt writes no GIF. Its length is the array's, less the final NUL.
const char kRedGifBytes[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                            ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";
// sizeof counts the NUL the literal adds, hence the one subtracted; giving the length explicitly
// keeps the embedded zero bytes that a plain C-string constructor would stop at.
const std::string kRedGif(kRedGifBytes, sizeof kRedGifBytes - 1);

// Channels may each differ by up to 23 and alpha is ignored, which absorbs JPEG rounding; blue (0,
// 0, 255) matches (10, 5, 240) but not (0, 30, 255).
bool Near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// Only exact matches of the chart path count. The site keeps requests from earlier tests, so
// callers compare against a count taken beforehand.
int ChartRequests(const FakeSite &site) {
    const auto requests = site.requests();
    return static_cast<int>(std::count(requests.begin(), requests.end(), "/birjacr/mini1.png"));
}

// Lets a test aim the window at a site other than the one the address settings name, such as a
// local FakeSite.
std::string ChartAddressOf(const FakeSite &site) {
    return "http://www." + site.host() + "/birjacr/mini1.png";
}

} // namespace

// Each test slot gets a new TForm5 from init, and cleanup puts the shared site back to its chart
// and no delay, so one test's answers do not carry into the next.
class ChartWindow final : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeSite> site;
    // Owned here; destroyed in cleanup, or earlier by a test that checks what destruction does.
    std::unique_ptr<TForm5> window;
    // Children of window, found by object name in init; they are valid only while window lives.
    SpinEdit *box = nullptr;
    QTimer *timer = nullptr;
    QCheckBox *autoRefresh = nullptr;

    // Replaces the box's text as typing would, with the box focused.
    void type(const QString &text) {
        // Focus first, so keys reach the box as a user's would; selecting all makes the typed text
        // replace the old one, and Backspace is the only way to clear it when there is nothing to
        // type.
        box->setFocus();
        box->selectAll();
        if (text.isEmpty())
            QTest::keyClick(box, Qt::Key_Backspace);
        else
            QTest::keyClicks(box, text);
    }
    // Giving focus elsewhere is when the box corrects its text, for example 75 to 60.
    void leaveBox() { autoRefresh->setFocus(); }
    // Rounds opacity back to a 0..255 step so cases can compare exact integers; opacity 160/255
    // reads as 160.
    int alpha() const { return qRound(window->windowOpacity() * 255); }

    PictureView *view() const { return window->findChild<PictureView *>("WebBrowser2"); }
    QPushButton *reloadButton() const { return window->findChild<QPushButton *>("Button1"); }

    // Shows the chart from the site and waits until it is drawn.
    void showChart(const std::string &address) {
        // The spy exists before NavigateTo so no emission is missed; the first argument of the
        // first PageLoaded tells success.
        QSignalSpy loaded(window.get(), &TForm5::PageLoaded);
        window->NavigateTo(address);
        QVERIFY(loaded.wait(kFetchWait));
        QCOMPARE(loaded.at(0).at(0).toBool(), true);
    }

  private slots:
    // Runs once for the whole class: one FakeSite serves every test, and the address settings
    // point at its host so korvex::ChartImageAddress() names it.
    void initTestCase() {
        site = std::make_unique<FakeSite>();
        korvex::AddressSettings settings = korvex::BuiltInAddresses();
        settings.siteHost = site->host();
        korvex::SetAddressesForTesting(settings);
    }

    // Runs before every test slot.
    void init() {
        window = std::make_unique<TForm5>();
        window->show();
        window->activateWindow();
        // Key clicks are only delivered as typing once the window is active.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        box = window->findChild<SpinEdit *>("SpinEdit1");
        timer = window->findChild<QTimer *>("Timer1");
        autoRefresh = window->findChild<QCheckBox *>("CheckBox2");
        QVERIFY(box && timer && autoRefresh);
        // Checking this box opens the settings panel, as settingsPanelOpensAndClosesTheWindow
        // shows.
        window->findChild<QCheckBox *>("CheckBox1")->setChecked(true);
    }
    // The window goes first, so no fetch of it is left running; chartPicture then makes the site
    // answer with its 345 x 217 chart again, as later tests expect.
    void cleanup() {
        window.reset();
        site->chartPicture();
        site->setDelay(std::chrono::milliseconds(0));
    }

    // A form of its own, not the one init opened the panel on, so it starts closed; opening adds
    // 136 pixels of height, 273 to 409.
    void settingsPanelOpensAndClosesTheWindow() {
        TForm5 fresh;
        auto *panelBox = fresh.findChild<QCheckBox *>("CheckBox1");
        auto *panel = fresh.findChild<QGroupBox *>("GroupBox1");
        QCOMPARE(fresh.size(), QSize(345, 273));
        QVERIFY(!panel->isVisibleTo(&fresh));
        QCOMPARE(panelBox->text(), QString::fromUtf8("Открыть панель настройки"));
        panelBox->click();
        QCOMPARE(fresh.size(), QSize(345, 409));
        QVERIFY(panel->isVisibleTo(&fresh));
        QCOMPARE(panelBox->text(), QString::fromUtf8("Закрыть панель настройки"));
        panelBox->click();
        QCOMPARE(fresh.size(), QSize(345, 273));
        QVERIFY(!panel->isVisibleTo(&fresh));
        QCOMPARE(panelBox->text(), QString::fromUtf8("Открыть панель настройки"));
    }

    // whileFocused is what value() reports during editing, afterLeaving the text once focus moves
    // on. The range is 1..60: 0 and -3 become 1 and 75 becomes 60 on leaving, while text that is
    // not a whole number reads as 1 but stays as typed. The decimal point comes from QLocale so
    // "5.5" is a non-whole number in any locale.
    void numberBoxValue_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("whileFocused");
        QTest::addColumn<QString>("afterLeaving");
        QTest::newRow("in range") << "7" << 7 << "7";
        QTest::newRow("zero is kept until leaving") << "0" << 0 << "1";
        QTest::newRow("above the range") << "75" << 75 << "60";
        QTest::newRow("negative") << "-3" << -3 << "1";
        QTest::newRow("plus sign") << "+9" << 9 << "+9";
        QTest::newRow("empty counts as 1") << "" << 1 << "";
        QTest::newRow("a lone sign counts as 1") << "-" << 1 << "-";
        QTest::newRow("not whole counts as 1")
            << "5" + QLocale().decimalPoint() + "5" << 1 << "5" + QLocale().decimalPoint() + "5";
    }
    // Types the row's text, then checks text and value before and after focus leaves.
    void numberBoxValue() {
        QFETCH(QString, typed);
        QFETCH(int, whileFocused);
        QFETCH(QString, afterLeaving);
        type(typed);
        QCOMPARE(box->text(), typed);
        QCOMPARE(box->value(), whileFocused);
        leaveBox();
        QCOMPARE(box->text(), afterLeaving);
    }

    // Four characters plus Return and Enter give the six refusals counted below.
    void numberBoxRefusesOtherKeys() {
        QSignalSpy refused(box, &SpinEdit::keyRefused);
        type("12");
        for (const char key : {'a', ' ', '*', 'x'})
            QTest::keyClick(box, key);
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClick(box, Qt::Key_Enter);
        QCOMPARE(refused.count(), 6);
        QCOMPARE(box->text(), QString("12"));
        QTest::keyClick(box, Qt::Key_Backspace); // control keys other than Enter pass
        // After Backspace leaves "1", the signs are accepted even though they are not first, and
        // the refusal count stays at 6.
        QTest::keyClicks(box, "-+");
        QCOMPARE(box->text(), QString("1-+"));
        QCOMPARE(refused.count(), 6);
    }

    // Steps stop at 1 and 60. A value outside the range, or text that is no number, steps to the
    // nearest end instead of by one: 0 up gives 1, 75 down gives 60, "x" down gives 1.
    void numberBoxStepsWithinTheRange_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("steps"); // positive: up, negative: down
        QTest::addColumn<bool>("byButtons");
        QTest::addColumn<QString>("result");
        QTest::newRow("up") << "5" << 2 << false << "7";
        QTest::newRow("down at the bottom") << "1" << -1 << false << "1";
        QTest::newRow("up at the top") << "60" << 1 << true << "60";
        QTest::newRow("from zero up") << "0" << 1 << false << "1";
        QTest::newRow("from 75 down") << "75" << -1 << true << "60";
        QTest::newRow("from text down") << "x" << -1 << false << "1";
    }
    void numberBoxStepsWithinTheRange() {
        QFETCH(QString, start);
        QFETCH(int, steps);
        QFETCH(bool, byButtons);
        QFETCH(QString, result);
        box->setText(start);
        for (int i = 0; i < std::abs(steps); ++i) {
            // The arrow buttons are child widgets named "up" and "down"; they clamp as the keys
            // do.
            if (byButtons)
                QTest::mouseClick(box->findChild<QWidget *>(steps > 0 ? "up" : "down"), Qt::LeftButton);
            else
                QTest::keyClick(box, steps > 0 ? Qt::Key_Up : Qt::Key_Down);
        }
        QCOMPARE(box->text(), result);
    }

    // The interval is the box's value in minutes: the starting 60000 is 1 minute, 5 gives 300000
    // ms.
    void autoRefreshTakesTheIntervalFromTheBox() {
        QVERIFY(!timer->isActive());
        autoRefresh->click();
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 60000);

        // A different value restarts the countdown with the new interval.
        type("5");
        QCOMPARE(timer->interval(), 300000);
        QVERIFY(timer->isActive());
        // More than 299 s left shows the countdown began again rather than only taking the new
        // interval.
        QVERIFY(timer->remainingTime() > 299000);

        // The same interval again changes nothing: the countdown goes on.
        QTRY_VERIFY(timer->remainingTime() < 299990);
        // The wait above lets at least 10 ms pass, so a restart caused by "05", which is also 5,
        // would show as more time left.
        const int remaining = timer->remainingTime();
        type("05");
        QVERIFY(timer->remainingTime() <= remaining);

        // 0 holds the timer until the value changes again.
        type("0");
        QVERIFY(!timer->isActive());
        type("3");
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 180000);

        // Leaving a box at 75 brings it to 60, which runs the change again.
        type("75");
        // While focused, 75 is used as it stands, 4500000 ms; leaving rewrites it to 60, and that
        // text change sets 3600000.
        QCOMPARE(timer->interval(), 75 * 60000);
        leaveBox();
        QCOMPARE(timer->interval(), 60 * 60000);

        // Turning auto refresh off stops the timer.
        autoRefresh->click();
        QVERIFY(!timer->isActive());
        type("2"); // changes while off set the interval but start nothing
        QCOMPARE(timer->interval(), 120000);
        QVERIFY(!timer->isActive());
    }

    // 0 minutes gives no interval: the check is on but the timer stays stopped until a nonzero
    // value arrives, 4 giving 240000.
    void autoRefreshWithTheBoxAtZeroWaitsForAValue() {
        type("0");
        autoRefresh->click();
        QVERIFY(!timer->isActive());
        type("4");
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 240000);
    }

    // close only hides: the window and its timer outlive it, so auto refresh keeps running out of
    // sight.
    void closingHidesTheWindowAndTheTimerGoesOn() {
        autoRefresh->click();
        QVERIFY(window->close());
        QVERIFY(!window->isVisible());
        QVERIFY(timer->isActive());
    }

    void opacityFollowsTheSlider() {
        auto *slider = window->findChild<QSlider *>("TrackBar1");
        QCOMPARE(slider->minimum(), 7);
        QCOMPARE(slider->maximum(), 25);
        QCOMPARE(window->TrackBarPosition(), 25);
        // Fully opaque before any position is set, although setting 25 gives 250.
        QCOMPARE(alpha(), 255);
        window->SetTrackBarPosition(25); // the current position changes nothing
        QCOMPARE(alpha(), 255);

        // alpha is the position times 10, and a set value is clamped into 7..25: 3 and -5 give 7,
        // 100 gives 25.
        const struct {
            int set, position, alpha;
        } cases[] = {{7, 7, 70}, {16, 16, 160}, {25, 25, 250}, {3, 7, 70}, {100, 25, 250}, {-5, 7, 70}};
        for (const auto &c : cases) {
            window->SetTrackBarPosition(c.set);
            QCOMPARE(window->TrackBarPosition(), c.position);
            QCOMPARE(alpha(), c.alpha);
        }
        // With focus, one arrow key moves the slider one step and the same rule applies.
        slider->setFocus();
        QTest::keyClick(slider, Qt::Key_Right); // by hand: 7 -> 8
        QCOMPARE(alpha(), 80);
    }

    // Walks the focus chain once round from the view back to it, keeping named widgets of this
    // window that take Tab focus; unnamed helper widgets are skipped.
    void tabOrder() {
        QStringList order;
        QWidget *widget = view();
        do {
            if (widget->focusPolicy() & Qt::TabFocus && widget->window() == window.get() &&
                !widget->objectName().isEmpty())
                order << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != view());
        QCOMPARE(order,
                 (QStringList{"WebBrowser2", "SpinEdit1", "CheckBox2", "TrackBar1", "CheckBox1", "Button1"}));
    }

    // Known by its first bytes, whatever the server calls it; drawn at its own size from the top left
    // on white, never scaled; the browser is never asked for.
    void pictureIsDrawnByTheWindow_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("inside");
        QTest::addColumn<QColor>("colour");
        // Each row gives the body, the served type, the expected picture size, one pixel to sample
        // and its colour.
        const auto row = [](const char *name, const std::string &body, const char *type, QSize size,
                            QPoint inside, QColor colour) {
            QTest::newRow(name) << QByteArray::fromStdString(body) << QByteArray(type) << size << inside
                                << colour;
        };
        // Served as text/html yet shown as a picture; (39, 29) is its bottom-right pixel.
        row("png called a page", Encoded({40, 30}, "PNG"), "text/html", {40, 30}, {39, 29}, Qt::blue);
        row("jpeg without a type", Encoded({64, 32}, "JPEG"), "application/octet-stream", {64, 32}, {30, 16},
            Qt::blue);
        row("gif", kRedGif, "image/gif", {1, 1}, {0, 0}, Qt::red);
        // Every pixel is transparent, so the sample shows the white drawn beneath.
        row("transparent png on white", Encoded({40, 30}, "PNG", INT_MAX, true), "image/png", {40, 30},
            {5, 5}, Qt::white);
        // Green from x = 345 on: a picture shrunk to the view would show green at its right edge.
        row("larger than the view is cut, not shrunk", Encoded({600, 400}, "PNG", 345), "image/png",
            {600, 400}, {344, 216}, Qt::blue);
    }
    void pictureIsDrawnByTheWindow() {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QSize, size);
        QFETCH(QPoint, inside);
        QFETCH(QColor, colour);
        // The shared site answers with this row's body until cleanup restores it.
        site->setChartAnswer(200, contentType.toStdString(), body.toStdString());
        showChart(korvex::ChartImageAddress());
        QCOMPARE(view()->picture().size(), size);
        // No browser exists after a picture, nor an error in the tooltip.
        QVERIFY(window->Browser() == nullptr);
        QVERIFY(view()->toolTip().isEmpty());
        const QImage shown = view()->grab().toImage();
        // The view is 345 x 217 whatever the picture's size; the pixels at x = width on row 0 and
        // y = height in column 0 lie just outside the picture.
        QCOMPARE(shown.size(), QSize(345, 217));
        // On failure the message gives the colour actually found.
        QVERIFY2(Near(shown.pixelColor(inside), colour), qPrintable(shown.pixelColor(inside).name()));
        if (size.width() < 345) // beside and below the picture, the browser's white
            QCOMPARE(shown.pixelColor(size.width(), 0), QColor(Qt::white));
        if (size.height() < 217)
            QCOMPARE(shown.pixelColor(0, size.height()), QColor(Qt::white));
    }

    // The site's chart is 345 x 217.
    void theSitesChartIsShownAndReloaded() {
        const int before = ChartRequests(*site);
        showChart(korvex::ChartImageAddress());
        QCOMPARE(view()->picture().size(), QSize(345, 217));
        QCOMPARE(ChartRequests(*site), before + 1);

        // "Обновить" and the timer's tick each fetch the picture anew.
        QSignalSpy loaded(window.get(), &TForm5::PageLoaded);
        QTest::mouseClick(reloadButton(), Qt::LeftButton);
        QVERIFY(loaded.wait(kFetchWait));
        QCOMPARE(ChartRequests(*site), before + 2);
        // Emits the timer's signal at once instead of waiting out its interval.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QVERIFY(loaded.wait(kFetchWait));
        QCOMPARE(ChartRequests(*site), before + 3);
        QCOMPARE(loaded.count(), 2);
        QVERIFY(window->Browser() == nullptr);
    }

    // A slow site: NavigateTo returns at once, the old picture stays meanwhile, and neither clicks nor
    // ticks during the fetch start another one.
    void aFetchInProgressStartsNoOther() {
        // A 40 x 30 picture first, so the old one is told apart from the site's 345 x 217 chart
        // that comes next.
        site->setChartAnswer(200, "image/png", Encoded({40, 30}, "PNG"));
        showChart(korvex::ChartImageAddress());
        const QImage old = view()->picture();
        site->chartPicture();
        site->setDelay(std::chrono::milliseconds(2000)); // long enough for the clicks below, however loaded
        const int before = ChartRequests(*site);
        QSignalSpy loaded(window.get(), &TForm5::PageLoaded);
        QTest::mouseClick(reloadButton(), Qt::LeftButton);
        // Nothing loaded straight after the click: the click does not wait for the answer.
        QCOMPARE(loaded.count(), 0);
        // The extra clicks and the tick come only once the held request has reached the site.
        QTRY_COMPARE_WITH_TIMEOUT(ChartRequests(*site), before + 1, kFetchWait);
        for (int i = 0; i < 3; ++i)
            QTest::mouseClick(reloadButton(), Qt::LeftButton);
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QCOMPARE(view()->picture(), old);
        QVERIFY(loaded.wait(kFetchWait));
        QCOMPARE(view()->picture().size(), QSize(345, 217));
        // A second fetch started by the clicks would have reached the site while the first was held.
        QCOMPARE(ChartRequests(*site), before + 1);
        QCOMPARE(loaded.count(), 1);
    }

    // Navigated elsewhere during a fetch: the answer for the old address is dropped, the new one asked for.
    void navigatingDuringAFetchShowsTheNewAddress() {
        // A second site answering at once, while the first holds its answer 2 s, so the picture's
        // size shows which answer was drawn: 40 x 30 from other, 345 x 217 from the first.
        FakeSite other;
        other.setChartAnswer(200, "image/png", Encoded({40, 30}, "PNG"));
        site->setDelay(std::chrono::milliseconds(2000));
        QSignalSpy loaded(window.get(), &TForm5::PageLoaded);
        window->NavigateTo(korvex::ChartImageAddress());
        window->NavigateTo(ChartAddressOf(other));
        QVERIFY(loaded.wait(kFetchWait));
        // One PageLoaded only: the first address's late answer raises none.
        QCOMPARE(loaded.count(), 1);
        QCOMPARE(view()->picture().size(), QSize(40, 30));
        QCOMPARE(ChartRequests(other), 1);
    }

    // The last picture stays, no error box is shown, and the tooltip gives the failure; the next
    // good picture clears it.
    void failedFetchKeepsThePicture_data() {
        // The expected tooltip is a prefix; what follows it can differ.
        QTest::addColumn<int>("status"); // 0: the site is gone
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("tooltip");
        const std::string png = Encoded({40, 30}, "PNG");
        // A real PNG header followed by junk, so reading fails part way.
        QTest::newRow("broken png") << 200 << QByteArray::fromStdString(png.substr(0, 60) + "garbage")
                                    << "The picture cannot be read: ";
        QTest::newRow("broken gif") << 200 << QByteArray("GIF89a\x01") << "The picture cannot be read: ";
        // A few kilobytes that would decode to 34 MiB, past the decoder's 32 MiB.
        QTest::newRow("picture too large to decode")
            << 200 << QByteArray::fromStdString(Encoded({3000, 3000}, "PNG"))
            << "The picture cannot be read: ";
        QTest::newRow("site error") << 404 << QByteArray("<html>Not here</html>") << "HTTP/1.1 404 Not Found";
        // A 500 carrying a valid PNG still fails: the status decides before the body.
        QTest::newRow("server error")
            << 500 << QByteArray::fromStdString(png) << "HTTP/1.1 500 Internal Server Error";
        // Status 0 makes the row destroy its site, so nothing answers at that address.
        QTest::newRow("site gone") << 0 << QByteArray() << "Socket Error # 10061\nConnection refused.";
    }
    void failedFetchKeepsThePicture() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, tooltip);
        // A site per row, so destroying it for "site gone" leaves the shared one alone.
        auto local = std::make_unique<FakeSite>();
        const std::string address = ChartAddressOf(*local);
        showChart(address);
        const QImage old = view()->picture();
        QVERIFY(!old.isNull());

        if (status == 0)
            local.reset();
        else
            local->setChartAnswer(status, "image/png", body.toStdString());
        QStringList boxes;
        // Collects any error box text instead of showing it; the empty function afterwards ends
        // the collecting.
        korvex::ui::SetErrorBoxForTesting([&](const QString &, const QString &text) { boxes << text; });
        QSignalSpy loaded(window.get(), &TForm5::PageLoaded);
        QTest::mouseClick(reloadButton(), Qt::LeftButton);
        QVERIFY(loaded.wait(kFetchWait));
        korvex::ui::SetErrorBoxForTesting({});
        // The spy's first emission carries false for the failed fetch.
        QCOMPARE(loaded.at(0).at(0).toBool(), false);
        QCOMPARE(view()->picture(), old);
        const QString shown = korvex::testing::ToolTipAsShown(view()->toolTip());
        QVERIFY2(shown.startsWith(tooltip), qPrintable(shown));
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('|')));
        QVERIFY(window->Browser() == nullptr);

        // Only when the site still exists: it serves its chart again, and the second emission, at
        // index 1, must succeed and clear the tooltip.
        if (local) {
            local->chartPicture();
            QTest::mouseClick(reloadButton(), Qt::LeftButton);
            QVERIFY(loaded.wait(kFetchWait));
            QCOMPARE(loaded.at(1).at(0).toBool(), true);
            QVERIFY(view()->toolTip().isEmpty());
        }
    }

    // The failure tooltip gives a refusing status line as written, markup and all, when hovered.
    void failureTooltipShowsTheStatusLineAsWritten() {
        korvex::testing::BoundMemory();
        // Markup and an entity in the reason phrase; the tooltip must show these characters as
        // typed, not render them.
        const std::string status =
            "HTTP/1.1 500 <b>x</b> <a href=\"file:///etc/passwd\">y</a> <img src=\"/dev/zero\"> &amp;";
        // Answers one request with this status line, an empty body, and closes.
        korvex::testing::ScriptedServer refusing([&status](korvex::testing::Peer &peer, int) {
            if (peer.ReadRequest())
                peer.Send(status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        QSignalSpy loaded(window.get(), &TForm5::PageLoaded);
        window->NavigateTo("http://www.korvex.localhost:" + std::to_string(refusing.port()) +
                           "/birjacr/mini1.png");
        QVERIFY(loaded.wait(kFetchWait));
        QCOMPARE(loaded.at(0).at(0).toBool(), false);
        // Hiding first means a tooltip left over cannot pass for this one.
        QToolTip::hideText();
        // A help event sent straight to the view's centre raises its tooltip without moving the
        // real pointer.
        const QPoint middle = view()->rect().center();
        QHelpEvent hover(QEvent::ToolTip, middle, view()->mapToGlobal(middle));
        QApplication::sendEvent(view(), &hover);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(korvex::testing::ToolTipAsShown(QToolTip::text()), QString::fromStdString(status));
        QToolTip::hideText();
    }

    // Closing the program while the site holds the answer back ends the fetch instead of waiting.
    void windowDestroyedDuringAFetchCancelsIt() {
        // 100 seconds, far beyond kFetchWait, so the test ending in time shows the fetch was not
        // waited for.
        site->setDelay(std::chrono::milliseconds(100000));
        const int before = ChartRequests(*site);
        window->NavigateTo(korvex::ChartImageAddress());
        // Waits until the request is at the site, so a fetch is really under way when the window
        // goes.
        QTRY_COMPARE_WITH_TIMEOUT(ChartRequests(*site), before + 1, kFetchWait);
        window.reset(); // hangs here, until the test's time-out, when the fetch is not cancelled
    }

    void addressNoOneCouldLoadIsAnError() {
        // NavigateTo throws for an address that cannot be fetched; the reload after it has no
        // address and leaves the view empty.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, window->NavigateTo("no address"));
        QTest::mouseClick(reloadButton(), Qt::LeftButton); // nothing to reload
        QVERIFY(view()->picture().isNull());
    }

    // Any answer that is not a picture goes to the browser; one that cannot start is an error box.
    void browserThatCannotStartIsAnErrorInTheBox() {
        // A file that is not a library, so loading it as the browser module fails.
        QTemporaryFile notAModule;
        QVERIFY(notAModule.open());
        notAModule.write("not a library");
        notAModule.close();
        qputenv("KORVEX_BROWSER_MODULE", notAModule.fileName().toLocal8Bit());
        // HTML sent as image/png: the bytes decide it is no picture, so it goes to the browser.
        site->setChartAnswer(200, "image/png", "<html><body>Биржа закрыта</body></html>");
        QStringList shown;
        korvex::ui::SetErrorBoxForTesting([&](const QString &, const QString &text) { shown << text; });
        korvex::ui::Guarded([&] { window->NavigateTo(korvex::ChartImageAddress()); });
        // The error box comes after NavigateTo returns, hence the polling wait.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, kFetchWait);
        korvex::ui::SetErrorBoxForTesting({});
        // Cleared so later tests see no module setting.
        qunsetenv("KORVEX_BROWSER_MODULE");
        QVERIFY2(shown[0].startsWith("Cannot start the embedded browser: "), qPrintable(shown[0]));
        QVERIFY(window->Browser() == nullptr);
    }
};

// QTEST_MAIN runs each private slot in turn, with init before and cleanup after every test slot.
QTEST_MAIN(ChartWindow)
#include "chart_window_test.moc"
