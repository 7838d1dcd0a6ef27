#!/usr/bin/env bash
# Installs, with apt-get, every Debian 12 package that the build, the tests, fuzzing, the Windows
# build, the benchmarks, packaging and lint need, where it is missing (through sudo when not root).
#   tools/deps.sh              install what is missing (tools/test.sh runs it)
#   tools/deps.sh --programs   install only what building the programs needs (tools/sample.sh)
#   tools/deps.sh --check P..  only check the named packages; name the missing ones and fail
set -euo pipefail

# Each package with what shows it is there: a command on PATH, or a file (a pattern may match).
packages='
g++                         g++
cmake                       cmake
ninja-build                 ninja
libgtest-dev                /usr/include/gtest/gtest.h
libgmock-dev                /usr/include/gmock/gmock.h
googletest                  /usr/src/googletest/CMakeLists.txt
clang                       clang++
libclang-rt-14-dev          /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
clang-format                clang-format
clang-tidy                  clang-tidy
shellcheck                  shellcheck
g++-mingw-w64-x86-64-posix  x86_64-w64-mingw32-g++-posix
wine                        wine
wine64                      /usr/lib/wine/wine64
imagemagick                 /usr/bin/convert-im6.q16
libcli11-dev                /usr/include/CLI/CLI.hpp
libstb-dev                  /usr/include/stb/stb_image.h
zlib1g-dev                  /usr/include/zlib.h
libz-mingw-w64-dev          /usr/x86_64-w64-mingw32/lib/libz.a
libtomlplusplus-dev         /usr/include/toml++/toml.h
libssl-dev                  /usr/include/openssl/evp.h
hyperfine                   hyperfine
libbenchmark-dev            /usr/include/benchmark/benchmark.h
dpkg-dev                    dpkg-shlibdeps
file                        file
python3                     python3
gettext                     msgfmt
python3-polib               /usr/lib/python3/dist-packages/polib.py
translate-toolkit           po2xliff
time                        /usr/bin/time
bsdutils                    /usr/bin/script
xdelta3                     xdelta3
openssl                     openssl
'

present() {
  case $1 in
    /*) compgen -G "$1" >/dev/null ;;
    *) command -v "$1" >/dev/null ;;
  esac
}

missing() {  # missing [PACKAGE...]: the named packages (all when none) that are not there
  local name probe
  while read -r name probe; do
    [ -n "$name" ] || continue
    if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
    present "$probe" || echo "$name"
  done <<<"$packages"
}

if [ "${1:-}" = --check ]; then
  shift
  for name in "$@"; do
    [[ $packages == *$'\n'"$name "* ]] || { echo "deps.sh: unknown package $name" >&2; exit 2; }
  done
  mapfile -t need < <(missing "$@")
  [ ${#need[@]} -eq 0 ] && exit 0
  echo "missing ${need[*]} (Debian packages); install them with: bash tools/deps.sh" >&2
  exit 1
fi
# What the programs alone need to build: compiler, CMake, Ninja and the libraries they link.
programs='g++ cmake ninja-build libcli11-dev libstb-dev zlib1g-dev libtomlplusplus-dev libssl-dev'
only=()
if [ "${1:-}" = --programs ]; then
  shift
  read -ra only <<<"$programs"
fi
[ $# -eq 0 ] || { echo "usage: tools/deps.sh [--programs | --check PACKAGE...]" >&2; exit 2; }

mapfile -t need < <(missing "${only[@]}")
[ ${#need[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${need[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
