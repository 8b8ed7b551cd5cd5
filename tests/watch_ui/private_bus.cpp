/*
 * Starts a dbus-daemon in a fresh temporary folder with a config that lets anyone own or
 * eavesdrop, and reads the address it prints. The destructor stops the daemon and deletes the
 * folder.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvex::testbus {

PrivateBus::PrivateBus() {
    std::string folder = (std::filesystem::temp_directory_path() / "korvex-bus-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. On failure folder_ and address_ stay empty and pid_
    // stays -1, so the destructor does nothing.
    if (!::mkdtemp(folder.data()))
        return;
    folder_ = folder;
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << folder_
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is armed only after fork, so a parent that died in between is caught by
        // checking that the parent has changed.
        if (::getppid() != parent)
            ::_exit(1);
        ::close(pipeFds[0]);
        // The daemon writes its address to this inherited pipe descriptor, which it is given by
        // number.
        const std::string printAddress = "--print-address=" + std::to_string(pipeFds[1]);
        const std::string configFile = "--config-file=" + config;
        ::execlp("dbus-daemon", "dbus-daemon", "--nofork", configFile.c_str(), printAddress.c_str(),
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent's write end is already closed, so if the child exits without printing, the read
    // below sees end of file instead of blocking.
    if (pid_ < 0) {
        ::close(pipeFds[0]);
        return;
    }
    // The address is one line; give a loaded machine ten seconds for it.
    std::string line;
    pollfd waitFor{pipeFds[0], POLLIN, 0};
    char ch;
    // Reads one byte at a time until a newline, end of file or ten quiet seconds. A partial line
    // can be stored as the address.
    while (::poll(&waitFor, 1, 10000) > 0 && ::read(pipeFds[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    ::close(pipeFds[0]);
    address_ = line;
}

PrivateBus::~PrivateBus() {
    // pid_ is positive only when fork succeeded in the parent.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        // Removal errors are ignored so that the destructor never throws.
        std::filesystem::remove_all(folder_, ignored);
    }
}

} // namespace korvex::testbus
