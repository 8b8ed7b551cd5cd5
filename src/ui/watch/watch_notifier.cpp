#include "ui/watch/watch_notifier.h"

#include "ui/open_address.h"
#include "ui/untrusted_text.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace korvex::ui {
namespace {

constexpr int kReplyTimeoutMs = 5000; // a stuck service must not hold the message back for the default 25 s
constexpr std::size_t kKeptAddresses = 64; // services that never say "closed" must not grow the map
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage ServiceCall(const QString &method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                          QStringLiteral("/org/freedesktop/Notifications"),
                                          QStringLiteral("org.freedesktop.Notifications"), method);
}

// The notification's own picture, as the "image-data" hint carries it: (iiibiiay), RGBA rows.
struct ImageData {
    QImage image;
};

QDBusArgument &operator<<(QDBusArgument &argument, const ImageData &data) {
    const QImage image = data.image.convertToFormat(QImage::Format_RGBA8888);
    argument.beginStructure();
    argument << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true << 8 << 4
             << QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ImageData &) {
    return argument; // only ever sent
}

} // namespace
} // namespace korvex::ui

Q_DECLARE_METATYPE(korvex::ui::ImageData)

namespace korvex::ui {

QString NotificationIconName() {
    return QIcon::hasThemeIcon(QStringLiteral("korvex")) ? QStringLiteral("korvex") : QString();
}

WatchNotifier::WatchNotifier(Fallback fallback, QObject *parent)
    : QObject(parent), fallback_(std::move(fallback)) {}

void WatchNotifier::Notify(const QString &summary, const QString &body, const std::string &address) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        fallback_(summary, body);
        emit Delivered(false);
        return;
    }
    if (bodyMarkup_) {
        Send(summary, body, address);
        return;
    }
    waiting_.emplace_back(summary, body, address);
    if (!asking_)
        AskCapabilities();
}

void WatchNotifier::AskCapabilities() {
    asking_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto *watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(ServiceCall(QStringLiteral("GetCapabilities")), kReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        asking_ = false;
        const QDBusPendingReply<QStringList> reply = *watcher;
        // No answer (no service yet) is asked again at the next notification.
        if (!reply.isError()) {
            bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
            actions_ = reply.value().contains(QStringLiteral("actions"));
        }
        if (actions_ && !listening_) {
            // Only the service's own signals: the name is matched to its owner on the bus.
            QDBusConnection session = QDBusConnection::sessionBus();
            listening_ = session.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                                         SLOT(ActionInvoked(uint, QString)));
            session.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
                            SLOT(NotificationClosed(uint, uint)));
        }
        std::vector<Waiting> waiting;
        waiting.swap(waiting_);
        for (const auto &[summary, body, address] : waiting)
            Send(summary, body, address);
    });
}

void WatchNotifier::Send(const QString &summary, const QString &body, const std::string &address) {
    // The summary is plain text for every service; the body is markup for those that say so, and an
    // activity from the site must not bring its own.
    const QString sentBody = bodyMarkup_.value_or(false) ? EscapeMarkup(body) : body;
    QDBusMessage call = ServiceCall(QStringLiteral("Notify"));
    // The default action is a click on the notification itself; the wall button's address opens then.
    const bool clickable = actions_ && !address.empty();
    const QStringList actions =
        clickable ? QStringList{QStringLiteral("default"), QStringLiteral("Открыть стену")} : QStringList();
    // The installed icon by its name; run from elsewhere (the build folder), the program's own picture.
    const QString iconName = NotificationIconName();
    QVariantMap hints;
    if (iconName.isEmpty()) {
        const QIcon icon = QGuiApplication::windowIcon();
        if (!icon.isNull()) {
            static const QMetaType registered = qDBusRegisterMetaType<ImageData>();
            Q_UNUSED(registered);
            hints.insert(QStringLiteral("image-data"),
                         QVariant::fromValue(ImageData{icon.pixmap(QSize(48, 48)).toImage()}));
        }
    }
    call << QStringLiteral("Korvex. Зарфель") << 0u << iconName << summary << sentBody << actions << hints
         << -1;
    // Asynchronous, so a slow bus never stalls the windows; an error reply (no such service on the
    // bus, nothing to start it) falls back to the tray.
    auto *watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, summary, body, address, clickable] {
                watcher->deleteLater();
                const bool failed = watcher->isError();
                if (failed) {
                    fallback_(summary, body);
                } else if (clickable) {
                    const QDBusPendingReply<uint> reply = *watcher;
                    if (!reply.isError()) {
                        if (addresses_.size() >= kKeptAddresses)
                            addresses_.erase(addresses_.begin());
                        addresses_[reply.value()] = address;
                    }
                }
                emit Delivered(!failed);
            });
}

void WatchNotifier::ActionInvoked(uint id, const QString &action) {
    const auto it = addresses_.find(id);
    if (it == addresses_.end() || action != QStringLiteral("default"))
        return;
    const std::string address = it->second;
    addresses_.erase(it);
    OpenAddress(nullptr, address);
}

void WatchNotifier::NotificationClosed(uint id, uint) {
    addresses_.erase(id);
}

} // namespace korvex::ui
