#!/usr/bin/env bash
# Fails when a C++ file of the tree is not as the checked-in .clang-format writes it.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "check-format: all C++ files formatted"
