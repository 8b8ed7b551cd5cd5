#pragma once
#include <QObject>
#include <QString>

#include <functional>

namespace korvex::ui {

/// Desktop notifications: the freedesktop notification service on the session bus, and where no such
/// service answers, the fallback given (the tray icon's message).
class WatchNotifier final : public QObject {
    Q_OBJECT
  public:
    using Fallback = std::function<void(const QString &summary, const QString &body)>;
    explicit WatchNotifier(Fallback fallback, QObject *parent = nullptr);

    /// Sends one notification; returns at once, the bus answers later.
    void Notify(const QString &summary, const QString &body);

  signals:
    /// A notification went out: through the service, or through the fallback.
    void Delivered(bool throughService);

  private:
    Fallback fallback_;
};

} // namespace korvex::ui
