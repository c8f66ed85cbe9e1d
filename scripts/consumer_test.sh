#!/bin/sh
# Installs a build into a scratch prefix and builds a tiny C program against
# it twice, with pkg-config and with find_package, out of the source tree;
# then runs the installed tavostat from the prefix as it lies, without
# LD_LIBRARY_PATH, and checks the manual pages are there.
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
cmake --build "$work/cmake-build" -j"${JOBS:-$(nproc)}" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"
test -x "$work/prefix/bin/tavostat"

# The installed binaries find their libraries through their RUNPATH alone,
# from any prefix: move the tree, then run the tool with no library path.
mv "$work/prefix" "$work/moved"
tool="$work/moved/bin/tavostat"
env -u LD_LIBRARY_PATH "$tool" --version | grep -q '^tavostat '
env -u LD_LIBRARY_PATH "$tool" --json -p $$ 0.1 1 | grep -q "\"pid\":$$"
test -f "$work/moved/share/man/man1/tavostat.1"
test -f "$work/moved/share/man/man3/libtavosample.3"
for f in lib/systemd/system/tavostat-exporter.service share/tavostat/process-names.yml \
    share/tavostat/prometheus/tavostat-rules.yml share/tavostat/prometheus/tavostat-rules.test.yml \
    share/tavostat/grafana/tavostat-dashboard.json; do
  test -f "$work/moved/$f"
done
echo "installed package: built and ran a consumer with pkg-config and with find_package;" \
  "ran the installed tavostat from a moved prefix without LD_LIBRARY_PATH;" \
  "the deployment kit is installed"
