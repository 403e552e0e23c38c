#!/usr/bin/env bash
# Configures and builds the agent and its tests.
#   scripts/build.sh [--sanitize] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=ON
  shift
fi
dir="${1:-build}"
if [ "$sanitize" = ON ] && [ "$dir" = build ]; then dir=build-sanitize; fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTROVA_WERROR=ON -DSTROVA_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
