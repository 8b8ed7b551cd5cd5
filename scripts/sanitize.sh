#!/usr/bin/env bash
# Builds with clang and warnings as errors under the sanitizers, each kind in a build folder of its own:
#   address     the layers without Qt (core, store, CLI, system) under ASan+UBSan, all of their tests;
#   thread      the same under TSan, the threaded tests (the HTTP client, the store between processes
#               and threads, the CLI's watch);
#   ui-address  the windows' Qt Test programs (tests/ui, tests/viewers, tests/watch_ui) under
#               ASan+UBSan, offscreen;
#   ui-thread   the watch service's Qt Test programs (tests/watch_ui) under TSan.
# Qt itself is not instrumented: what is reported inside Qt or another library not built here is
# suppressed in scripts/lsan.supp and scripts/tsan.supp, each entry with its reason.
# Usage: scripts/sanitize.sh [address|thread|ui-address|ui-thread]...   (default all four).
# Build folders: build-<kind>.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KORVEX_JOBS:-$(nproc)}"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread ui-address ui-thread)

# Any finding fails its test; the stacks say where.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Qt Test programs are the tests named *_test in the windows' folders; the others there drive the
# real binary under Xvfb or Weston, which the plain build runs.
qt_tests='_test$'
# The two viewer tests that start Qt WebEngine. Chromium inside it deletes an object through a
# pointer of a smaller type (~WebContentsAdapter, in libQt6WebEngineCore), which ASan reports as
# new-delete-type-mismatch and no suppression file can silence: only these two run with that check off.
webengine_tests='^(browser_windows_test|hostile_page_test)$'

# ctest over the tests of one folder of the build, $2 at a time; further arguments go to ctest.
run_tests() {
  local folder="$1" parallel="$2"
  shift 2
  ctest --test-dir "$folder" --output-on-failure --parallel "$parallel" --timeout 600 "$@"
}

for kind in "${kinds[@]}"; do
  build="$root/build-$kind"
  ui=OFF
  case "$kind" in
    address) sanitizer=address targets=(all) ;;
    thread) sanitizer=thread targets=(core_http_test core_soak_test history_store_test cli_test) ;;
    ui-address) sanitizer=address ui=ON targets=(tests/ui/all tests/viewers/all tests/watch_ui/all) ;;
    ui-thread) sanitizer=thread ui=ON targets=(tests/watch_ui/all) ;;
    *) echo "sanitize.sh: unknown kind '$kind' (address, thread, ui-address or ui-thread)" >&2; exit 64 ;;
  esac
  echo "== $kind: clang, -Werror, KORVEX_SANITIZE=$sanitizer, KORVEX_BUILD_UI=$ui"
  started=$SECONDS
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SITE_HOST=korvex.localhost:18733 \
    -DKORVEX_BUILD_UI="$ui" -DKORVEX_BUILD_BENCH=OFF -DKORVEX_WERROR=ON -DKORVEX_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"
  case "$kind" in
    address) run_tests "$build" "$jobs" ;;
    thread) run_tests "$build" "$jobs" -R '^(Http|Store|CliWatchTest)' ;;
    ui-address)
      (
        export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
        run_tests "$build/tests/ui" "$jobs" -R "$qt_tests"
        run_tests "$build/tests/viewers" "$jobs" -R "$qt_tests" -E "$webengine_tests"
        # One at a time: two Chromiums under ASan side by side on a loaded machine were seen to keep
        # a page's script from running within the test's 30 s.
        ASAN_OPTIONS="new_delete_type_mismatch=0" run_tests "$build/tests/viewers" 1 -R "$webengine_tests"
        run_tests "$build/tests/watch_ui" "$jobs" -R "$qt_tests"
      )
      ;;
    ui-thread)
      (
        export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$root/scripts/tsan.supp"
        run_tests "$build/tests/watch_ui" "$jobs" -R "$qt_tests" -E '^watch_window_test$'
        # Qt starts a QProcess with a clone() of its own, in which TSan's runtime fails a check
        # (tsan_rtl.cpp "!thr->slot", in ForkAfter): the one case that starts korvex-cli is left to
        # the other builds, and the others run here with the environment ctest gives them.
        cd "$build/tests/watch_ui"
        export QT_QPA_PLATFORM=offscreen TZ=UTC
        mapfile -t cases < <(./watch_window_test -functions | sed 's/()$//' |
          grep -vx 'changesAnotherWatcherRecordedAreAnnounced')
        timeout 900 ./watch_window_test "${cases[@]}"
      )
      ;;
  esac
  echo "== $kind: built and tested in $((SECONDS - started)) s"
done
