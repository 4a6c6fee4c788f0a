#!/usr/bin/env bash
# Builds the add-on and its C++ unit tests for an ARM Linux target with
# Debian's cross compiler, and runs them under QEMU's user-mode emulator: the
# unit tests directly, the end-to-end suite through the host's test runner
# with an emulated Node.js as the server process, and the packed package's
# prebuild for the target, installed as a user would install it.
#
#   scripts/checks/arm.sh                        every phase below, for armhf
#   scripts/checks/arm.sh --arch arm64           every phase, for arm64
#   scripts/checks/arm.sh [--arch A] build unit  only the phases named
#
# Architectures (Debian's names): armhf, 32-bit ARM with hardware floating
# point (the default), and arm64.
#
# Phases: setup (host packages, npm dependencies, the target's sysroot),
# build (build-<arch>/addon/serve.node, built as the prebuilds are, and
# build-<arch>/tests/unit_tests), check (the rules of a shipped binary,
# scripts/release/elf.js; both forms of strerror_r), unit, e2e, package (the package
# test, test/package/, with the emulated node: the tarball named by
# POCKET_SERVE_TARBALL, else one packed here).
#
# Target libraries come from Debian's packages for the architecture,
# downloaded with apt state of this script's own under build-<arch>/apt and
# unpacked with dpkg -x into build-<arch>/sysroot: the machine's package set
# and architectures stay as they are. Everything is cached there; a second
# run only rebuilds.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"

# The architectures this runs, those the target table runs under an
# emulator; by default the home platform's, 32-bit ARM.
emulated=$(node "$root/scripts/setup.js" emulated)
arch=armhf
if [ "${1:-}" = "--arch" ]; then
  arch=${2:?--arch needs one of: $emulated}
  shift 2
fi
# Per architecture, from the list of targets in scripts/matrix.js: the
# prebuild's name (Node's platform-arch), the cross compiler's prefix, the
# emulator; and here, the tests that only this architecture can show.
facts=$(node "$root/scripts/setup.js" target "$arch") || exit 2
name='' triplet='' qemu='' elf_class=''
eval "$facts"
if [ -z "$qemu" ]; then echo "unknown architecture: $arch ($emulated)" >&2; exit 2; fi
target=$name
arch_tests=()
# 32-bit sizes and offsets: what only a 32-bit server can show.
if [ "$elf_class" = ELF32 ]; then arch_tests=("$root"/test/arm/*.test.js); fi
out="$root/build-$arch"
sysroot="$out/sysroot"
emulator=("$qemu" -L "$sysroot")
emulated_node=("${emulator[@]}" "$sysroot/usr/bin/node")
# The suite runner against the cross-built add-on and unit tests.
suite=(node "$root/scripts/test.js" --addon "$out/addon/serve.node" --unit-dir "$out/tests")

# The target's own packages for its sysroot (scripts/matrix.js).
read -r -a sysroot_packages <<<"$(node "$root/scripts/setup.js" packages sysroot)"

phase_started=0
begin_phase() {
  phase_started=$EPOCHREALTIME
  echo "== $arch: $1"
}
end_phase() {
  awk -v phase="$1" -v from="$phase_started" -v to="$EPOCHREALTIME" \
    -v arch="$arch" 'BEGIN { printf "== %s: %s took %.1f s\n", arch, phase, to - from }'
}

install_host_packages() {
  node "$root/scripts/setup.js" ensure "arm:$arch"
}

install_npm_dependencies() {
  if [ ! -f "$root/node_modules/node-api-headers/include/node_api.h" ]; then
    (cd "$root" && npm install --no-audit --no-fund --ignore-scripts)
  fi
}

# apt-get or apt-cache acting on the target's packages with lists and caches
# of this script's own, so that nothing of the machine's apt state changes.
target_apt() {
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
    -o APT::Architecture="$arch" \
    -o APT::Architectures::="$arch" \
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
    target_apt apt-get update
    (cd "$debs" && target_apt apt-get download "${sysroot_packages[@]}")
    echo "$wanted" >"$debs/.packages"
  fi
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  for deb in "$debs"/*.deb; do dpkg -x "$deb" "$sysroot"; done
  echo "$wanted" >"$sysroot/.packages"
}

cross_build() {
  # The add-on as the prebuild is built (the configuration "prebuild" of
  # scripts/matrix.js); the unit tests as npm test builds them, for the target
  # ("cross-tests", in build-<arch>/tests).
  node "$root/scripts/build.js" prebuild "$target" --dir "$out/addon" --quiet
  node "$root/scripts/build.js" cross-tests "$target" --quiet
}

# The rules of a shipped binary (scripts/release/elf.js): the target's ELF class and
# machine, stripped, only the registration exported, only reviewed C library
# calls imported (scripts/release/libc-calls.txt, each one that Android's C
# library has as well, or the C++ runtime's), and the glibc release needed.
check_binary() {
  node "$root/scripts/release/elf.js" "$target" "$out/addon/serve.node"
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
    "$triplet-g++" "${flags[@]}" "${defines[@]}" -c "$root/src/call_error.cpp" -o "$dir/call_error_$form.o"
    "$triplet-g++" "${flags[@]}" "$root/test/arm/error_texts.cpp" "$dir/call_error_$form.o" \
      -o "$dir/error_texts_$form"
    "${emulator[@]}" "$dir/error_texts_$form" >"$dir/$form.txt"
  done
  if ! "$triplet-nm" "$dir/call_error_posix.o" | grep -q __xpg_strerror_r; then
    echo "the POSIX build did not use the POSIX strerror_r" >&2
    return 1
  fi
  diff -u "$dir/gnu.txt" "$dir/posix.txt"
  echo "strerror_r: GNU and POSIX forms give the same $(wc -l <"$dir/gnu.txt") texts"
}

run_unit_tests() {
  # ctest runs each test through the emulator: the toolchain file names it as
  # the cross-compiling emulator.
  "${suite[@]}" --unit-jobs "$(nproc)" unit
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
  local concurrency=$(($(nproc) / 4))
  if [ "$concurrency" -lt 1 ]; then concurrency=1; fi
  if [ "$concurrency" -gt 2 ]; then concurrency=2; fi
  # The project's suite, and what only this architecture can show.
  POCKET_SERVE_NODE_COMMAND="$command" POCKET_SERVE_START_TIMEOUT_MS=120000 \
    timeout --kill-after=10 "${ARM_E2E_TIME_LIMIT:-900}" \
    "${suite[@]}" --concurrency "$concurrency" e2e "${arch_tests[@]}"
}

# The packed package installed into an empty project, its server run by the
# emulated node: the prebuild for this architecture must be the file that
# loads. The tarball is the one CI packed, or one packed here.
run_package_tests() {
  local tarball=${POCKET_SERVE_TARBALL:-}
  if [ -z "$tarball" ]; then
    rm -rf "$out/pack" && mkdir -p "$out/pack"
    (cd "$root" && npm pack --silent --pack-destination "$out/pack" >/dev/null)
    tarball=$(ls "$out"/pack/*.tgz)
  fi
  local command
  command=$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' "${emulated_node[@]}")
  (cd "$root" && POCKET_SERVE_NODE_COMMAND="$command" POCKET_SERVE_TARBALL="$tarball" \
    POCKET_SERVE_START_TIMEOUT_MS=120000 \
    timeout --kill-after=10 600 node --test "$root"/test/package/*.test.js)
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
      check_binary
      check_strerror_forms
      ;;
    unit) run_unit_tests ;;
    e2e) run_e2e_tests ;;
    package) run_package_tests ;;
    *) echo "unknown phase: $1 (setup, build, check, unit, e2e, package)" >&2; exit 2 ;;
  esac
  end_phase "$1"
}

phases=("$@")
if [ "${#phases[@]}" -eq 0 ]; then phases=(setup build check unit e2e package); fi
for phase in "${phases[@]}"; do run_phase "$phase"; done
