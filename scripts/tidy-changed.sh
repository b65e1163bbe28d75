#!/usr/bin/env bash
# Runs clang-tidy (the repository's .clang-tidy) on the C++ sources a change
# touches, with a build folder's compile commands. Quick for a usual change:
# only those files are read.
#   usage: scripts/tidy-changed.sh BUILD_DIR [BASE]   (BASE: what the change is
#          measured from, default the merge base with origin/main, else HEAD~1)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: tidy-changed.sh BUILD_DIR [BASE]}"
base="${2:-}"
if [ -z "$base" ]; then
  base="$(git merge-base HEAD origin/main 2>/dev/null || true)"
  [ -n "$base" ] && [ "$base" != "$(git rev-parse HEAD)" ] || base="$(git rev-parse -q --verify HEAD~1 || true)"
fi
[ -n "$base" ] || { echo "tidy-changed: no earlier commit to compare with; nothing to check"; exit 0; }
[ -f "$build/compile_commands.json" ] || { echo "tidy-changed: $build has no compile_commands.json" >&2; exit 1; }
# Only files the build compiles: a backend this build leaves out has no compile command.
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' |
  while read -r f; do grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy-changed: no compiled C++ file changed since $(git rev-parse --short "$base")"
  exit 0
fi
echo "tidy-changed: ${#files[@]} file(s) since $(git rev-parse --short "$base")"
# gcc's own warning options mean nothing to clang.
clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option "${files[@]}"
