#!/bin/bash
# Run by deb-install-test.sh inside the scratch root, as root: installs the
# package DEB the way the box's owner would and checks what it left; then the
# same from BUILD with cmake --install, as on a box that builds for itself.
set -uo pipefail
deb=$1
build=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_stat() { # PATH OWNER:GROUP MODE
  local got
  got=$(stat -c '%U:%G %a' "$1" 2>/dev/null) || { fail "$1 is missing"; return; }
  [[ $got == "$2 $3" ]] || fail "$1 is $got, wanted $2 $3"
}

# The box: its user pi with a home of its own; www-data, video and audio are
# Debian's own.
useradd --create-home --user-group --shell /bin/bash pi
useradd --no-create-home --user-group --shell /bin/sh outsider

echo "== dpkg -i (the GStreamer plug-ins it depends on need not be here)"
dpkg --force-depends -i "$deb" 2>&1 | grep -v -e '^(Reading database' || true
[[ $(dpkg-query -W -f='${Status}' zelvo-camera-box) == "install ok installed" ]] \
  || fail "the package is not installed and configured"

echo "== files"
for program in zelvo-rec-av-c270 zelvo-rec-av-c910-2 zelvo-rec-video zelvo-rec-audio; do
  expect_stat /usr/bin/$program root:root 755
  expect_stat /usr/lib/systemd/system/$program.service root:root 644
  expect_stat /usr/share/man/man1/$program.1.gz root:root 644
done
expect_stat /usr/bin/zelvo-recordings root:root 755
expect_stat /usr/share/man/man1/zelvo-recordings.1.gz root:root 644
expect_stat /usr/lib/systemd/system/zelvo-recordings-prune.timer root:root 644
expect_stat /usr/lib/systemd/system/zelvo-recordings-prune.service root:root 644
expect_stat /usr/lib/systemd/system/zelvo-recordings-prune-pi.service root:root 644
# The prune timer is on from the install.
[[ -L /etc/systemd/system/timers.target.wants/zelvo-recordings-prune.timer ]] || fail "the prune timer is not enabled"
expect_stat /usr/bin/sensor-switch-wrapper root:pi 4750
expect_stat /usr/bin/rec-video-wrapper root:www-data 4750
for launcher in sensor-switch-wrapper rec-video-wrapper; do
  expect_stat /usr/share/man/man1/$launcher.1.gz root:root 644
  dpkg-statoverride --list /usr/bin/$launcher >/dev/null || fail "no statoverride for $launcher"
done
expect_stat /home/pi/camera pi:pi 755
expect_stat /home/pi/camera/video pi:pi 755
expect_stat /home/pi/camera/audio pi:pi 755
expect_stat /home/www/scripts root:root 755
# Recordings belong to no package, so that no removal takes them.
dpkg -S /home/pi/camera/video >/dev/null 2>&1 && fail "the package owns /home/pi/camera/video"
dpkg -L zelvo-camera-box | sed 's/^/  /'
stat -c '  %A %U:%G %n' /usr/bin/zelvo-rec-* /usr/bin/*-wrapper /home/pi/camera/* /home/www/scripts

echo "== man pages where man finds them"
if command -v man >/dev/null; then
  for page in zelvo-rec-av-c270 zelvo-rec-av-c910-2 zelvo-rec-video zelvo-rec-audio \
              sensor-switch-wrapper rec-video-wrapper; do
    [[ $(man -w "$page" 2>/dev/null) == /usr/share/man/man1/$page.1.gz ]] || fail "man does not find $page"
  done
else
  echo "note: no man here; only the pages' files are checked"
fi

echo "== units"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify /usr/lib/systemd/system/zelvo-*.service 2>&1) \
    || fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify says: $verify"
  # Exposure as systemd rates it: 10 is unconfined, up to 2 is "OK".
  for unit in /usr/lib/systemd/system/zelvo-*.service; do
    level=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "  $(basename "$unit"): exposure $level"
    awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 2.0) }' \
      || fail "$(basename "$unit"): exposure '$level', wanted 2.0 at most"
  done
else
  echo "note: no systemd-analyze here; the units are not verified by systemd"
fi
# What a recorder's service must do: stop with SIGINT and wait long enough for
# the last file (the recorder gives up after 10 s), restart after a failure
# without ever giving up, no terminal input, the camera's and sound card's groups.
for unit in zelvo-rec-av-c270:pi:/home/pi/camera/video zelvo-rec-av-c910-2:pi:/home/pi/camera/video \
            zelvo-rec-video:root:/home/www/scripts zelvo-rec-audio:pi:/home/pi/camera/audio; do
  IFS=: read -r name wanted_user wanted_output <<<"$unit"
  file=/usr/lib/systemd/system/$name.service
  user=$(sed -n 's/^User=//p' "$file")
  [[ $user == "$wanted_user" ]] || fail "$name runs as '$user', wanted $wanted_user"
  [[ $(sed -n 's/^ExecStart=//p' "$file") == /usr/bin/$name ]] || fail "$name: ExecStart is not /usr/bin/$name"
  stop=$(sed -n 's/^TimeoutStopSec=//p' "$file")
  [[ $stop =~ ^[0-9]+$ && $stop -gt 10 ]] || fail "$name: TimeoutStopSec=$stop is not longer than 10 s"
  # A missing camera is retried without flooding the journal.
  restart=$(sed -n 's/^RestartSec=//p' "$file")
  [[ $restart =~ ^[0-9]+$ && $restart -ge 30 && $restart -le 60 ]] || fail "$name: RestartSec=$restart"
  for line in KillSignal=SIGINT Restart=on-failure StartLimitIntervalSec=0 StandardInput=null \
              "SupplementaryGroups=video audio" WantedBy=multi-user.target ProtectHome=read-only \
              "Wants=time-sync.target zelvo-time-sync-wait.service" \
              "After=time-sync.target zelvo-time-sync-wait.service"; do
    grep -qx "$line" "$file" || fail "$name: no $line"
  done
  # Before it records, its directory is pruned, then mended (the mended copy
  # needs the room), each within a bound; neither stops the start.
  pre=$(sed -n 's/^ExecStartPre=//p' "$file" | paste -sd'|')
  [[ $pre == "-/usr/bin/timeout 2m /usr/bin/zelvo-recordings prune --keep-free 10 $wanted_output|-/usr/bin/timeout 10m /usr/bin/zelvo-recordings repair $wanted_output" ]] \
    || fail "$name: not a bounded prune then a bounded repair first: $pre"
  # The one directory it may write is the one it records into.
  output=$(sed -n 's/^ReadWritePaths=//p' "$file")
  [[ $output == "$wanted_output" ]] || fail "$name: ReadWritePaths=$output, wanted $wanted_output"
done
grep -qx Conflicts=zelvo-rec-av-c910-2.service /usr/lib/systemd/system/zelvo-rec-av-c270.service \
  || fail "zelvo-rec-av-c270 does not conflict with zelvo-rec-av-c910-2"
cat /usr/lib/systemd/system/zelvo-rec-av-c270.service

echo "== launchers as installed"
# Root's scripts at the launchers' fixed paths, printing who runs them.
install -d -m 0755 /home/pi/.zelvo /home/pi/.zelvo/scripts
echo 'id -u' >/home/pi/.zelvo/scripts/switchMovSensorRec.sh
echo 'id -u' >/home/www/scripts/zelvo-rec-video-wrapper.sh
as() { runuser -u "$1" -- "${@:2}"; }
# No syslog in this root: the launchers say so on standard error and run the script all the same.
ran=$(as pi /usr/bin/sensor-switch-wrapper 2>/tmp/launcher.err) && [[ $ran == 0 ]] ||
  fail "pi cannot run sensor-switch-wrapper as root: $ran $(cat /tmp/launcher.err)"
ran=$(as www-data /usr/bin/rec-video-wrapper 2>/tmp/launcher.err) && [[ $ran == 0 ]] ||
  fail "www-data cannot run rec-video-wrapper as root: $ran $(cat /tmp/launcher.err)"
for launcher in sensor-switch-wrapper rec-video-wrapper; do
  out=$(as outsider /usr/bin/$launcher 2>&1) && fail "outsider ran $launcher: $out"
  [[ $out != *0* ]] || fail "outsider got $launcher's script run: $out"
done

echo "== reinstall keeps the administrator's choice; purge keeps the recordings"
dpkg-statoverride --remove /usr/bin/rec-video-wrapper >/dev/null
dpkg-statoverride --update --add root video 4750 /usr/bin/rec-video-wrapper
touch /home/pi/camera/video/gstreamer-av-2026-01-01_00-00-00.mkv
dpkg --force-depends -i "$deb" >/dev/null 2>&1 || fail "reinstall failed"
expect_stat /usr/bin/rec-video-wrapper root:video 4750
# The owner enables a recorder; the purge takes its link along with the unit.
systemctl enable zelvo-rec-audio.service >/dev/null 2>&1 || fail "systemctl enable zelvo-rec-audio failed"
link=/etc/systemd/system/multi-user.target.wants/zelvo-rec-audio.service
[[ -L $link ]] || fail "enabling zelvo-rec-audio made no $link"
dpkg --purge zelvo-camera-box >/dev/null 2>&1 || fail "purge failed"
[[ -L $link ]] && fail "purge left $link"
[[ -e /usr/bin/zelvo-rec-video ]] && fail "purge left /usr/bin/zelvo-rec-video"
dpkg-statoverride --list /usr/bin/sensor-switch-wrapper >/dev/null && fail "purge left the statoverride"
[[ -f /home/pi/camera/video/gstreamer-av-2026-01-01_00-00-00.mkv ]] || fail "purge removed a recording"

echo "== a user pi made after the install gets its directories at the next boot"
userdel --remove pi 2>/dev/null
rm -rf /home/pi /home/www
out=$(dpkg --force-depends -i "$deb" 2>&1) || fail "install without a user pi failed: $out"
[[ $out == *"is there a user pi?"* ]] || fail "the install without a user pi did not say so: $out"
expect_stat /home/www/scripts root:root 755
[[ -e /home/pi ]] && fail "the install without a user pi made /home/pi: $(stat -c '%U:%G' /home/pi)"
useradd --create-home --user-group --shell /bin/bash pi
[[ $(stat -c %U /home/pi) == pi ]] || fail "useradd left /home/pi owned by $(stat -c %U /home/pi)"
# What the boot runs, for this package's file.
systemd-tmpfiles --create zelvo-camera-box.conf || fail "systemd-tmpfiles --create failed"
expect_stat /home/pi/camera/video pi:pi 755
expect_stat /home/pi/camera/audio pi:pi 755
dpkg --purge zelvo-camera-box >/dev/null 2>&1 || fail "purge failed"

echo "== cmake --install, as root on the box"
rm -rf /home/pi/camera /home/www
cmake --install "$build" >/dev/null 2>&1 || fail "cmake --install failed"
expect_stat /usr/bin/sensor-switch-wrapper root:pi 4750
expect_stat /usr/bin/rec-video-wrapper root:www-data 4750
expect_stat /usr/bin/zelvo-rec-video root:root 755
expect_stat /usr/lib/systemd/system/zelvo-rec-audio.service root:root 644
expect_stat /usr/share/man/man1/zelvo-rec-audio.1.gz root:root 644
expect_stat /home/pi/camera/video pi:pi 755
expect_stat /home/pi/camera/audio pi:pi 755
expect_stat /home/www/scripts root:root 755

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
