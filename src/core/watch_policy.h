#pragma once
#include "core/http/client.h"

#include <chrono>

namespace korvex {

/// The watch list's politeness rules, in one place for the window, korvex-cli and the store.

/// The interval is kept in steps of the interval box (minutes on the real site).
inline constexpr int kMinIntervalSteps = 1;
inline constexpr int kMaxIntervalSteps = 60;
inline constexpr int kDefaultIntervalSteps = 5;

/// Limits of the interval between rounds.
inline constexpr std::chrono::seconds kDefaultWatchInterval{kDefaultIntervalSteps * 60};
inline constexpr std::chrono::seconds kMinWatchInterval{kMinIntervalSteps * 60};
inline constexpr std::chrono::seconds kMaxWatchInterval{kMaxIntervalSteps * 60};
/// A local test site may be asked every second.
inline constexpr std::chrono::seconds kMinLocalWatchInterval{1};
/// Back-off after failures never goes past this (nor below the interval itself).
inline constexpr std::chrono::seconds kMaxBackoff{30 * 60};

/// The settings of a watcher's client.
inline http::HttpSettings WatchClientSettings() {
    http::HttpSettings settings = http::BackgroundClientSettings();
    // A list page cut short would turn everyone in its missing part off-line, whether its length
    // was announced or the connection's close ended it.
    settings.rejectCutShortBodies = true;
    settings.closedBodyEnd = "</html>";
    return settings;
}

} // namespace korvex
