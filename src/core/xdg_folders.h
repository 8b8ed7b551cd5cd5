#pragma once
#include <filesystem>

namespace korvex {

/// The user's home: $HOME when it is an absolute path, else the home of the user's passwd entry;
/// empty when there is neither.
std::filesystem::path HomeFolder();

/// $XDG_CONFIG_HOME when it is an absolute path, else HomeFolder()/.config; empty without a home.
std::filesystem::path ConfigHome();

/// $XDG_DATA_HOME when it is an absolute path, else HomeFolder()/.local/share; empty without a home.
std::filesystem::path DataHome();

/// $XDG_CACHE_HOME when it is an absolute path, else HomeFolder()/.cache; empty without a home.
std::filesystem::path CacheHome();

} // namespace korvex
