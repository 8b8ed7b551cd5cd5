#pragma once
#include <string>
#include <string_view>

namespace korvex {

/// The file named after the executable with suffix (".lock", ".socket") in $XDG_RUNTIME_DIR, else
/// in a per-user folder under /tmp that only its owner may enter; empty when no such folder can be
/// had or the name is unusable. The guard's lock file and the second-start channel live there.
std::string InstanceFile(const std::string &executableFileName, std::string_view suffix);

/// Single-instance guard named after the executable's file name: an flock on a lock file in
/// $XDG_RUNTIME_DIR (a per-user folder under /tmp when unset). The kernel frees it when the process dies.
class InstanceGuard {
  public:
    /// Creates the guard and tries to take it at once; never throws.
    explicit InstanceGuard(const std::string &executableFileName);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    /// True when this process holds the guard; false when another instance does or it could not be made.
    bool IsOwner() const { return owner_; }

  private:
    int fd_ = -1;
    bool owner_ = false;
};

} // namespace korvex
