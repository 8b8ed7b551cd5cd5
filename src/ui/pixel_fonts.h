#pragma once
#include <QFont>
#include <QWidget>

#include <cmath>

namespace korvex::ui {

/// Gives window the windows' 8-point face and turns every font's points into pixels at 96 dpi:
/// the layouts are in pixels, so a screen's DPI must not push text out of its place.
inline void UsePixelFonts(QWidget *window) {
    QFont base(QStringLiteral("Liberation Sans"));
    base.setPixelSize(11);
    window->setFont(base);
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->testAttribute(Qt::WA_SetFont))
            continue;
        QFont font = widget->font();
        if (font.pointSizeF() <= 0)
            continue;
        font.setPixelSize(static_cast<int>(std::lround(font.pointSizeF() * 96.0 / 72.0)));
        widget->setFont(font);
    }
}

} // namespace korvex::ui
