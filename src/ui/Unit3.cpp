// Placeholder until the window lands.
#include "Unit3.h"

namespace Ui {
class TForm3 {};
} // namespace Ui

TForm3::TForm3(QWidget *parent) : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TForm3>()) {}
TForm3::~TForm3() = default;
void TForm3::NavigateTo(const std::string &) {}
