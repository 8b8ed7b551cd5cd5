#pragma once

class QComboBox;

namespace korvex::ui {

/// Lets a screen reader hear a closed choice box's choice as it changes with the arrow keys: the box
/// gives its choices as items and moves the focus to the one chosen (Qt 6.4 offers no selection to
/// read it from), and its value is its text.
void AnnounceChoices(QComboBox *box);

} // namespace korvex::ui
