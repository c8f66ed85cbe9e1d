#!/bin/sh
# Compares each library's dynamic symbol table with the expected list.
set -eu
status=0
while [ $# -ge 2 ]; do
  lib=$1 expected=$2; shift 2
  actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' |
           grep -v -E '^(TAVOSAMPLE_1|TAVOENERGY_1)$' | sort -u)
  if ! diff -u "$expected" - <<EOF2
$actual
EOF2
  then
    echo "$(basename "$lib"): exported symbols differ from $(basename "$expected")"
    status=1
  fi
done
exit $status
