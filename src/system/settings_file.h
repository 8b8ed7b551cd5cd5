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

/// The stored slider position; nothing when the file cannot be opened for reading and writing.
/// Throws SettingsIoError when it opens but holds fewer than 4 bytes.
std::optional<std::int32_t> ReadSliderPosition();

/// Stores the position as one signed 32-bit little-endian record, replacing the file atomically
/// (through a symbolic link, its target). Silent when the file cannot be created, is a folder or
/// may not be written; throws SettingsIoError when writing it fails.
void WriteSliderPosition(std::int32_t position);

} // namespace korvex
