#pragma once
#include <QObject>

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace korvex::ui {

/// What a background job came to: its result, or what it threw, taken on the owner's thread.
template <typename Result> class Outcome {
  public:
    /// The job's result; rethrows what the job threw, so the taker's own guard decides what to show.
    Result Take() {
        if (error_)
            std::rethrow_exception(error_);
        return std::move(*value_);
    }

  private:
    friend class BackgroundJobs;
    std::optional<Result> value_;
    std::exception_ptr error_;
};

/// Work run off the owner's thread whose outcome is shown on it. Each job runs on a thread of its
/// own and posts its outcome to a context object living on the owner's thread, which runs the
/// answer there as soon as that job ends, whatever other jobs still run; nothing waits in a nested
/// event loop. Jobs may overlap. An exception thrown by the answer becomes the error box.
/// Dying (with the window that owns it) or StopAll() asks every job to stop; a stopped job's answer
/// is dropped.
class BackgroundJobs final {
  public:
    BackgroundJobs() = default;
    /// Stops every job and waits for its thread: a fetch stops at its stop request, so this is quick.
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs &) = delete;
    BackgroundJobs &operator=(const BackgroundJobs &) = delete;

    /// Runs work(stop) on a thread of its own, then answer(outcome) on this object's thread.
    template <typename Result, typename Work, typename Answer> void Run(Work work, Answer answer) {
        Start([work = std::move(work), answer = std::move(answer)](std::stop_token stop) mutable {
            Outcome<Result> outcome;
            try {
                outcome.value_.emplace(work(stop));
            } catch (...) {
                outcome.error_ = std::current_exception();
            }
            return std::function<void()>(
                [answer = std::move(answer), outcome = std::move(outcome)]() mutable {
                    answer(std::move(outcome));
                });
        });
    }

    /// Asks every running job to stop; their answers are not run. Returns at once.
    void StopAll();

    /// Jobs whose answer has not run yet.
    std::size_t Running() const { return jobs_.size(); }

  private:
    using Job = std::function<std::function<void()>(std::stop_token)>;
    void Start(Job job);

    std::list<std::jthread> jobs_;
    // Answers are posted to it; those still queued when it dies are dropped with it.
    QObject context_;
};

/// A text the owner's thread writes and a job reads at the moment it needs it, as a command reads
/// its field's copy at each step.
class LiveText final {
  public:
    void Set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string Get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

} // namespace korvex::ui
