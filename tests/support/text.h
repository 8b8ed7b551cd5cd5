#pragma once
#include "core/cp1251.h"

#include <string>

namespace korvex::testing {

/// Fixed texts are written in UTF-8; the site and the core speak Windows-1251.
inline std::string cp(const std::string &utf8) {
    return Utf8ToCp1251(utf8);
}

inline std::string utf(const std::string &cp1251) {
    return Cp1251ToUtf8(cp1251);
}

} // namespace korvex::testing
