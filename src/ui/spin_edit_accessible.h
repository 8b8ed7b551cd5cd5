#pragma once

namespace korvex::ui {

class SpinEdit;

/// Shows a number box to a screen reader as a spin box: its text, its value and range, and a value
/// change each time the number changes, so stepping with Up and Down is heard.
void ExposeAsSpinBox(SpinEdit *edit);

} // namespace korvex::ui
