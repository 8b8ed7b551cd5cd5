#include "ui/Unit1.h"
#include "ui_Unit1.h"

#include "core/cp1251.h"
#include "core/nick_lookup.h"
#include "core/site_addresses.h"
#include "core/status_check.h"
#include "system/autostart.h"
#include "system/settings_file.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"
#include "ui/Unit6.h"
#include "ui/cp1251_text.h"
#include "ui/error_box.h"
#include "ui/jpeg_picture.h"
#include "ui/later_starts.h"
#include "ui/light_palette.h"
#include "ui/open_address.h"
#include "ui/pixel_fonts.h"
#include "ui/window_group.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTime>
#include <QTimer>

#include <array>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using korvex::PageText;
using korvex::ui::FromCp1251;
using korvex::ui::Guarded;
using korvex::ui::Outcome;
using korvex::ui::ToCp1251;

namespace {

const QColor kRed(255, 0, 0);
const QColor kLime(0, 255, 0);

// A field given tens of MiB stalls the window for seconds, so a fetched answer past this many bytes
// shows its start and "…". The cut comes before the conversion: one byte is one character here.
constexpr std::size_t kShownAnswerBytes = 64 * 1024;

QString AnswerText(std::string_view cp1251) {
    if (cp1251.size() <= kShownAnswerBytes)
        return FromCp1251(cp1251);
    return FromCp1251(cp1251.substr(0, kShownAnswerBytes)) + QStringLiteral("…");
}

// The fetches of a job on its thread: each ends at once when the job is asked to stop.
korvex::Fetcher StoppableFetcher(korvex::http::HttpClient &client, std::stop_token stop) {
    return [&client, stop](const std::string &address) { return client.Get(address, stop); };
}

} // namespace

// The pictures live in a static library, whose resource object the linker keeps only when referenced.
static void InitMainResources() {
    Q_INIT_RESOURCE(main);
}

QIcon TForm1::ApplicationIcon() {
    InitMainResources();
    QIcon icon;
    for (const int size : {16, 32, 48})
        icon.addFile(QStringLiteral(":/korvex/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

namespace {

// What the window manager adds around the window, allowed for before it is known.
constexpr QSize kFrameAllowance(8, 32);

// At its designed place, but with its title bar and left edge on the screen (a scaled desktop has
// fewer logical pixels); on a screen smaller than the window it keeps its content's size inside
// scroll bars rather than being cut.
void PlaceOnScreen(QMainWindow *window, const QPoint &wanted) {
    window->layout()->activate();
    const QScreen *screen = window->screen();
    if (!screen) {
        window->move(wanted);
        return;
    }
    const QRect room = screen->availableGeometry();
    const QSize inside = room.size() - kFrameAllowance;
    if (window->width() > inside.width() || window->height() > inside.height()) {
        const QSize whole = window->size();
        auto *scroll = new QScrollArea(window);
        scroll->setObjectName(QStringLiteral("ScrollBox1"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(window->takeCentralWidget());
        window->setCentralWidget(scroll);
        window->layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
        window->setFixedSize(whole.boundedTo(inside));
    }
    const int x = std::min(wanted.x(), room.right() + 1 - window->width() - kFrameAllowance.width());
    const int y = std::min(wanted.y(), room.bottom() + 1 - window->height() - kFrameAllowance.height());
    window->move(std::max(room.left(), x), std::max(room.top(), y));
}

} // namespace

TForm1::TForm1(bool firstInstance, QWidget *parent)
    : TForm1(Options{.firstInstance = firstInstance}, parent) {}

TForm1::TForm1(Options options, QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()), options_(std::move(options)) {
    if (!options_.quit)
        options_.quit = [] { QCoreApplication::exit(0); };
    if (!options_.trayAvailable)
        options_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    InitMainResources();
    ui->setupUi(this);
    FormCreate();
}

TForm1::~TForm1() = default;

korvex::http::HttpSettings &TForm1::ClientSettings() {
    static korvex::http::HttpSettings settings;
    return settings;
}

void TForm1::FormCreate() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(ApplicationIcon());
    korvex::ui::UsePixelFonts(this);
    // The background is set here, not in the form: decoded to 24-bit pixels it keeps a quarter less
    // memory all day than the 32-bit form Qt's reader gives, and no image plugin is loaded for it.
    {
        QFile file(QStringLiteral(":/korvex/background.jpg"));
        const QImage background =
            file.open(QIODevice::ReadOnly) ? korvex::ui::DecodeJpeg(file.readAll()) : QImage();
        ui->Image1->setPixmap(background.isNull() ? QPixmap(file.fileName())
                                                  : QPixmap::fromImage(background, Qt::NoFormatConversion));
    }
    // The menu bar follows the desktop; what lies on the picture does not.
    ui->centralwidget->setPalette(korvex::ui::LightPalette());
    // The window is as big as the background plus the menu bar, and the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    PlaceOnScreen(this, QPoint(219, 134));

    const korvex::AddressSettings &settings = korvex::Addresses();
    ui->Label9->setText(QStringLiteral("Рефералы от ") + FromCp1251(settings.designerNick));
    ui->Label9->setToolTip(QStringLiteral("посмотреть рефералов от ") +
                           FromCp1251(korvex::LowerCp1251(settings.designerNick)));
    ui->Label10->setText(QStringLiteral("Рефералы от ") + FromCp1251(settings.programmerNick));
    ui->Label10->setToolTip(QStringLiteral("посмотреть рефералов от ") +
                            FromCp1251(korvex::LowerCp1251(settings.programmerNick)));

    SetAnswerColour(kRed);
    // Fields that show fetched texts hold any length, not QLineEdit's default 32767.
    for (QLineEdit *edit : {ui->Edit4, ui->Edit5, ui->Edit7})
        edit->setMaxLength(std::numeric_limits<int>::max());

    connect(ui->Edit1, &QLineEdit::textChanged, this, &TForm1::Edit1Change);
    connect(ui->Edit2, &QLineEdit::textChanged, this, &TForm1::Edit2Change);
    connect(ui->Edit3, &QLineEdit::textChanged, this, &TForm1::Edit3Change);
    connect(ui->Edit4, &QLineEdit::textChanged, this, &TForm1::Edit4Change);
    connect(ui->Edit5, &QLineEdit::textChanged, this, &TForm1::Edit5Change);
    connect(ui->Edit6, &QLineEdit::textChanged, this, &TForm1::Edit6Change);
    connect(ui->Edit8, &QLineEdit::textChanged, this, &TForm1::Edit8Change);
    for (QLineEdit *edit : {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit8})
        edit->installEventFilter(this);
    for (QLabel *label : {ui->Label3, ui->Label4, ui->Label9, ui->Label10, ui->Label11, ui->Label12})
        label->installEventFilter(this);

    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(ui->Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    connect(ui->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
    connect(ui->Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
    connect(ui->Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
    connect(ui->Button9, &QPushButton::clicked, this, &TForm1::Button9Click);
    connect(ui->BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(ui->BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);

    connect(ui->N1, &QAction::triggered, this, &TForm1::N1Click);
    connect(ui->N2, &QAction::triggered, this, &TForm1::N2Click);
    connect(ui->N3, &QAction::triggered, this, &TForm1::N3Click);
    connect(ui->N4, &QAction::triggered, this, &TForm1::N4Click);
    connect(ui->N24, &QAction::triggered, this, &TForm1::N24Click);
    const std::array<QAction *, 8> mainLinks{ui->N17, ui->HTML1, ui->N18, ui->N19,
                                             ui->N20, ui->N21,   ui->N22, ui->N23};
    ConnectQuickLinks(mainLinks);

    clockTimer_ = new QTimer(this);
    clockTimer_->setInterval(500);
    connect(clockTimer_, &QTimer::timeout, this, &TForm1::ClockTick);
    clockTimer_->start();
    ClockTick();

    // However the application ends, no fetch holds it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &TForm1::CancelFetches);

    CreateTray();
    windows_ = new korvex::ui::WindowGroup(this, CoolTrayIcon1, options_.trayAvailable);

    // A later instance ends without the close handling.
    laterStarts_ = new korvex::ui::LaterStarts(options_.firstInstance, options_.quit, this);
    connect(laterStarts_, &korvex::ui::LaterStarts::ShowRequested, this, [this] {
        if (!closing_)
            Guarded([this] { RestoreMainWindow(); });
    });
}

void TForm1::ConnectQuickLinks(const std::array<QAction *, 8> &actions) {
    const auto links = korvex::QuickLinks();
    for (std::size_t i = 0; i < actions.size(); ++i) {
        actions[i]->setText(QString::fromStdString(links[i].caption));
        // The address is formed at the click, from the settings then in force.
        connect(actions[i], &QAction::triggered, this, [this, i] {
            Guarded([this, i] { korvex::ui::OpenAddress(this, korvex::QuickLinks()[i].address); });
        });
    }
}

void TForm1::CreateTray() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction *n5 = PopupMenu1->addAction(QStringLiteral("Развернуть"));
    n5->setObjectName(QStringLiteral("N5"));
    QMenu *n6 = PopupMenu1->addMenu(QStringLiteral("Быстрые ссылки"));
    n6->setObjectName(QStringLiteral("N6"));
    std::array<QAction *, 8> trayLinks{};
    const std::array<const char *, 8> names{"N12", "N15", "N8", "N10", "N11", "N14", "N9", "N13"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        trayLinks[i] = n6->addAction(QString());
        trayLinks[i]->setObjectName(QString::fromLatin1(names[i]));
    }
    ConnectQuickLinks(trayLinks);
    QAction *n25 = PopupMenu1->addAction(QStringLiteral("Наблюдение"));
    n25->setObjectName(QStringLiteral("N25"));
    connect(n25, &QAction::triggered, this, &TForm1::N24Click);
    QAction *n26 = PopupMenu1->addAction(QStringLiteral("Проверить сейчас"));
    n26->setObjectName(QStringLiteral("N26"));
    connect(n26, &QAction::triggered, this, &TForm1::CheckNowRequested);
    QAction *n7 = PopupMenu1->addAction(QStringLiteral("Выход"));
    n7->setObjectName(QStringLiteral("N7"));
    connect(n5, &QAction::triggered, this, &TForm1::RestoreMainWindow);
    connect(n7, &QAction::triggered, this, &TForm1::N3Click);

    CoolTrayIcon1 = new QSystemTrayIcon(ApplicationIcon(), this);
    CoolTrayIcon1->setObjectName(QStringLiteral("CoolTrayIcon1"));
    CoolTrayIcon1->setToolTip(QStringLiteral("Korvex. Зарфель"));
    CoolTrayIcon1->setContextMenu(PopupMenu1);
    connect(CoolTrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    CoolTrayIcon1Click();
            });
    CoolTrayIcon1->show();
}

void TForm1::SetOtherWindows(korvex::ui::LazyWindow<TForm2> about,
                             korvex::ui::LazyWindow<TForm3> graphByNumber,
                             korvex::ui::LazyWindow<TForm4> help, korvex::ui::LazyWindow<TForm5> chart,
                             korvex::ui::LazyWindow<TForm6> graphByNick) {
    form2_ = std::move(about);
    form3_ = std::move(graphByNumber);
    form4_ = std::move(help);
    form5_ = std::move(chart);
    form6_ = std::move(graphByNick);
    windows_->SetWindows({form2_.Made(), form3_.Made(), form4_.Made(), form5_.Made(), form6_.Made()});
    // One made at its first use joins the group then.
    const auto join = [this](QWidget *window) { windows_->Add(window); };
    form2_.WhenMade(join);
    form3_.WhenMade(join);
    form4_.WhenMade(join);
    form6_.WhenMade(join);
    form5_.WhenMade([this, join](TForm5 *window) {
        join(window);
        if (sliderAtFirstShowing_)
            window->SetTrackBarPosition(*sliderAtFirstShowing_);
    });
}

void TForm1::AddOtherWindow(QWidget *window) {
    windows_->Add(window);
}

void TForm1::BringForward(QWidget *window) {
    windows_->BringForward(window);
}

void TForm1::ConnectLaterStarts(const std::string &executableFileName) {
    laterStarts_->Connect(executableFileName);
}

void TForm1::ShowAtStart(bool minimized) {
    if (!minimized) {
        show();
    } else if (!windows_->InTray()) {
        // Sized before it is shown: on X11 a window that still takes its size on the way to the
        // screen comes up normal, not minimised (seen with Qt 6.4 and openbox).
        adjustSize();
        showMinimized();
    }
    // else the tray icon alone is shown, and the window waits there to be brought back
}

void TForm1::ClockTick() {
    const QString text = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    if (text != ui->RzClockStatus1->text())
        ui->RzClockStatus1->setText(text);
}

void TForm1::SetAnswerColour(const QColor &colour) {
    QPalette palette = ui->Edit7->palette();
    palette.setColor(QPalette::Base, colour);
    ui->Edit7->setPalette(palette);
}

// ---- window events

void TForm1::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    FirstShowing();
}

void TForm1::FirstShowing() {
    // A window shown minimised at start has its first showing when it is brought back.
    if (shownOnce_ || isMinimized())
        return;
    shownOnce_ = true;
    FormShow();
}

void TForm1::FormShow() {
    Guarded([this] {
        if (!form5_)
            return;
        if (const std::optional<std::int32_t> position = korvex::ReadSliderPosition()) {
            sliderAtFirstShowing_ = TForm5::SliderPositionFor(*position);
            if (TForm5 *chart = form5_.Made())
                chart->SetTrackBarPosition(*position);
        }
    });
}

void TForm1::SetTrayIcon(const QIcon &icon) {
    CoolTrayIcon1->setIcon(icon);
}

void TForm1::SetCloseToTray(std::function<bool()> wanted, std::function<void()> told) {
    closeToTray_ = std::move(wanted);
    toldInTray_ = std::move(told);
}

void TForm1::closeEvent(QCloseEvent *event) {
    if (!closing_ && !quitting_ && closeToTray_ && closeToTray_() && windows_->InTray()) {
        // The watch list goes on; the user learns once where the program went. Straight to the tray, as
        // minimising ends: an iconify the window manager carries out after the window was hidden could
        // leave it unable to map the window again.
        event->ignore();
        windows_->ToTray();
        if (toldInTray_)
            std::exchange(toldInTray_, nullptr)();
        return;
    }
    event->accept();
    if (closing_)
        return;
    closing_ = true;
    // A failed write is shown, but the application still ends: the user asked to leave.
    Guarded([this] { SaveSettings(); });
    CancelFetches();
    CoolTrayIcon1->hide();
    options_.quit();
}

void TForm1::SaveSettings() {
    if (!options_.firstInstance)
        return;
    // A chart window never made holds what its first showing would have set.
    if (TForm5 *chart = form5_.Made())
        korvex::WriteSliderPosition(chart->TrackBarPosition());
    else if (form5_)
        korvex::WriteSliderPosition(sliderAtFirstShowing_.value_or(TForm5::kFirstSliderPosition));
}

void TForm1::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    // A title bar that Qt draws itself (Wayland without server-side decorations) offers maximise
    // whatever the flags say; undone, so the window keeps its one size, as on X11.
    if (windowState() & Qt::WindowMaximized) {
        QTimer::singleShot(0, this, [this] { setWindowState(windowState() & ~Qt::WindowMaximized); });
        return;
    }
    // Minimised, the window group takes the program to the tray.
    if (!isMinimized() && isVisible())
        FirstShowing();
}

bool TForm1::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        const bool filtered = watched == ui->Edit1 || watched == ui->Edit2 || watched == ui->Edit3 ||
                              watched == ui->Edit4 || watched == ui->Edit5 || watched == ui->Edit6;
        if (filtered && static_cast<QKeyEvent *>(event)->text() == QStringLiteral(" "))
            return true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        auto *label = qobject_cast<QLabel *>(watched);
        if (label && mouse->button() == Qt::LeftButton &&
            label->rect().contains(mouse->position().toPoint())) {
            if (label == ui->Label9)
                Label9Click();
            else if (label == ui->Label10)
                Label10Click();
            else
                Guarded([this, label] {
                    if (!form4_)
                        return;
                    if (label == ui->Label11)
                        form4_->ShowTopic(TForm4::Topic::Lookup);
                    else if (label == ui->Label3)
                        form4_->ShowTopic(TForm4::Topic::Wall);
                    else if (label == ui->Label4)
                        form4_->ShowTopic(TForm4::Topic::Graph);
                    else if (label == ui->Label12)
                        form4_->ShowTopic(TForm4::Topic::Status);
                    windows_->Activated(form4_.Get());
                });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::CancelFetches() {
    jobs_.StopAll();
}

// ---- tray

void TForm1::RestoreMainWindow() {
    windows_->BringBack();
}

void TForm1::HideMainWindow() {
    hide();
}

void TForm1::CoolTrayIcon1Click() {
    HideMainWindow();
    RestoreMainWindow();
}

void TForm1::ShowTrayMessage(const QString &summary, const QString &body) {
    CoolTrayIcon1->showMessage(summary, body, ApplicationIcon());
}

void TForm1::SetTrayToolTip(const QString &toolTip) {
    CoolTrayIcon1->setToolTip(toolTip);
}

// ---- field changes

void TForm1::Edit1Change(const QString &text) {
    Guarded([this, &text] {
        ui->Button2->setEnabled(!text.isEmpty());
        copies_.WallNick = ToCp1251(text);
    });
}

void TForm1::Edit2Change(const QString &text) {
    Guarded([this, &text] {
        ui->Button3->setEnabled(!text.isEmpty());
        copies_.WallNumber = ToCp1251(text);
    });
}

void TForm1::Edit3Change(const QString &text) {
    Guarded([this, &text] {
        ui->Button4->setEnabled(!text.isEmpty());
        copies_.GraphNumber = ToCp1251(text);
        copies_.GraphNumberAddress = korvex::GraphAddress(copies_.GraphNumber);
    });
}

void TForm1::Edit4Change(const QString &text) {
    Guarded([this, &text] {
        ui->BitBtn1->setEnabled(!text.isEmpty());
        copies_.LookupNick = ToCp1251(text);
        lookupNick_.Set(copies_.LookupNick);
    });
}

void TForm1::Edit5Change(const QString &text) {
    Guarded([this, &text] {
        ui->BitBtn2->setEnabled(!text.isEmpty());
        copies_.LookupNumber = ToCp1251(text);
        lookupNumber_.Set(copies_.LookupNumber);
    });
}

void TForm1::Edit6Change(const QString &text) {
    Guarded([this, &text] {
        ui->Button5->setEnabled(!text.isEmpty());
        copies_.StatusNick = ToCp1251(text);
        statusNick_.Set(copies_.StatusNick);
    });
}

void TForm1::Edit8Change(const QString &text) {
    ui->Button9->setEnabled(!text.isEmpty());
}

// ---- commands

void TForm1::Button1Click() {
    Guarded([this] { korvex::ui::OpenAddress(this, korvex::OnlineListAddress()); });
}

void TForm1::Button2Click() {
    Guarded([this] { korvex::ui::OpenAddress(this, korvex::WallByNickAddress(copies_.WallNick)); });
}

void TForm1::Button3Click() {
    Guarded([this] { korvex::ui::OpenAddress(this, korvex::WallByNumberAddress(copies_.WallNumber)); });
}

void TForm1::Label9Click() {
    Guarded([this] {
        korvex::ui::OpenAddress(this, korvex::ReferralListAddress(korvex::Addresses().designerNumber));
    });
}

void TForm1::Label10Click() {
    Guarded([this] {
        korvex::ui::OpenAddress(this, korvex::ReferralListAddress(korvex::Addresses().programmerNumber));
    });
}

// The commands that fetch run their fetches as background jobs, each answer shown when its own
// fetch ends; meanwhile each guards itself only as its button's state says.
void TForm1::Button5Click() {
    Guarded([this] {
        SetAnswerColour(kRed);
        ui->Edit7->setText(FromCp1251(korvex::status_texts::Waiting()));
        ui->Button5->setEnabled(false);
        jobs_.Run<korvex::StatusAnswer>(
            [this](std::stop_token stop) {
                return korvex::CheckStatus(StoppableFetcher(IdHTTP1, std::move(stop)),
                                           [this] { return statusNick_.Get(); });
            },
            [this](Outcome<korvex::StatusAnswer> outcome) {
                korvex::StatusAnswer answer;
                try {
                    answer = outcome.Take();
                } catch (...) {
                    // The waiting text would claim a check still runs: clear it and let the user retry.
                    ui->Edit7->clear();
                    SetAnswerColour(kLime);
                    ui->Button5->setEnabled(!ui->Edit6->text().isEmpty());
                    throw;
                }
                ui->Edit7->setText(AnswerText(answer.text));
                SetAnswerColour(kLime);
                ui->Button5->setEnabled(true);
            });
    });
}

void TForm1::RunLookup(QAbstractButton *button, QLineEdit *input, QLineEdit *output,
                       std::function<std::optional<PageText>(const korvex::Fetcher &)> lookup) {
    Guarded([&] {
        button->setEnabled(false);
        jobs_.Run<std::optional<PageText>>(
            [this, lookup = std::move(lookup)](std::stop_token stop) {
                return lookup(StoppableFetcher(IdHTTP2, std::move(stop)));
            },
            [button, input, output](Outcome<std::optional<PageText>> outcome) {
                std::optional<PageText> result;
                try {
                    result = outcome.Take();
                } catch (...) {
                    button->setEnabled(!input->text().isEmpty());
                    throw;
                }
                if (!result) {
                    button->setEnabled(!input->text().isEmpty());
                    return;
                }
                // Through the field, so its change handler mirrors the result and enables the other button.
                output->setText(AnswerText(*result));
                button->setEnabled(true);
            });
    });
}

void TForm1::BitBtn1Click() {
    RunLookup(ui->BitBtn1, ui->Edit4, ui->Edit5, [this](const korvex::Fetcher &fetch) {
        return korvex::LookupNumberByNick(fetch, [this] { return lookupNick_.Get(); });
    });
}

void TForm1::BitBtn2Click() {
    RunLookup(ui->BitBtn2, ui->Edit5, ui->Edit4, [this](const korvex::Fetcher &fetch) {
        return korvex::LookupNickByNumber(fetch, [this] { return lookupNumber_.Get(); });
    });
}

void TForm1::Button4Click() {
    Guarded([this] {
        if (!form3_)
            return;
        form3_->setWindowTitle(QStringLiteral("График пользователя #") + FromCp1251(copies_.GraphNumber));
        BringForward(form3_.Get());
        form3_->NavigateTo(copies_.GraphNumberAddress);
    });
}

void TForm1::Button9Click() {
    Guarded([this] {
        copies_.GraphNick = ToCp1251(ui->Edit8->text());
        const std::string address = korvex::WallByNickAddress(copies_.GraphNick);
        // The run's own nick: a later click or edit changes the caption, not the number cut here.
        jobs_.Run<PageText>(
            [this, address](std::stop_token stop) { return IdHTTP3.Get(address, std::move(stop)); },
            [this, nick = copies_.GraphNick](Outcome<PageText> page) { ShowGraphByNick(nick, page.Take()); });
    });
}

void TForm1::ShowGraphByNick(const PageText &nick, const PageText &page) {
    const std::optional<PageText> number = korvex::NickToNumber(page, nick);
    if (!number)
        return;
    copies_.GraphNickNumber = *number;
    copies_.GraphNickAddress = korvex::GraphAddress(copies_.GraphNickNumber);
    if (!form6_)
        return;
    // Through the code page, as the nick went to the site.
    form6_->setWindowTitle(QStringLiteral("График пользователя ") + FromCp1251(ToCp1251(ui->Edit8->text())));
    BringForward(form6_.Get());
    form6_->NavigateTo(copies_.GraphNickAddress);
}

void TForm1::Button8Click() {
    Guarded([this] {
        copies_.ChartAddress = korvex::ChartImageAddress();
        if (!form5_)
            return;
        BringForward(form5_.Get());
        form5_->NavigateTo(copies_.ChartAddress);
    });
}

void TForm1::Button6Click() {
    Guarded([] { korvex::AddAutostartEntry(QCoreApplication::applicationFilePath().toStdString()); });
}

void TForm1::Button7Click() {
    Guarded([] { korvex::RemoveAutostartEntry(); });
}

void TForm1::N1Click() {
    Guarded([this] {
        if (!form4_)
            return;
        form4_->ShowStartPage();
        windows_->Activated(form4_.Get());
    });
}

void TForm1::N2Click() {
    Guarded([this] {
        if (!form2_)
            return;
        BringForward(form2_.Get());
    });
}

void TForm1::N3Click() {
    Quit();
}

void TForm1::Quit() {
    quitting_ = true;
    close();
}

void TForm1::N24Click() {
    emit WatchRequested();
}

void TForm1::N4Click() {
    for (QLineEdit *edit : {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit7})
        edit->clear();
}
