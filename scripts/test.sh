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
# of its data folder, so the windows of tests with folders of their own never meet. A test that
# fails is run once more at once (the window tests share a loaded machine with every other
# suite); the output keeps both runs, and a test failing twice fails the run.
xvfb-run -a dbus-run-session -- sh -c \
  'echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec ctest --test-dir "$AMBREL_BUILD_DIR" --output-on-failure --timeout 600 --repeat until-pass:2 -j"$(nproc)"'
