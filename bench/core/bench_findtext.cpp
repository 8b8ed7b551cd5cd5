// FindText over a 4 MiB page: the marker near the end, and a marker that is absent.
#include "core/page_reading.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

int main() {
    constexpr std::size_t kPageSize = 4u << 20;
    constexpr int kRounds = 7;
    constexpr int kSearchesPerRound = 50;

    // Page-like bytes: Windows-1251 letters, tags and blanks, with the marker's first byte common.
    std::mt19937 random(1251);
    // Mixes ASCII tag characters with high bytes. Random picks give noise in which '<', the
    // marker's first byte, is frequent, so the search meets many false starts.
    const std::string alphabet = "<>/=\" abcdefghijklmnopqrstuvwxyz\xC0\xC1\xC2\xE0\xE1\xE2\xF0\xF1\xF2\xFF";
    std::string page(kPageSize, ' ');
    for (char &c : page)
        c = alphabet[random() % alphabet.size()];
    const std::string marker = "<span class=\"status\">";
    // Writes the marker over the page 1000 bytes before its end.
    page.replace(page.size() - 1000, marker.size(), marker);
    const std::string absent = "<div id=\"blocked-account\">";

    struct Case {
        const char *name;
        const std::string *pattern;
    };
    for (const Case c : {Case{"near the end", &marker}, Case{"absent", &absent}}) {
        std::vector<double> rates;
        std::size_t position = 0;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kSearchesPerRound; ++i) {
                // Summing the positions keeps each result in use. Dividing by all searches when
                // printing gives the average position per search.
                position += korvex::FindText(*c.pattern, page);
                asm volatile("" : : "r"(page.data()) : "memory"); // keep every search
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            // Gives GB per second: 4 MiB × 50 searches divided by the elapsed seconds and by 1e9.
            rates.push_back(static_cast<double>(kPageSize) * kSearchesPerRound / elapsed.count() / 1e9);
        }
        std::sort(rates.begin(), rates.end());
        // With 7 sorted rates, kRounds / 2 = 3 is the median.
        std::printf("FindText, 4 MiB page, pattern %-12s: %6.2f GB/s (median of %d rounds; position %zu)\n",
                    c.name, rates[kRounds / 2], kRounds, position / (kRounds * kSearchesPerRound));
    }
    return 0;
}
