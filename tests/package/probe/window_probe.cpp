// Preloaded (LD_PRELOAD) into a korvex under test. Once the main window is up it types an account
// number, clicks the graph button and waits for the graph window's browser to finish its first
// load, success or not (tests keep the browser off the network). It fails on any message box.
// Prints "probe: browser module PATH" and ends the program with 0, or explains and ends it with 1.
// KORVEX_PROBE_EXPECT_MODULE, when set, is the path the browser module must have come from.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kDeadlineMs = 90'000;

[[noreturn]] void Fail(const QString &why) {
    std::fprintf(stderr, "probe: FAIL %s\n", why.toLocal8Bit().constData());
    std::fflush(stderr);
    _exit(1); // a failing program need not shut down cleanly, and may hang in a modal box
}

QWidget *TopLevel(const char *className) {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->inherits(className) && widget->isVisible())
            return widget;
    return nullptr;
}

QString LoadedBrowserModule() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype path = line.indexOf('/');
        if (path >= 0 && line.endsWith("/korvex-browser.so"))
            return QString::fromLocal8Bit(line.mid(path));
    }
    return {};
}

class Probe final : public QObject {
    Q_OBJECT
  public:
    Probe() : QObject(qApp) {
        clock_.start();
        connect(&tick_, &QTimer::timeout, this, &Probe::step);
        tick_.start(100);
        // A timer of its own: an error box runs its loop inside the click, inside step().
        connect(&watch_, &QTimer::timeout, this, &Probe::watch);
        watch_.start(100);
    }

  private slots:
    void loadFinished(bool) { loaded_ = true; }

  private:
    void watch() {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                Fail(QStringLiteral("message box: ") + box->text());
        if (clock_.elapsed() > kDeadlineMs)
            Fail(QStringLiteral("no finished load in the graph window in time"));
    }

    void step() {
        if (!view_) {
            QWidget *main = TopLevel("TForm1");
            auto *number = main ? main->findChild<QLineEdit *>(QStringLiteral("Edit3")) : nullptr;
            auto *button = main ? main->findChild<QAbstractButton *>(QStringLiteral("Button4")) : nullptr;
            if (!number || !button)
                return;
            number->setText(QStringLiteral("100101"));
            // The click shows the window and creates its browser before it returns, so the first
            // load cannot finish before it is watched.
            button->click();
            QWidget *graph = TopLevel("TForm3");
            for (QWidget *child : graph ? graph->findChildren<QWidget *>() : QList<QWidget *>())
                if (child->inherits("QWebEngineView"))
                    view_ = child;
            if (!view_)
                Fail(QStringLiteral("the graph window shows no browser"));
            connect(view_, SIGNAL(loadFinished(bool)), this, SLOT(loadFinished(bool)));
            return;
        }
        if (!loaded_)
            return;
        const QString module = LoadedBrowserModule();
        const QString expected = qEnvironmentVariable("KORVEX_PROBE_EXPECT_MODULE");
        if (module.isEmpty() || (!expected.isEmpty() && module != expected))
            Fail(QStringLiteral("browser module from \"%1\", expected \"%2\"").arg(module, expected));
        std::printf("probe: browser module %s\n", module.toLocal8Bit().constData());
        std::fflush(stdout);
        tick_.stop();
        watch_.stop();
        QCoreApplication::exit(0);
    }

    QTimer tick_;
    QTimer watch_;
    QElapsedTimer clock_;
    QObject *view_ = nullptr;
    bool loaded_ = false;
};

void StartProbe() {
    new Probe; // owned by the application
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartProbe)

#include "window_probe.moc"
