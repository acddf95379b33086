#!/usr/bin/env bash
# Builds the daemon and shows its version. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target verrinvpnd
exec ./build/release/vr-daemon/verrinvpnd version
