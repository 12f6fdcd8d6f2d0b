#!/usr/bin/env bash
# The launchers carry Debian's hardening set, and the check sees it missing on
# a program built without it. Usage: hardening-test.sh TOP WORK LAUNCHER...
set -euo pipefail
top=$1 work=$2
shift 2
"$top/scripts/check-hardening" "$@"

mkdir -p "$work"
cc -O2 -fno-stack-protector -U_FORTIFY_SOURCE -Wl,-z,norelro -Wl,-z,lazy -o "$work/plain" -x c - \
  <<<'#include <stdio.h>
int main(int argc, char **argv) { char b[8]; snprintf(b, sizeof b, "%s", argv[0]); return argc + b[0]; }'
if out=$("$top/scripts/check-hardening" "$work/plain" 2>&1); then
  echo "FAIL: check-hardening accepted a program built without hardening: $out"; exit 1
fi
[[ $out == *"missing: relro bind-now stack-protector fortify"* ]] \
  || { echo "FAIL: check-hardening did not name what is missing: $out"; exit 1; }
echo "rejected as expected: $out"
