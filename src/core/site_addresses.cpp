/*
 * Builds the site's page addresses from one set of address settings that is shared process-wide
 * and guarded by a mutex. The settings come from built-in config values converted to Windows-1251
 * on first use, unless a test replaces them first. Address builders percent-encode their variable
 * parts, and person walls lowercase the nick in Windows-1251 before encoding.
 */
#include "core/site_addresses.h"

#include "core/cp1251.h"
#include "korvex/site_config.h"

#include <mutex>
#include <optional>

namespace korvex {
namespace {

std::mutex settingsMutex;
// Empty until the first Addresses or SetAddressesForTesting call.
std::optional<AddressSettings> settingsInForce;

} // namespace

AddressSettings BuiltInAddresses() {
    AddressSettings s;
    // Config values are UTF-8 and are converted to Windows-1251, the byte form used for page text
    // and nicks.
    s.siteHost = Utf8ToCp1251(config::kSiteHost);
    s.projectSiteAddress = Utf8ToCp1251(config::kProjectSiteAddress);
    s.secondSiteAddress = Utf8ToCp1251(config::kSecondSiteAddress);
    s.wallBuilderAddress = Utf8ToCp1251(config::kWallBuilderAddress);
    s.designerNick = Utf8ToCp1251(config::kDesignerNick);
    s.programmerNick = Utf8ToCp1251(config::kProgrammerNick);
    s.testerNick = Utf8ToCp1251(config::kTesterNick);
    s.designerNumber = Utf8ToCp1251(config::kDesignerNumber);
    s.programmerNumber = Utf8ToCp1251(config::kProgrammerNumber);
    return s;
}

const AddressSettings &Addresses() {
    std::lock_guard lock(settingsMutex);
    // Built on first use under the lock, so concurrent first calls build it once.
    if (!settingsInForce)
        settingsInForce = BuiltInAddresses();
    return *settingsInForce;
}

void SetAddressesForTesting(const AddressSettings &settings) {
    std::lock_guard lock(settingsMutex);
    settingsInForce = settings;
}

std::string EncodeComponent(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        // RFC 3986 unreserved characters pass as they are; every other byte becomes %XY in
        // upper-case hex, so a space gives "%20" and byte 0xC0 gives "%C0".
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string PageBase() {
    return "http://www." + Addresses().siteHost + "/";
}

std::string BareBase() {
    return "http://" + Addresses().siteHost + "/";
}

std::string OnlineListAddress() {
    return PageBase() + "index.php?cf=html-usersonline";
}

std::string WallByNickAddress(std::string_view nick) {
    return PageBase() + "wall_" + EncodeComponent(nick);
}

std::string WallByNumberAddress(std::string_view number) {
    return PageBase() + "index.php?cf=wall-viewuser&uid=" + EncodeComponent(number);
}

std::string GraphAddress(std::string_view number) {
    return BareBase() + "grafuser.php?uid=" + EncodeComponent(number);
}

std::string ChartImageAddress() {
    return BareBase() + "birjacr/mini1.png";
}

std::string ReferralListAddress(std::string_view number) {
    return PageBase() + "index.php?cf=birja-refusers&go=1&brf_uid=" + EncodeComponent(number);
}

std::string PersonWallAddress(std::string_view nick) {
    // Unlike WallByNickAddress, the nick is lowercased before encoding, so case variants of a nick
    // give one address.
    return PageBase() + "wall_" + EncodeComponent(LowerCp1251(nick));
}

std::string LowerCp1251(std::string_view text) {
    std::string out(text);
    for (char &ch : out) {
        const auto b = static_cast<unsigned char>(ch);
        // Only ASCII letters, the Windows-1251 capitals 0xC0..0xDF and Ё 0xA8 are mapped; each
        // capital is 32 below its small letter, so 0xC0 becomes 0xE0.
        if (b >= 'A' && b <= 'Z')
            ch = static_cast<char>(b + 32);
        else if (b >= 0xC0 && b <= 0xDF) // А..Я
            ch = static_cast<char>(b + 32);
        else if (b == 0xA8) // Ё
            ch = static_cast<char>(0xB8);
    }
    return out;
}

std::array<QuickLink, 8> QuickLinks() {
    const std::string base = PageBase();
    // Titles are source literals and addresses come from the settings in force; the wall builder
    // address is used whole with no base.
    return {{
        {"Новая идея", base + "index.php?cf=idea-addnewidea"},
        {"Конструктор HTML", Addresses().wallBuilderAddress},
        {"Создать новый вопрос", base + "index.php?cf=otvet-addnewvopros"},
        {"Создать новый пин-код", base + "index.php?cf=pin-addpinkod"},
        {"Создать новую заметку", base + "index.php?cf=nb-addnote&type=0"},
        {"Мгновенный вывод денег",
         Addresses().projectSiteAddress + "index/sistema_vykupa_kreditov_korvex_ru/0-59"},
        {"Добавить ставку на биржу кредитов", base + "index.php?cf=cr-birjacradd"},
        {"Создать новый конкурс для рефералов", base + "index.php?cf=kon-addrefkonkurs"},
    }};
}

} // namespace korvex
