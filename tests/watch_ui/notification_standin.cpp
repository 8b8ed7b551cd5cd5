#include "notification_standin.h"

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
                                 const QString &body, const QStringList &, const QVariantMap &, int) {
    calls_.push_back({appName, appIcon, summary, body});
    emit Notified(summary, body);
    return ++lastId_;
}

QStringList NotificationStandIn::GetCapabilities() {
    ++capabilityQuestions_;
    if (bodyMarkup_)
        return {QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("body-hyperlinks")};
    return {QStringLiteral("body")};
}

} // namespace korvex::testbus
