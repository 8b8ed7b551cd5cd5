#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace korvex::testbus {

/// A stand-in for the desktop's notification service: it owns org.freedesktop.Notifications on
/// the connection given and keeps every Notify call.
class NotificationStandIn final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Call {
        QString appName, appIcon, summary, body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0;
    };

    explicit NotificationStandIn(QDBusConnection connection, QObject *parent = nullptr);
    ~NotificationStandIn() override;

    /// Takes the service name; false when the bus refused it.
    bool Own();
    /// Gives the name up: the bus then has no notification service.
    void Release();

    const std::vector<Call> &Calls() const { return calls_; }

    /// Whether GetCapabilities advertises "body-markup", as dunst and most desktops do.
    void SetBodyMarkup(bool advertised) { bodyMarkup_ = advertised; }
    int CapabilityQuestions() const { return capabilityQuestions_; }
    /// Whether GetCapabilities advertises "actions", as most desktops do.
    void SetActions(bool advertised) { actions_ = advertised; }
    /// What a click on notification id (action "default") or on one of its buttons sends.
    void InvokeAction(uint id, const QString &action);

  public slots:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
    QStringList GetCapabilities();

  signals:
    void Notified(const QString &summary, const QString &body);

  private:
    QDBusConnection connection_;
    std::vector<Call> calls_;
    uint lastId_ = 0;
    bool bodyMarkup_ = false;
    bool actions_ = false;
    int capabilityQuestions_ = 0;
};

} // namespace korvex::testbus
