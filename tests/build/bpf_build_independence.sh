#!/bin/sh
# Builds the BPF programs where the build machine's kernel BTF cannot be
# read (a private mount namespace with an empty /sys/kernel/btf), then
# checks, outside it, that the objects are byte for byte the ones of the
# main build (no build path, no kernel of the build machine inside) and that
# the tool built there loads them on this kernel.
# Usage: bpf_build_independence.sh SOURCE_DIR MAIN_BUILD_DIR
set -eu
src=$1
main_build=$2
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (a mount namespace and BPF)"
command -v unshare >/dev/null || skip "needs unshare (util-linux)"
[ -e /sys/kernel/btf/vmlinux ] || skip "this kernel has no BTF to load the programs against"
[ "${TAVO_NO_BPF:-0}" != 1 ] || skip "TAVO_NO_BPF=1"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-btf-less.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
jobs=${JOBS:-$(nproc)}

# The build inherits no sanitizer or test flags: it is the plain library
# and the tool, as a packager without kernel BTF would make them.
unshare --mount --propagation private sh -eu -c '
  mount -t tmpfs -o size=1m tavo-no-btf /sys/kernel/btf
  if [ -e /sys/kernel/btf/vmlinux ]; then echo "BTF still visible" >&2; exit 1; fi
  cmake --log-level=WARNING -S "$1" -B "$2" -DTAVO_BPF=ON -DTAVO_WERROR=ON \
    -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVO_SANITIZE= >/dev/null
  cmake --build "$2" --target tavostat -j"$3" >/dev/null
' sh "$src" "$work/b" "$jobs"

for obj in "$main_build"/bpf/*.bpf.o; do
  name=$(basename "$obj")
  case $name in *_absent.bpf.o) continue ;; esac
  if ! cmp -s "$obj" "$work/b/bpf/$name"; then
    echo "FAIL: $name differs between $main_build and a build elsewhere without BTF" >&2
    exit 1
  fi
  if grep -q -a -F "$work" "$work/b/bpf/$name" || grep -q -a -F "$src" "$work/b/bpf/$name"; then
    echo "FAIL: $name names a build or source directory" >&2
    exit 1
  fi
done

out=$("$work/b/cli/tavostat" --version)
echo "$out"
echo "$out" | grep -q '^process source: bpf-task-iterator$' || {
  echo "FAIL: the tool built without BTF does not load its task iterator" >&2; exit 1; }
net=$("$work/b/cli/tavostat" -n 1 0.1 1 2>&1 >/dev/null)
echo "$net"
echo "$net" | grep -q '^tavostat: network: bpf+sock_diag$' || {
  echo "FAIL: the tool built without BTF does not load its traffic programs" >&2; exit 1; }
echo "PASS"
