// Placeholder until the window lands.
#include "Unit4.h"

namespace Ui {
class TForm4 {};
} // namespace Ui

TForm4::TForm4(QWidget *parent) : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TForm4>()) {}
TForm4::~TForm4() = default;
void TForm4::ShowStartPage() { show(); }
void TForm4::ShowTopic(Topic) { show(); }
