#pragma once
#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace korvex {
class ShowRequestListener;
}

namespace korvex::ui {

/// Starts of the program while a copy already runs. The running copy listens and is told when a
/// later one asks to be shown; the later copy asks once, at the first turn of the event loop (again for a
/// while when the running copy does not listen yet), and quits (again each second while it still runs).
class LaterStarts final : public QObject {
    Q_OBJECT
  public:
    /// firstInstance is the instance guard's verdict; quit ends a later copy.
    LaterStarts(bool firstInstance, std::function<void()> quit, QObject *parent = nullptr);
    ~LaterStarts() override;

    /// The channel's name, after the executable: the running copy listens under it, a later one asks under
    /// it.
    void Connect(const std::string &executableFileName);

  signals:
    /// A later copy asked the running one to come forward.
    void ShowRequested();

  private:
    void AskRunningCopy(int triesLeft);
    void Quit();

    bool firstInstance_;
    std::function<void()> quit_;
    std::string name_;
    std::unique_ptr<korvex::ShowRequestListener> listener_;
    std::unique_ptr<QSocketNotifier> notifier_; // after the listener: it goes first
};

} // namespace korvex::ui
