#!/bin/sh
# Every symbol a library exports is documented in the manual page: named in
# its synopsis and described in its text.
set -eu
man=$1; shift
status=0
for lib in "$@"; do
  for sym in $(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' |
               grep -v -E '^(TAVOSAMPLE_1|TAVOENERGY_1)$' | sort -u); do
    in_synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$man" | grep -c -E "[ *]$sym\(" || true)
    in_text=$(sed -n '/^\.SH DESCRIPTION/,$p' "$man" | grep -c -E "^\.BR? $sym( |$)" || true)
    if [ "$in_synopsis" -eq 0 ] || [ "$in_text" -eq 0 ]; then
      echo "$(basename "$man"): $sym of $(basename "$lib") is not documented (synopsis: $in_synopsis, text: $in_text)"
      status=1
    fi
  done
done
exit $status
