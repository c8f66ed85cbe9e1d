#!/bin/sh
# systemd-analyze verifies the unit as configured, its ExecStart pointed at
# the built tool (the installed one need not exist yet); the manual page is
# looked for only once installed.
set -eu
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing: install systemd"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$2|" "$1" > "$work/tavostat-exporter.service"
grep -q "^ExecStart=$2 " "$work/tavostat-exporter.service"
out=$(systemd-analyze verify --man=no "$work/tavostat-exporter.service" 2>&1) || { echo "$out"; exit 1; }
# verify warns without failing; a warning about this unit is a fault.
if echo "$out" | grep "tavostat-exporter.service"; then exit 1; fi
echo "verified"
