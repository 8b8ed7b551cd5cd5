// Placeholder until the window lands.
#include "Unit6.h"

namespace Ui {
class TForm6 {};
} // namespace Ui

TForm6::TForm6(QWidget *parent) : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TForm6>()) {}
TForm6::~TForm6() = default;
void TForm6::NavigateTo(const std::string &) {}
