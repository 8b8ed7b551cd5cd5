#include "ui/Unit3.h"

#include "ui/browser_pane.h"
#include "ui_Unit3.h"

TForm3::TForm3(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TForm3>()) {
    ui->setupUi(this);
    browser =
        std::make_unique<korvex::ui::LazyBrowser>(ui->WebBrowser1, [this](bool ok) { emit PageLoaded(ok); });
    move(274, 212);
}

TForm3::~TForm3() = default;

void TForm3::NavigateTo(const std::string &address) {
    browser->navigate(address);
}

korvex::ui::BrowserPane *TForm3::Browser() const {
    return browser->pane();
}
