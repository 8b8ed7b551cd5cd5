// The main window's status check ("Проверить") and number look-up with a 32 MiB answer from a loopback
// site: wall time of the click, the worst stall of the window's thread, and the peak over the window's
// own. Usage: bench_long_answer status|lookup [MiB] (one run a process, so each peak is its own).
#include "core/cp1251.h"
#include "core/site_addresses.h"
#include "support/scripted_server.h"
#include "ui/Unit1.h"
#include "ui/open_address.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One copy of each page, so the peak before the click is the window's and the site's own.
std::string Reply(std::string_view before, std::size_t repeat, char fill, std::string_view after) {
    const std::size_t size = before.size() + repeat + after.size();
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
        std::to_string(size) + "\r\n\r\n";
    reply.reserve(reply.size() + size);
    reply.append(before).append(repeat, fill).append(after);
    return reply;
}

} // namespace

int main(int argc, char *argv[]) {
    const bool lookup = argc > 1 && std::strcmp(argv[1], "lookup") == 0;
    // A second argument sets the answer's size in MiB: 0 gives the figures of a short answer alike.
    const std::size_t answerBytes = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32u) << 20;
    QApplication app(argc, argv);

    // The wall names the member; for the look-up its "number" is the long answer, for the status check
    // the activity in the on-line list is.
    const std::string nick = korvex::Utf8ToCp1251("Иван");
    const std::string heading = korvex::Utf8ToCp1251("<h1>Стена пользователя: ");
    const std::string wall =
        Reply("<html>" + heading, lookup ? answerBytes : 6, lookup ? '7' : '1', " " + nick + "</h1></html>");
    const std::string list = Reply("<html><table><tr><td class=\"nobdr\"><b>" + nick + "</b>, ",
                                   lookup ? 6 : answerBytes, 'a', "</td></tr></table></html>");
    korvex::testing::ScriptedServer server([&](korvex::testing::Peer &peer, int) {
        while (const std::optional<std::string> request = peer.ReadRequest())
            if (!peer.Send(request->find("usersonline") != std::string::npos ? list : wall))
                return;
    });
    korvex::AddressSettings settings = korvex::BuiltInAddresses();
    settings.siteHost = "korvex.localhost:" + std::to_string(server.port());
    korvex::SetAddressesForTesting(settings);
    korvex::ui::SetOpenerForTesting([](QWidget *, const std::string &) {});

    TForm1 form(TForm1::Options{.quit = [] {}});
    form.show();
    form.findChild<QLineEdit *>(QString::fromLatin1(lookup ? "Edit4" : "Edit6"))
        ->setText(QStringLiteral("Иван"));
    auto *button = form.findChild<QAbstractButton *>(QString::fromLatin1(lookup ? "BitBtn1" : "Button5"));
    auto *answer = form.findChild<QLineEdit *>(QString::fromLatin1(lookup ? "Edit5" : "Edit7"));

    // A 10 ms timer in the window's thread: how late its worst tick came is the longest stall.
    QElapsedTimer clock;
    qint64 due = 0;
    qint64 worst = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - due);
        due = now + 10'000'000;
    });

    QTimer::singleShot(100, [&] {
        const long before = PeakKiB();
        clock.start();
        due = 10'000'000;
        ticker.start();
        button->click(); // returns when the command has finished
        const double clickSeconds = clock.nsecsElapsed() / 1e9;
        // The timer's next tick shows how long the end of the click held the thread.
        QTimer::singleShot(50, [&, before, clickSeconds] {
            ticker.stop();
            const long after = PeakKiB();
            std::printf(
                "%s with a %zu MiB answer: click %.2f s, worst timer lateness %.1f ms (target at most "
                "100 ms), shown %lld characters, peak %ld KiB before, %ld KiB after: %.1f MiB more "
                "(target at most 64 + 16 MiB)\n",
                lookup ? "number look-up" : "status check", answerBytes >> 20, clickSeconds, worst / 1e6,
                static_cast<long long>(answer->text().size()), before, after, (after - before) / 1024.0);
            QCoreApplication::exit(0);
        });
    });
    return QApplication::exec();
}
