#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace korvex {

/// An input/output error of the settings file, shown by the error box.
class SettingsIoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Folder of HacTPOUKU.ini: $XDG_CONFIG_HOME, else ~/.config; tests redirect it.
std::filesystem::path SettingsFolder();
void SetSettingsFolderForTesting(const std::filesystem::path &folder);
std::filesystem::path SettingsFilePath();

/// The stored slider position; nothing when the file cannot be opened for reading and writing, is
/// not a regular file (a link, a FIFO, ...) or lies in a folder that is not the user's own. Never
/// blocks. Throws SettingsIoError when it opens but holds fewer than 4 bytes.
std::optional<std::int32_t> ReadSliderPosition();

/// Stores the position as one signed 32-bit little-endian record, replacing the file atomically, in
/// the folder's descriptor. Silent when the file cannot be created, may not be written or its folder
/// is not the user's own; throws SettingsIoError when writing it fails and when something other than
/// a regular file (a link, a FIFO, a folder) stands in its place, which is then left as it is.
void WriteSliderPosition(std::int32_t position);

} // namespace korvex
