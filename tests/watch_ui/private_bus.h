#pragma once
#include <string>
#include <sys/types.h>

namespace korvex::testbus {

/// A dbus-daemon of the test's own on a socket in a temporary folder, with no services it could
/// start; it is killed with the test process even when the test dies.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    /// The bus address for DBUS_SESSION_BUS_ADDRESS; empty when the daemon did not start.
    const std::string &address() const { return address_; }

  private:
    std::string folder_;
    std::string address_;
    pid_t pid_ = -1;
};

} // namespace korvex::testbus
