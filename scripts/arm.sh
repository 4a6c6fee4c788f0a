#!/usr/bin/env bash
# Builds the add-on and its C++ unit tests for 32-bit ARM (armhf) with Debian's
# cross compiler, and runs them under qemu-arm: the unit tests directly, the
# end-to-end suite through the host's test runner with an emulated Node.js as
# the server process.
#
#   scripts/arm.sh                    every phase below, in order
#   scripts/arm.sh build unit         only the phases named
#
# Phases: setup (host packages, npm dependencies, the armhf sysroot), build
# (build-armhf/addon/serve.node, build-armhf/tests/unit_tests), check (the
# C library calls the add-on makes, both forms of strerror_r), unit, e2e.
#
# Target libraries come from Debian's armhf packages, downloaded with apt
# state of this script's own under build-armhf/apt and unpacked with dpkg -x
# into build-armhf/sysroot: the machine's package set and architectures stay
# as they are. Everything is cached there; a second run only rebuilds.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-armhf"
sysroot="$out/sysroot"
emulator=(qemu-arm -L "$sysroot")
emulated_node=("${emulator[@]}" "$sysroot/usr/bin/node")

# An armhf Node.js 18 (Node-API 9) with the libraries it loads, and PCRE2 for
# the unit tests' reference matcher.
sysroot_packages=(
  nodejs libnode108 libc6 libstdc++6 libgcc-s1 libuv1 libicu72 libssl3 libbrotli1
  libc-ares2 libnghttp2-14 zlib1g node-acorn node-cjs-module-lexer node-undici
  node-busboy node-xtend
  libpcre2-8-0 libpcre2-dev
)

phase_started=0
begin_phase() {
  phase_started=$EPOCHREALTIME
  echo "== arm: $1"
}
end_phase() {
  awk -v phase="$1" -v from="$phase_started" -v to="$EPOCHREALTIME" \
    'BEGIN { printf "== arm: %s took %.1f s\n", phase, to - from }'
}

# apt-get that waits for another apt or dpkg to finish instead of failing.
apt_get() {
  local tries=0
  until apt-get -o DPkg::Lock::Timeout=300 "$@"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 5 ]; then return 1; fi
    echo "apt-get $1 failed; retrying in 10 s" >&2
    sleep 10
  done
}

install_host_packages() {
  local missing=()
  command -v arm-linux-gnueabihf-g++ >/dev/null || missing+=(g++-arm-linux-gnueabihf)
  command -v qemu-arm >/dev/null || missing+=(qemu-user)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v make >/dev/null || missing+=(make)
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  if [ "${#missing[@]}" -eq 0 ]; then return; fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing host packages. Run: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}

install_npm_dependencies() {
  if [ ! -f "$root/node_modules/node-api-headers/include/node_api.h" ]; then
    (cd "$root" && npm install --no-audit --no-fund --ignore-scripts)
  fi
}

# apt-get or apt-cache acting on armhf packages with lists and caches of
# this script's own, so that nothing of the machine's apt state changes.
armhf_apt() {
  local tool=$1
  shift
  local state="$out/apt"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/preferences.d"
  [ -f "$state/status" ] || : >"$state/status"
  "$tool" -q \
    -o Dir::State::Lists="$state/lists" \
    -o Dir::State::status="$state/status" \
    -o Dir::Cache="$state/cache" \
    -o Dir::Etc::Preferences=/dev/null \
    -o Dir::Etc::PreferencesParts="$state/preferences.d" \
    -o APT::Architecture=armhf \
    -o APT::Architectures::=armhf \
    -o APT::Sandbox::User=root \
    "$@"
}

fill_sysroot() {
  local wanted="${sysroot_packages[*]}"
  if [ "$(cat "$sysroot/.packages" 2>/dev/null)" = "$wanted" ]; then return; fi
  local debs="$out/debs"
  if [ "$(cat "$debs/.packages" 2>/dev/null)" != "$wanted" ]; then
    rm -rf "$debs"
    mkdir -p "$debs"
    armhf_apt apt-get update
    (cd "$debs" && armhf_apt apt-get download "${sysroot_packages[@]}")
    echo "$wanted" >"$debs/.packages"
  fi
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  for deb in "$debs"/*.deb; do dpkg -x "$deb" "$sysroot"; done
  echo "$wanted" >"$sysroot/.packages"
}

cross_build() {
  local toolchain="$root/cmake/armhf-toolchain.cmake"
  local headers="$root/node_modules/node-api-headers/include"
  # The add-on as shipped, optimised; the unit tests as npm test builds them.
  cmake -S "$root" -B "$out/addon" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DNODE_API_INCLUDE_DIR="$headers" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$out/addon" --parallel
  cmake -S "$root" -B "$out/tests" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DPOCKET_SERVE_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$out/tests" --parallel
}

# The add-on's imports from the C library must all be calls that Android's C
# library has as well; scripts/arm/libc-calls.txt lists the reviewed ones.
check_libc_calls() {
  local allowed="$root/scripts/arm/libc-calls.txt"
  local imported unlisted
  imported=$(arm-linux-gnueabihf-nm -D --undefined-only "$out/addon/serve.node" |
    awk '$2 ~ /@GLIBC_/ { sub(/@.*/, "", $2); print $2 }' | sort -u)
  unlisted=$(comm -23 <(echo "$imported") <(grep -v '^#' "$allowed" | awk 'NF { print $1 }' | sort -u))
  if [ -n "$unlisted" ]; then
    echo "serve.node imports C library calls not in scripts/arm/libc-calls.txt:" >&2
    echo "$unlisted" >&2
    return 1
  fi
  echo "libc calls: $(echo "$imported" | wc -l) imported, all listed"
}

# error_description built with the GNU strerror_r and with the POSIX one (a C
# library without GNU extensions offers only that) must give the same texts.
check_strerror_forms() {
  local dir="$out/strerror"
  mkdir -p "$dir"
  local flags=(-std=gnu++20 -Wall -Wextra -Werror -I"$root/src")
  local form
  for form in gnu posix; do
    local defines=()
    [ "$form" = posix ] && defines=(-U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L)
    arm-linux-gnueabihf-g++ "${flags[@]}" "${defines[@]}" -c "$root/src/call_error.cpp" -o "$dir/call_error_$form.o"
    arm-linux-gnueabihf-g++ "${flags[@]}" "$root/test/arm/error_texts.cpp" "$dir/call_error_$form.o" \
      -o "$dir/error_texts_$form"
    "${emulator[@]}" "$dir/error_texts_$form" >"$dir/$form.txt"
  done
  if ! arm-linux-gnueabihf-nm "$dir/call_error_posix.o" | grep -q __xpg_strerror_r; then
    echo "the POSIX build did not use the POSIX strerror_r" >&2
    return 1
  fi
  diff -u "$dir/gnu.txt" "$dir/posix.txt"
  echo "strerror_r: GNU and POSIX forms give the same $(wc -l <"$dir/gnu.txt") texts"
}

run_unit_tests() {
  # ctest runs each test through qemu-arm: the toolchain file names it as the
  # cross-compiling emulator.
  ctest --test-dir "$out/tests" --output-on-failure --parallel "$(nproc)"
}

# An emulated node takes about two seconds of processor time to start and
# serves several times slower than the host's, so a start may take far
# longer than on the host, and at most two test files run side by side (one
# below eight cores): with more, the fault suite's timing checks, which share
# their process with its load tests, miss their windows now and then. A hard
# limit keeps a hung test from holding CI.
run_e2e_tests() {
  local command
  command=$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' "${emulated_node[@]}")
  # The project's suite, and what only a 32-bit server can show.
  local files=("$root"/test/e2e/*.test.js "$root"/test/arm/*.test.js)
  local concurrency=$(($(nproc) / 4))
  if [ "$concurrency" -lt 1 ]; then concurrency=1; fi
  if [ "$concurrency" -gt 2 ]; then concurrency=2; fi
  (cd "$root" && POCKET_SERVE_NODE_COMMAND="$command" POCKET_SERVE_ADDON="$out/addon/serve.node" \
    POCKET_SERVE_START_TIMEOUT_MS=120000 \
    timeout --kill-after=10 "${ARM_E2E_TIME_LIMIT:-900}" \
    node --test --test-concurrency="$concurrency" "${files[@]}")
}

run_phase() {
  begin_phase "$1"
  case "$1" in
    setup)
      install_host_packages
      install_npm_dependencies
      fill_sysroot
      ;;
    build) cross_build ;;
    check)
      check_libc_calls
      check_strerror_forms
      ;;
    unit) run_unit_tests ;;
    e2e) run_e2e_tests ;;
    *) echo "unknown phase: $1 (setup, build, check, unit, e2e)" >&2; exit 2 ;;
  esac
  end_phase "$1"
}

phases=("$@")
if [ "${#phases[@]}" -eq 0 ]; then phases=(setup build check unit e2e); fi
for phase in "${phases[@]}"; do run_phase "$phase"; done
