#include "ui/background_job.h"

#include "ui/error_box.h"

namespace korvex::ui {

BackgroundJobs::~BackgroundJobs() {
    StopAll();
    for (std::jthread &job : jobs_)
        job.join();
}

void BackgroundJobs::StopAll() {
    for (std::jthread &job : jobs_)
        job.request_stop();
}

void BackgroundJobs::Start(Job job) {
    const auto slot = jobs_.emplace(jobs_.end());
    // The thread touches slot only in the answer, which runs here, after this assignment.
    *slot = std::jthread([this, slot, job = std::move(job)](std::stop_token stop) mutable {
        std::function<void()> answer = job(stop);
        QMetaObject::invokeMethod(
            &context_,
            [this, slot, answer = std::move(answer)] {
                const bool stopped = slot->get_stop_token().stop_requested();
                slot->join(); // its last step was this post
                jobs_.erase(slot);
                if (!stopped)
                    Guarded(answer);
            },
            Qt::QueuedConnection);
    });
}

} // namespace korvex::ui
