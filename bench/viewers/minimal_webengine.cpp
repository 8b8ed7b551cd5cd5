// The yardstick for the chart: the least a Qt WebEngine program can be. One QWebEngineView loads
// the fake site's chart address; it prints when the page has loaded, the first time and again, and
// the process tree's resident memory, in the same form as bench_chart_window.
#include "fake_site.h"
#include "process_tree.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>

namespace {

void Settle(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Start> double TimeToLoaded(QWebEngineView &view, Start start) {
    QEventLoop loop;
    bool ok = false;
    const auto connection = QObject::connect(&view, &QWebEngineView::loadFinished, &loop, [&](bool loaded) {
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
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts); // as Qt WebEngine asks
    QApplication app(argc, argv);
    korvex::testsite::FakeSite site;
    const QUrl chart(QString::fromStdString("http://www." + site.host() + "/birjacr/mini1.png"));

    QWebEngineView view;
    view.resize(345, 217);
    Settle(1000);
    const double rest = korvex::bench::TreeRssMib();
    const double first = TimeToLoaded(view, [&] {
        view.show();
        view.load(chart);
    });
    std::printf("page loaded\n");
    Settle(1000);
    const double shown = korvex::bench::TreeRssMib();
    const double second = TimeToLoaded(view, [&] { view.load(chart); });
    for (int i = 0; i < 100; ++i)
        TimeToLoaded(view, [&] { view.reload(); });
    Settle(1000);
    const double reloaded = korvex::bench::TreeRssMib();

    std::printf("minimal Qt WebEngine program, platform %s\n", qPrintable(QGuiApplication::platformName()));
    std::printf("process tree RSS: at rest %.1f MiB, page shown %.1f MiB, after 100 reloads %.1f MiB\n", rest,
                shown, reloaded);
    std::printf("load to loadFinished: first %.1f ms, second %.1f ms\n", first, second);
    std::printf("figures first=%.1f second=%.1f rest=%.1f shown=%.1f reloaded=%.1f\n", first, second, rest,
                shown, reloaded);
    return first < 0 || second < 0 ? 1 : 0;
}
