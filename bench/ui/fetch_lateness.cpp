// Two figures of the main window's background fetches, on the fake site holding every answer back:
// - how late each answer is shown after its own fetch ended, with a lookup (one fetch) clicked first
//   and a status check (three fetches) clicked 0.2 s later;
// - the worst lateness of a 10 ms timer in the window's thread meanwhile.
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
#include <cstdlib>
#include <mutex>
#include <vector>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const int holdMs = argc > 1 ? std::atoi(argv[1]) : 1500;
    korvex::testsite::FakeSite site;
    site.setDelay(std::chrono::milliseconds(holdMs));
    korvex::AddressSettings settings = korvex::BuiltInAddresses();
    settings.siteHost = site.host();
    korvex::SetAddressesForTesting(settings);
    korvex::ui::SetOpenerForTesting([](QWidget *, const std::string &) {});

    TForm1 form(TForm1::Options{.quit = [] {}});
    form.show();
    auto *lookupField = form.findChild<QLineEdit *>(QStringLiteral("Edit4"));
    auto *numberField = form.findChild<QLineEdit *>(QStringLiteral("Edit5"));
    auto *answerField = form.findChild<QLineEdit *>(QStringLiteral("Edit7"));
    form.findChild<QLineEdit *>(QStringLiteral("Edit6"))->setText(QStringLiteral("Иван"));
    lookupField->setText(QStringLiteral("Иван"));
    auto *check = form.findChild<QPushButton *>(QStringLiteral("Button5"));
    auto *lookup = form.findChild<QPushButton *>(QStringLiteral("BitBtn1"));

    QElapsedTimer clock;
    // When the site sent each answer's last page: the lookup's one wall, the check's on-line list.
    std::mutex mutex;
    qint64 lookupServed = -1, checkServed = -1;
    site.setRequestObserver([&](const std::string &target) {
        // The observer runs before the hold: the answer leaves holdMs later.
        const qint64 at = clock.nsecsElapsed() + holdMs * 1'000'000LL;
        std::lock_guard lock(mutex);
        if (target.find("usersonline") != std::string::npos)
            checkServed = at;
        else if (lookupServed < 0)
            lookupServed = at;
    });
    qint64 lookupShown = -1, checkShown = -1;
    QObject::connect(numberField, &QLineEdit::textChanged, [&] { lookupShown = clock.nsecsElapsed(); });
    QObject::connect(answerField, &QLineEdit::textChanged, [&] {
        if (answerField->text() != QStringLiteral("Пожалуйста, подождите"))
            checkShown = clock.nsecsElapsed();
    });

    constexpr qint64 periodNs = 10'000'000;
    std::vector<qint64> lateness; // ns past the moment each tick was due
    qint64 due = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        lateness.push_back(std::max<qint64>(0, now - due));
        due = now + periodNs;
        if (lookupShown < 0 || checkShown < 0 || form.FetchesRunning() > 0)
            return;
        ticker.stop();
        std::lock_guard lock(mutex);
        const auto s = [](qint64 ns) { return ns / 1e9; };
        const auto ms = [](qint64 ns) { return ns / 1e6; };
        std::printf("site holds each answer %d ms; lookup clicked at 0 s, status check at 0.2 s\n", holdMs);
        std::printf("lookup: answer sent %.2f s, shown %.2f s (%.1f ms after), \"%s\"\n", s(lookupServed),
                    s(lookupShown), ms(lookupShown - lookupServed), qPrintable(numberField->text()));
        std::printf("status check: answer sent %.2f s, shown %.2f s (%.1f ms after), \"%s\"\n",
                    s(checkServed), s(checkShown), ms(checkShown - checkServed),
                    qPrintable(answerField->text()));
        std::sort(lateness.begin(), lateness.end());
        std::printf("10 ms timer: %zu ticks, median lateness %.2f ms, 99th percentile %.2f ms, worst %.2f ms "
                    "(target at most 20 ms)\n",
                    lateness.size(), ms(lateness[lateness.size() / 2]),
                    ms(lateness[lateness.size() * 99 / 100]), ms(lateness.back()));
        QCoreApplication::exit(0);
    });

    QTimer::singleShot(0, [&] {
        clock.start();
        due = periodNs;
        ticker.start();
        lookup->click();
        QTimer::singleShot(200, check, &QPushButton::click);
    });
    return QApplication::exec();
}
