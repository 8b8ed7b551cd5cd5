/*
 * Tests the channel through which a later start asks a running copy to show itself.
 * ShowRequestListener binds a datagram socket named korvex.socket in XDG_RUNTIME_DIR, RequestShow
 * sends to it by name, and TakeShowRequest reports whether an exact "show" arrived since its last
 * call. The fixture points XDG_RUNTIME_DIR at a temporary folder and restores it afterwards. The
 * tests cover the socket's mode, ignored messages and senders, and replacing a dead copy's socket
 * while keeping any other file.
 */
#include "support/temp_folder.h"
#include "system/show_request.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// Sends bytes to path from a socket of the test's own, as any process of the user could.
bool SendRaw(const std::string &path, const std::string &bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size minus one bytes are copied, so the zero-initialised sun_path stays terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // MSG_DONTWAIT makes a full or unbound socket fail at once instead of blocking. Success means
    // the whole message went as one datagram.
    const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

class ShowRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old value is saved only when it was set, so TearDown can tell whether to restore or
        // unset it.
        if (const char *old = std::getenv("XDG_RUNTIME_DIR"))
            saved = old;
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    void TearDown() override {
        saved ? ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::string socketPath() const { return (runtime.path() / "korvex.socket").string(); }

    korvex::testing::TempFolder runtime;
    std::optional<std::string> saved;
};

TEST_F(ShowRequest, LaterStartIsHeardOnceBesideTheLockFile) {
    EXPECT_FALSE(korvex::RequestShow("korvex")) << "nobody listens yet";
    korvex::ShowRequestListener listener("korvex");
    ASSERT_GE(listener.Descriptor(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket exists as a socket file, with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(listener.TakeShowRequest());
    // A different name reaches a different socket, so this listener hears nothing.
    EXPECT_FALSE(korvex::RequestShow("korvex-copy")) << "another file name is another channel";
    EXPECT_FALSE(listener.TakeShowRequest());
    EXPECT_TRUE(korvex::RequestShow("korvex"));
    EXPECT_TRUE(korvex::RequestShow("korvex"));
    // Two requests sent before one take are reported as a single true.
    EXPECT_TRUE(listener.TakeShowRequest());
    EXPECT_FALSE(listener.TakeShowRequest()) << "both requests were taken at once";
}

TEST_F(ShowRequest, AnyOtherMessageIsIgnored) {
    korvex::ShowRequestListener listener("korvex");
    // The near misses are: empty, a prefix, longer words, a newline, upper case, a trailing zero
    // byte, and a long tail.
    const std::string others[] = {
        "", "sho", "shows", "show\n", "SHOW", std::string("show\0", 5), "show" + std::string(200, 'x')};
    for (const std::string &message : others) {
        SCOPED_TRACE(message);
        ASSERT_TRUE(SendRaw(socketPath(), message));
        EXPECT_FALSE(listener.TakeShowRequest());
    }
    // One good request among others still counts.
    ASSERT_TRUE(SendRaw(socketPath(), "shows"));
    ASSERT_TRUE(SendRaw(socketPath(), "show"));
    ASSERT_TRUE(SendRaw(socketPath(), "sho"));
    // One exact "show" among rejected messages still makes the next take true.
    EXPECT_TRUE(listener.TakeShowRequest());
}

TEST_F(ShowRequest, RequestFromAnotherUserIsIgnored) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs another user to send from";
    korvex::ShowRequestListener listener("korvex");
    // Opened up on purpose, so that only the sender check stands in the way.
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::all);
    ::chmod(socketPath().c_str(), 0666);
    const std::string path = socketPath();
    // The unprivileged send itself must succeed, so the listener's sender check is what drops it.
    ASSERT_TRUE(korvex::testing::RunUnprivileged([&] { return SendRaw(path, "show"); }));
    EXPECT_FALSE(listener.TakeShowRequest());
    // The same message from root, the listener's own user, is heard.
    ASSERT_TRUE(SendRaw(path, "show"));
    EXPECT_TRUE(listener.TakeShowRequest());
}

TEST_F(ShowRequest, SocketOfACopyThatDiedIsReplacedAnythingElseKept) {
    {
        // A socket bound and abandoned, as a killed copy leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath().copy(address.sun_path, sizeof address.sun_path - 1);
        // The socket is bound and then closed without unlinking, which leaves a socket file that
        // no one receives on.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        // Sending to the abandoned socket fails, and the new listener takes the path over.
        EXPECT_FALSE(korvex::RequestShow("korvex"));
        korvex::ShowRequestListener listener("korvex");
        EXPECT_TRUE(korvex::RequestShow("korvex"));
        EXPECT_TRUE(listener.TakeShowRequest());
    }
    // Destroying the listener at the end of the block removes its socket file.
    EXPECT_FALSE(std::filesystem::exists(socketPath())) << "a closing listener takes its socket away";

    std::ofstream(socketPath()) << "mine";
    korvex::ShowRequestListener listener("korvex");
    // A regular file at the path is not replaced. The listener then has no descriptor, hears
    // nothing, and the file keeps its content.
    EXPECT_EQ(listener.Descriptor(), -1);
    EXPECT_FALSE(listener.TakeShowRequest());
    EXPECT_FALSE(korvex::RequestShow("korvex"));
    std::ifstream kept(socketPath());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
}

} // namespace
