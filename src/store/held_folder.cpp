/*
 * Lets SQLite open files in a folder held by a descriptor, through /proc/self/fd paths.
 * HeldFolderVfs registers, once, a copy of SQLite's default VFS under its own name. The copy
 * differs only in the full-name step, which keeps absolute names unresolved.
 */
#include "store/held_folder.h"

#include <sqlite3.h>

#include <cstring>

namespace korvex::store {
namespace {

constexpr const char *kVfsName = "korvex-held-folder";

sqlite3_vfs *DefaultVfs() {
    static sqlite3_vfs *const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

int FullNameAsGiven(sqlite3_vfs *, const char *name, int size, char *out) {
    // Relative names are resolved by the default VFS.
    if (name[0] != '/')
        return DefaultVfs()->xFullPathname(DefaultVfs(), name, size, out);
    const std::size_t length = std::strlen(name);
    // The name and its terminator must fit: a size of 10 takes at most 9 characters.
    if (size <= 0 || length >= static_cast<std::size_t>(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

} // namespace

std::string HeldFolderPath(int folder, const std::string &name) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

const char *HeldFolderVfs() {
    // Registered once; without a default VFS to copy, the name stays unknown and every open fails.
    static const bool registered = [] {
        if (DefaultVfs() == nullptr)
            return false;
        // Static, because SQLite keeps the registered pointer. Registering with 0 leaves the
        // process's default VFS unchanged.
        static sqlite3_vfs vfs = *DefaultVfs();
        vfs.zName = kVfsName;
        vfs.pNext = nullptr;
        vfs.xFullPathname = FullNameAsGiven;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    (void)registered;
    return kVfsName;
}

} // namespace korvex::store
