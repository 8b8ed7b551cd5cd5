#pragma once

#include <csignal>

#include <pthread.h>

namespace korvex::http {

/// While it lives, threads started by this one are born with the asynchronous signals blocked, so a
/// stop signal always lands on a thread that handles it and lives on (a sanitizer's runtime, for one,
/// runs a handler on the thread the signal landed on, later: one that ends first takes it along).
/// Faults (SIGSEGV and the like) stay open.
class NewThreadsTakeNoSignals {
  public:
    NewThreadsTakeNoSignals() {
        sigset_t blocked;
        sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&blocked, fault);
        pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
    }
    ~NewThreadsTakeNoSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    NewThreadsTakeNoSignals(const NewThreadsTakeNoSignals &) = delete;
    NewThreadsTakeNoSignals &operator=(const NewThreadsTakeNoSignals &) = delete;

  private:
    sigset_t saved_{};
};

} // namespace korvex::http
