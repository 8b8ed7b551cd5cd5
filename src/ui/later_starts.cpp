#include "ui/later_starts.h"

#include "system/show_request.h"

#include <QSocketNotifier>
#include <QTimer>

#include <utility>

namespace korvex::ui {

LaterStarts::LaterStarts(bool firstInstance, std::function<void()> quit, QObject *parent)
    : QObject(parent), firstInstance_(firstInstance) {
    if (firstInstance_)
        return;
    // Another copy holds the guard: this one ends at the first turn of the event loop, after its
    // window was shown once, and asks the running copy forward under the name given by then.
    QTimer::singleShot(0, this, [this, quit = std::move(quit)] {
        if (!name_.empty())
            korvex::RequestShow(name_);
        quit();
    });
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
