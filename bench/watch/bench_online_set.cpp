// The on-line set of 1, 100 and 1,000 watched nicks from a 4 MiB list page, against one FindText
// pass over the same page (what the status check spends on the list for one nick).
#include "cp1251.h"
#include "online_list.h"
#include "page_reading.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPageSize = 4u << 20;
constexpr int kRuns = 31;

double msOf(const std::function<void()> &work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    const auto findText = [&] { sink += korvex::FindText(absentRow, page); };
    std::vector<double> passes;
    for (int i = 0; i < kRuns; ++i)
        passes.push_back(msOf(findText));
    std::printf("page %.1f MiB, %d rows; one FindText pass (row pattern absent): %.2f ms\n",
                static_cast<double>(page.size()) / (1u << 20), members, median(passes));

    for (const int watched : {1, 100, 1000}) {
        // Half of them on the page, spread over it; half not there.
        std::vector<korvex::PageText> nicks;
        for (int i = 0; i < watched; ++i)
            nicks.push_back(i % 2 == 0 ? "user" + std::to_string(100000 + (i * 7919) % members)
                                       : "away" + std::to_string(i));
        std::size_t online = 0;
        const auto build = [&] {
            online = 0;
            for (const auto &a : korvex::OnlineActivities(page, nicks))
                online += a.has_value();
        };
        // Each run is timed next to a FindText pass, so the shared machine's load weighs on both alike.
        std::vector<double> times;
        std::vector<double> ratios;
        for (int i = 0; i < kRuns; ++i) {
            const double pass = msOf(findText);
            times.push_back(msOf(build));
            ratios.push_back(times.back() / pass);
        }
        sink += online;
        std::printf("%5d watched nicks (%zu on-line): %6.2f ms, %.2f x one FindText pass (target <= 3)\n",
                    watched, online, median(times), median(ratios));
    }
    return sink == 0 ? 1 : 0;
}
