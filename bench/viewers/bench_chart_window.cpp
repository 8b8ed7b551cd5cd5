// The chart window opened by "Биржа Cr" in the real main window: the process tree's resident memory
// at rest, once the chart is shown and after 100 reloads, and the time from the click to the chart on
// screen, the first time and again. By default the site answers with the chart picture, which the
// window draws itself; --page makes it answer with an HTML page, which goes to the embedded browser
// (--share-at-start: with the browser's shared OpenGL context made before QApplication instead).
#include "core/site_addresses.h"
#include "fake_site.h"
#include "process_tree.h"
#include "ui/Unit1.h"
#include "ui/Unit5.h"
#include "ui/open_address.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using korvex::bench::TreeRssMib;

void Settle(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Calls back after the next paint of the watched widget has been done, once armed.
class PaintWatch final : public QObject {
  public:
    std::function<void()> painted;
    bool armed = false;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (armed && event->type() == QEvent::Paint) {
            armed = false;
            QTimer::singleShot(0, this, painted); // runs once the paint has returned
        }
        return QObject::eventFilter(watched, event);
    }
};

// Milliseconds from start() to the chart on screen, or -1: for a picture, the end of the first paint
// after it arrived; for a page, the browser's load ending.
double TimeToShown(TForm5 &chart, bool picture, const std::function<void()> &start) {
    QWidget *view = chart.findChild<QWidget *>(QStringLiteral("WebBrowser2"));
    PaintWatch watch;
    view->installEventFilter(&watch);
    QEventLoop loop;
    bool ok = false;
    watch.painted = [&] {
        ok = true;
        loop.quit();
    };
    const auto connection = QObject::connect(&chart, &TForm5::PageLoaded, &loop, [&](bool loaded) {
        if (loaded && picture) {
            watch.armed = true;
            return;
        }
        ok = loaded;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    start();
    loop.exec();
    QObject::disconnect(connection);
    view->removeEventFilter(&watch);
    return ok ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : -1;
}

const char kPage[] =
    "<html><head><title>Биржа</title></head><body><p>Курс покупки и курс продажи</p></body></html>";

} // namespace

int main(int argc, char *argv[]) {
    bool page = false;
    bool shareAtStart = false;
    for (int i = 1; i < argc; ++i) {
        page = page || std::strcmp(argv[i], "--page") == 0;
        shareAtStart = shareAtStart || std::strcmp(argv[i], "--share-at-start") == 0;
    }
    QTemporaryDir home; // the settings the main window reads when shown
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    if (shareAtStart)
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    korvex::testsite::FakeSite site;
    if (page)
        site.setChartAnswer(200, "text/html; charset=windows-1251", kPage);
    korvex::AddressSettings settings = korvex::BuiltInAddresses();
    settings.siteHost = site.host();
    korvex::SetAddressesForTesting(settings);
    korvex::ui::SetOpenerForTesting([](QWidget *, const std::string &) {});

    TForm1 main(TForm1::Options{.quit = [] {}});
    TForm5 chart;
    main.SetOtherWindows(nullptr, nullptr, nullptr, &chart, nullptr);
    main.show();
    Settle(1000);
    const double rest = TreeRssMib();

    auto *button8 = main.findChild<QPushButton *>(QStringLiteral("Button8"));
    auto *reload = chart.findChild<QPushButton *>(QStringLiteral("Button1"));
    const double first = TimeToShown(chart, !page, [&] { button8->click(); });
    Settle(1000);
    const double shown = TreeRssMib();
    chart.close();
    const double second = TimeToShown(chart, !page, [&] { button8->click(); });

    std::vector<double> reloads;
    for (int i = 0; i < 100; ++i)
        reloads.push_back(TimeToShown(chart, !page, [&] { reload->click(); }));
    Settle(1000);
    const double reloaded = TreeRssMib();
    std::sort(reloads.begin(), reloads.end());

    std::printf(
        "%s, platform %s%s\n", page ? "HTML page in the embedded browser" : "picture drawn by the window",
        qPrintable(QGuiApplication::platformName()), shareAtStart ? ", share context at start-up" : "");
    std::printf("process tree RSS: at rest %.1f MiB, chart shown %.1f MiB, after 100 reloads %.1f MiB "
                "(target: at most rest + 25 MiB)\n",
                rest, shown, reloaded);
    std::printf("\"Биржа Cr\" to the chart on screen: first %.1f ms (target: at most 50 ms), second %.1f ms; "
                "reload median %.1f ms\n",
                first, second, reloads[reloads.size() / 2]);
    std::printf("figures first=%.1f second=%.1f rest=%.1f shown=%.1f reloaded=%.1f\n", first, second, rest,
                shown, reloaded);
    const bool failed = first < 0 || second < 0 || reloads.front() < 0;
    return failed ? 1 : 0;
}
