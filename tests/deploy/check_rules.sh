#!/bin/sh
# promtool checks the rules and runs their unit tests.
set -eu
command -v promtool >/dev/null || { echo "promtool is missing: install Debian's prometheus"; exit 77; }
cd "$1"
promtool check rules tavostat-rules.yml
promtool test rules tavostat-rules.test.yml
