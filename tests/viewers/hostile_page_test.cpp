// Pages that try to leave the embedded browser, reach other servers or lock the program, shown
// where the site's answers go: the chart window's pane.
#include "core/cp1251.h"
#include "core/site_addresses.h"
#include "fake_site.h"
#include "ui/Unit5.h"
#include "ui/browser_pane.h"
#include "ui/open_address.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

constexpr int kLoadWait = 30000; // the first load starts Qt WebEngine

// A port on 127.0.0.1 that records whether anything connected: the kernel completes the handshake
// into the backlog, which is never accepted, so the check needs no event loop.
class Listener {
  public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int port() const { return port_; }
    bool connected() const {
        pollfd waiting{fd_, POLLIN, 0};
        return poll(&waiting, 1, 0) > 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The page's own sign that it has made its tries: a request for "/marker?..." on the site.
std::vector<std::string> Markers(const korvex::testsite::FakeSite &site) {
    std::vector<std::string> markers;
    for (const std::string &target : site.requests())
        if (target.rfind("/marker", 0) == 0)
            markers.push_back(target);
    return markers;
}

std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

QObject *PageOf(korvex::ui::BrowserPane *pane) {
    for (QObject *child : pane->widget()->findChildren<QObject *>())
        if (child->inherits("QWebEnginePage"))
            return child;
    return nullptr;
}

// The event loop runs, no dialog holds the program and the window closes.
void ExpectTakesInput(QWidget &window) {
    bool ran = false;
    QTimer::singleShot(0, &window, [&ran] { ran = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ran, kLoadWait);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
}

const char kPageType[] = "text/html; charset=windows-1251";

// done() asks for the marker once the page's tries have run their course.
const char kHead[] = "<html><head><title>Биржа</title>"
                     "<script>function done(tag) { new Image().src = '/marker?' + (tag || ''); }</script>";

} // namespace

class HostilePages final : public QObject {
    Q_OBJECT
    std::unique_ptr<korvex::testsite::FakeSite> site;
    std::vector<std::string> opened;

    void showChartPage(TForm5 &window, const std::string &page) {
        site->setChartAnswer(200, kPageType, korvex::Utf8ToCp1251(page));
        QSignalSpy loaded(&window, &TForm5::PageLoaded);
        window.show();
        window.NavigateTo(korvex::ChartImageAddress());
        QVERIFY(loaded.wait(kLoadWait));
        QVERIFY(window.Browser() != nullptr);
    }

  private slots:
    void initTestCase() {
        site = std::make_unique<korvex::testsite::FakeSite>();
        korvex::AddressSettings settings = korvex::BuiltInAddresses();
        settings.siteHost = site->host();
        korvex::SetAddressesForTesting(settings);
        korvex::ui::SetOpenerForTesting(
            [this](QWidget *, const std::string &address) { opened.push_back(address); });
    }
    void cleanupTestCase() { korvex::ui::SetOpenerForTesting({}); }
    void init() { opened.clear(); }
    void cleanup() { site->chartPicture(); }

    // @OTHER@ is 127.0.0.1, @SAMEHOST@ the site's host and @ELSEWHERE@ another host, all at the
    // listener's port; expected is the marker the page asks for when its tries are over.
    void pageStaysInThePane_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("reloaded"); // tries again at the chart's timed reload

        QTest::newRow("script navigation after load")
            << "<script>var n = 0;"
               "setInterval(function () { location.href = '@ELSEWHERE@/away?n=' + n++; }, 50);"
               "setTimeout(done, 700);</script>"
            << "/marker?" << true;
        QTest::newRow("a.click()") << "<a id=a href=\"@ELSEWHERE@/clicked\">a</a><script>"
                                      "onload = function () { document.getElementById('a').click();"
                                      "  var b = document.createElement('a'); b.href = '@OTHER@/b';"
                                      "  b.dispatchEvent(new MouseEvent('click')); setTimeout(done, 400); };"
                                      "</script>"
                                   << "/marker?" << true;
        QTest::newRow("meta refresh")
            << "<meta http-equiv=\"refresh\" content=\"0; url=@ELSEWHERE@/refresh\">"
               "<script>setTimeout(done, 700);</script>"
            << "/marker?" << true;
        QTest::newRow("window.open")
            << "<script>onload = function () { var w = window.open('@ELSEWHERE@/popup');"
               "  window.open('@OTHER@/blank', '_blank');"
               "  done(w === null ? 'none' : 'window'); };</script>"
            << "/marker?none" << false;
        // Dialogs answer at once: after twenty alerts the page asks what confirm and prompt gave, and
        // loops on; a synchronous request, as nothing asynchronous runs inside the loop.
        QTest::newRow("alert loop")
            // Once loaded: a loop that starts sooner keeps the page from ever finishing its load.
            << "<script>addEventListener('load', function () { setTimeout(function () {"
               "  for (var i = 0;; i++) { alert(i); if (i == 20) {"
               "    var x = new XMLHttpRequest();"
               "    x.open('GET', '/marker?' + confirm('c') + ',' + prompt('p', 'd'), false);"
               "    try { x.send(); } catch (e) {} } } }, 0); });</script>"
            << "/marker?false,null" << false;
        // Each try goes to 127.0.0.1 and to the site's host at the listener's port.
        const QString each = "<script>"
                             "function image(src) { return new Promise(function (settle) {"
                             "  var i = new Image(); i.onload = i.onerror = settle; i.src = src; }); }"
                             "function socket(url) { return new Promise(function (settle) {"
                             "  try { var s = new WebSocket(url); s.onerror = s.onclose = settle; }"
                             "  catch (e) { settle(); } }); }"
                             "Promise.all(['@OTHER@', '@SAMEHOST@'].map(function (base) { return ";
        const QString then = "; })).then(function () { setTimeout(done, 300); });</script>";
        QTest::newRow("fetch to another port")
            << each + "fetch(base + '/fetch', {mode: 'no-cors'}).catch(function () {})" + then << "/marker?"
            << true;
        QTest::newRow("XMLHttpRequest to another port")
            << each +
                   "new Promise(function (settle) { var x = new XMLHttpRequest(); x.open('GET', base + "
                   "'/xhr');"
                   "  x.onloadend = settle; x.send(); })" +
                   then
            << "/marker?" << false;
        QTest::newRow("WebSocket to another port")
            << each + "socket(base.replace('http', 'ws') + '/socket')" + then << "/marker?" << true;
        QTest::newRow("image to another port")
            << each + "image(base + '/image')" + then << "/marker?" << false;
        QTest::newRow("beacon to another port")
            << each + "navigator.sendBeacon(base + '/beacon', 'x')" + then << "/marker?" << false;
        QTest::newRow("frame from another port")
            << "<iframe src=\"@OTHER@/frame\"></iframe><iframe src=\"@SAMEHOST@/frame\"></iframe>"
               "<script>onload = function () { setTimeout(done, 300); };</script>"
            << "/marker?" << false;
        QTest::newRow("same-host other-port navigation")
            << "<form id=f action=\"@SAMEHOST@/form\" method=post><input name=q value=1></form><script>"
               "onload = function () { setTimeout(function () { location.href = '@SAMEHOST@/away'; }, 0);"
               "  setTimeout(function () { document.getElementById('f').submit(); }, 100);"
               "  setTimeout(done, 700); };</script>"
            << "/marker?" << true;
        // Refused at once: every promise settles, none waits for an answer that never comes.
        QTest::newRow("permission request")
            << "<script>var got = [];"
               "var asks = [Notification.requestPermission().then(function (r) { got.push('n=' + r); }),"
               "  new Promise(function (settle) { navigator.geolocation.getCurrentPosition("
               "    function () { got.push('g=yes'); settle(); },"
               "    function (e) { got.push('g=' + e.code); settle(); }); }),"
               "  navigator.mediaDevices.getUserMedia({audio: true, video: true}).then("
               "    function () { got.push('m=yes'); }, function (e) { got.push('m=no'); }),"
               "  navigator.clipboard.readText().then("
               "    function () { got.push('c=yes'); }, function () { got.push('c=no'); })];"
               "Promise.all(asks).then(function () { done(got.sort().join('&')); });</script>"
            << "/marker?c=no&g=1&m=no&n=denied" << false;
    }

    void pageStaysInThePane() {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QFETCH(bool, reloaded);
        Listener listener;
        const std::string port = std::to_string(listener.port());
        std::string page = kHead + std::string("</head><body>") + body.toStdString() + "</body></html>";
        page = Replaced(page, "@OTHER@", "http://127.0.0.1:" + port);
        page = Replaced(page, "@SAMEHOST@", "http://korvex.localhost:" + port);
        page = Replaced(page, "@ELSEWHERE@", "http://elsewhere.localhost:" + port);
        const std::size_t before = Markers(*site).size();

        TForm5 window;
        showChartPage(window, page);
        if (QTest::currentTestFailed())
            return;
        const QUrl chart(QString::fromStdString(korvex::ChartImageAddress()));
        for (int round = 1; round <= (reloaded ? 2 : 1); ++round) {
            if (round > 1) // the chart's timer fetches again; the same page goes back to the pane
                QVERIFY(QMetaObject::invokeMethod(window.findChild<QTimer *>("Timer1"), "timeout"));
            QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + round, kLoadWait);
            QCOMPARE(QString::fromStdString(Markers(*site).back()), expected);
            QCOMPARE(window.Browser()->url(), chart);
            QCOMPARE(opened, std::vector<std::string>{});
            QVERIFY(!listener.connected());
        }
        ExpectTakesInput(window);
    }

    // A click counts for about a second: a page's try well after it stays in the pane.
    void pageTryLongAfterAClickStaysInThePane() {
        Listener listener;
        const std::string late = "http://elsewhere.localhost:" + std::to_string(listener.port()) + "/late";
        TForm5 window;
        // A link within the page, so the click itself goes nowhere.
        showChartPage(window,
                      std::string(kHead) +
                          "</head><body><a href=\"#here\" style=\"position:fixed;left:0;top:0;"
                          "width:100%;height:100%\" onclick=\"setTimeout(function () {"
                          " location.href = '" +
                          late +
                          "'; setTimeout(function () { done('late'); }, 300); }, 1500);\">a</a>"
                          "<script>setTimeout(function () { done('ready'); }, 300);</script></body></html>");
        if (QTest::currentTestFailed())
            return;
        // Clicked once the page has been up a while: Chromium may drop input sent right after the load.
        QTRY_VERIFY_WITH_TIMEOUT(!Markers(*site).empty() && Markers(*site).back() == "/marker?ready",
                                 kLoadWait);
        const std::size_t before = Markers(*site).size();
        QWidget *pane = window.Browser()->widget();
        QWidget *input = pane->focusProxy() ? pane->focusProxy() : pane;
        QTest::mouseClick(input, Qt::LeftButton, {}, input->rect().center());
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 1, kLoadWait);
        QCOMPARE(Markers(*site).back(), std::string("/marker?late"));
        QCOMPARE(opened, std::vector<std::string>{});
        QVERIFY(!listener.connected());
        QCOMPARE(window.Browser()->url().adjusted(QUrl::RemoveFragment),
                 QUrl(QString::fromStdString(korvex::ChartImageAddress())));
    }

    // A killed renderer leaves the window as it was; the chart's next reload starts another one, and
    // the user's click in the new one still counts.
    void killedRendererIsReplacedAtTheNextReload() {
        const std::string link =
            "http://elsewhere.localhost:" + std::to_string(korvex::testsite::ClosedPort()) + "/";
        TForm5 window;
        showChartPage(
            window,
            std::string(kHead) + "</head><body><a href=\"" + link +
                "\" style=\"position:fixed;left:0;top:0;width:100%;height:100%\">a</a>"
                "<script>onload = function () { setTimeout(function () { done('up'); }, 300); };</script>"
                "</body></html>");
        if (QTest::currentTestFailed())
            return;
        QObject *page = PageOf(window.Browser());
        QVERIFY(page != nullptr);
        const qint64 pid = page->property("renderProcessPid").toLongLong();
        QVERIFY(pid > 0);
        QSignalSpy terminated(page, SIGNAL(renderProcessTerminated(RenderProcessTerminationStatus, int)));
        QVERIFY(terminated.isValid());
        QCOMPARE(kill(static_cast<pid_t>(pid), SIGKILL), 0);
        QVERIFY(terminated.wait(kLoadWait));
        QVERIFY(window.isVisible());
        QVERIFY(window.Browser()->widget()->isVisible());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);

        const std::size_t before = Markers(*site).size();
        QSignalSpy loaded(&window, &TForm5::PageLoaded);
        QVERIFY(QMetaObject::invokeMethod(window.findChild<QTimer *>("Timer1"), "timeout"));
        QVERIFY(loaded.wait(kLoadWait));
        QCOMPARE(loaded.last().at(0).toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 1, kLoadWait);
        page = PageOf(window.Browser()); // every load is a fresh page
        QVERIFY(page != nullptr);
        const qint64 next = page->property("renderProcessPid").toLongLong();
        QVERIFY(next > 0);
        QVERIFY(next != pid);
        QCOMPARE(window.Browser()->title(), QString::fromUtf8("Биржа"));

        QWidget *pane = window.Browser()->widget();
        QWidget *input = pane->focusProxy() ? pane->focusProxy() : pane;
        QTest::mouseClick(input, Qt::LeftButton, {}, input->rect().center());
        QTRY_COMPARE_WITH_TIMEOUT(opened, std::vector<std::string>{link}, kLoadWait);
        ExpectTakesInput(window);
    }
};

QTEST_MAIN(HostilePages)
#include "hostile_page_test.moc"
