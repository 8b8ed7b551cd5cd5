/*
 * Sets up the about window: three credit labels get names from the address settings, and five
 * labels act as links. Each link label is a key in clicks, with this window installed as its event
 * filter. eventFilter looks the label up there and runs its handler, which opens an address
 * through OpenAddress.
 */
#include "ui/Unit2.h"

#include "core/site_addresses.h"
#include "ui/cp1251_text.h"
#include "ui/light_palette.h"
#include "ui/open_address.h"
#include "ui/pixel_fonts.h"
#include "ui_Unit2.h"

#include <QMouseEvent>

using korvex::ui::FromCp1251;

TForm2::TForm2(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TForm2>()) {
    ui->setupUi(this);
    korvex::ui::UsePixelFonts(this);
    // A cream card with the form's own dark texts, under a dark desktop theme too.
    setPalette(korvex::ui::LightPalette(QColor(255, 251, 240)));
    setAutoFillBackground(true);

    const korvex::AddressSettings &addresses = korvex::Addresses();
    ui->Label6->setText(FromCp1251(addresses.designerNick) + QLatin1Char(' '));
    ui->Label8->setText(FromCp1251(addresses.programmerNick));
    ui->Label14->setText(FromCp1251(addresses.testerNick));
    // The click test uses the label's rect(), so sizing each label to its new text here sets how
    // wide it answers to clicks.
    for (QLabel *label : findChildren<QLabel *>())
        label->adjustSize();

    clicks = {
        {ui->Label6, [this] { Label6Click(); }},   {ui->Label8, [this] { Label8Click(); }},
        {ui->Label14, [this] { Label14Click(); }}, {ui->Label12, [this] { Label12Click(); }},
        {ui->Label9, [this] { Label9Click(); }},
    };
    // The map key is the label itself, so eventFilter can find the handler from the watched object
    // alone.
    for (const auto &click : clicks)
        click.first->installEventFilter(this);

    setFixedSize(305, 289);
    move(360, 243);
}

TForm2::~TForm2() = default;

bool TForm2::eventFilter(QObject *watched, QEvent *event) {
    // A label's click is a left-button release over it, as for a button.
    if (event->type() == QEvent::MouseButtonRelease) {
        // The cast relies on the event-type test above.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const auto *label = static_cast<QWidget *>(watched);
        const auto found = clicks.find(watched);
        // A release outside the label, after the press was dragged off, does nothing.
        if (found != clicks.end() && mouse->button() == Qt::LeftButton &&
            label->rect().contains(mouse->position().toPoint())) {
            found->second();
            // Returning true consumes the release, so the label does not also handle it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm2::Label6Click() {
    // The address is built from the nick's raw bytes in the settings, not from the decoded text
    // shown on the label.
    korvex::ui::OpenAddress(this, korvex::PersonWallAddress(korvex::Addresses().designerNick));
}

void TForm2::Label8Click() {
    korvex::ui::OpenAddress(this, korvex::PersonWallAddress(korvex::Addresses().programmerNick));
}

void TForm2::Label14Click() {
    korvex::ui::OpenAddress(this, korvex::PersonWallAddress(korvex::Addresses().testerNick));
}

void TForm2::Label12Click() {
    korvex::ui::OpenAddress(this, korvex::Addresses().projectSiteAddress);
}

void TForm2::Label9Click() {
    korvex::ui::OpenAddress(this, korvex::Addresses().secondSiteAddress);
}
