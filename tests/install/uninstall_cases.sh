#!/usr/bin/env bash
# scripts/install --uninstall takes away what the install made and nothing
# the user had, one scratch home per case: links and empty folders the user
# had before stay as they were, a mimeapps.list keeps its link, mode and
# text, a folder it cannot write to does not stop the rest, and a home that
# is a link may be named either way. Each case snapshots its folder before
# the install and compares after the removal (with --purge, so the data
# folder goes too); the desktop caches are checked on their own, since the
# tools that refresh them may leave one behind.
#   uninstall_cases.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
# A case may leave a folder without write permission (as a plain user).
trap 'chmod -R u+w "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL ($case): $*"; exit 1; }
id="com.quorvella.desktop"
# The read-only case runs the removal as a plain user: root writes anywhere.
chmod 0755 "$work"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

# scripts/install with HOME=$1 and the rest of the arguments, run by the
# case's runner.
install_as() {
  local home="$1"
  shift
  "${runner[@]}" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$case_dir/run" \
    "$source_dir/scripts/install" "$@"
}
# Every name under the case folder with its type, mode and link target, and
# the text of each file; the data folder (--purge takes it) and the caches
# are left out.
snapshot() {
  (
    cd "$case_dir"
    find . -mindepth 1 ! -path ./run ! -path './run/*' ! -path "*/.local/share/$id" ! -path "*/.local/share/$id/*" \
      ! -name mimeinfo.cache ! -name icon-theme.cache -printf '%y %m %p -> %l\n' | sort
    find . -type f ! -path './run/*' ! -path "*/.local/share/$id/*" ! -name mimeinfo.cache \
      ! -name icon-theme.cache -exec md5sum {} + | sort -k2
  )
}
# Nothing of ours is left under HOME=$1, whichever way its folders are linked.
nothing_of_ours() {
  local home="$1" list left
  left="$(find -L "$home" \( -name "$id*" -o -name quorvella \) 2>/dev/null || true)"
  [ -z "$left" ] || fail "left behind: $left"
  for list in "$home/.config/mimeapps.list" "$home/.local/share/applications/mimeapps.list"; do
    if [ -f "$list" ] && grep -q quorvella "$list"; then fail "$list still names us"; fi
  done
  if [ -f "$home/.local/share/applications/mimeinfo.cache" ] &&
    grep -q "$id" "$home/.local/share/applications/mimeinfo.cache"; then
    fail "the desktop cache still lists us"
  fi
  if [ -f "$home/.local/share/icons/hicolor/icon-theme.cache" ] &&
    grep -aq "$id" "$home/.local/share/icons/hicolor/icon-theme.cache"; then
    fail "the icon cache still lists us"
  fi
}

# --- the cases: prepare_X makes what the user had; check_X looks after the
# removal (the snapshot comparison and nothing_of_ours run for every case).

prepare_fresh() { mkdir "$home"; }

prepare_linked_bin() {
  mkdir -p "$home/.local" "$case_dir/tools"
  echo tool >"$case_dir/tools/tool"
  ln -s "$case_dir/tools" "$home/.local/bin"
}

prepare_linked_applications() {
  mkdir -p "$home/.local/share" "$case_dir/entries"
  printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >"$case_dir/entries/other.desktop"
  ln -s "$case_dir/entries" "$home/.local/share/applications"
}

prepare_linked_hicolor() {
  mkdir -p "$home/.local/share/icons" "$case_dir/theme/48x48/apps"
  echo icon >"$case_dir/theme/48x48/apps/other.png"
  ln -s "$case_dir/theme" "$home/.local/share/icons/hicolor"
}

prepare_empty_folders() {
  mkdir -p "$home/.local/bin" "$home/.local/share/metainfo"
}

prepare_linked_mimeapps() {
  mkdir -p "$home/.config" "$case_dir/dotfiles"
  printf '[Default Applications]\ntext/html=other.desktop\n' >"$case_dir/dotfiles/mimeapps.list"
  ln -s "$case_dir/dotfiles/mimeapps.list" "$home/.config/mimeapps.list"
}

prepare_private_mimeapps() {
  mkdir -p "$home/.config"
  printf '[Default Applications]\ntext/html=other.desktop\n\n[Added Associations]\ntext/plain=other.desktop;\n' \
    >"$home/.config/mimeapps.list"
  chmod 0600 "$home/.config/mimeapps.list"
}

# Installed through a link to the home folder, run from there with open at
# login on, and removed through the folder.
prepare_linked_home() {
  mkdir -p "$case_dir/real/.config/autostart"
  ln -s "$case_dir/real" "$home"
  uninstall_home="$case_dir/real"
  after_install() {
    printf '[Desktop Entry]\nType=Application\nName=Quorvella\nExec="%s"\nTryExec=%s\n' \
      "$home/.local/bin/quorvella" "$home/.local/bin/quorvella" >"$home/.config/autostart/Quorvella.desktop"
  }
}

# No write permission on the entries' folder: everything else still goes,
# the entry is named, and the removal ends with an error; once the folder is
# writable again, a second removal finishes.
prepare_read_only() {
  mkdir "$home"
  if [ "${#as_user[@]}" -gt 0 ]; then chown 65534:65534 "$home" "$case_dir/run"; fi
  after_install() {
    if [ "${#as_user[@]}" -gt 0 ]; then chown -R 65534:65534 "$home"; fi
    chmod a-w "$home/.local/share/applications"
  }
  uninstall_runner=("${as_user[@]}")
  expect_failure=1
}
check_read_only() {
  grep -qF "$home/.local/share/applications/$id.desktop" "$out" || fail "the entry is not named: $(cat "$out")"
  for gone in "$home/.local/bin/quorvella" "$home/.local/share/metainfo/$id.metainfo.xml" \
    "$home/.local/share/icons/hicolor/48x48/apps/$id.png" "$home/.local/share/$id/app/current"; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "stopped early: $gone is still there"
  done
  chmod u+w "$home/.local/share/applications"
  runner=("${uninstall_runner[@]}")
  install_as "$home" --uninstall --purge >"$out" 2>&1 || fail "the second removal: $(cat "$out")"
  expect_failure=0
}

# An install from before the record of what it made: its folders and the
# mimeapps.list stay, emptied of what is ours.
prepare_no_record() {
  mkdir "$home"
  after_install() { rm -f "$home/.local/share/$id/app/made-by-install"; }
  compare_snapshot=0
}
check_no_record() {
  [ -d "$home/.local/bin" ] && [ -d "$home/.local/share/metainfo" ] || fail "a folder it may not have made went"
  [ -f "$home/.config/mimeapps.list" ] || fail "a mimeapps.list it may not have made went"
}

cases=(fresh linked_bin linked_applications linked_hicolor empty_folders linked_mimeapps private_mimeapps
  linked_home read_only no_record)
for case in "${cases[@]}"; do
  case_dir="$work/$case"
  home="$case_dir/home"
  out="$work/$case.out"
  uninstall_home="$home"
  uninstall_runner=()
  expect_failure=0
  compare_snapshot=1
  after_install() { :; }
  mkdir -p -m 0700 "$case_dir/run"
  chmod 0755 "$case_dir"
  "prepare_$case"
  before="$(snapshot)"

  runner=()
  install_as "$home" --prebuilt "$build" >"$out" 2>&1 || fail "install: $(cat "$out")"
  [ -L "$home/.local/bin/quorvella" ] && [ -f "$home/.local/share/applications/$id.desktop" ] ||
    fail "the install is not in place"
  grep -qx "x-scheme-handler/quorvella=$id.desktop" "$home/.config/mimeapps.list" || fail "no link handler"
  after_install

  status=0
  runner=("${uninstall_runner[@]}")
  install_as "$uninstall_home" --uninstall --purge >"$out" 2>&1 || status=$?
  if [ "$expect_failure" -eq 1 ]; then
    [ "$status" -ne 0 ] || fail "a removal that left a file behind ended with status 0"
  else
    [ "$status" -eq 0 ] || fail "uninstall ended with $status: $(cat "$out")"
    grep -q "Quorvella removed" "$out" || fail "no report: $(cat "$out")"
  fi
  if declare -F "check_$case" >/dev/null; then "check_$case"; fi
  nothing_of_ours "$uninstall_home"
  if [ "$compare_snapshot" -eq 1 ]; then
    after="$(snapshot)"
    [ "$before" = "$after" ] || fail "the home is not as it was:
$(diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") || true)"
  fi
  unset -f after_install "check_$case" 2>/dev/null || true
done
echo "uninstall takes only what the install made, in ${#cases[@]} cases"
