#pragma once
#include <filesystem>
#include <string_view>

namespace korvex {

/// The folder of the user's configuration (ConfigHome()); /.config, where nothing can be written,
/// when there is no home at all.
std::filesystem::path ConfigFolder();

/// How replacing a file went: created is false when not even the temporary file could be made;
/// error is the errno of the first failure after that (0 when the file was replaced).
struct ReplaceResult {
    bool created = false;
    int error = 0;
};

/// The folder opened without following a link when it is the user's own (TrustOfFolder), else -1
/// with errno set; the caller closes it.
int OpenOwnFolder(const std::filesystem::path &folder);

/// Writes bytes to a temporary file beside target, fsyncs it and renames it over target, so a
/// failure at any step leaves what target held before. The temporary file never stays behind. Nothing
/// is made (created false) in a folder that is not the user's own.
ReplaceResult ReplaceFile(const std::filesystem::path &target, std::string_view bytes);

} // namespace korvex
