// The yardstick for the start-up benchmark: the least a Qt Widgets program with one window does.
#include "ui/expose_stamp.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <QWindow>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal"));
    window.resize(561, 459);
    QLabel label(QStringLiteral("Korvex"), &window);
    korvex::ui::ExposeStamp stamp;
    window.winId();
    window.windowHandle()->installEventFilter(&stamp);
    window.show();
    return QApplication::exec();
}
