#pragma once
#include <QIcon>

namespace korvex::ui {

/// base with a small green dot in its lower right corner, drawn at whatever size is asked for: the tray
/// icon while a watched member the user is told of is on-line.
QIcon WithOnlineDot(const QIcon &base);

} // namespace korvex::ui
