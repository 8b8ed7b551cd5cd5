#pragma once
#include <QObject>

namespace korvex::ui {

/// Hears the system say the Internet is back: NetworkManager's StateChanged to connected-global and
/// logind's wake from sleep, on the system bus. Asking the bus directly keeps Qt Network and the
/// libraries it pulls in (Kerberos, libproxy) out of the process. Listens from Listen() on, where
/// there is a system bus at all.
class OutageListener final : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    void Listen();
    bool Listening() const { return listening_; }

    /// NM_STATE_CONNECTED_GLOBAL: the Internet is reachable.
    static constexpr uint kConnectedGlobal = 70;

  signals:
    /// The network came back, or the system woke up.
    void Back();

  private slots:
    void NetworkStateChanged(uint state);
    void PrepareForSleep(bool sleeping);

  private:
    bool listening_ = false;
};

} // namespace korvex::ui
