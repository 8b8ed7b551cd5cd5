#include "ui/open_address.h"

#include "ui/cp1251_text.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace korvex::ui {
namespace {

Opener &openerInForce() {
    static Opener opener;
    return opener;
}

} // namespace

QUrl AddressUrl(const std::string &address) {
    const bool ascii = std::all_of(address.begin(), address.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return QUrl::fromEncoded(QByteArray::fromStdString(address));
    // Only a built-in setting can hold raw letters; the user's text is always percent-encoded.
    return QUrl(FromCp1251(address), QUrl::TolerantMode);
}

void OpenAddress(QWidget *owner, const std::string &address) {
    try {
        if (const Opener &opener = openerInForce()) {
            opener(owner, address);
            return;
        }
        // Starts the desktop's opener detached; its result is of no concern to the caller.
        QDesktopServices::openUrl(AddressUrl(address));
    } catch (...) {
    }
}

void SetOpenerForTesting(Opener opener) {
    openerInForce() = std::move(opener);
}

} // namespace korvex::ui
