#!/usr/bin/env bash
# What scripts/setup installs for each task, on a machine that has none of
# it (dpkg-query, apt-get, sudo, npm and cmake are stand-ins that write down
# how they were called): building and running the program asks for no test
# tool and no npm, so scripts/run works where the npm registry cannot be
# reached; the tests and releases get theirs. Without a terminal, a sudo that
# asks for a password is not tried: setup prints the apt-get command to run
# as root. And a build folder configures without the test tools.
#   setup_packages.sh
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL ($case): $*"; exit 1; }
chmod 0755 "$work"

# The scripts in a tree of their own: the lock files, no node_modules.
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/tests/e2e" "$tree/bench" "$tree/build/default"
cp "$source_dir/scripts/setup" "$source_dir/scripts/run" "$source_dir/scripts/test" "$tree/scripts/"
echo '{}' >"$tree/tests/e2e/package-lock.json"
echo '{}' >"$tree/bench/package-lock.json"
printf '#!/bin/sh\necho "the program ran"\n' >"$tree/build/default/quorvella"
chmod +x "$tree/build/default/quorvella"

# The stand-ins, and only the system tools the scripts use besides them, so
# no real sudo, node or npm is found (and node is not there at all).
logs="$work/logs"
fakes="$work/fakes"
tools="$work/tools"
mkdir -p "$logs" "$fakes" "$tools"
chmod 0777 "$logs"
for tool in bash env dirname id touch nproc cat true; do ln -s "$(type -P "$tool")" "$tools/$tool"; done
cat >"$fakes/dpkg-query" <<'EOF'
#!/bin/sh
echo "unknown ok not-installed"
EOF
for tool in apt-get npm cmake ctest; do
  printf '#!/bin/sh\necho "$*" >>"%s/%s.log"\n' "$logs" "$tool" >"$fakes/$tool"
done
# sudo with a password: -n says so; without -n there is no terminal to ask on.
mkdir "$work/sudo-password" "$work/sudo-nopasswd"
cat >"$work/sudo-password/sudo" <<EOF
#!/bin/sh
echo "\$*" >>"$logs/sudo.log"
if [ "\$1" = -n ]; then echo "sudo: a password is required" >&2; exit 1; fi
echo "sudo: a terminal is required to read the password" >&2
exit 1
EOF
cat >"$work/sudo-nopasswd/sudo" <<EOF
#!/bin/sh
echo "\$*" >>"$logs/sudo.log"
[ "\$1" = -n ] && shift
exec "\$@"
EOF
chmod +x "$fakes"/* "$work/sudo-password/sudo" "$work/sudo-nopasswd/sudo"

# as: root or user; sudo: none, password or nopasswd.
run_script() {
  local as="$1" sudo="$2"
  shift 2
  local path="$fakes:$tools" runner=()
  [ "$sudo" = none ] || path="$work/sudo-$sudo:$path"
  if [ "$as" = user ]; then
    [ "$(id -u)" -eq 0 ] || { echo "skipped ($case): needs root to run as another user"; return 1; }
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  rm -f "$logs"/*.log "$work/out"
  rm -rf "$tree/tests/e2e/node_modules" "$tree/bench/node_modules"
  # setsid: no controlling terminal, as under a service or a pipeline.
  status=0
  timeout 60 setsid -w "${runner[@]}" env -i PATH="$path" HOME="$work" QUORVELLA_TEST_PRESETS=default \
    "$@" >"$work/out" 2>&1 </dev/null || status=$?
  [ "$status" -ne 124 ] || fail "it hung"
  return 0
}
asked_for() { grep -h '^install' "$logs/apt-get.log" 2>/dev/null | tr ' ' '\n'; }
has() { asked_for | grep -qx "$1"; }

# Each row: case, script (with its arguments), packages it must ask for,
# packages it must not ask for, whether npm runs.
test_only="chromium weston lintian xvfb libgtest-dev trayer dunst ffmpeg nodejs npm"
rows=(
  "run|scripts/setup|cmake qt6-webengine-dev libsodium-dev brotli librsvg2-bin qt6-wayland xdg-utils|$test_only minisign|no"
  "tests|scripts/setup --tests|cmake qt6-webengine-dev $test_only|file|yes"
  "package|scripts/setup --package|cmake qt6-webengine-dev minisign dpkg-dev file|chromium weston xvfb libgtest-dev trayer nodejs|no"
  "scripts/run|scripts/run|cmake qt6-webengine-dev|$test_only|no"
  "scripts/test|scripts/test|chromium weston trayer|none|yes"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case script wanted unwanted npm_runs <<<"$row"
  read -r -a argv <<<"$script"
  run_script root none "$tree/${argv[0]}" "${argv[@]:1}"
  [ "$status" -eq 0 ] || fail "ended with $status: $(cat "$work/out")"
  for pkg in $wanted; do has "$pkg" || fail "does not install $pkg"; done
  for pkg in $unwanted; do ! has "$pkg" || fail "installs $pkg, which it does not need"; done
  if [ "$npm_runs" = yes ]; then
    [ "$(grep -c '^ci ' "$logs/npm.log" 2>/dev/null)" = 2 ] || fail "npm ci did not run in tests/e2e and bench"
  else
    [ ! -e "$logs/npm.log" ] || fail "npm ran: $(cat "$logs/npm.log")"
  fi
done

# scripts/run builds the program alone, in the folder the tests share.
case="scripts/run builds"
run_script root none "$tree/scripts/run"
grep -q -- '--build --preset default --target quorvella' "$logs/cmake.log" ||
  fail "the build was: $(grep -- --build "$logs/cmake.log")"
[ "$(grep -c -- --build "$logs/cmake.log")" = 1 ] || fail "more than one build: $(cat "$logs/cmake.log")"
grep -q "the program ran" "$work/out" || fail "the program did not start: $(cat "$work/out")"
# scripts/test wants tests: a folder configured without them fails it.
case="scripts/test wants tests"
run_script root none "$tree/scripts/test"
grep -q -- '--no-tests=error' "$logs/ctest.log" || fail "ctest was run as: $(cat "$logs/ctest.log")"

# A user without root: the command for root, and nothing tried, when sudo
# would ask for a password with no terminal or is not there; with a sudo that
# asks nothing, apt-get runs through it.
for sudo in password none nopasswd; do
  case="user, sudo: $sudo"
  run_script user "$sudo" "$tree/scripts/setup" || continue
  if [ "$sudo" = nopasswd ]; then
    [ "$status" -eq 0 ] || fail "ended with $status: $(cat "$work/out")"
    grep -q '^apt-get install' "$logs/sudo.log" || fail "apt-get did not go through sudo"
    has cmake || fail "apt-get was not asked for cmake"
    continue
  fi
  [ "$status" -ne 0 ] || fail "ended with status 0 while nothing was installed"
  [ ! -e "$logs/apt-get.log" ] || fail "apt-get was run: $(cat "$logs/apt-get.log")"
  if [ -e "$logs/sudo.log" ] && grep -qv '^-n true$' "$logs/sudo.log"; then
    fail "sudo was asked to do more than say whether it needs a password: $(cat "$logs/sudo.log")"
  fi
  command_line="$(grep '^  apt-get update && apt-get install -y --no-install-recommends ' "$work/out")" ||
    fail "no command for root: $(cat "$work/out")"
  for pkg in cmake qt6-webengine-dev; do
    grep -qw -- "$pkg" <<<"$command_line" || fail "the command leaves out $pkg: $command_line"
  done
  grep -qw chromium <<<"$command_line" && fail "the command asks for chromium: $command_line"
done

# A build folder configures where the test tools are missing.
case="configure without GoogleTest"
cmake -S "$source_dir" -B "$work/configure" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >"$work/configure.out" 2>&1 || { tail -n 20 "$work/configure.out"; fail "configure"; }
grep -q "Test suites left out" "$work/configure.out" || fail "no word that the tests are left out"
echo "setup installs what each task needs"
