// Time from opening the chart window to the chart picture shown, the first time (module load and
// Qt WebEngine start) and again; plus a graph window's first page and the cost of the shared
// OpenGL context made at start-up instead of at first use (--share-at-start).
#include "Unit3.h"
#include "Unit5.h"
#include "fake_site.h"
#include "site_addresses.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include <sys/resource.h>

namespace {

long PeakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Runs start, then waits for window's next PageLoaded; milliseconds from before start, or -1.
template <typename Window, typename Start> double TimeToLoaded(Window &window, Start start) {
    QEventLoop loop;
    bool ok = false;
    const auto connection = QObject::connect(&window, &Window::PageLoaded, &loop, [&](bool loaded) {
        ok = loaded;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    start();
    loop.exec();
    QObject::disconnect(connection);
    return ok ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : -1;
}

} // namespace

int main(int argc, char *argv[]) {
    const bool shareAtStart = argc > 1 && std::strcmp(argv[1], "--share-at-start") == 0;
    QElapsedTimer clock;
    clock.start();
    if (shareAtStart)
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const double appMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const long rssBefore = PeakRssMb();

    korvex::testsite::FakeSite site;
    korvex::AddressSettings settings = korvex::BuiltInAddresses();
    settings.siteHost = site.host();
    korvex::SetAddressesForTesting(settings);

    TForm5 chart;
    TForm3 graph;
    const std::string chartAddress = korvex::ChartImageAddress();
    const double first = TimeToLoaded(chart, [&] {
        chart.show();
        chart.NavigateTo(chartAddress);
    });
    const double again = TimeToLoaded(chart, [&] { chart.NavigateTo(chartAddress); });
    const double graphFirst = TimeToLoaded(graph, [&] {
        graph.show();
        graph.NavigateTo(korvex::GraphAddress("100234"));
    });

    std::printf("platform %s, share context %s\n", qPrintable(QGuiApplication::platformName()),
                shareAtStart ? "at start-up" : "at first use");
    std::printf("QApplication constructed: %.1f ms, peak RSS before any browser: %ld MB\n", appMs, rssBefore);
    std::printf("chart first time (module load + Qt WebEngine start): %.1f ms\n", first);
    std::printf("chart second time: %.1f ms\n", again);
    std::printf("graph window, first page in a second pane: %.1f ms\n", graphFirst);
    std::printf("peak RSS after: %ld MB\n", PeakRssMb());
    return first < 0 || again < 0 || graphFirst < 0 ? 1 : 0;
}
