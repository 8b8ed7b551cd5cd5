// The stand-in notification service as a program, for the tests of the real binary: it takes the
// service name on the session bus, prints "summary<TAB>body" for each notification and ends after
// the seconds given (60 by default) or when terminated. A second argument "body-markup" makes it
// advertise markup in bodies.
#include "notification_standin.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    korvex::testbus::NotificationStandIn standIn(QDBusConnection::sessionBus());
    standIn.SetBodyMarkup(argc > 2 && std::string_view(argv[2]) == "body-markup");
    if (!standIn.Own()) {
        std::fprintf(stderr, "cannot own the notification service\n");
        return 1;
    }
    QObject::connect(&standIn, &korvex::testbus::NotificationStandIn::Notified,
                     [](const QString &summary, const QString &body) {
                         std::printf("%s\t%s\n", summary.toUtf8().constData(), body.toUtf8().constData());
                         std::fflush(stdout);
                     });
    std::printf("ready\n");
    std::fflush(stdout);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
