/*
 * Builds the form, then places the graph window's browser in its WebBrowser1 slot.
 */
#include "ui/Unit3.h"

#include "ui_Unit3.h"

TForm3::TForm3(QWidget *parent) : GraphWindow(parent, {}), ui(std::make_unique<Ui::TForm3>()) {
    ui->setupUi(this);
    PlaceBrowserIn(ui->WebBrowser1);
    move(274, 212);
}

TForm3::~TForm3() = default;
