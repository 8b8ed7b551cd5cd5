// Entry point: the instance guard, the main window (the others made at first use), the watch list,
// the event loop.
#include "core/message_language.h"
#include "core/site_addresses.h"
#include "system/instance_guard.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"
#include "ui/Unit6.h"
#include "ui/Unit7.h"
#include "ui/clean_ending.h"
#include "ui/cp1251_text.h"
#include "ui/error_box.h"
#include "ui/expose_stamp.h"
#include "ui/qt_russian.h"
#include "ui/untrusted_text.h"
#include "ui/watch/online_icon.h"
#include "ui/watch/watch_notifier.h"
#include "ui/watch/watch_service.h"

#include <QApplication>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

// A window made into slot at its first use; slot owns it from then on.
template <typename Window> korvex::ui::LazyWindow<Window> MadeAtFirstUse(std::unique_ptr<Window> &slot) {
    return korvex::ui::LazyWindow<Window>([&slot] {
        slot = std::make_unique<Window>();
        return slot.get();
    });
}

// The running executable's own file name, as the kernel knows it (not a symlink's name).
std::string ExecutableFileName(const char *argv0) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.has_filename())
        return self.filename().string();
    return std::filesystem::path(argv0 ? argv0 : "").filename().string();
}

constexpr int kExitUsage = 64; // EX_USAGE

// The options QGuiApplication, QApplication and the xcb platform read from the command line, in the
// forms they read them: one or two dashes, the value in the next argument; "=" only where Qt takes it.
struct QtOption {
    std::string_view name;
    bool takesValue;
    bool valueAfterEquals;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true, false},
    {"platformpluginpath", true, false},
    {"platformtheme", true, false},
    {"plugin", true, false},
    {"qwindowgeometry", true, false},
    {"qwindowicon", true, false},
    {"qwindowtitle", true, false},
    {"geometry", true, false},
    {"title", true, false},
    {"icon", true, false},
    {"session", true, false},
    {"style", true, true},
    {"stylesheet", true, true},
    {"qmljsdebugger", false, true},
    {"widgetcount", false, false},
    {"reverse", false, false},
    {"testability", false, false},
    {"display", true, false},
    {"name", true, false},
    {"visual", true, false},
    {"ncols", true, false},
    {"im", true, false},
    {"inputstyle", true, false},
    {"cmap", false, false},
    {"sync", false, false},
    {"nograb", false, false},
    {"dograb", false, false},
};

// The terminal texts of the program, in English and in Russian; the locale chooses (LC_ALL, else
// LC_MESSAGES, else LANG), as for korvex-cli. Written out here: Qt's translations are not loaded yet.
struct TerminalText {
    const char *english;
    const char *russian;
};

constexpr TerminalText kUsage = {
    "Usage: korvex [options]\n"
    "Korvex. Зарфель: a desktop tool for members of the Korvex site.\n"
    "Qt's own options (-style, -platform, -reverse, -stylesheet and the rest) work too.\n"
    "\n"
    "Options:\n"
    "  --minimized  Start in the tray, or minimised where there is no tray.\n"
    "  --help       Show this text and end.\n"
    "  --version    Show the version and end.\n",
    "Использование: korvex [параметры]\n"
    "Korvex. Зарфель: программа для участников сайта Korvex.\n"
    "Работают и параметры самой Qt (-style, -platform, -reverse, -stylesheet и другие).\n"
    "\n"
    "Параметры:\n"
    "  --minimized  Запуститься в трее, а где трея нет — свёрнутым.\n"
    "  --help       Показать этот текст и выйти.\n"
    "  --version    Показать версию и выйти.\n"};
constexpr TerminalText kUnknownOption = {"unknown option '%1'.", "неизвестный параметр «%1»."};
constexpr TerminalText kNoValue = {"option '%1' takes no value.", "параметр «%1» не принимает значения."};
constexpr TerminalText kUnexpectedArgument = {"unexpected argument '%1'.", "лишний аргумент «%1»."};
constexpr TerminalText kMissingValue = {"missing value after option '%1'.",
                                        "после параметра «%1» нет значения."};
constexpr TerminalText kValueAfterSpace = {"option '%1': Qt takes its value after a space, as '%2 %3'.",
                                           "параметр «%1»: Qt принимает значение через пробел: «%2 %3»."};
constexpr TerminalText kValueAfterEquals = {"option '%1': Qt takes its value after '=', as '%1=VALUE'.",
                                            "параметр «%1»: Qt принимает значение после «=»: «%1=ЗНАЧЕНИЕ»."};

QString Tr(const TerminalText &text) {
    return QString::fromUtf8(korvex::RussianMessages() ? text.russian : text.english);
}

// The arguments with Qt's own options (and their values) taken out, for our parser; QApplication gets
// them all later. A Qt option without its value, or in a form Qt does not read, is refused: Qt would
// drop it without a word, and our parser would not know it.
std::optional<QStringList> WithoutQtOptions(const QStringList &arguments, QString *error) {
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(u'-') || argument == u"-" || argument == u"--") {
            rest << argument;
            continue;
        }
        const qsizetype dashes = argument.startsWith(u"--") ? 2 : 1;
        const QString word = argument.mid(dashes);
        const qsizetype equals = word.indexOf(u'=');
        const QString name = equals < 0 ? word : word.left(equals);
        const auto known =
            std::find_if(std::begin(kQtOptions), std::end(kQtOptions), [&name](const QtOption &o) {
                return name == QLatin1StringView(o.name.data(), static_cast<qsizetype>(o.name.size()));
            });
        if (known == std::end(kQtOptions)) {
            rest << argument;
            continue;
        }
        const QString option = argument.left(dashes + name.size());
        if (equals < 0 && !known->takesValue && known->valueAfterEquals) {
            *error = Tr(kValueAfterEquals).arg(option);
            return std::nullopt;
        }
        if (equals >= 0 && !known->valueAfterEquals) {
            *error = known->takesValue ? Tr(kValueAfterSpace).arg(argument, option, word.mid(equals + 1))
                                       : Tr(kNoValue).arg(option);
            return std::nullopt;
        }
        if (equals < 0 && known->takesValue && ++i >= arguments.size()) {
            *error = Tr(kMissingValue).arg(argument);
            return std::nullopt;
        }
    }
    return rest;
}

// What our own options ask for.
struct OwnOptions {
    bool minimized = false;
    bool help = false;
    bool version = false;
};

// Our options are --minimized, --help and --version; anything else is refused with its name.
std::optional<OwnOptions> ParseOwnOptions(const QStringList &arguments, QString *error) {
    OwnOptions options;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (!optionsEnded && argument == u"--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || !argument.startsWith(u'-') || argument == u"-") {
            *error = Tr(kUnexpectedArgument).arg(argument);
            return std::nullopt;
        }
        const qsizetype equals = argument.indexOf(u'=');
        const QString name = equals < 0 ? argument : argument.left(equals);
        bool *flag = name == u"--minimized" ? &options.minimized
                     : name == u"--help"    ? &options.help
                     : name == u"--version" ? &options.version
                                            : nullptr;
        if (flag == nullptr) {
            *error = Tr(kUnknownOption).arg(argument);
            return std::nullopt;
        }
        if (equals >= 0) {
            *error = Tr(kNoValue).arg(name);
            return std::nullopt;
        }
        *flag = true;
    }
    return options;
}

void Print(std::FILE *out, const QString &text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out);
}

// Runs then once, soon after the watched window is first painted, or after a while when it is not
// (a start into the tray): what it starts does not add to the first picture's cost.
class AfterFirstExpose final : public QObject {
  public:
    AfterFirstExpose(std::function<void()> then, QObject *parent) : QObject(parent), then_(std::move(then)) {
        QTimer::singleShot(std::chrono::seconds(2), this, &AfterFirstExpose::Run);
    }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && then_)
            QTimer::singleShot(0, this, &AfterFirstExpose::Run);
        return QObject::eventFilter(watched, event);
    }

  private:
    void Run() {
        if (!then_)
            return;
        const std::function<void()> then = std::move(then_);
        then_ = nullptr;
        deleteLater();
        then();
    }

    std::function<void()> then_;
};

} // namespace

int main(int argc, char *argv[]) {
    // Read before the guard and before QApplication, so --help and --version answer in a terminal
    // without a display and without standing in for the running copy.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QString argumentError;
    const std::optional<QStringList> ours = WithoutQtOptions(arguments, &argumentError);
    const std::optional<OwnOptions> options =
        ours ? ParseOwnOptions(*ours, &argumentError) : std::optional<OwnOptions>();
    if (!options) {
        Print(stderr, QStringLiteral("korvex: ") + argumentError + u'\n' + Tr(kUsage));
        return kExitUsage;
    }
    if (options->help) {
        Print(stdout, Tr(kUsage));
        return 0;
    }
    if (options->version) {
        Print(stdout, QStringLiteral("korvex " KORVEX_VERSION "\n"));
        return 0;
    }
    const bool minimized = options->minimized;

    // Named after the executable's file name, taken before any window exists.
    const std::string name = ExecutableFileName(argc > 0 ? argv[0] : nullptr);
    const korvex::InstanceGuard guard(name);
    // Without a safe place for the lock, one more copy is better than none at all.
    const bool firstCopy = guard.IsOwner() || !guard.IsMade();
    if (!guard.IsMade())
        std::fputs("korvex: no private folder for the instance lock; running without the "
                   "single-instance guard\n",
                   stderr);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false); // the tray keeps the application alive
    QApplication::setWindowIcon(TForm1::ApplicationIcon());
    // Before the first window: a logout's SIGTERM, Ctrl+C or a closed terminal from now on ends the
    // program as "Выход" does.
    korvex::ui::EndingSignals endingSignals;
    if (!korvex::ui::InstallQtRussian())
        std::fputs("korvex: Qt's Russian translations (qtbase_ru.qm) are not installed; Qt's own menus "
                   "and buttons stay English\n",
                   stderr);

    TForm1 form1(firstCopy);
    QObject::connect(&endingSignals, &korvex::ui::EndingSignals::EndRequested, &form1, &TForm1::Quit);
    // The other windows are made at their first opening: the about and chart windows alone would
    // add some 1.5 MiB (style sheets, two more faces) to a start that never opens them.
    std::unique_ptr<TForm2> form2;
    std::unique_ptr<TForm3> form3;
    std::unique_ptr<TForm4> form4;
    std::unique_ptr<TForm5> form5;
    std::unique_ptr<TForm6> form6;
    form1.SetOtherWindows(MadeAtFirstUse(form2), MadeAtFirstUse(form3), MadeAtFirstUse(form4),
                          MadeAtFirstUse(form5), MadeAtFirstUse(form6));
    form1.ConnectLaterStarts(name);

    // The watch list runs in the background from the first turn of the loop; its window is made at
    // its first opening, so the start-up pays for neither. A later instance watches nothing.
    auto watchOwner = std::make_unique<korvex::ui::WatchService>(korvex::ui::WatchService::ProgramOptions());
    korvex::ui::WatchService &watch = *watchOwner;
    korvex::ui::WatchNotifier notifier(
        [&form1](const QString &summary, const QString &body) { form1.ShowTrayMessage(summary, body); });
    // A click on the notification opens the member's wall, as the wall button does.
    QObject::connect(&watch, &korvex::ui::WatchService::Announcement, &notifier,
                     [&notifier](const QString &summary, const QString &body, const korvex::PageText &nick) {
                         // A summary of the quiet hours names no one member.
                         notifier.Notify(summary, body,
                                         nick.empty() ? std::string() : korvex::WallByNickAddress(nick));
                     });
    // The icon is drawn again only when the dot comes or goes.
    std::optional<bool> trayOnline;
    const auto showTrayText = [&form1, &watch, &trayOnline] {
        if (const bool now = watch.AnyoneToldOnline(); now != trayOnline) {
            trayOnline = now;
            form1.SetTrayIcon(now ? korvex::ui::WithOnlineDot(TForm1::ApplicationIcon())
                                  : TForm1::ApplicationIcon());
        }
        const QString online = watch.TrayText();
        const QString title = QStringLiteral("Korvex. Зарфель");
        form1.SetTrayToolTip(korvex::ui::PlainToolTip(online.isEmpty() ? title : title + u'\n' + online));
    };
    QObject::connect(&watch, &korvex::ui::WatchService::MembersChanged, &form1, showTrayText);
    QObject::connect(&watch, &korvex::ui::WatchService::StatusChanged, &form1, showTrayText);
    QObject::connect(&watch, &korvex::ui::WatchService::SettingsChanged, &form1, showTrayText);
    // By the user's choice in the watch window, the close box leaves the watching running in the tray.
    form1.SetCloseToTray([&watch] { return watch.Settings().stayInTray; },
                         [&notifier] {
                             notifier.Notify(
                                 QStringLiteral("Korvex. Зарфель остаётся в трее"),
                                 QStringLiteral("Наблюдение продолжается. Выход — в меню значка."));
                         });
    QObject::connect(&form1, &TForm1::CheckNowRequested, &watch, &korvex::ui::WatchService::CheckNow);
    std::unique_ptr<TForm7> form7;
    QObject::connect(&form1, &TForm1::WatchRequested, &form1, [&form1, &form7, &watch] {
        korvex::ui::Guarded([&form1, &form7, &watch] {
            if (!form7) {
                form7 = std::make_unique<TForm7>(watch);
                form1.AddOtherWindow(form7.get());
            }
            form1.BringForward(form7.get());
        });
    });
    // The history file is opened on the watch thread once the main window is on the screen.
    if (firstCopy)
        form1.installEventFilter(new AfterFirstExpose([&watch] { watch.Start(); }, &form1));

    korvex::ui::ExposeStamp stamp;
    if (std::getenv("KORVEX_BENCH_EXPOSE_STAMP")) {
        form1.winId(); // creates the native window so its expose can be watched
        form1.windowHandle()->installEventFilter(&stamp);
        // The moment the watch list first reaches the window and the tray, after the store's read.
        QObject::connect(
            &watch, &korvex::ui::WatchService::MembersChanged, &watch, [&watch, listed = false]() mutable {
                if (std::exchange(listed, true))
                    return;
                std::printf("listed %lld %zu\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                            watch.Members().size());
                std::fflush(stdout);
            });
    }
    form1.ShowAtStart(minimized);
    // Qt's X11 platform ends the process with exit(1) when the display goes: the ending is then what
    // "Выход" does without the display, the settings written and the history file closed.
    const korvex::ui::EndingAtExit displayGone([&form1, &watchOwner] {
        try {
            form1.SaveSettings();
        } catch (const std::exception &e) {
            // Texts of failures are Windows-1251, as the error box takes them.
            Print(stderr, QStringLiteral("korvex: ") + korvex::ui::FromCp1251(e.what()) + u'\n');
        }
        watchOwner.reset();
    });
    return QApplication::exec();
}
