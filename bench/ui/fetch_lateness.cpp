// Worst lateness of a 10 ms timer in the main window's thread while a status check waits on a
// site that holds every answer back 3 seconds.
#include "core/site_addresses.h"
#include "fake_site.h"
#include "ui/Unit1.h"
#include "ui/open_address.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    korvex::testsite::FakeSite site;
    site.setDelay(std::chrono::milliseconds(3000));
    korvex::AddressSettings settings = korvex::BuiltInAddresses();
    settings.siteHost = site.host();
    korvex::SetAddressesForTesting(settings);
    korvex::ui::SetOpenerForTesting([](QWidget *, const std::string &) {});

    TForm1 form(TForm1::Options{.quit = [] {}});
    form.show();
    form.findChild<QLineEdit *>(QStringLiteral("Edit6"))->setText(QStringLiteral("Иван"));
    auto *check = form.findChild<QPushButton *>(QStringLiteral("Button5"));

    constexpr qint64 periodNs = 10'000'000;
    QElapsedTimer clock;
    std::vector<qint64> lateness; // ns past the moment each tick was due
    qint64 due = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        lateness.push_back(std::max<qint64>(0, now - due));
        due = now + periodNs;
    });

    QTimer::singleShot(0, [&] {
        clock.start();
        due = periodNs;
        ticker.start();
        check->click(); // returns when the check has finished: three fetches of 3 s each
        ticker.stop();
        const double seconds = clock.nsecsElapsed() / 1e9;
        std::sort(lateness.begin(), lateness.end());
        const auto ms = [](qint64 ns) { return ns / 1e6; };
        std::printf("status check took %.2f s, answer \"%s\"\n", seconds,
                    qPrintable(form.findChild<QLineEdit *>(QStringLiteral("Edit7"))->text()));
        std::printf("10 ms timer: %zu ticks, median lateness %.2f ms, 99th percentile %.2f ms, worst %.2f ms "
                    "(target at most 20 ms)\n",
                    lateness.size(), ms(lateness[lateness.size() / 2]),
                    ms(lateness[lateness.size() * 99 / 100]), ms(lateness.back()));
        QCoreApplication::exit(0);
    });
    return QApplication::exec();
}
