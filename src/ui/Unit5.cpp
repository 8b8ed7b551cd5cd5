#include "ui/Unit5.h"

#include "ui/browser_pane.h"
#include "ui/error_box.h"
#include "ui/picture_view.h"
#include "ui/pixel_fonts.h"
#include "ui/untrusted_text.h"
#include "ui_Unit5.h"

#include <QTimer>

#include <algorithm>
#include <climits>

namespace {
constexpr int kClosedHeight = 273;
constexpr int kOpenHeight = 409;
} // namespace

TForm5::TForm5(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TForm5>()), Timer1(new QTimer(this)) {
    ui->setupUi(this);
    korvex::ui::UsePixelFonts(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(timerInterval_);
    // The browser, when an answer needs it, is made inside the picture view and covers it.
    browser_ =
        std::make_unique<korvex::ui::LazyBrowser>(ui->WebBrowser2, [this](bool ok) { emit PageLoaded(ok); });
    fetch_ = std::make_unique<korvex::ui::PictureFetch>(
        [this](const korvex::ui::PictureAnswer &answer) { korvex::ui::Guarded([&] { FetchDone(answer); }); });
    ui->Label1->adjustSize();
    ui->Label2->adjustSize();
    ui->Label3->adjustSize();
    ui->Label4->adjustSize();
    ui->GroupBox1->hide();
    ui->SpinEdit1->setRange(1, 60);
    ui->SpinEdit1->setValue(1);

    connect(ui->Button1, &QPushButton::clicked, this, &TForm5::Button1Click);
    connect(ui->CheckBox1, &QCheckBox::toggled, this, &TForm5::CheckBox1Click);
    connect(ui->CheckBox2, &QCheckBox::toggled, this, &TForm5::CheckBox2Click);
    connect(ui->SpinEdit1, &QLineEdit::textChanged, this, &TForm5::SpinEdit1Change);
    connect(ui->TrackBar1, &QSlider::valueChanged, this, &TForm5::TrackBar1Change);
    connect(Timer1, &QTimer::timeout, this, &TForm5::Timer1Timer);

    setFixedSize(345, kClosedHeight);
    move(350, 156);
}

TForm5::~TForm5() = default;

void TForm5::NavigateTo(const std::string &address) {
    korvex::ui::BrowserUrl(address); // an address the browser would refuse is refused here as before
    currentAddress_ = address;
    Fetch();
}

int TForm5::TrackBarPosition() const {
    return ui->TrackBar1->value();
}

void TForm5::SetTrackBarPosition(int position) {
    ui->TrackBar1->setValue(position);
}

int TForm5::SliderPositionFor(int position) {
    return std::clamp(position, 7, 25); // the slider's range in the form
}

korvex::ui::BrowserPane *TForm5::Browser() const {
    return browser_->pane();
}

void TForm5::Button1Click() {
    Fetch();
}

void TForm5::Timer1Timer() {
    Fetch();
}

// Every showing and reload asks the site anew; while one fetch runs, clicks and ticks start none,
// and the last picture stays on screen.
void TForm5::Fetch() {
    if (!currentAddress_.empty())
        fetch_->start(currentAddress_);
}

void TForm5::FetchDone(const korvex::ui::PictureAnswer &answer) {
    using Kind = korvex::ui::PictureAnswer::Kind;
    if (answer.address != currentAddress_) { // navigated elsewhere meanwhile
        Fetch();
        return;
    }
    // Like the browser it replaces, the chart reports no failure in a box: the tooltip tells.
    korvex::ui::SetPlainToolTip(ui->WebBrowser2, answer.kind == Kind::Failure ? answer.failure : QString());
    switch (answer.kind) {
    case Kind::Failure:
        emit PageLoaded(false);
        break;
    case Kind::Picture:
        ShowBrowser(false);
        ui->WebBrowser2->setPicture(answer.picture);
        emit PageLoaded(true);
        break;
    case Kind::Page:
        // Anything but a picture is the browser's to show; its load ending is PageLoaded.
        if (browserAddress_ == currentAddress_) {
            browser_->reload();
        } else {
            const bool first = !browser_->pane();
            browser_->navigate(currentAddress_);
            if (first) // in the picture's place, which gives it up while the browser is the view
                setTabOrder(ui->WebBrowser2, browser_->pane()->widget());
            browserAddress_ = currentAddress_;
        }
        ShowBrowser(true);
        break;
    }
}

void TForm5::ShowBrowser(bool shown) {
    if (!shown)
        browserAddress_.clear();
    if (browser_->pane())
        browser_->pane()->widget()->setVisible(shown);
    ui->WebBrowser2->setFocusPolicy(shown ? Qt::NoFocus : Qt::StrongFocus);
}

void TForm5::CheckBox1Click() {
    const bool open = ui->CheckBox1->isChecked();
    ui->GroupBox1->setVisible(open);
    ui->CheckBox1->setText(open ? QStringLiteral("Закрыть панель настройки")
                                : QStringLiteral("Открыть панель настройки"));
    setFixedSize(345, open ? kOpenHeight : kClosedHeight);
}

void TForm5::CheckBox2Click() {
    if (ui->CheckBox2->isChecked()) {
        SpinEdit1Change();
        SetTimerEnabled(true);
    } else {
        SetTimerEnabled(false);
    }
}

void TForm5::SpinEdit1Change() {
    const long long milliseconds = static_cast<long long>(ui->SpinEdit1->value()) * 60000;
    SetTimerInterval(static_cast<int>(std::clamp<long long>(milliseconds, INT_MIN, INT_MAX)));
}

void TForm5::TrackBar1Change() {
    // The opacity is a byte; ten times the position, as the slider's scale was made for.
    const int alpha = (ui->TrackBar1->value() * 10) & 0xFF;
    setWindowOpacity(alpha / 255.0);
}

void TForm5::SetTimerInterval(int milliseconds) {
    if (milliseconds == timerInterval_)
        return;
    timerInterval_ = milliseconds;
    UpdateTimer();
}

void TForm5::SetTimerEnabled(bool enabled) {
    if (enabled == timerEnabled_)
        return;
    timerEnabled_ = enabled;
    UpdateTimer();
}

void TForm5::UpdateTimer() {
    // Restarting from now is what a changed interval means: the countdown begins again.
    Timer1->stop();
    Timer1->setInterval(std::max(timerInterval_, 0));
    if (timerEnabled_ && timerInterval_ > 0)
        Timer1->start();
}
