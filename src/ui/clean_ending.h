#pragma once
// The ways the program is ended from outside, turned into its own ending ("Выход"): a logout's
// SIGTERM, Ctrl+C, a closed terminal's SIGHUP, and the display going away.
#include <QObject>

#include <functional>
#include <vector>

class QSocketNotifier;

namespace korvex::ui {

/// SIGTERM, SIGINT and SIGHUP taken in the event loop: the handler only writes the signal's number
/// to a socket pair, whose other end a QSocketNotifier reads. One a process, made after the
/// application object and before the first window, so no signal finds the program without it.
/// A signal ignored when the program started (nohup) stays ignored.
class EndingSignals final : public QObject {
    Q_OBJECT
  public:
    explicit EndingSignals(QObject *parent = nullptr);
    /// The signals caught get their default handling back.
    ~EndingSignals() override;
    EndingSignals(const EndingSignals &) = delete;
    EndingSignals &operator=(const EndingSignals &) = delete;

  signals:
    /// One of the signals came; each one that comes is told.
    void EndRequested(int signalNumber);

  private:
    void Read();
    QSocketNotifier *notifier_ = nullptr;
    std::vector<int> caught_;
};

/// While one lives, a process ended by exit() before main returns (Qt's X11 platform does so when
/// the display goes) runs ending first and then ends with status 0. ending must not turn the event
/// loop: it runs inside exit().
class EndingAtExit final {
  public:
    explicit EndingAtExit(std::function<void()> ending);
    ~EndingAtExit();
    EndingAtExit(const EndingAtExit &) = delete;
    EndingAtExit &operator=(const EndingAtExit &) = delete;
};

} // namespace korvex::ui
