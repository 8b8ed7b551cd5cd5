#pragma once
#include "core/page_reading.h"

#include <array>
#include <string>
#include <string_view>

namespace korvex {

/// The build-time address settings, in Windows-1251.
struct AddressSettings {
    std::string siteHost;
    std::string projectSiteAddress;
    std::string secondSiteAddress;
    std::string wallBuilderAddress;
    std::string designerNick;
    std::string programmerNick;
    std::string testerNick;
    std::string designerNumber;
    std::string programmerNumber;
};

/// The settings in force: the build's values unless a test replaced them.
const AddressSettings &Addresses();

/// Replaces the settings for the rest of the process; tests point the site at a local server with it.
void SetAddressesForTesting(const AddressSettings &settings);

/// The build's own settings.
AddressSettings BuiltInAddresses();

/// Percent-encodes bytes outside A-Z a-z 0-9 - . _ ~ so user text cannot change which page is meant.
std::string EncodeComponent(std::string_view text);

/// "http://www." + host + "/" and "http://" + host + "/".
std::string PageBase();
std::string BareBase();

std::string OnlineListAddress();
std::string WallByNickAddress(std::string_view nick);
std::string WallByNumberAddress(std::string_view number);
std::string GraphAddress(std::string_view number);
std::string ChartImageAddress();
std::string ReferralListAddress(std::string_view number);
/// Wall of a credited person: the nick in lower case.
std::string PersonWallAddress(std::string_view nick);

/// Windows-1251 lower case (ASCII and Cyrillic).
std::string LowerCp1251(std::string_view text);

struct QuickLink {
    std::string caption; // UTF-8, for the menus
    std::string address;
};

/// The eight quick links in menu order.
std::array<QuickLink, 8> QuickLinks();

} // namespace korvex
