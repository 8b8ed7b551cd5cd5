#include "ui/fetch_wait.h"

#include "core/http_client.h"

#include <QEventLoop>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace korvex::ui {
namespace {

struct FetchState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    PageText page;
    std::exception_ptr error;
};

PageText fetchWhileServingEvents(HttpClient &client, const std::string &address) {
    auto state = std::make_shared<FetchState>();
    QEventLoop loop;
    std::thread worker([&client, address, state, &loop] {
        PageText page;
        std::exception_ptr error;
        try {
            page = client.Get(address);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(state->mutex);
            state->page = std::move(page);
            state->error = error;
            state->done = true;
        }
        state->finished.notify_all();
        // Queued, so the loop quits from its own thread; loop outlives this thread (joined below).
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });

    loop.exec();

    // The loop also ends when the application quits; then the fetch is cancelled so the
    // command unwinds at once instead of holding the process.
    {
        std::unique_lock lock(state->mutex);
        while (!state->done) {
            lock.unlock();
            client.Cancel();
            lock.lock();
            state->finished.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    worker.join();

    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(state->page);
}

} // namespace

Fetcher UiFetcher(HttpClient &client) {
    return [&client](const std::string &address) { return fetchWhileServingEvents(client, address); };
}

} // namespace korvex::ui
