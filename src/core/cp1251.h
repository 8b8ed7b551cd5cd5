#pragma once
#include <string>
#include <string_view>

namespace korvex {

/// UTF-8 to Windows-1251; a character outside the code page becomes '?'.
std::string Utf8ToCp1251(std::string_view utf8);

/// Windows-1251 to UTF-8; every byte maps to a character.
std::string Cp1251ToUtf8(std::string_view cp1251);

} // namespace korvex
