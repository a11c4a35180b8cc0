#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DAMBREL_BUILD_TESTS=OFF
exec "${AMBREL_BUILD_DIR:-build}/ambrel"
