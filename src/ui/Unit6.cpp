#include "ui/Unit6.h"

#include "ui/browser_pane.h"
#include "ui_Unit6.h"

TForm6::TForm6(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint),
      ui(std::make_unique<Ui::TForm6>()) {
    ui->setupUi(this);
    browser =
        std::make_unique<korvex::ui::LazyBrowser>(ui->WebBrowser1, [this](bool ok) { emit PageLoaded(ok); });
    move(228, 167);
}

TForm6::~TForm6() = default;

void TForm6::NavigateTo(const std::string &address) {
    browser->navigate(address);
}

korvex::ui::BrowserPane *TForm6::Browser() const {
    return browser->pane();
}
