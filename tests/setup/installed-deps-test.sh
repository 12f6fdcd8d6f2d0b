#!/usr/bin/env bash
# installed-deps-test.sh SOURCE_DIR
# Fails when something the build, the stand-in box or the tests load comes from
# a Debian package that scripts/install-deps does not install: each plug-in of
# with-standins' allow-list, and each command that the scripts, the packaging
# scripts, the tests and the CMake files run. Such a package is there on this
# machine only because someone installed it by hand; a fresh one lacks it.
# What install-deps gives is scripts/deps.txt, what apt installs with it
# (dependencies only, no recommends) and the Essential packages and apt of
# any Debian system.
set -euo pipefail
export LC_ALL=C
src=$1
cd "$src"
PATH=/usr/sbin:/usr/bin:/sbin:/bin

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- What install-deps gives ---------------------------------------------------
mapfile -t listed < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/deps.txt)
mapfile -t essential < <(dpkg-query -W -f='${Package} ${Essential}\n' | sed -n 's/ yes$//p')
declare -A given
while read -r package; do given[$package]=1; done < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${listed[@]}" "${essential[@]}" apt |
  sed -n -e 's/^<\(.*\)>$/\1/' -e '/^[^ ]/{s/:.*//;p}')
is_given() { [[ -n ${given[$1]:-} ]]; }

# The files' packages, from one dpkg-query run: "/lib/x" of the /usr merge is
# "/usr/lib/x" to dpkg.
declare -A package_at
find_owners() {
  local path candidates=()
  for path in "$@"; do
    candidates+=("$path" "/usr$path" "${path#/usr}")
  done
  while IFS= read -r line; do
    [[ $line == "diversion by "* ]] && continue
    package_at[${line#*: }]=${line%%[:,]*}
  done < <(dpkg-query -S "${candidates[@]}" 2>/dev/null || true)
}
owner() {
  local path
  for path in "$1" "/usr$1" "${1#/usr}"; do
    [[ -n ${package_at[$path]:-} ]] && echo "${package_at[$path]}" && return 0
  done
  return 1
}

# --- The plug-ins ------------------------------------------------------------------
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
machine_gst() {
  env -u GST_PLUGIN_SYSTEM_PATH -u GST_PLUGIN_SYSTEM_PATH_1_0 -u GST_PLUGIN_PATH -u GST_PLUGIN_PATH_1_0 \
    GST_REGISTRY="$work/registry.bin" GST_REGISTRY_1_0="$work/registry.bin" gst-inspect-1.0 --no-colors "$@"
}
declare -A plugin_package plugin_file
while read -r name package _; do
  [[ -z $name || $name == \#* ]] && continue
  plugin_package[$name]=$package
done <scripts/standin-plugins.txt
# One run makes the registry, then the look-ups run side by side.
machine_gst >/dev/null 2>&1 || true
for name in "${!plugin_package[@]}"; do
  machine_gst --plugin "$name" >"$work/$name" 2>/dev/null &
done
wait
for name in "${!plugin_package[@]}"; do
  plugin_file[$name]=$(sed -n 's/^ *Filename  *//p' "$work/$name" | head -n 1)
done
[[ ${#plugin_package[@]} -gt 0 ]] || fail "scripts/standin-plugins.txt lists no plug-in"
find_owners "${plugin_file[@]}"
for name in "${!plugin_package[@]}"; do
  package=${plugin_package[$name]} file=${plugin_file[$name]}
  is_given "$package" || fail "plug-in $name: Debian package $package is not installed by scripts/install-deps (add it to scripts/deps.txt)"
  if [[ -z $file ]]; then
    fail "plug-in $name is not installed (Debian package $package)"
  elif ! holder=$(owner "$file"); then
    fail "plug-in $name: $file belongs to no Debian package"
  elif [[ $holder != "$package" ]]; then
    fail "plug-in $name is in Debian package $holder, not $package as scripts/standin-plugins.txt says"
  fi
done

# --- The commands ------------------------------------------------------------------
# Words in command position are not told apart from others: a word that names a
# command here is taken as one. Shell scripts are read through bash's own parser
# first, which drops their comments, and without their quoted texts.
shell_words() {
  local body
  body=$(printf '__script() {\n%s\n}' "$(cat "$1")")
  bash -c 'eval "$1" && declare -f __script' _ "$body" |
    sed -E -e "s/\"([^\"\\\\]|\\\\.)*\"/ /g" -e "s/'[^']*'/ /g" |
    grep -oE '(^|[[:space:];|&(`!])(/[A-Za-z0-9._+/-]+|[a-z][a-z0-9._+-]*[a-z0-9])([[:space:];|&)`]|$)' |
    sed -E 's/^[[:space:];|&(`!]//; s/[[:space:];|&)`]$//' || true
}
# In C++ the first word of a string literal, and absolute paths of programs.
literal_words() {
  grep -hoE '"(/[A-Za-z0-9._+/-]+|[a-z][a-z0-9._+-]*[a-z0-9])[ "]' "$@" | sed -E 's/^"//; s/[ "]$//' || true
}
# In CMake what COMMAND runs and the programs found by name.
cmake_words() {
  grep -hoE '(COMMAND|find_program\([A-Za-z_]+( NAMES)?) +[A-Za-z0-9._+/-]+' "$@" | sed -E 's/.* //' || true
}

mapfile -t shell_files < <(git ls-files scripts tests packaging | while read -r f; do
  [[ -f $f ]] && head -n 1 "$f" | grep -qE '^#!.*(ba)?sh' && echo "$f"
done)
mapfile -t cpp_files < <(git ls-files 'tests/*.cpp' 'tests/*.h')
mapfile -t cmake_files < <(git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake')

declare -A used_in
for f in "${shell_files[@]}"; do
  for w in $(shell_words "$f"); do used_in[$w]+=" $f"; done
done
for w in $(literal_words "${cpp_files[@]}") $(cmake_words "${cmake_files[@]}"); do
  used_in[$w]+=" (C++/CMake)"
done

# Run only where neither root nor it is there, and then install-deps says so.
optional=" sudo "
builtins=" $(compgen -b -k | tr '\n' ' ') "
declare -A command_path
for w in "${!used_in[@]}"; do
  [[ $builtins == *" $w "* || $optional == *" $w "* ]] && continue
  path=$(type -P "$w") || continue
  case $path in /usr/local/* | "$src"/*) continue ;; esac
  command_path[$w]=$(readlink -f "$path")
done
find_owners "${command_path[@]}"
checked=0
for w in "${!command_path[@]}"; do
  path=${command_path[$w]}
  checked=$((checked + 1))
  package=$(owner "$path") && is_given "$package" && continue
  files=$(tr ' ' '\n' <<<"${used_in[$w]}" | sort -u | paste -sd' ' | sed 's/^ //')
  if [[ -z $package ]]; then
    fail "command $w ($path, used in $files) belongs to no Debian package"
  elif ! is_given "$package"; then
    fail "command $w is in Debian package $package, which scripts/install-deps does not install (used in $files; add it to scripts/deps.txt)"
  fi
done
[[ $checked -ge 20 ]] || fail "only $checked commands found: the search for them is broken"

[[ $failures -eq 0 ]] || exit 1
echo "all plug-ins and $checked commands come from packages that scripts/install-deps installs"
