// korvex-demo-seed: starts a demo history file with members on the watch list and a short
// interval, through the store itself so the file is exactly what the program writes.
// The file is $XDG_DATA_HOME/korvex/history.sqlite3; one that exists already is left as it is.
// Usage: korvex-demo-seed STEPS NICK...
#include "core/cp1251.h"
#include "core/watch_round.h"
#include "store/history_store.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

int main(int argc, char **argv) {
    const int steps = argc > 2 ? std::atoi(argv[1]) : 0;
    if (steps < 1 || steps > 60) {
        std::fputs("Usage: korvex-demo-seed STEPS NICK...  (STEPS: 1 to 60 steps of the interval box)\n",
                   stderr);
        return 64;
    }
    try {
        const std::string path = korvex::HistoryStore::DefaultPath();
        if (std::filesystem::exists(path)) {
            std::printf("kept %s\n", path.c_str());
            return 0;
        }
        korvex::HistoryStore store(path);
        for (int i = 2; i < argc; ++i)
            store.AddNick(korvex::Utf8ToCp1251(argv[i]), korvex::NowUtc());
        korvex::WatchSettings settings = store.Settings();
        settings.intervalMinutes = steps;
        store.SaveSettings(settings);
        std::printf("started %s\n", path.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvex-demo-seed: %s\n", e.what());
        return 1;
    }
    return 0;
}
