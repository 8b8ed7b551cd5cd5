#pragma once
#include "core/cp1251.h"

#include <QString>

#include <string>
#include <string_view>

namespace korvex::ui {

/// Windows-1251 bytes (page texts, field copies, error texts) as a shown text.
inline QString FromCp1251(std::string_view cp1251) {
    return QString::fromStdString(Cp1251ToUtf8(cp1251));
}

/// A field's text as Windows-1251 bytes; a character outside the code page becomes "?".
inline std::string ToCp1251(const QString &text) {
    return Utf8ToCp1251(text.toStdString());
}

} // namespace korvex::ui
