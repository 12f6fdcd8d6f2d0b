#!/usr/bin/env bash
# Makes this machine's form of the box's Debian package (scripts/package
# --native), runs lintian on it and installs it with dpkg into a scratch root:
# a copy-on-write view of this machine (overlayfs in a private mount namespace)
# in which the box's user pi is created, so that nothing of this machine
# changes. Then checks the files' modes and owners, the launchers' overrides
# and that they work, the output directories (also for a user pi made later),
# the service units (systemd-analyze verify and security), what a reinstall and
# a purge keep, and what cmake --install makes in their place.
# Usage: deb-install-test.sh SOURCE_DIR WORK_DIR. Exit 77: cannot run here.
set -euo pipefail
top=$1
work=$2
skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "dpkg into a scratch root needs root"
command -v unshare >/dev/null || skip "unshare (util-linux) is missing"

mkdir -p "$work"
work=$(cd "$work" && pwd)
"$top/scripts/package" --native "$work/build" >"$work/package.txt"
cat "$work/package.txt"
deb=$(tail -n1 "$work/package.txt")

# Every dependency must name a package that Debian has.
depends=$(dpkg-deb --field "$deb" Depends)
if [[ -n $(ls /var/lib/apt/lists/ 2>/dev/null | grep _Packages) ]]; then
  for name in $(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/|.*//' | tr -d ' '); do
    apt-cache show --no-all-versions "$name" >/dev/null 2>&1 \
      || { echo "FAIL: Depends names $name, which no archive has"; exit 1; }
  done
else
  echo "note: no apt lists here; the Depends names are not checked"
fi

# Debian's own checks of a package: no error and no warning.
if command -v lintian >/dev/null; then
  lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  [[ -n $lintian_out ]] && echo "$lintian_out"
  if grep -qE '^[EW]: ' <<<"$lintian_out"; then
    echo "FAIL: lintian finds errors or warnings in the package"
    exit 1
  fi
else
  echo "note: no lintian here; the package is not checked by it"
fi

scratch=$work/scratch
rm -rf "$scratch"
mkdir -p "$scratch"/{upper,work,root}
cp "$deb" "$scratch/upper/zelvo.deb"
cp "$(dirname "$0")/deb-checks-in-root.sh" "$scratch/upper/zelvo-checks.sh"
status=0
unshare --mount --propagation private bash -c '
  set -e
  s=$1
  mount -t overlay overlay -o "lowerdir=/,upperdir=$s/upper,workdir=$s/work" "$s/root" \
    || { echo "SKIP: no overlay mount here"; exit 77; }
  mount -t proc proc "$s/root/proc"
  mount --rbind /dev "$s/root/dev"
  # The build and its sources where cmake --install looks for them.
  for dir in "$2" "$3"; do
    mkdir -p "$s/root$dir"
    mount --bind "$dir" "$s/root$dir"
  done
  exec chroot "$s/root" /bin/bash /zelvo-checks.sh /zelvo.deb "$2"
' overlay-root "$scratch" "$work/build" "$top" || status=$?
rm -rf "$scratch"
exit $status
