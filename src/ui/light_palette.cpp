/*
 * Builds a light QPalette from a fixed button face and a given window colour, and measures the
 * contrast between two colours from their relative luminance.
 */
#include "ui/light_palette.h"

#include <algorithm>
#include <cmath>

namespace korvex::ui {

QPalette LightPalette(const QColor &window) {
    // The two-colour constructor derives the remaining roles; the loop then sets the same colours
    // in all three groups, with only the highlight greyed when disabled.
    QPalette palette(QColor(240, 240, 240), window); // button face; white bases, black text
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Highlight, disabled ? QColor(145, 145, 145) : QColor(0, 120, 215));
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::PlaceholderText, QColor(110, 110, 110));
        palette.setColor(group, QPalette::Link, QColor(0, 0, 255));
        palette.setColor(group, QPalette::LinkVisited, QColor(128, 0, 128));
        palette.setColor(group, QPalette::AlternateBase, QColor(245, 245, 245));
        palette.setColor(group, QPalette::ToolTipBase, QColor(255, 255, 220));
        palette.setColor(group, QPalette::ToolTipText, Qt::black);
        palette.setColor(group, QPalette::BrightText, Qt::white);
    }
    return palette;
}

namespace {
double Luminance(const QColor &colour) {
    const auto channel = [](double c) {
        // Undoes sRGB gamma per channel: 0.5 becomes (0.555/1.055)^2.4 ≈ 0.214.
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}
} // namespace

double ContrastRatio(const QColor &a, const QColor &b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // Always at least 1; black on white gives (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace korvex::ui
