#pragma once
#include <string>
#include <string_view>

namespace korvex {

/// The folder of the guard's lock file and the second-start channel, one only this user may enter
/// (owned by the user, mode 0700, no link): $XDG_RUNTIME_DIR when it is such a folder, else
/// /tmp/korvex-UID, else korvex under $XDG_CACHE_HOME (~/.cache); empty when none can be had.
std::string InstanceFolder();

/// The file named after the executable with suffix (".lock", ".socket") in InstanceFolder(); empty
/// when there is no such folder or the name is unusable.
std::string InstanceFile(const std::string &executableFileName, std::string_view suffix);

/// Single-instance guard named after the executable's file name: an flock on a lock file in
/// InstanceFolder(). The kernel frees it when the process dies.
class InstanceGuard {
  public:
    /// Creates the guard and tries to take it at once; never throws.
    explicit InstanceGuard(const std::string &executableFileName);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    /// True when this process holds the guard; false when another instance does or it could not be made.
    bool IsOwner() const { return owner_; }
    /// False when no safe place for the lock file could be had: the program then runs unguarded.
    bool IsMade() const { return made_; }

  private:
    int fd_ = -1;
    bool made_ = false;
    bool owner_ = false;
};

} // namespace korvex
