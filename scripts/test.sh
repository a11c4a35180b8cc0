#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the GoogleTest suites
# (keychain tests against a real gnome-keyring in a private D-Bus session) and the
# end-to-end tests of the real window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export AMBREL_BUILD_DIR=${AMBREL_BUILD_DIR:-build-test}
scripts/build.sh -DAMBREL_BUILD_TESTS=ON -DAMBREL_WEBDRIVER=ON

# HOME and the XDG folders live in a temporary directory: nothing touches the user's own.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
       XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"

# The keyring daemon needs a newline on its input to create and unlock the login keyring.
# Every test shares this one session bus: the application's one-instance name carries a digest
# of its data folder, so the windows of tests with folders of their own never meet.
# The core and page tests run once: one that fails, fails the run. Then the window tests (label
# "window": they share a loaded display and machine), where one that fails is run once more at
# once; the output keeps both runs, and a window test failing twice fails the run. Both groups
# always run, and the run fails if either does.
xvfb-run -a dbus-run-session -- sh -c '
  echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  status=0
  ctest --test-dir "$AMBREL_BUILD_DIR" --output-on-failure --timeout 600 -j"$(nproc)" -LE window || status=1
  ctest --test-dir "$AMBREL_BUILD_DIR" --output-on-failure --timeout 600 -j"$(nproc)" -L window \
    --repeat until-pass:2 || status=1
  exit "$status"'
