#pragma once
#include <filesystem>
#include <string>

namespace korvex {

/// Folder of the XDG autostart entries: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path AutostartFolder();
void SetAutostartFolderForTesting(const std::filesystem::path &folder);

/// korvex-ZF.desktop in the autostart folder.
std::filesystem::path AutostartEntryPath();

/// Writes the entry that starts executablePath at login, replacing any earlier one, in the folder's
/// descriptor. Throws std::runtime_error("Failed to set data for 'korvex-ZF'") when it cannot be
/// written, the folder is not the user's own or something other than a regular file (a link, a
/// FIFO, a folder) stands in the entry's place.
void AddAutostartEntry(const std::filesystem::path &executablePath);

/// Removes the entry; silent in every case.
void RemoveAutostartEntry() noexcept;

} // namespace korvex
