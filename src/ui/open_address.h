#pragma once
#include <functional>
#include <string>

class QUrl;
class QWidget;

namespace korvex::ui {

/// An address (Windows-1251 bytes) as a URL; the user's text in it is already percent-encoded.
QUrl AddressUrl(const std::string &address);

/// Hands an address (Windows-1251 bytes) to the desktop's opener; never blocks, reports nothing.
void OpenAddress(QWidget *owner, const std::string &address);

/// Replaces the desktop opener, so tests record addresses instead of starting a browser.
using Opener = std::function<void(QWidget *owner, const std::string &address)>;
void SetOpenerForTesting(Opener opener);

} // namespace korvex::ui
