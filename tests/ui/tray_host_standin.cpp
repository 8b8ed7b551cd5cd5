// korvex-tray-host-standin: a desktop's tray for the tests of the real program where there are no
// input devices (a headless Wayland compositor). It owns org.kde.StatusNotifierWatcher on the
// session bus, so Qt puts its tray icon there as a StatusNotifierItem, and drives that icon from
// lines on standard input: "menu LABEL" clicks the tray menu's item of that label, "activate" is
// a left click on the icon. Prints "ready", "registered SERVICE", "clicked LABEL" or
// "no item LABEL", "activated" or "failed: WHY". Ends after the seconds given (60 by default).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

void Say(const QString &line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The id of the item labelled label in a menu layout (ia{sv}av) and below, -1 when there is none.
int FindItem(const QDBusArgument &layout, const QString &label) {
    int id = -1;
    QVariantMap properties;
    int found = -1;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const int inChild = FindItem(qvariant_cast<QDBusArgument>(child.variant()), label);
        if (found < 0)
            found = inChild;
    }
    layout.endArray();
    layout.endStructure();
    // Mnemonics come as underscores.
    return properties.value(QStringLiteral("label")).toString().remove(u'_') == label ? id : found;
}

class Watcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)
  public:
    bool HostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }
    QStringList Items() const {
        QStringList services;
        for (const auto &[service, path] : items_)
            services << service;
        return services;
    }

    void Command(const QString &line) {
        // The newest icon whose program still runs: a later start registers one for a moment too.
        service_.clear();
        for (auto it = items_.rbegin(); it != items_.rend() && service_.isEmpty(); ++it)
            if (QDBusConnection::sessionBus().interface()->isServiceRegistered(it->first)) {
                service_ = it->first;
                path_ = it->second;
            }
        if (service_.isEmpty())
            return Say(QStringLiteral("failed: no icon registered"));
        if (line == QStringLiteral("activate")) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                service_, path_, QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
            call << 0 << 0;
            call.setAutoStartService(false);
            const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
            return Say(reply.type() == QDBusMessage::ErrorMessage
                           ? QStringLiteral("failed: ") + reply.errorMessage()
                           : QStringLiteral("activated"));
        }
        if (!line.startsWith(QStringLiteral("menu ")))
            return Say(QStringLiteral("failed: unknown command ") + line);
        const QString label = line.mid(5);
        QDBusMessage layout = QDBusMessage::createMethodCall(service_, QStringLiteral("/MenuBar"),
                                                             QStringLiteral("com.canonical.dbusmenu"),
                                                             QStringLiteral("GetLayout"));
        layout << 0 << -1 << QStringList();
        layout.setAutoStartService(false);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(layout);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().size() < 2)
            return Say(QStringLiteral("failed: ") + reply.errorMessage());
        const int id = FindItem(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), label);
        if (id < 0)
            return Say(QStringLiteral("no item ") + label);
        QDBusMessage event =
            QDBusMessage::createMethodCall(service_, QStringLiteral("/MenuBar"),
                                           QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
        event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        // Not waited for: a click on "Выход" ends the program before it could answer.
        event.setAutoStartService(false);
        Say(QDBusConnection::sessionBus().send(event) ? QStringLiteral("clicked ") + label
                                                      : QStringLiteral("failed: not sent"));
    }

  public slots:
    // The item names its bus service, or its object path on the caller's connection.
    void RegisterStatusNotifierItem(const QString &item, const QDBusMessage &message) {
        const QString service = item.startsWith(u'/') ? message.service() : item;
        items_.emplace_back(service, item.startsWith(u'/') ? item : QStringLiteral("/StatusNotifierItem"));
        Say(QStringLiteral("registered ") + service);
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

  signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

  private:
    std::vector<std::pair<QString, QString>> items_; // service, object path
    QString service_;
    QString path_;
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "cannot own the tray watcher service\n");
        return 1;
    }
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            watcher.Command(QString::fromUtf8(pending.substr(0, end)));
    });
    Say(QStringLiteral("ready"));
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

#include "tray_host_standin.moc"
