// The graph and chart windows showing pages of the fake site in the embedded browser.
#include "core/cp1251.h"
#include "core/site_addresses.h"
#include "fake_site.h"
#include "ui/Unit3.h"
#include "ui/Unit5.h"
#include "ui/Unit6.h"
#include "ui/browser_pane.h"
#include "ui/open_address.h"
#include "ui/picture_view.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

constexpr int kLoadWait = 30000; // the first load starts Qt WebEngine

template <typename Window>
void ExpectGraphShown(Window &window, korvex::testsite::FakeSite &site, const std::string &number,
                      const QSize &paneSize) {
    QSignalSpy loaded(&window, &Window::PageLoaded);
    window.show();
    window.NavigateTo(korvex::GraphAddress(number));
    QCOMPARE(loaded.count(), 0); // returns before the page is in
    QVERIFY(loaded.wait(kLoadWait));
    QCOMPARE(loaded.at(0).at(0).toBool(), true);
    QCOMPARE(window.Browser()->title(),
             QString::fromUtf8("График пользователя ") + QString::fromStdString(number));
    QCOMPARE(window.Browser()->url(), QUrl(QString::fromStdString(korvex::GraphAddress(number))));
    QCOMPARE(window.Browser()->widget()->size(), paneSize);
    const auto requests = site.requests();
    QVERIFY(std::count(requests.begin(), requests.end(), "/grafuser.php?uid=" + number) >= 1);
}

int ChartRequests(const korvex::testsite::FakeSite &site) {
    const auto requests = site.requests();
    return static_cast<int>(std::count(requests.begin(), requests.end(), "/birjacr/mini1.png"));
}

bool WebEngineLoaded() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("WebEngine");
}

// The chart window's tab order from SpinEdit1 round; the browser's pane and what it holds are "browser".
QStringList TabOrder(TForm5 &window) {
    QWidget *const start = window.findChild<QWidget *>("SpinEdit1");
    QWidget *pane = window.Browser() ? window.Browser()->widget() : nullptr;
    QStringList order;
    QWidget *widget = start;
    do {
        if (widget->focusPolicy() & Qt::TabFocus && widget->isVisibleTo(&window)) {
            if (pane && (widget == pane || pane->isAncestorOf(widget))) {
                if (order.isEmpty() || order.last() != "browser")
                    order << "browser";
            } else if (!widget->objectName().isEmpty()) {
                order << widget->objectName();
            }
        }
        widget = widget->nextInFocusChain();
    } while (widget != start);
    return order;
}

const char kPageType[] = "text/html; charset=windows-1251";
const char kClosedPage[] = "<html><head><title>Биржа закрыта</title></head><body>Торги не идут</body></html>";

} // namespace

class BrowserWindows final : public QObject {
    Q_OBJECT
    std::unique_ptr<korvex::testsite::FakeSite> site;

  private slots:
    void initTestCase() {
        site = std::make_unique<korvex::testsite::FakeSite>();
        korvex::AddressSettings settings = korvex::BuiltInAddresses();
        settings.siteHost = site->host();
        korvex::SetAddressesForTesting(settings);
    }

    // First, while nothing has loaded the module: with it at hand, the picture still needs no browser.
    void chartPictureLoadsNoBrowser() {
        TForm5 window;
        QSignalSpy loaded(&window, &TForm5::PageLoaded);
        window.show();
        window.NavigateTo(korvex::ChartImageAddress());
        QVERIFY(loaded.wait(kLoadWait));
        QTest::mouseClick(window.findChild<QPushButton *>("Button1"), Qt::LeftButton);
        QVERIFY(loaded.wait(kLoadWait));
        QCOMPARE(loaded.count(), 2);
        QVERIFY(window.Browser() == nullptr);
        QVERIFY(!WebEngineLoaded());
    }

    void addressTheBrowserRefusesIsAnError() {
        TForm3 window;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, window.NavigateTo("no address"));
        QVERIFY(window.Browser() == nullptr);
    }

    void graphByNumberWindowShowsTheGraph() {
        TForm3 window;
        ExpectGraphShown(window, *site, "100234", QSize(545, 401));
    }

    void graphByNickWindowShowsTheGraphAndIsReused() {
        TForm6 window;
        ExpectGraphShown(window, *site, "100777", QSize(537, 385));
        korvex::ui::BrowserPane *const pane = window.Browser();
        ExpectGraphShown(window, *site, "100500", QSize(537, 385));
        QCOMPARE(window.Browser(), pane);
        window.resize(800, 600); // maximised or resized, the browser fills the window
        QTRY_COMPARE(pane->widget()->size(), QSize(800, 600));
    }

    // A page at the chart address is the browser's; it stays the view, reloaded by the browser, until
    // the site answers with a picture again.
    void chartWindowShowsAPageInTheBrowser() {
        TForm5 window;
        auto *view = window.findChild<korvex::ui::PictureView *>("WebBrowser2");
        auto *button = window.findChild<QPushButton *>("Button1");
        QSignalSpy loaded(&window, &TForm5::PageLoaded);
        window.show();
        window.findChild<QCheckBox *>("CheckBox1")->setChecked(true); // the settings panel in the tab order
        site->setChartAnswer(200, kPageType, korvex::Utf8ToCp1251(kClosedPage));
        int requests = ChartRequests(*site);
        window.NavigateTo(korvex::ChartImageAddress());
        QVERIFY(loaded.wait(kLoadWait));
        QCOMPARE(loaded.at(0).at(0).toBool(), true);
        QVERIFY(window.Browser() != nullptr);
        QCOMPARE(window.Browser()->title(), QString::fromUtf8("Биржа закрыта"));
        QCOMPARE(window.Browser()->url(), QUrl(QString::fromStdString(korvex::ChartImageAddress())));
        QVERIFY(window.Browser()->widget()->isVisible());
        QCOMPARE(window.Browser()->widget()->size(), QSize(345, 217));
        const QStringList settings{"SpinEdit1", "CheckBox2", "TrackBar1", "CheckBox1", "Button1"};
        QCOMPARE(TabOrder(window), settings + QStringList{"browser"});
        requests += 2; // the window's look, then the browser's load
        QCOMPARE(ChartRequests(*site), requests);

        // "Обновить": the window asks, then the browser reloads the page it shows.
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(loaded.wait(kLoadWait));
        requests += 2;
        QTRY_COMPARE(ChartRequests(*site), requests);
        QVERIFY(window.Browser()->widget()->isVisible());

        // A picture again: drawn by the window, the browser hidden and not asked.
        site->chartPicture();
        korvex::ui::BrowserPane *const pane = window.Browser();
        QVERIFY(QMetaObject::invokeMethod(window.findChild<QTimer *>("Timer1"), "timeout"));
        QVERIFY(loaded.wait(kLoadWait));
        QCOMPARE(loaded.last().at(0).toBool(), true);
        requests += 1;
        QCOMPARE(ChartRequests(*site), requests);
        QCOMPARE(view->picture().size(), QSize(345, 217));
        QVERIFY(!pane->widget()->isVisible());
        QCOMPARE(TabOrder(window), settings + QStringList{"WebBrowser2"});
        QCOMPARE(view->grab().toImage().pixelColor(0, 0), view->picture().pixelColor(0, 0));

        // And a page once more: the same browser shows it again.
        site->setChartAnswer(200, kPageType, korvex::Utf8ToCp1251(kClosedPage));
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(loaded.wait(kLoadWait));
        QCOMPARE(window.Browser(), pane);
        QVERIFY(pane->widget()->isVisible());
        requests += 2;
        QTRY_COMPARE(ChartRequests(*site), requests);
        site->chartPicture();
    }

    // A closed chart window keeps reloading by its timer, but its page waits for the next showing:
    // no browser load while no one can see it.
    void hiddenChartWindowLoadsItsPageWhenShown() {
        TForm5 window;
        QSignalSpy loaded(&window, &TForm5::PageLoaded);
        window.show();
        site->setChartAnswer(200, kPageType, korvex::Utf8ToCp1251(kClosedPage));
        window.NavigateTo(korvex::ChartImageAddress());
        QVERIFY(loaded.wait(kLoadWait));
        int requests = ChartRequests(*site);
        window.close();
        QVERIFY(QMetaObject::invokeMethod(window.findChild<QTimer *>("Timer1"), "timeout"));
        QTRY_COMPARE_WITH_TIMEOUT(ChartRequests(*site), requests + 1, kLoadWait); // the window's own fetch
        QVERIFY(!loaded.wait(1000));
        QCOMPARE(ChartRequests(*site), requests + 1);

        loaded.clear();
        window.show();
        QVERIFY(loaded.wait(kLoadWait));
        QCOMPARE(loaded.last().at(0).toBool(), true);
        QCOMPARE(ChartRequests(*site), requests + 2);
        QCOMPARE(window.Browser()->title(), QString::fromUtf8("Биржа закрыта"));
        site->chartPicture();
    }

    // A page from the site that sends itself elsewhere and opens a popup stays where it is; only a
    // link the user clicks goes to the user's browser, once for the click, and the pane still stays.
    void pageStaysOnTheSite() {
        korvex::testsite::FakeSite elsewhere;
        std::vector<std::string> opened;
        korvex::ui::SetOpenerForTesting(
            [&opened](QWidget *, const std::string &address) { opened.push_back(address); });
        const std::string other = "http://elsewhere.localhost:" + std::to_string(elsewhere.port()) + "/";
        const std::string page =
            "<html><head><title>Биржа</title></head><body>"
            "<a href=\"" +
            other +
            "clicked\" style=\"position:fixed;left:0;top:0;width:100%;height:100%\""
            " onclick=\"setTimeout(function () { location.href = '" +
            other +
            "after'; }, 100); setTimeout(function () { new Image().src = '/clicked'; }, 400);\">ссылка</a>"
            "<script>window.open('" +
            other +
            "popup');"
            "location.href = '" +
            other +
            "away';"
            "setTimeout(function () { new Image().src = '/marker'; }, 300);</script></body></html>";
        site->setChartAnswer(200, kPageType, korvex::Utf8ToCp1251(page));
        TForm5 window;
        QSignalSpy loaded(&window, &TForm5::PageLoaded);
        window.show();
        window.NavigateTo(korvex::ChartImageAddress());
        QVERIFY(loaded.wait(kLoadWait));
        const auto marked = [this] {
            const auto requests = site->requests();
            return std::count(requests.begin(), requests.end(), "/marker") > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(marked(), kLoadWait); // the page is still there after its tries
        const QUrl chart(QString::fromStdString(korvex::ChartImageAddress()));
        QCOMPARE(window.Browser()->url(), chart);
        QVERIFY(elsewhere.requests().empty());
        QVERIFY(opened.empty());

        QWidget *pane = window.Browser()->widget();
        QWidget *input = pane->focusProxy() ? pane->focusProxy() : pane;
        QTest::mouseClick(input, Qt::LeftButton, {}, input->rect().center());
        QTRY_COMPARE_WITH_TIMEOUT(opened, std::vector<std::string>{other + "clicked"}, kLoadWait);
        // The click's gesture is spent: the page's own try right after it stays in the pane too.
        const auto clickedMarks = [this] {
            const auto requests = site->requests();
            return std::count(requests.begin(), requests.end(), "/clicked");
        };
        QTRY_COMPARE_WITH_TIMEOUT(clickedMarks(), 1, kLoadWait);
        QCOMPARE(opened, std::vector<std::string>{other + "clicked"});
        QCOMPARE(window.Browser()->url(), chart);

        // A key on the link the click focused is the user's too, again once.
        QTest::keyClick(input, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(clickedMarks(), 2, kLoadWait);
        QCOMPARE(opened, (std::vector<std::string>{other + "clicked", other + "clicked"}));
        QCOMPARE(window.Browser()->url(), chart);
        QVERIFY(elsewhere.requests().empty());
        korvex::ui::SetOpenerForTesting({});
        site->chartPicture();
    }
};

QTEST_MAIN(BrowserWindows)
#include "browser_windows_test.moc"
