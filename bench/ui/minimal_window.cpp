// The yardstick for the start-up benchmark: the least a Qt Widgets program with one window does.
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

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

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal"));
    window.resize(561, 459);
    QLabel label(QStringLiteral("Korvex"), &window);
    ExposeStamp stamp;
    window.winId();
    window.windowHandle()->installEventFilter(&stamp);
    window.show();
    return QApplication::exec();
}
