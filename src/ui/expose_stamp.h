#pragma once
#include <QDateTime>
#include <QEvent>
#include <QObject>

#include <cstdio>

namespace korvex::ui {

/// Start-up benchmark only: prints the moment the watched window is first exposed. Header-only, so
/// the benchmark's minimal yardstick program can use it without linking the windows.
class ExposeStamp final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Expose && !done_) {
            done_ = true;
            std::printf("exposed %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool done_ = false;
};

} // namespace korvex::ui
