// Pages that try to leave the embedded browser, reach other servers or lock the program, shown
// where the site's answers go: the chart window's pane.
#include "core/cp1251.h"
#include "core/site_addresses.h"
#include "fake_site.h"
#include "support/loopback_listener.h"
#include "ui/Unit3.h"
#include "ui/Unit5.h"
#include "ui/browser_pane.h"
#include "ui/open_address.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kLoadWait = 30000; // the first load starts Qt WebEngine

// A port on 127.0.0.1 that records whether anything connected: the kernel completes the handshake
// into the backlog, which is never accepted, so the check needs no event loop.
class Listener {
  public:
    Listener() {
        fd_ = ListenOnLoopback(64, 0, port_);
        if (fd_ < 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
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

// A UDP port on 127.0.0.1 that counts the datagrams sent to it (STUN, TURN, QUIC).
class DatagramListener {
  public:
    DatagramListener() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot bind on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~DatagramListener() { close(fd_); }
    DatagramListener(const DatagramListener &) = delete;
    DatagramListener &operator=(const DatagramListener &) = delete;

    int port() const { return port_; }
    int received() {
        char buffer[2048];
        while (recv(fd_, buffer, sizeof buffer, 0) >= 0)
            ++count_;
        return count_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    int count_ = 0;
};

// WebRTC gathers candidates only on an interface other than loopback.
bool HasOutsideInterface() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
            !(entry->ifa_flags & IFF_LOOPBACK))
            found = true;
    freeifaddrs(list);
    return found;
}

// The processor time of a process in clock ticks, or -1 once it is gone.
long long CpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13 || fields[0] == "Z")
        return -1;
    return fields[11].toLongLong() + fields[12].toLongLong();
}

// The share of one core a process used over the next half second; 0 when it is gone.
double CoreShare(qint64 pid) {
    const long long before = CpuTicks(pid);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(500);
    const long long after = CpuTicks(pid);
    if (before < 0 || after < 0)
        return 0;
    return double(after - before) / double(sysconf(_SC_CLK_TCK)) / (double(clock.elapsed()) / 1000.0);
}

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

qint64 RendererOf(korvex::ui::BrowserPane *pane);

QObject *PageOf(korvex::ui::BrowserPane *pane) {
    for (QObject *child : pane->widget()->findChildren<QObject *>())
        if (child->inherits("QWebEnginePage"))
            return child;
    return nullptr;
}

qint64 RendererOf(korvex::ui::BrowserPane *pane) {
    QObject *page = PageOf(pane);
    return page ? page->property("renderProcessPid").toLongLong() : 0;
}

void Click(korvex::ui::BrowserPane *pane, QPoint at = {}) {
    QWidget *view = pane->widget();
    QWidget *input = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseClick(input, Qt::LeftButton, {}, at.isNull() ? input->rect().center() : at);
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
// frameWindow() gives the window of a fresh blank frame, the page's way round a fence of its own world.
const char kHead[] = "<html><head><title>Биржа</title>"
                     "<script>function done(tag) { new Image().src = '/marker?' + (tag || ''); }"
                     "function frameWindow() { var f = document.createElement('iframe');"
                     "  document.body.appendChild(f); return f.contentWindow; }</script>";

} // namespace

class HostilePages final : public QObject {
    Q_OBJECT
    std::unique_ptr<korvex::testsite::FakeSite> site;
    std::vector<std::string> opened;
    QTemporaryDir data; // the engine keeps nothing on disk: its profile is off the record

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
        QVERIFY(data.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data.filePath("data")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(data.filePath("cache")));
        if (!HasOutsideInterface())
            qInfo("no interface besides loopback: the peer-connection case shows only that nothing is sent");
        site = std::make_unique<korvex::testsite::FakeSite>();
        korvex::AddressSettings settings = korvex::BuiltInAddresses();
        settings.siteHost = site->host();
        korvex::SetAddressesForTesting(settings);
        korvex::ui::SetOpenerForTesting(
            [this](QWidget *, const std::string &address) { opened.push_back(address); });
    }
    void cleanupTestCase() {
        korvex::ui::SetOpenerForTesting({});
        QDirIterator files(data.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (files.hasNext())
            QVERIFY2(!files.next().contains(QLatin1String("QtWebEngine")), qPrintable(files.filePath()));
    }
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

        // What the interceptor never sees. Each is tried in the page and in a blank frame, which
        // the page's own fence does not reach; the marker tells what the page itself found.
        QTest::newRow("shared worker's socket to another port")
            << "<script>onload = function () { var found = [];"
               "  [window, frameWindow()].forEach(function (scope) { found.push(typeof scope.SharedWorker);"
               "    if (scope.SharedWorker) try { new scope.SharedWorker('data:text/javascript,' +"
               "      encodeURIComponent(\"new WebSocket('@OTHERWS@/shared'); new "
               "WebSocket('@SAMEHOSTWS@/shared');\"));"
               "    } catch (e) {} });"
               "  setTimeout(function () { done(found[0]); }, 1500); };</script>"
            << "/marker?undefined" << false;
        // The site never sees the worker's script asked for ("unseen").
        QTest::newRow("service worker's socket to another port")
            << "<script>onload = function () { var found = [String('serviceWorker' in navigator)];"
               "  var tries = [window, frameWindow()].map(function (scope) {"
               "    if (!scope.navigator.serviceWorker) return Promise.resolve();"
               "    return scope.navigator.serviceWorker.register('/birjacr/mini1.png?unseen=sw')"
               "      .then(function () { found.push('registered'); }, function () {}); });"
               "  Promise.all(tries).then(function () { setTimeout(function () { done(found.join(',')); }, "
               "1000); });"
               "};</script>"
            << "/marker?false" << false;
        // STUN and TURN at the UDP listener, TURN over TCP at the TCP one.
        QTest::newRow("peer connection's ICE to local servers")
            << "<script>onload = function () { var found = [];"
               "  var tries = [window, frameWindow()].map(function (scope) {"
               "    var Peer = scope.RTCPeerConnection || scope.webkitRTCPeerConnection;"
               "    found.push(typeof Peer);"
               "    if (!Peer) return Promise.resolve();"
               "    return new Promise(function (settle) { try {"
               "      var pc = new Peer({iceServers: [{urls: 'stun:127.0.0.1:@UDP@'}, {urls:"
               "        ['turn:127.0.0.1:@UDP@?transport=udp', 'turn:127.0.0.1:@PORT@?transport=tcp'],"
               "        username: 'u', credential: 'p'}]});"
               "      pc.createDataChannel('d');"
               "      pc.onicegatheringstatechange = function () {"
               "        if (pc.iceGatheringState == 'complete') settle(); };"
               "      pc.createOffer().then(function (offer) { return pc.setLocalDescription(offer); })"
               "        .catch(settle);"
               "      setTimeout(settle, 5000); } catch (e) { settle(); } }); });"
               "  Promise.all(tries).then(function () { setTimeout(function () { done(found[0]); }, 1000); "
               "});"
               "};</script>"
            << "/marker?undefined" << false;
        // Kept in memory: cleanupTestCase() finds nothing of the engine's on disk.
        QTest::newRow("page's own databases")
            << "<script>var r = indexedDB.open('db', 1);"
               "r.onupgradeneeded = function () { r.result.createObjectStore('s'); };"
               "r.onsuccess = function () { var t = r.result.transaction('s', 'readwrite');"
               "  t.objectStore('s').put(1, 'k');"
               "  t.oncomplete = function () { caches.open('c').then(function (c) {"
               "    return c.put('/x', new Response('y')); }).then(function () { done('stored'); },"
               "    function () { done('no cache'); }); }; };"
               "r.onerror = function () { done('no database'); };</script>"
            << "/marker?stored" << false;
        QTest::newRow("WebTransport to another port")
            << "<script>onload = function () { var found = [];"
               "  [window, frameWindow()].forEach(function (scope) { found.push(typeof scope.WebTransport);"
               "    if (scope.WebTransport) try { new scope.WebTransport('https://127.0.0.1:@UDP@/t')"
               "      .ready.catch(function () {}); } catch (e) {} });"
               "  setTimeout(function () { done(found[0]); }, 1500); };</script>"
            << "/marker?undefined" << false;
    }

    void pageStaysInThePane() {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QFETCH(bool, reloaded);
        Listener listener;
        DatagramListener datagrams;
        const std::string port = std::to_string(listener.port());
        std::string page = kHead + std::string("</head><body>") + body.toStdString() + "</body></html>";
        page = Replaced(page, "@OTHERWS@", "ws://127.0.0.1:" + port);
        page = Replaced(page, "@SAMEHOSTWS@", "ws://korvex.localhost:" + port);
        page = Replaced(page, "@OTHER@", "http://127.0.0.1:" + port);
        page = Replaced(page, "@SAMEHOST@", "http://korvex.localhost:" + port);
        page = Replaced(page, "@ELSEWHERE@", "http://elsewhere.localhost:" + port);
        page = Replaced(page, "@PORT@", port);
        page = Replaced(page, "@UDP@", std::to_string(datagrams.port()));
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
            QVERIFY(!listener.connected());
            QCOMPARE(datagrams.received(), 0);
            const auto requests = site->requests();
            QVERIFY(std::none_of(requests.begin(), requests.end(), [](const std::string &target) {
                return target.find("unseen") != std::string::npos;
            }));
            QCOMPARE(opened, std::vector<std::string>{});
            QCOMPARE(window.Browser()->url(), chart);
            QCOMPARE(QString::fromStdString(Markers(*site).back()), expected);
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

    // A page's press and key handlers that send it elsewhere open nothing; only the link the user
    // clicked opens, and only its own address.
    void onlyTheClickedLinkOpens() {
        const std::string elsewhere =
            "http://elsewhere.localhost:" + std::to_string(korvex::testsite::ClosedPort());
        TForm5 window;
        showChartPage(
            window,
            std::string(kHead) + "</head><body style=\"margin:0\"><a href=\"" + elsewhere +
                "/link\" style=\"position:fixed;left:0;top:0;width:50%;height:100%\">a</a><script>"
                "var n = 0;"
                "addEventListener('mousedown', function () { location.href = '" +
                elsewhere +
                "/down?' + n++; });"
                "addEventListener('keydown', function () { location.href = '" +
                elsewhere +
                "/key?' + n++; });"
                "addEventListener('mouseup', function () { setTimeout(function () { done('up'); }, 300); });"
                "addEventListener('keyup', function () { setTimeout(function () { done('key'); }, 300); });"
                "setTimeout(function () { done('ready'); }, 300);</script></body></html>");
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(!Markers(*site).empty() && Markers(*site).back() == "/marker?ready",
                                 kLoadWait);
        QWidget *view = window.Browser()->widget();
        QWidget *input = view->focusProxy() ? view->focusProxy() : view;
        std::size_t before = Markers(*site).size();
        Click(window.Browser(), QPoint(input->width() * 3 / 4, input->height() / 2)); // blank space
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 1, kLoadWait);
        QTest::keyClick(input, Qt::Key_A);
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 2, kLoadWait);
        QCOMPARE(Markers(*site).back(), std::string("/marker?key"));
        QCOMPARE(opened, std::vector<std::string>{});

        before = Markers(*site).size();
        Click(window.Browser(), QPoint(input->width() / 4, input->height() / 2)); // on the link
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 1, kLoadWait);
        QTRY_COMPARE_WITH_TIMEOUT(opened, std::vector<std::string>{elsewhere + "/link"}, kLoadWait);
        QCOMPARE(window.Browser()->url(), QUrl(QString::fromStdString(korvex::ChartImageAddress())));
        ExpectTakesInput(window);
    }

    // A closed window's page ends: a busy loop stops using the processor, and the page comes back
    // when the window is shown again.
    void closedWindowEndsItsPage() {
        TForm5 window;
        const std::size_t before = Markers(*site).size();
        showChartPage(window, std::string(kHead) +
                                  "</head><body><script>onload = function () {"
                                  "  done('busy'); setTimeout(function () { for (;;) {} }, 500); };"
                                  "</script></body></html>");
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 1, kLoadWait);
        const qint64 pid = RendererOf(window.Browser());
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(CoreShare(pid) > 0.3, kLoadWait); // the loop runs
        window.close();
        QTRY_VERIFY_WITH_TIMEOUT(CoreShare(pid) < 0.05, 6000); // well before the hidden renderer's bound

        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 2, kLoadWait);
        QCOMPARE(window.Browser()->url(), QUrl(QString::fromStdString(korvex::ChartImageAddress())));
        window.close();
    }

    // A leave-page handler after a real click keeps nothing: the next graph asked for is shown.
    void leavePageQuestionPinsNothing() {
        site->setChartAnswer(200, kPageType,
                             korvex::Utf8ToCp1251(std::string(kHead) +
                                                  "</head><body><script>"
                                                  "onbeforeunload = function (e) { e.preventDefault();"
                                                  "  return e.returnValue = 'stay'; };"
                                                  "onclick = function () { done('clicked'); };"
                                                  "setTimeout(function () { done('pinned'); }, 300);</script>"
                                                  "</body></html>"));
        TForm3 window;
        QSignalSpy loaded(&window, &TForm3::PageLoaded);
        window.show();
        const std::size_t before = Markers(*site).size();
        window.NavigateTo(korvex::ChartImageAddress());
        QVERIFY(loaded.wait(kLoadWait));
        QTRY_COMPARE_WITH_TIMEOUT(Markers(*site).size(), before + 1, kLoadWait);
        // A real gesture, so Chromium would ask before leaving; clicked again until the page has it, as
        // input sent right after a load may be dropped.
        QTRY_VERIFY_WITH_TIMEOUT((Click(window.Browser()), Markers(*site).back() == "/marker?clicked"),
                                 kLoadWait);
        for (const char *number : {"100234", "100777"}) {
            loaded.clear();
            window.NavigateTo(korvex::GraphAddress(number));
            QVERIFY(loaded.wait(kLoadWait));
            QCOMPARE(loaded.last().at(0).toBool(), true);
            QCOMPARE(window.Browser()->title(), QString::fromUtf8("График пользователя ") + number);
        }
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    // A renderer growing past its memory bound is ended; the window and its pane stay. The page stops
    // by itself at 1.5 GiB, so a missing bound cannot take the machine's memory.
    void rendererPastItsMemoryIsEnded() {
        TForm5 window;
        showChartPage(
            window, std::string(kHead) +
                        "</head><body><script>var keep = [], mib = 0;"
                        "function grow() { if (mib >= 1536) { done('cap'); return; }"
                        "  var block = new Uint8Array(16 << 20); block.fill(1); keep.push(block); mib += 16;"
                        "  setTimeout(grow, 10); }"
                        "onload = function () { done('growing'); grow(); };</script></body></html>");
        if (QTest::currentTestFailed())
            return;
        QObject *page = PageOf(window.Browser());
        QVERIFY(page != nullptr);
        QSignalSpy terminated(page, SIGNAL(renderProcessTerminated(RenderProcessTerminationStatus, int)));
        QVERIFY(terminated.isValid());
        QVERIFY(terminated.wait(kLoadWait));
        QCOMPARE(Markers(*site).back(), std::string("/marker?growing"));
        QVERIFY(window.isVisible());
        QVERIFY(window.Browser()->widget()->isVisible());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        window.close();
    }

    // A busy renderer nobody sees is ended after about 10 s; a visible one is left alone.
    void busyRendererOfAMinimisedWindowIsEnded() {
        TForm5 window;
        showChartPage(window, std::string(kHead) +
                                  "</head><body><script>onload = function () {"
                                  "  done('busy'); setTimeout(function () { for (;;) {} }, 500); };"
                                  "</script></body></html>");
        if (QTest::currentTestFailed())
            return;
        QObject *page = PageOf(window.Browser());
        QVERIFY(page != nullptr);
        QSignalSpy terminated(page, SIGNAL(renderProcessTerminated(RenderProcessTerminationStatus, int)));
        QVERIFY(!terminated.wait(12000)); // seen: runs on
        window.showMinimized();
        QVERIFY(terminated.wait(2 * kLoadWait));
        window.close();
    }
};

int main(int argc, char *argv[]) {
    // The whole test in a network namespace of its own with a veth pair beside loopback: WebRTC
    // gathers only on an interface other than loopback, and nothing can leave the machine.
    if (!qEnvironmentVariableIsSet("KORVEX_TEST_NETNS") &&
        std::system("unshare -rn ip link set lo up >/dev/null 2>&1") == 0) {
        setenv("KORVEX_TEST_NETNS", "1", 1);
        std::vector<char *> args{
            const_cast<char *>("unshare"), const_cast<char *>("-rn"), const_cast<char *>("sh"),
            const_cast<char *>("-c"),
            const_cast<char *>("ip link set lo up && ip link add korvex0 type veth peer name korvex1 &&"
                               " ip addr add 198.18.0.1/24 dev korvex0 && ip link set korvex0 up &&"
                               " ip link set korvex1 up; exec \"$0\" \"$@\"")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    HostilePages test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "hostile_page_test.moc"
