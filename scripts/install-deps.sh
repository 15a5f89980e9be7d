#!/usr/bin/env bash
# Installs what velomar needs to build and test on Debian 12. Safe to run again: it installs only what
# is missing. Uses sudo when not run as root, and says so when there is no sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libx11-dev
  gcc-mips64el-linux-gnuabi64 binutils-mips64el-linux-gnuabi64
  qemu-user genisoimage xorriso xvfb
  ffmpeg
  g++-mingw-w64-x86-64 wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: these packages are missing: ${missing[*]}" >&2
    echo "install-deps.sh: run as root or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi
# Through env, so that the setting survives sudo, which clears the environment: debconf then asks no
# questions.
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq -o=Dpkg::Use-Pty=0)
echo "install-deps.sh: installing ${missing[*]} (this takes a few minutes)"
# The package manager's progress goes to a file; its errors stay on the terminal, and the file is shown
# when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "${apt[@]}" update >"$log" || ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >"$log"; then
  cat "$log" >&2
  echo "install-deps.sh: apt-get failed" >&2
  exit 1
fi
echo "install-deps.sh: done"
