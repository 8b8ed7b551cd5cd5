#include "ui/fetch_wait.h"

#include "core/http/client.h"

#include <QEventLoop>

#include <exception>
#include <stop_token>
#include <thread>

namespace korvex::ui {

using http::HttpClient;
namespace {

PageText fetchWhileServingEvents(HttpClient &client, const std::string &address) {
    PageText page;
    std::exception_ptr error;
    QEventLoop loop;
    // page and error are read only after the join below.
    std::jthread worker([&client, &address, &page, &error, &loop](std::stop_token stop) {
        try {
            page = client.Get(address, stop);
        } catch (...) {
            error = std::current_exception();
        }
        // Queued, so the loop quits from its own thread; loop outlives this thread (joined below).
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });

    loop.exec();

    // The loop also ends when the application quits; then the fetch is stopped, whether it has
    // reached the client yet or not, so the command unwinds at once instead of holding the process.
    worker.request_stop();
    worker.join();

    if (error)
        std::rethrow_exception(error);
    return page;
}

} // namespace

Fetcher UiFetcher(HttpClient &client) {
    return [&client](const std::string &address) { return fetchWhileServingEvents(client, address); };
}

} // namespace korvex::ui
