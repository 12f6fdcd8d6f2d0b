#!/usr/bin/env bash
# The deliverable check must reject what would not run on the box: an
# executable of this machine, and an ARM executable that needs a newer glibc
# than the box's (the cross compiler's own C library, without the sysroot).
set -euo pipefail
top=$1
work=$2
mkdir -p "$work"
cd "$work"

cat >newer-glibc.c <<'C'
#include <stdlib.h>
int main(void) { return (int)(arc4random() & 1); } /* arc4random: glibc 2.36 */
C
arm-linux-gnueabihf-gcc -o newer-glibc newer-glibc.c
cc -o host-program -x c - <<<'int main(void) { return 0; }'

failures=0
expect_rejected() { # FILE REASON
  local out
  if out=$("$top/scripts/check-armhf" "$1" 2>&1); then
    echo "FAIL: check-armhf accepted $1"; echo "$out"; failures=$((failures + 1))
  elif [[ $out != *"$2"* ]]; then
    echo "FAIL: check-armhf rejected $1 without saying '$2':"; echo "$out"; failures=$((failures + 1))
  else
    echo "rejected as expected: $1 ($2)"
  fi
}
expect_rejected "$work/newer-glibc" "needs GLIBC_2.36, newer than 2.31"
expect_rejected "$work/host-program" "not ARM"
expect_rejected "$work/missing" "missing"
# A directory is checked for every deliverable the build lists beside it.
mkdir -p partial/bin && cp newer-glibc partial/bin/zelvo-rec-audio
printf '%s\n' zelvo-rec-audio zelvo-rec-av-c270 >partial/deliverables.txt
expect_rejected "$work/partial/bin" "zelvo-rec-av-c270: missing"
rm partial/deliverables.txt
expect_rejected "$work/partial/bin" "deliverables.txt is missing"
exit $((failures > 0))
