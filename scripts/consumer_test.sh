#!/bin/sh
# Installs a build into a scratch prefix and builds a tiny C program against
# it twice, with pkg-config and with find_package, out of the source tree.
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n1 | xargs dirname)

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists tavosample
cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer" "$src/tests/consumer/consumer.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tavosample)
LD_LIBRARY_PATH="$libdir" "$work/consumer"

cmake -S "$src/tests/consumer/cmake_project" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"
test -x "$work/prefix/bin/tavostat"
echo "installed package: built and ran a consumer with pkg-config and with find_package"
