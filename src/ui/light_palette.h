#pragma once
#include <QColor>
#include <QPalette>

namespace korvex::ui {

/// The colours of the classic light look, whatever the desktop's, for what lies on a fixed light
/// picture or background: a dark desktop's light text would vanish on it. window is the background.
QPalette LightPalette(const QColor &window = QColor(240, 240, 240));

/// WCAG 2 contrast ratio of two colours (1 to 21).
double ContrastRatio(const QColor &a, const QColor &b);

} // namespace korvex::ui
