#pragma once
#include <cstddef>

namespace korvex::testsite {

/// The credit-exchange chart picture, built into the library so the server needs no data folder.
extern const unsigned char kChartPng[];
extern const std::size_t kChartPngSize;

} // namespace korvex::testsite
