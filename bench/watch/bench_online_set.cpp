// The on-line set of watched nicks from a list page, against one FindText pass over the same page
// (what the status check spends on the list for one nick), with the peak memory it takes: a site-like
// 4 MiB page for 1, 100 and 1,000 nicks, and a 64 MiB page whose rows lack the cell end for 1,000.
#include "core/cp1251.h"
#include "core/online_list.h"
#include "core/page_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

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

long statusKiB(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Sets the peak (VmHWM) back to what is resident now, so that a later peak is that of the work after it.
void resetPeak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
        ::close(fd);
    }
}

double mib(double kib) {
    return kib / 1024.0;
}

struct Page {
    std::string text;
    int members = 0;
};

// Rows as the site writes them, with activities of varied length; cellEnd false drops every "</td>".
Page makePage(std::size_t size, bool cellEnd) {
    const std::vector<std::string> activities = {
        korvex::Utf8ToCp1251("Гуляет по сайту"), korvex::Utf8ToCp1251("Читает стену пользователя Мария"),
        korvex::Utf8ToCp1251("Пишет новую заметку"), korvex::Utf8ToCp1251("Смотрит этот список :-)")};
    Page page;
    page.text.reserve(size + 256);
    page.text = "<html><body><h1>online</h1>\n<table class=\"online\">\n";
    while (page.text.size() < size) {
        page.text += "<tr><td class=\"nobdr\"><b>user" + std::to_string(100000 + page.members) + "</b>, " +
                     activities[static_cast<std::size_t>(page.members) % activities.size()] +
                     (cellEnd ? "</td></tr>\n" : "\n");
        ++page.members;
    }
    page.text += "</table></body></html>\n";
    return page;
}

// Half of them on the page, spread over it; half not there.
std::vector<korvex::PageText> watchedNicks(int watched, int members) {
    std::vector<korvex::PageText> nicks;
    for (int i = 0; i < watched; ++i)
        nicks.push_back(i % 2 == 0 ? "user" + std::to_string(100000 + (i * 7919) % members)
                                   : "away" + std::to_string(i));
    return nicks;
}

void measure(const char *name, std::size_t size, bool cellEnd, const std::vector<int> &counts,
             std::size_t &sink) {
    const long bareKiB = statusKiB("VmRSS:");
    const Page page = makePage(size, cellEnd);
    const double pageMiB = static_cast<double>(page.text.size()) / (1u << 20);

    const std::string absentRow = "<td class=\"nobdr\"><b>nobody-here</b>";
    const auto findText = [&] { sink += korvex::FindText(absentRow, page.text); };
    std::vector<double> passes;
    for (int i = 0; i < kRuns; ++i)
        passes.push_back(msOf(findText));
    std::printf("%s: page %.1f MiB, %d rows; one FindText pass (row pattern absent): %.2f ms\n", name,
                pageMiB, page.members, median(passes));

    for (const int watched : counts) {
        const std::vector<korvex::PageText> nicks = watchedNicks(watched, page.members);
        std::size_t online = 0;
        std::size_t kept = 0;
        const auto build = [&] {
            const auto found = korvex::OnlineActivities(page.text, nicks);
            online = 0;
            kept = 0;
            for (const auto &a : found)
                if (a) {
                    ++online;
                    kept = std::max(kept, a->size());
                }
        };
        // Each run is timed next to a FindText pass, so the shared machine's load weighs on both alike.
        std::vector<double> times;
        std::vector<double> ratios;
        resetPeak();
        for (int i = 0; i < kRuns; ++i) {
            const double pass = msOf(findText);
            times.push_back(msOf(build));
            ratios.push_back(times.back() / pass);
        }
        const double overBare = mib(static_cast<double>(statusKiB("VmHWM:") - bareKiB));
        sink += online;
        std::printf("%5d watched nicks (%zu on-line, longest activity %zu bytes): %6.2f ms, %.2f x one "
                    "FindText pass (target <= 3); peak %.1f MiB over the bare process = page + %.1f MiB "
                    "(target <= page + 16)\n",
                    watched, online, kept, median(times), median(ratios), overBare, overBare - pageMiB);
    }
}

} // namespace

int main() {
    std::size_t sink = 0;
    measure("site-like rows", 4u << 20, true, {1, 100, 1000}, sink);
    measure("rows without the cell end", 64u << 20, false, {1000}, sink);
    return sink == 0 ? 1 : 0;
}
