#!/usr/bin/env bash
# The licence as a user reads it: LICENSE is MIT with the maintainers' notice,
# and the package's machine-readable copyright file gives the box's own files
# the same licence, word for word (DEP-5 calls MIT "Expat").
set -euo pipefail
top=$1
license=$top/LICENSE
copyright=$top/packaging/debian/copyright
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[[ $(head -n1 "$license") == "MIT License" ]] || fail "LICENSE does not start with 'MIT License'"
grep -qx 'Copyright (c) 2026 Camera box maintainers' "$license" || fail "LICENSE has no maintainers' copyright line"
[[ $(head -n1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] \
  || fail "copyright is not in the machine-readable format"

# The paragraph of "Files: *" and its licence's short name.
star=$(awk -v RS= '/(^|\n)Files: \*(\n|$)/' "$copyright")
name=$(sed -n 's/^License: //p' <<<"$star")
[[ $name == Expat ]] || fail "Files: * has License '$name', wanted Expat"
[[ $(sed -n 's/^Copyright: //p' <<<"$star") == "2026 Camera box maintainers" ]] \
  || fail "Files: * has another copyright holder: $star"
# Its text: the stand-alone License paragraph, one space in front, " ." for
# an empty line.
text=$(awk -v RS= -v name="$name" 'index($0, "License: " name "\n") == 1' "$copyright" | tail -n +2 \
  | sed -e 's/^ //' -e 's/^\.$//')
body=$(sed -n '/^Permission is hereby granted/,$p' "$license")
[[ -n $text ]] || fail "copyright has no License paragraph with the text of $name"
[[ $text == "$body" ]] || { fail "the $name text in copyright differs from LICENSE:"; diff <(echo "$body") <(echo "$text") || true; }
# Every licence named in a Files paragraph has its text somewhere.
while read -r short; do
  awk -v RS= -v name="$short" 'index($0 "\n", "License: " name "\n ")' "$copyright" | grep -q . \
    || fail "copyright names the licence '$short' without its text"
done < <(sed -n 's/^License: //p' "$copyright" | sort -u)
((failures == 0)) && echo "LICENSE and copyright agree: MIT (Expat) for the box's own files"
exit $((failures > 0))
