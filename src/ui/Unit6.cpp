/*
 * Builds the form, with minimize and maximize buttons, then places the graph window's browser in
 * its WebBrowser1 slot.
 */
#include "ui/Unit6.h"

#include "ui_Unit6.h"

TForm6::TForm6(QWidget *parent)
    : GraphWindow(parent, Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint),
      ui(std::make_unique<Ui::TForm6>()) {
    ui->setupUi(this);
    PlaceBrowserIn(ui->WebBrowser1);
    move(228, 167);
}

TForm6::~TForm6() = default;
