#pragma once
#include "core/fetcher.h"

namespace korvex::ui {

/// A Fetcher that runs client's fetch on a worker thread and waits in a nested event loop,
/// so the windows stay live and other commands can run to their end during the wait.
Fetcher UiFetcher(http::HttpClient &client);

} // namespace korvex::ui
