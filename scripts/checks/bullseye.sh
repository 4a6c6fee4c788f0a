#!/usr/bin/env bash
# The packed package on Debian 11 (bullseye: glibc 2.31, GCC 10, CMake 3.18),
# the oldest Debian the package supports, in roots made with debootstrap and
# with the official Node.js builds from the npm registry:
#
#   scripts/checks/bullseye.sh                 every check below
#   scripts/checks/bullseye.sh source armhf    only the checks named
#
# Checks (test/bullseye/bullseye.test.js):
#   prebuild  amd64 root: the tarball installed with no compiler on PATH,
#             with and without install scripts; the x64 prebuild serves
#   source    amd64 root: a tarball without the x64 prebuild, installed
#             with bullseye's own g++, cmake and make: the build from source
#             serves
#   npm12     amd64 root: the same under npm 12, which holds the install
#             script: what the error advises builds it
#   armhf     armhf root under qemu-arm: the ARM prebuild in the official
#             armv7l node serves
#   arm64     arm64 root under qemu-aarch64: the same for arm64
#
# The amd64 root is a whole system (chroot runs in it); the ARM roots are
# debootstrap's first stage only, which unpacks the C library and the rest
# of the base system without configuring it: enough for qemu's -L, and much
# faster than a second stage under the emulator. The roots and the npm
# packages live in a cache outside the tree (POCKET_SERVE_BULLSEYE_CACHE,
# default ~/.cache/pocket-serve/bullseye) and are reused; a root whose recipe
# changed is made anew. The tarball is POCKET_SERVE_TARBALL, else one packed
# here.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
cache=${POCKET_SERVE_BULLSEYE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/pocket-serve/bullseye}

# The architectures of the ARM roots: those the target table runs under an
# emulator (scripts/matrix.js).
read -r -a arm_arches <<<"$(node "$root/scripts/setup.js" emulated)"
# The official Node.js for each root's architecture, as its target in
# scripts/matrix.js names it. npm is not in these packages; the amd64 root
# gets npm 10 (what Node 22 comes with) and npm 12, the releases
# scripts/checks/runtimes.js pins.
node_of() { (eval "$(node "$root/scripts/setup.js" target "$1")" && echo "$node"); }
node_amd64=$(node_of amd64)
npm_default=$(node "$root/scripts/checks/runtimes.js" --package npm10)
npm_held=$(node "$root/scripts/checks/runtimes.js" --package npm12)

known=(prebuild source npm12 "${arm_arches[@]}")
checks=("$@")
if [ "${#checks[@]}" -eq 0 ]; then checks=("${known[@]}"); fi
is_in() {
  local wanted=$1 item
  shift
  for item in "$@"; do [ "$item" = "$wanted" ] && return 0; done
  return 1
}
wants() { is_in "$1" "${checks[@]}"; }
for check in "${checks[@]}"; do
  if ! is_in "$check" "${known[@]}"; then
    echo "unknown check: $check (${known[*]})" >&2
    exit 2
  fi
done

started=$EPOCHREALTIME
say() {
  awk -v what="$1" -v from="$started" -v to="$EPOCHREALTIME" \
    'BEGIN { printf "== bullseye: %s (%.1f s)\n", what, to - from }'
}

install_host_packages() {
  node "$root/scripts/setup.js" ensure bullseye
}

# The packages each root gets beyond the base system, comma-separated
# (scripts/matrix.js): what its official Node.js loads, and in the amd64 one
# what the build from source needs, which the prebuild checks keep off PATH.
root_packages() { node "$root/scripts/setup.js" packages "$@" | tr ' ' ','; }

# make_root ARCH PACKAGES [debootstrap options]: $cache/ARCH holding
# bullseye's base system and PACKAGES (comma-separated, may be empty) made
# with those options, reused when it was made with the same ones. A package
# whose download fails (the mirror drops one now and then) fails the whole
# debootstrap, so it is tried afresh, three times at most.
make_root() {
  local arch=$1 packages=$2
  shift 2
  local dir="$cache/$arch"
  local recipe="bullseye $arch minbase $packages $*"
  if [ "$(cat "$dir/.recipe" 2>/dev/null)" = "$recipe" ]; then return; fi
  mkdir -p "$cache"
  local try
  for try in 1 2 3; do
    rm -rf "$dir"
    if debootstrap --variant=minbase --arch="$arch" ${packages:+--include="$packages"} "$@" \
      bullseye "$dir" >"$cache/$arch.log" 2>&1; then
      break
    fi
    echo "debootstrap of the $arch root failed (try $try of 3); its log, $cache/$arch.log, ends:" >&2
    tail -n 20 "$cache/$arch.log" >&2
    if [ "$try" -eq 3 ]; then return 1; fi
    sleep 5
  done
  # The first stage unpacks only the essential packages and keeps the rest
  # for the second: the ones asked for are unpacked here, and the others
  # are not needed.
  if [ -f "$dir/debootstrap/debootstrap" ]; then
    local package
    for package in ${packages//,/ }; do
      dpkg -x "$(ls "$dir"/var/cache/apt/archives/"${package}"_*.deb)" "$dir"
    done
  fi
  rm -f "$dir"/var/cache/apt/archives/*.deb
  echo "$recipe" >"$dir/.recipe"
}

# fetch NAME@VERSION: the path of that npm package's tarball in $cache/npm
# (fetched once).
fetch() {
  local package=$1
  local file="$cache/npm/${package/@/-}.tgz"
  if [ ! -f "$file" ]; then
    local partial="$cache/npm/partial-${package/@/-}"
    rm -rf "$partial" && mkdir -p "$partial"
    (cd "$partial" && npm pack --silent "$package" >/dev/null)
    mv "$partial/${package/@/-}.tgz" "$file"
    rm -rf "$partial"
  fi
  echo "$file"
}

# put_node ARCH NAME@VERSION: the node of that npm package at
# /opt/node/bin/node in the ARCH root.
put_node() {
  local dir="$cache/$1"
  local file
  file=$(fetch "$2")
  if [ "$(cat "$dir/opt/node/.from" 2>/dev/null)" = "$2" ]; then return; fi
  rm -rf "$dir/opt/node"
  mkdir -p "$dir/opt/node/bin"
  tar -xzf "$file" -C "$dir/opt/node/bin" --strip-components=2 package/bin/node
  echo "$2" >"$dir/opt/node/.from"
}

# put_npm NAME@VERSION DIR: that npm package unpacked at /opt/DIR in the amd64
# root, its command at /opt/DIR/bin/npm, as Node's own archives lay it out.
put_npm() {
  local dir="$cache/amd64/opt/$2"
  local file
  file=$(fetch "$1")
  if [ "$(cat "$dir/.from" 2>/dev/null)" = "$1" ]; then return; fi
  rm -rf "$dir"
  mkdir -p "$dir/lib/node_modules/npm" "$dir/bin"
  tar -xzf "$file" -C "$dir/lib/node_modules/npm" --strip-components=1
  ln -s ../lib/node_modules/npm/bin/npm-cli.js "$dir/bin/npm"
  echo "$1" >"$dir/.from"
}

install_host_packages

# The roots and the npm packages in parallel: each is mostly waiting for
# its server.
pids=()
wanted_packages=()
if wants prebuild || wants source || wants npm12; then wanted_packages+=("$node_amd64" "$npm_default" "$npm_held"); fi
for arch in "${arm_arches[@]}"; do
  if wants "$arch"; then wanted_packages+=("$(node_of "$arch")"); fi
done
for package in "${wanted_packages[@]}"; do
  fetch "$package" >/dev/null &
  pids+=($!)
done
if wants prebuild || wants source || wants npm12; then
  make_root amd64 "$(root_packages build official-node:amd64)" &
  pids+=($!)
fi
for arch in "${arm_arches[@]}"; do
  if wants "$arch"; then
    make_root "$arch" "$(root_packages "official-node:$arch")" --foreign &
    pids+=($!)
  fi
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ "$failed" -ne 0 ]; then exit 1; fi
say "roots and npm packages ready in $cache"

if wants prebuild || wants source || wants npm12; then
  put_node amd64 "$node_amd64"
  put_npm "$npm_default" npm
  put_npm "$npm_held" npm12
fi
for arch in "${arm_arches[@]}"; do
  if wants "$arch"; then put_node "$arch" "$(node_of "$arch")"; fi
done
say "nodes and npm in place"

tarball=${POCKET_SERVE_TARBALL:-}
if [ -z "$tarball" ]; then
  rm -rf "$root/build-bullseye/pack" && mkdir -p "$root/build-bullseye/pack"
  (cd "$root" && npm pack --silent --pack-destination "$root/build-bullseye/pack" >/dev/null)
  tarball=$(ls "$root"/build-bullseye/pack/*.tgz)
  say "packed $tarball"
fi

status=0
(cd "$root" && POCKET_SERVE_BULLSEYE="$cache" POCKET_SERVE_BULLSEYE_CHECKS="${checks[*]}" \
  POCKET_SERVE_TARBALL="$tarball" timeout --kill-after=10 600 node --test test/bullseye/) || status=$?
say "checks done: ${checks[*]}"
exit "$status"
