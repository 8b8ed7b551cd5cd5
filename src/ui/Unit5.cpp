// Placeholder until the window lands.
#include "Unit5.h"

namespace Ui {
class TForm5 {};
} // namespace Ui

TForm5::TForm5(QWidget *parent) : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TForm5>()) {}
TForm5::~TForm5() = default;
void TForm5::NavigateTo(const std::string &) {}
int TForm5::TrackBarPosition() const { return 25; }
void TForm5::SetTrackBarPosition(int) {}
