#pragma once
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace korvex::ui {

/// Desktop notifications: the freedesktop notification service on the session bus, and where no such
/// service answers, the fallback given (the tray icon's message, which shows plain text).
class WatchNotifier final : public QObject {
    Q_OBJECT
  public:
    using Fallback = std::function<void(const QString &summary, const QString &body)>;
    explicit WatchNotifier(Fallback fallback, QObject *parent = nullptr);

    /// Sends one notification of plain texts; returns at once, the bus answers later.
    void Notify(const QString &summary, const QString &body);

  signals:
    /// A notification went out: through the service, or through the fallback.
    void Delivered(bool throughService);

  private:
    void AskCapabilities();
    void Send(const QString &summary, const QString &body);

    Fallback fallback_;
    // Whether the service reads markup in bodies; asked once, before the first notification.
    std::optional<bool> bodyMarkup_;
    bool asking_ = false;
    std::vector<std::pair<QString, QString>> waiting_; // notifications held back until the answer
};

} // namespace korvex::ui
