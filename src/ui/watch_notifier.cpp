#include "watch_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <utility>

namespace korvex::ui {
namespace {

constexpr int kReplyTimeoutMs = 5000; // a stuck service must not hold the message back for the default 25 s

} // namespace

WatchNotifier::WatchNotifier(Fallback fallback, QObject *parent)
    : QObject(parent), fallback_(std::move(fallback)) {}

void WatchNotifier::Notify(const QString &summary, const QString &body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallback_(summary, body);
        emit Delivered(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << QStringLiteral("Korvex. Зарфель") << 0u << QStringLiteral("korvex") << summary << body
         << QStringList() << QVariantMap() << -1;
    // Asynchronous, so a slow bus never stalls the windows; an error reply (no such service on the
    // bus, nothing to start it) falls back to the tray.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, summary, body] {
        watcher->deleteLater();
        const bool failed = watcher->isError();
        if (failed)
            fallback_(summary, body);
        emit Delivered(!failed);
    });
}

} // namespace korvex::ui
