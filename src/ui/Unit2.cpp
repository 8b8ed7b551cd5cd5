// Placeholder until the window lands.
#include "Unit2.h"

namespace Ui {
class TForm2 {};
} // namespace Ui

TForm2::TForm2(QWidget *parent) : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TForm2>()) {}
TForm2::~TForm2() = default;
