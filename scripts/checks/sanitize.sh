#!/usr/bin/env bash
# Builds the add-on and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/, then runs the unit tests and
# every end-to-end test against that add-on. Any sanitizer report fails.
#   scripts/checks/sanitize.sh [unit | e2e | test file ...]   (default: all; as for
#                                                       scripts/test.js)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/build-asan
reports=$build/reports

node scripts/setup.js ensure build test browser
node scripts/setup.js npm
# The configuration "sanitize" of scripts/matrix.js, built by scripts/build.js, into build-asan/.
node scripts/build.js sanitize --quiet

rm -rf "$reports" && mkdir -p "$reports"
# Reports go to files as well as stderr, so a report from a child process
# whose output nobody reads still fails the run.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

# Node itself is not built with the sanitizer, so its runtime is preloaded,
# and only into the server processes: the launcher runs this command.
libasan=$(g++ -print-file-name=libasan.so)
export POCKET_SERVE_NODE_COMMAND="[\"/usr/bin/env\", \"LD_PRELOAD=$libasan\", \"$(command -v node)\"]"
# The unit tests, then the end-to-end tests even when a unit test failed.
status=0
node scripts/test.js --addon "$build/serve.node" --unit-dir "$build" --keep-going "$@" || status=1

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
exit $status
