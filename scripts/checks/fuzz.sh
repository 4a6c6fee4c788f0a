#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang into build-fuzz/ and runs
# them side by side, each for the given number of seconds (default 30),
# starting from the seed corpus in fuzz/corpus/<target>/. New inputs go to
# build-fuzz/corpus/, so the committed seeds stay small. A crash fails the run
# and leaves its input in build-fuzz/artifacts/<target>/; keep it in
# fuzz/corpus/<target>/ once fixed.
#   scripts/checks/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
shift || true
build=build-fuzz
# clang and its fuzzer runtime, which a fresh machine lacks.
node scripts/setup.js ensure fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "${source%_fuzz.cpp}")"); done
fi

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# CMake builds the targets from the same source list as the add-on (the
# configuration "fuzz" of scripts/matrix.js, in build-fuzz/).
node scripts/build.js fuzz --quiet $(printf -- '--only %s_fuzz ' "${targets[@]}") >/dev/null

# Runs one target for $seconds; its output goes to build-fuzz/<target>.log.
run_target() {
  local target=$1
  local artifacts=$build/artifacts/$target
  rm -rf "$artifacts" && mkdir -p "$artifacts" "$build/corpus/$target" "fuzz/corpus/$target"
  "$build/${target}_fuzz" -max_total_time="$seconds" -max_len=40000 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$build/corpus/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1
}

# The targets run side by side, each on one processor, and are judged when
# all have ended: a crash leaves its input in build-fuzz/artifacts/<target>/.
echo "== ${targets[*]}: $seconds s each, side by side"
declare -A runs
for target in "${targets[@]}"; do
  run_target "$target" &
  runs[$target]=$!
done
failed=0
for target in "${targets[@]}"; do
  status=0
  wait "${runs[$target]}" || status=$?
  artifacts=$build/artifacts/$target
  echo "== $target"
  grep -E '^(stat::number_of_executed_units|stat::new_units_added)|ERROR|runtime error' "$build/$target.log" || true
  if [ $status -ne 0 ] || compgen -G "$artifacts/*" >/dev/null; then
    tail -40 "$build/$target.log" >&2
    echo "$target: failing input left in $artifacts/" >&2
    failed=1
  fi
done
exit $failed
