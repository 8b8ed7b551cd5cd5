#pragma once
#include <string>

namespace korvex::store {

/// The name by which SQLite opens name in a folder held by its descriptor: /proc/self/fd/N/name.
std::string HeldFolderPath(int folder, const std::string &name);

/// An SQLite VFS, the default one but for the full name of a file: it keeps an absolute name as
/// given. The default resolves every link in a name itself, /proc/self/fd/N too, and so would reach a
/// held folder by its path again, where another folder may stand by then; -wal, -shm and the journal
/// are named after the file and land in the held folder as well.
const char *HeldFolderVfs();

} // namespace korvex::store
