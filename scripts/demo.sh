#!/usr/bin/env bash
# Sets up the machine and builds the agent and the development peer (no
# tests), then shows the agent at work against the peer: a sample folder is
# backed up, and restored into another folder that ends up equal to the
# source.
#   scripts/demo.sh [--no-build]
# Everything lives in $STROVA_DEMO_DIR (default /tmp/strova-demo), which is
# recreated; the machine's own agent state is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--no-build" ]; then
  bash scripts/install-deps.sh
  # Configured as scripts/build.sh configures it, so both share build/.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTROVA_WERROR=ON -DSTROVA_SANITIZE=OFF >/dev/null
  cmake --build build --parallel "$(nproc)" --target strova-agent strova-devpeer
fi
agent="$root/build/src/cmd/agent/strova-agent"
devpeer="$root/build/src/testsupport/devpeer/strova-devpeer"

demo="${STROVA_DEMO_DIR:-/tmp/strova-demo}"
rm -rf "$demo"
mkdir -p "$demo/volume/sample/docs" "$demo/volume/sample/photos"
echo "The quick brown fox" > "$demo/volume/sample/docs/readme.txt"
seq 1 20000 > "$demo/volume/sample/docs/numbers.txt"
head -c 3000000 /dev/urandom > "$demo/volume/sample/photos/big.bin"
source_dir="$demo/volume/sample"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits up to $2 seconds for the file $1 to contain the text $3.
wait_for() {
  for _ in $(seq 1 "$(( $2 * 5 ))"); do
    if grep -qF -- "$3" "$1" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "timed out waiting for \"$3\" in $1" >&2
  tail -n 30 "$1" >&2 || true
  return 1
}

echo "== development peer (log: $demo/peer.log)"
"$devpeer" serve --state "$demo/peer" "$source_dir" > "$demo/peer.log" 2>&1 &
pids+=($!)
wait_for "$demo/peer.log" 30 "serving on"
cat "$demo/peer.log"

printf '[agent]\nregistration_address = %s\nloop_sync_time = 5\n' "$(cat "$demo/peer/address")" \
  > "$demo/seed.ini"

echo "== agent in terminal mode (log: $demo/agent.log)"
# The agent keeps its settings, secrets and tray socket inside the demo
# folder, takes the demo folder as its only volume and trusts the peer's
# authority.
env LOCALAPPDATA="$demo/agent" SystemRoot="$demo/system" \
  STROVA_CREDENTIALS_DIR="$demo/credentials" STROVA_TRAY_SOCKET="$demo/tray.sock" \
  STROVA_VOLUMES="$demo/volume" GRPC_DEFAULT_SSL_ROOTS_FILE_PATH="$demo/peer/ca.pem" \
  "$agent" terminal -seed-path "$demo/seed.ini" > "$demo/agent.log" 2>&1 &
pids+=($!)

wait_for "$demo/peer.log" 180 "backup backup-1 finished"
grep -F "backup backup-1 finished" "$demo/peer.log"

echo "== restore into $demo/restored"
"$devpeer" restore --state "$demo/peer" "$demo/restored"
wait_for "$demo/peer.log" 120 "task task-1 finished"
grep -F "task task-1 finished" "$demo/peer.log"
restored="$demo/restored${source_dir}"
diff -r "$source_dir" "$restored"
echo "restored copy $restored equals the source $source_dir"
