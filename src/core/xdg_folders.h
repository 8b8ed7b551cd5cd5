#pragma once
#include <filesystem>
#include <string_view>

#include <sys/stat.h>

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

/// Whether a folder may hold the user's own files: another user who owns it, may write in it or
/// swapped in a link could plant or read what the program keeps there.
enum class FolderTrust { Own, Missing, Link, NotAFolder, OthersOwnIt, OthersMayWrite };

/// The trust of what st describes (from lstat, or fstat of a descriptor opened without following a
/// link): Own for a folder owned by the effective user without write rights for group or others.
FolderTrust TrustOfFolder(const struct stat &st);
/// The same for the folder at path, itself never followed when it is a link.
FolderTrust TrustOfFolder(const std::filesystem::path &path);

/// Opens the folder name in parent (a folder's descriptor, or AT_FDCWD) without following a link and
/// checks by fstat what was opened: its descriptor when it is the user's own, else -1 with trust saying
/// why (Missing when nothing has that name; Own, with errno set, when it is fine but cannot be opened).
/// The caller closes the descriptor.
int OpenOwnFolderAt(int parent, const std::filesystem::path &name, FolderTrust &trust);

/// Why a folder of that trust is not used, in words that follow its path: "is a link", ...
std::string_view FolderTrustText(FolderTrust trust);

} // namespace korvex
