#!/usr/bin/env bash
# install-deps-test.sh SOURCE_DIR: install-deps run by a user who is neither
# root nor has sudo says which packages are missing and how to install them,
# and fails; with nothing missing it does nothing, for anyone.
set -euo pipefail
export LC_ALL=C
src=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[[ $(id -u) -eq 0 ]] || { echo "needs root: runs install-deps as another user"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/scripts" "$work/bin"
cp "$src/scripts/install-deps" "$work/scripts/"
# A PATH without sudo.
for tool in bash env id dpkg-query grep dirname; do
  ln -s "$(command -v "$tool")" "$work/bin/"
done
as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups -- env PATH="$work/bin" "$work/scripts/install-deps"
}

printf '# test list\nbash\n' >"$work/scripts/deps.txt"
as_nobody >"$work/out" 2>&1 || fail "nothing missing, yet: $(cat "$work/out")"
[[ ! -s $work/out ]] || fail "nothing missing, yet it said: $(cat "$work/out")"

printf 'bash\nzelvo-no-such-package\n' >"$work/scripts/deps.txt"
status=0
as_nobody >"$work/out" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "exit status $status: $(cat "$work/out")"
grep -q "missing Debian packages: zelvo-no-such-package\$" "$work/out" || fail "$(cat "$work/out")"
grep -q "needs root, and sudo is not installed: run it as root" "$work/out" || fail "$(cat "$work/out")"
