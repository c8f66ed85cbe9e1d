#!/bin/sh
# Installs what the project needs to build, test and benchmark (Debian 12).
set -eu
pkgs="build-essential cmake pkg-config libmnl-dev libgtest-dev libgmock-dev libbenchmark-dev
      python3 iproute2 util-linux procps clang llvm libbpf-dev bpftool
      libmicrohttpd-dev prometheus prometheus-process-exporter libzstd-dev
      libyaml-cpp-dev libre2-dev libcap-dev libcap2-bin systemd libncurses-dev tmux"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
