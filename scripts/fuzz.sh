#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang into build-fuzz/ and runs
# each for the given number of seconds (default 30), starting from the seed
# corpus in fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/, so the
# committed seeds stay small. A crash stops the run and leaves its input in
# build-fuzz/artifacts/<target>/; keep it in fuzz/corpus/<target>/ once fixed.
#   scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=build-fuzz
mkdir -p "$build/obj"

cxx="clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror -Isrc"
# The code under test gets coverage counters and ASan; the targets also get
# UBSan and the fuzzer's main.
library_flags="-fsanitize=fuzzer-no-link,address"
target_flags="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"

objects=()
for source in src/call_error.cpp src/utf8.cpp src/request_target.cpp src/route_match.cpp \
              src/site_index.cpp src/response.cpp; do
  object=$build/obj/$(basename "${source%.cpp}").o
  if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || [ "$0" -nt "$object" ]; then
    $cxx $library_flags -c "$source" -o "$object"
  fi
  objects+=("$object")
done

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "${source%_fuzz.cpp}")"); done
fi

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in "${targets[@]}"; do
  binary=$build/${target}_fuzz
  $cxx $target_flags "fuzz/${target}_fuzz.cpp" "${objects[@]}" -o "$binary"
  artifacts=$build/artifacts/$target
  rm -rf "$artifacts" && mkdir -p "$artifacts" "$build/corpus/$target" "fuzz/corpus/$target"
  echo "== $target: $seconds s"
  status=0
  "$binary" -max_total_time="$seconds" -max_len=40000 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added)|ERROR|runtime error' "$build/$target.log" || true
  if [ $status -ne 0 ] || compgen -G "$artifacts/*" >/dev/null; then
    tail -40 "$build/$target.log" >&2
    echo "$target: failing input left in $artifacts/" >&2
    exit 1
  fi
done
