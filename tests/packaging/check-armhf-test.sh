#!/usr/bin/env bash
# The deliverable check must reject what would not run on the box, Raspbian
# buster: an executable of this machine, an ARM executable that needs a newer
# glibc than buster's (the cross compiler's own C library, without the
# sysroot), and programs built like the recorders that use one GLib, GStreamer
# or glibc call newer than buster has. A program of old calls only passes.
set -euo pipefail
top=$1
work=$2
sysroot=$3
mkdir -p "$work"
cd "$work"

cat >newer-glibc.c <<'C'
#include <stdlib.h>
int main(void) { return (int)(arc4random() & 1); } /* arc4random: glibc 2.36 */
C
arm-linux-gnueabihf-gcc -o newer-glibc newer-glibc.c
cc -o host-program -x c - <<<'int main(void) { return 0; }'
cmake -S "$top/tests/packaging/buster-calls" -B calls -DCMAKE_TOOLCHAIN_FILE="$top/packaging/armhf-toolchain.cmake" \
  -DZELVO_SYSROOT="$sysroot" >/dev/null
cmake --build calls >/dev/null

failures=0
check() { "$top/scripts/check-armhf" --sysroot "$sysroot" "$@" 2>&1; }
expect_rejected() { # FILE REASON
  local out
  if out=$(check "$1"); then
    echo "FAIL: check-armhf accepted $1"; echo "$out"; failures=$((failures + 1))
  elif [[ $out != *"$2"* ]]; then
    echo "FAIL: check-armhf rejected $1 without saying '$2':"; echo "$out"; failures=$((failures + 1))
  else
    echo "rejected as expected: $1 ($2)"
  fi
}
expect_rejected "$work/newer-glibc" "needs GLIBC_2.36, newer than buster's 2.28"
expect_rejected "$work/newer-glibc" "uses arc4random@GLIBC_2.36, which no library of the sysroot gives"
expect_rejected "$work/host-program" "not ARM"
expect_rejected "$work/missing" "missing"
expect_rejected calls/glib-2.60 "needs libglib2.0-0 2.59.0 for g_strv_equal@Base, newer than buster's 2.58.3"
expect_rejected calls/gstreamer-1.18 \
  "needs libgstreamer1.0-0 1.18.0 for gst_element_get_current_clock_time@Base, newer than buster's 1.14.4"
expect_rejected calls/glibc-2.30 "needs libc6 2.30 for gettid@GLIBC_2.30, newer than buster's 2.28"
# A directory is checked for every deliverable the build lists beside it.
mkdir -p partial/bin && cp calls/old-calls partial/bin/zelvo-rec-audio
printf '%s\n' zelvo-rec-audio zelvo-rec-av-c270 >partial/deliverables.txt
expect_rejected "$work/partial/bin" "zelvo-rec-av-c270: missing"
rm partial/deliverables.txt
expect_rejected "$work/partial/bin" "deliverables.txt is missing"

# What buster has passes, and the newest version of each library is shown.
if out=$(check calls/old-calls); then
  for line in "needs libc6 2.4 (" "needs libglib2.0-0 2.12.0 (g_main_loop_unref@Base)" \
              "needs libgstreamer1.0-0 1.0.0 (gst_init@Base)"; do
    if [[ $out != *"$line"* ]]; then
      echo "FAIL: check-armhf did not say '$line' for old-calls:"; echo "$out"; failures=$((failures + 1))
    fi
  done
else
  echo "FAIL: check-armhf rejected old-calls:"; echo "$out"; failures=$((failures + 1))
fi
exit $((failures > 0))
