#include "ui/later_starts.h"

#include "system/show_request.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <utility>

namespace korvex::ui {

namespace {
constexpr std::chrono::milliseconds kRetryEvery{50};
constexpr int kTries = 40; // 2 s
// An exit asked for before the main event loop runs (in an event Qt delivers while starting) is lost.
constexpr std::chrono::milliseconds kQuitAgainEvery{1000};
} // namespace

LaterStarts::LaterStarts(bool firstInstance, std::function<void()> quit, QObject *parent)
    : QObject(parent), firstInstance_(firstInstance), quit_(std::move(quit)) {
    if (firstInstance_)
        return;
    // Another copy holds the guard: this one ends at the first turn of the event loop, after its
    // window was shown once, and asks the running copy forward under the name given by then.
    QTimer::singleShot(0, this, [this] { AskRunningCopy(kTries); });
}

void LaterStarts::AskRunningCopy(int triesLeft) {
    if (name_.empty() || korvex::RequestShow(name_) || triesLeft <= 1) {
        Quit();
        return;
    }
    // The running copy takes the guard before it listens: one that is still starting is asked again.
    QTimer::singleShot(kRetryEvery, this, [this, triesLeft] { AskRunningCopy(triesLeft - 1); });
}

void LaterStarts::Quit() {
    quit_();
    // Still running a while later: the exit was lost, and is asked for again.
    QTimer::singleShot(kQuitAgainEvery, this, [this] { Quit(); });
}

LaterStarts::~LaterStarts() = default;

void LaterStarts::Connect(const std::string &executableFileName) {
    if (!firstInstance_) {
        name_ = executableFileName;
        return;
    }
    // An earlier listener goes first, or its closing would take the new socket's name away.
    notifier_.reset();
    listener_.reset();
    listener_ = std::make_unique<korvex::ShowRequestListener>(executableFileName);
    if (listener_->Descriptor() < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(listener_->Descriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        if (listener_->TakeShowRequest())
            emit ShowRequested();
    });
}

} // namespace korvex::ui
