#!/usr/bin/env bash
# The two armhf targets built against bullseye's armhf sysroot (the suite's
# one), configured as scripts/cross-build configures them: the package each
# would make, as CPack and the Depends computation were told. Buster's keeps
# today's fields; bullseye's takes the V4L2 and x264 encoders' plug-ins.
# Usage: target-configure-test.sh SOURCE_DIR WORK_DIR SYSROOT
set -euo pipefail
top=$1
work=$2
sysroot=$3
base="gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-alsa, gstreamer1.0-x"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# target | version | architecture | Recommends | the plug-ins in Depends
cases=(
  "buster-armhf|0.1.0|armhf|gstreamer1.0-omx-rpi|$base"
  "bullseye-armhf|0.1.0+deb11|armhf||$base, gstreamer1.0-plugins-ugly"
)
cached() { sed -n "s/^set($2 \"\(.*\)\")\$/\1/p" "$1"; }
for case in "${cases[@]}"; do
  IFS='|' read -r target version arch recommends plugins <<<"$case"
  build=$work/$target
  "$top/scripts/cross-build" --target "$target" --sysroot "$sysroot" --configure-only "$build" >/dev/null
  config=$build/CPackConfig.cmake
  got="$(cached "$config" CPACK_PACKAGE_VERSION)|$(cached "$config" CPACK_DEBIAN_PACKAGE_ARCHITECTURE)"
  got+="|$(cached "$config" CPACK_DEBIAN_PACKAGE_RECOMMENDS)"
  got+="|$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "${shlibs}, \(.*\)")$/\1/p' "$build/packaging/cpack-project.cmake")"
  wanted="$version|$arch|$recommends|$plugins"
  if [[ $got == "$wanted" ]]; then
    echo "$target: version|architecture|Recommends|plug-ins: $got"
  else
    fail "$target: version|architecture|Recommends|plug-ins: $got, wanted $wanted"
  fi
  # The release's build picks its encoders at configure time.
  encoders=$(sed -n 's/^ZELVO_H264_ENCODERS:[A-Z]*=//p' "$build/CMakeCache.txt")
  row=$(awk -v t="$target" '$1 == t { print $5 }' "$top/packaging/targets.txt")
  [[ $encoders == "$row" ]] || fail "$target: configured with encoders '$encoders', targets.txt says '$row'"
done
exit $((failures > 0))
