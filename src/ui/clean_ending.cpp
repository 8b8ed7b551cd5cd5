#include "ui/clean_ending.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace korvex::ui {
namespace {

constexpr std::array kEndingSignals{SIGTERM, SIGINT, SIGHUP};

// [0] written by the handler, [1] read in the event loop.
int signalPipe[2] = {-1, -1};

void OnSignal(int signalNumber) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // Non-blocking: a flood of signals drops bytes rather than hanging the handler.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &number, 1);
    errno = saved;
}

std::function<void()> &AtExit() {
    static std::function<void()> ending;
    return ending;
}

void RunAtExit() {
    std::function<void()> ending = std::exchange(AtExit(), nullptr);
    if (!ending)
        return;
    ending();
    std::fflush(nullptr);
    // Past the ending, nothing else of the process is wanted; Qt's own clean-up would talk to the
    // display that is gone.
    std::_Exit(0);
}

} // namespace

EndingSignals::EndingSignals(QObject *parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        std::perror("korvex: no socket pair for the ending signals");
        return;
    }
    notifier_ = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &EndingSignals::Read);
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kEndingSignals) {
        // One ignored from the start stays so: nohup, or a shell's background job without job control.
        struct sigaction before = {};
        if (::sigaction(signalNumber, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signalNumber, &action, nullptr);
        caught_.push_back(signalNumber);
    }
}

EndingSignals::~EndingSignals() {
    if (!notifier_)
        return;
    for (const int signalNumber : caught_)
        std::signal(signalNumber, SIG_DFL);
    delete notifier_;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void EndingSignals::Read() {
    unsigned char numbers[16];
    ssize_t n;
    while ((n = ::read(signalPipe[1], numbers, sizeof numbers)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            emit EndRequested(numbers[i]);
}

EndingAtExit::EndingAtExit(std::function<void()> ending) {
    static const bool registered = std::atexit(RunAtExit) == 0;
    if (registered)
        AtExit() = std::move(ending);
}

EndingAtExit::~EndingAtExit() {
    AtExit() = nullptr;
}

} // namespace korvex::ui
