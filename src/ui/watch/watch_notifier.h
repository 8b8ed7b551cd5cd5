#pragma once
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace korvex::ui {

/// The icon name a notification gives: "korvex" where the icon theme has it installed, else empty
/// (the picture then goes as the image-data hint).
QString NotificationIconName();

/// Desktop notifications: the freedesktop notification service on the session bus, and where no such
/// service answers, the fallback given (the tray icon's message, which shows plain text).
class WatchNotifier final : public QObject {
    Q_OBJECT
  public:
    using Fallback = std::function<void(const QString &summary, const QString &body)>;
    explicit WatchNotifier(Fallback fallback, QObject *parent = nullptr);

    /// Sends one notification of plain texts; returns at once, the bus answers later. With an address
    /// (Windows-1251), clicking the notification opens it, where the service offers actions.
    void Notify(const QString &summary, const QString &body, const std::string &address = {});

  signals:
    /// A notification went out: through the service, or through the fallback.
    void Delivered(bool throughService);

  private slots:
    void ActionInvoked(uint id, const QString &action);
    void NotificationClosed(uint id, uint reason);

  private:
    using Waiting = std::tuple<QString, QString, std::string>;
    void AskCapabilities();
    void Send(const QString &summary, const QString &body, const std::string &address);

    Fallback fallback_;
    // Whether the service reads markup in bodies and offers actions; asked before the first
    // notification, and again before the next one after an error reply, until a service answers.
    std::optional<bool> bodyMarkup_;
    bool actions_ = false;
    bool asking_ = false;
    bool listening_ = false;
    std::vector<Waiting> waiting_;          // notifications held back until the answer
    std::map<uint, std::string> addresses_; // by notification id, until clicked or closed
};

} // namespace korvex::ui
