// The graph and chart windows showing pages of the fake site in the embedded browser.
#include "Unit3.h"
#include "Unit5.h"
#include "Unit6.h"
#include "browser_pane.h"
#include "fake_site.h"
#include "site_addresses.h"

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

    void chartWindowShowsThePictureAndReloadsIt() {
        TForm5 window;
        QSignalSpy loaded(&window, &TForm5::PageLoaded);
        window.show();
        const int before = ChartRequests(*site);
        window.NavigateTo(korvex::ChartImageAddress());
        QVERIFY(loaded.wait(kLoadWait));
        QCOMPARE(loaded.at(0).at(0).toBool(), true);
        QCOMPARE(window.Browser()->url(), QUrl(QString::fromStdString(korvex::ChartImageAddress())));
        QCOMPARE(ChartRequests(*site), before + 1);

        // "Обновить" and the timer's tick both reload the picture from the site.
        QTest::mouseClick(window.findChild<QPushButton *>("Button1"), Qt::LeftButton);
        QVERIFY(loaded.wait(kLoadWait));
        QTRY_COMPARE(ChartRequests(*site), before + 2);
        QVERIFY(QMetaObject::invokeMethod(window.findChild<QTimer *>("Timer1"), "timeout"));
        QVERIFY(loaded.wait(kLoadWait));
        QTRY_COMPARE(ChartRequests(*site), before + 3);
    }
};

QTEST_MAIN(BrowserWindows)
#include "browser_windows_test.moc"
