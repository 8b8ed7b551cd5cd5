/*
 * Subscribes once to two system-bus signals and turns both into one Back signal: NetworkManager
 * reporting the connected-global state, and logind reporting a resume from sleep.
 */
#include "ui/watch/outage_listener.h"

#include <QDBusConnection>
#include <QString>

namespace korvex::ui {

void OutageListener::Listen() {
    if (listening_)
        return;
    // Set before the connects, so a repeated call subscribes nothing twice.
    listening_ = true;
    QDBusConnection system = QDBusConnection::systemBus();
    system.connect(QStringLiteral("org.freedesktop.NetworkManager"),
                   QStringLiteral("/org/freedesktop/NetworkManager"),
                   QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("StateChanged"), this,
                   SLOT(NetworkStateChanged(uint)));
    system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                   SLOT(PrepareForSleep(bool)));
}

void OutageListener::NetworkStateChanged(uint state) {
    if (state == kConnectedGlobal)
        emit Back();
}

void OutageListener::PrepareForSleep(bool sleeping) {
    // PrepareForSleep carries true before sleeping and false on resume; only the resume counts.
    if (!sleeping)
        emit Back(); // woken up
}

} // namespace korvex::ui
