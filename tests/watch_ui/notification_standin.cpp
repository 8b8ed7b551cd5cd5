/*
 * Serves org.freedesktop.Notifications on the D-Bus connection it is given. The constructor
 * exports the slots at the standard path, Own and Release take and drop the service name, and the
 * destructor undoes both. Each Notify is recorded and announced through Notified. GetCapabilities
 * answers from the markup and actions flags. InvokeAction sends the ActionInvoked signal a click
 * would send.
 */
#include "notification_standin.h"

#include <QDBusMessage>

namespace korvex::testbus {
namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

NotificationStandIn::NotificationStandIn(QDBusConnection connection, QObject *parent)
    : QObject(parent), connection_(std::move(connection)) {
    connection_.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
}

NotificationStandIn::~NotificationStandIn() {
    Release();
    connection_.unregisterObject(kPath);
}

bool NotificationStandIn::Own() {
    return connection_.registerService(kService);
}

void NotificationStandIn::Release() {
    connection_.unregisterService(kService);
}

uint NotificationStandIn::Notify(const QString &appName, uint, const QString &appIcon, const QString &summary,
                                 const QString &body, const QStringList &actions, const QVariantMap &hints,
                                 int) {
    // The recorded id is lastId_ + 1, which is the value returned after the increment below, so
    // ids count up from 1 and each call's record matches its reply.
    calls_.push_back({appName, appIcon, summary, body, actions, hints, lastId_ + 1});
    emit Notified(summary, body);
    return ++lastId_;
}

QStringList NotificationStandIn::GetCapabilities() {
    ++capabilityQuestions_;
    // "body" is listed every time; the other capabilities depend on the setters.
    QStringList capabilities{QStringLiteral("body")};
    if (bodyMarkup_)
        capabilities << QStringLiteral("body-markup") << QStringLiteral("body-hyperlinks");
    if (actions_)
        capabilities << QStringLiteral("actions");
    return capabilities;
}

void NotificationStandIn::InvokeAction(uint id, const QString &action) {
    // The signal goes out under the interface name, which is the same string as the service name.
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, QStringLiteral("ActionInvoked"));
    signal << id << action;
    connection_.send(signal);
}

} // namespace korvex::testbus
