#include "watch_notifier.h"

#include "untrusted_text.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace korvex::ui {
namespace {

constexpr int kReplyTimeoutMs = 5000; // a stuck service must not hold the message back for the default 25 s

QDBusMessage ServiceCall(const QString &method) {
    return QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), method);
}

} // namespace

WatchNotifier::WatchNotifier(Fallback fallback, QObject *parent)
    : QObject(parent), fallback_(std::move(fallback)) {}

void WatchNotifier::Notify(const QString &summary, const QString &body) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        fallback_(summary, body);
        emit Delivered(false);
        return;
    }
    if (bodyMarkup_) {
        Send(summary, body);
        return;
    }
    waiting_.emplace_back(summary, body);
    if (!asking_)
        AskCapabilities();
}

void WatchNotifier::AskCapabilities() {
    asking_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto *watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(ServiceCall(QStringLiteral("GetCapabilities")), kReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        asking_ = false;
        const QDBusPendingReply<QStringList> reply = *watcher;
        // No answer (no service yet) is asked again at the next notification.
        if (!reply.isError())
            bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
        std::vector<std::pair<QString, QString>> waiting;
        waiting.swap(waiting_);
        for (const auto &[summary, body] : waiting)
            Send(summary, body);
    });
}

void WatchNotifier::Send(const QString &summary, const QString &body) {
    // The summary is plain text for every service; the body is markup for those that say so, and an
    // activity from the site must not bring its own.
    const QString sentBody = bodyMarkup_.value_or(false) ? EscapeMarkup(body) : body;
    QDBusMessage call = ServiceCall(QStringLiteral("Notify"));
    call << QStringLiteral("Korvex. Зарфель") << 0u << QStringLiteral("korvex") << summary << sentBody
         << QStringList() << QVariantMap() << -1;
    // Asynchronous, so a slow bus never stalls the windows; an error reply (no such service on the
    // bus, nothing to start it) falls back to the tray.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, summary, body] {
        watcher->deleteLater();
        const bool failed = watcher->isError();
        if (failed)
            fallback_(summary, body);
        emit Delivered(!failed);
    });
}

} // namespace korvex::ui
