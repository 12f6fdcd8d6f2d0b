#!/usr/bin/env bash
# Buster's armhf package as apt sees it: today's name and fields (the OpenMAX
# plug-in recommended, no software encoder asked for), its Depends ask for no
# library newer than the box's Raspbian buster has, and apt resolves it against
# the sysroot's Debian bullseye armhf lists (a Pi on bullseye records sound
# only with it, but the package must still install there).
set -euo pipefail
top=$1
build=$2
deb=$("$top/scripts/package" --target buster-armhf "$build" 2>/dev/null | tail -n1)
depends=$(dpkg-deb --field "$deb" Depends)
recommends=$(dpkg-deb --field "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[[ $(basename "$deb") == zelvo-camera-box_0.1.0_armhf.deb ]] || fail "the package is $(basename "$deb")"
[[ $recommends == gstreamer1.0-omx-rpi ]] || fail "Recommends: $recommends, wanted gstreamer1.0-omx-rpi"
[[ $depends != *gstreamer1.0-plugins-ugly* ]] || fail "Depends asks for the software encoder's plug-ins"
while read -r package buster; do
  bound=$(tr ',' '\n' <<<"$depends" | sed -n "s/^ *$package (>= \([^)]*\))\$/\1/p")
  if [[ -z $bound ]] && tr ',' '\n' <<<"$depends" | grep -qx " *$package"; then
    # The symbols file says every version has what the programs use.
    echo "$package (any version): buster has $buster"
  elif [[ -z $bound ]]; then
    fail "Depends has no lower bound for $package"
  elif dpkg --compare-versions "$bound" gt "$buster"; then
    fail "Depends asks for $package $bound, newer than buster's $buster"
  else
    echo "$package (>= $bound): buster has $buster"
  fi
done < <(grep -v -e '^#' -e '^[[:space:]]*$' "$top/packaging/buster-versions.txt")

if out=$(APT_CONFIG=$build/sysroot.apt/apt.conf apt-get -s install "$deb" 2>&1) \
    && grep -q '^Inst zelvo-camera-box ' <<<"$out"; then
  echo "apt resolves it on bullseye armhf: $(grep -c '^Inst ' <<<"$out") packages to install on an empty system"
else
  fail "apt does not resolve the package on bullseye armhf:"; echo "$out" | tail -20
fi
exit $((failures > 0))
