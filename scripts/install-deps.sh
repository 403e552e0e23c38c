#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential g++-12 cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libssl-dev openssl
  nlohmann-json3-dev
  libicu-dev
  libgtest-dev libgmock-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libarchive-dev
  libsystemd-dev
  libacl1-dev acl libcap-dev
  libblkid-dev libbtrfsutil-dev btrfs-progs
  libgoogle-perftools-dev
  python3 python3-jwt python3-cryptography
  util-linux
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "all dependencies present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
