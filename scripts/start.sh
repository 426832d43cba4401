#!/usr/bin/env bash
# Builds the patcher and the demo kit, then starts the patcher from the checkout's resource folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release" --target corvane-patcher corvane_demo_files
cd "$root/resources"
exec "$root/build/release/app/corvane-patcher"
