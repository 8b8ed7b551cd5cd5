// The on-line set of 1, 100 and 1,000 watched nicks from a 4 MiB list page, against one FindText
// pass over the same page (what the status check spends on the list for one nick).
#include "cp1251.h"
#include "online_list.h"
#include "page_reading.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPageSize = 4u << 20;
constexpr int kRuns = 9;

template <typename Work> double medianMs(Work work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[kRuns / 2];
}

} // namespace

int main() {
    // Rows as the site writes them, with activities of varied length.
    const std::vector<std::string> activities = {
        korvex::Utf8ToCp1251("Гуляет по сайту"), korvex::Utf8ToCp1251("Читает стену пользователя Мария"),
        korvex::Utf8ToCp1251("Пишет новую заметку"), korvex::Utf8ToCp1251("Смотрит этот список :-)")};
    std::string page = "<html><body><h1>online</h1>\n<table class=\"online\">\n";
    int members = 0;
    while (page.size() < kPageSize) {
        page += "<tr><td class=\"nobdr\"><b>user" + std::to_string(100000 + members) + "</b>, " +
                activities[members % activities.size()] + "</td></tr>\n";
        ++members;
    }
    page += "</table></body></html>\n";

    std::size_t sink = 0;
    const std::string absentRow = "<td class=\"nobdr\"><b>nobody-here</b>";
    const double findText = medianMs([&] { sink += korvex::FindText(absentRow, page); });
    std::printf("page %.1f MiB, %d rows; one FindText pass (row pattern absent): %.2f ms\n",
                static_cast<double>(page.size()) / (1u << 20), members, findText);

    for (const int watched : {1, 100, 1000}) {
        // Half of them on the page, spread over it; half not there.
        std::vector<korvex::PageText> nicks;
        for (int i = 0; i < watched; ++i)
            nicks.push_back(i % 2 == 0 ? "user" + std::to_string(100000 + (i * 7919) % members)
                                       : "away" + std::to_string(i));
        std::size_t online = 0;
        const double ms = medianMs([&] {
            online = 0;
            for (const auto &a : korvex::OnlineActivities(page, nicks))
                online += a.has_value();
        });
        sink += online;
        std::printf("%5d watched nicks (%zu on-line): %7.2f ms, %.2f x one FindText pass (target <= 3)\n",
                    watched, online, ms, ms / findText);
    }
    return sink == 0 ? 1 : 0;
}
