#pragma once
#include <filesystem>
#include <string>

namespace korvex {

/// Folder of the XDG autostart entries: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path AutostartFolder();
void SetAutostartFolderForTesting(const std::filesystem::path &folder);

/// korvex-ZF.desktop in the autostart folder.
std::filesystem::path AutostartEntryPath();

/// Writes the entry that starts executablePath at login, replacing any earlier one.
/// Throws std::runtime_error("Failed to set data for 'korvex-ZF'") when it cannot be written.
void AddAutostartEntry(const std::filesystem::path &executablePath);

/// Removes the entry; silent in every case.
void RemoveAutostartEntry() noexcept;

} // namespace korvex
