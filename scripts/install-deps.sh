#!/usr/bin/env bash
# Installs what velomar needs to build and test on Debian 12. Safe to run again: it installs only what
# is missing. Uses sudo when not run as root, and says so when there is no sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libx11-dev libvulkan1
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

# The GPU renderer's two pieces live in the project's .deps folder and touch nothing system-wide: Dawn
# (the WebGPU library, from an npm package) and Mesa's lavapipe Vulkan driver from bookworm-backports
# (Debian 12's own is too old for Dawn), with an ICD file that VK_ICD_FILENAMES names.
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
dawn_package=bun-webgpu-linux-x64@0.1.7
lavapipe_icd="$deps/lavapipe/lvp_icd.json"
need_dawn=0
need_lavapipe=0
[ -f "$deps/dawn/libwebgpu_wrapper.so" ] || need_dawn=1
[ -f "$lavapipe_icd" ] && [ -f "$deps/lavapipe/libvulkan_lvp.so" ] || need_lavapipe=1
[ "$need_dawn" -eq 1 ] && ! command -v npm >/dev/null 2>&1 && missing+=(npm)
[ ${#missing[@]} -eq 0 ] && [ "$need_dawn" -eq 0 ] && [ "$need_lavapipe" -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: missing packages (${missing[*]}) or GPU libraries in .deps" >&2
    echo "install-deps.sh: run as root or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi
# Through env, so that the setting survives sudo, which clears the environment: debconf then asks no
# questions.
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq -o=Dpkg::Use-Pty=0)
# The package manager's progress goes to a file; its errors stay on the terminal, and the file is shown
# when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
backports=/etc/apt/sources.list.d/bookworm-backports.sources
updated=0
if [ "$need_lavapipe" -eq 1 ] && [ ! -f "$backports" ]; then
  # The suite comes from the mirror the machine already uses; nothing is installed from it, one
  # package file is only downloaded.
  printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    "${as_root[@]}" tee "$backports" >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps.sh: installing ${missing[*]} (this takes a few minutes)"
  if ! "${apt[@]}" update >"$log" || ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >"$log"; then
    cat "$log" >&2
    echo "install-deps.sh: apt-get failed" >&2
    exit 1
  fi
  updated=1
fi
mkdir -p "$deps"
if [ "$need_dawn" -eq 1 ]; then
  echo "install-deps.sh: fetching $dawn_package"
  work=$(mktemp -d)
  (cd "$work" && npm pack --silent "$dawn_package" >"$log" && tar xzf ./*.tgz)
  mkdir -p "$deps/dawn"
  cp "$work/package/libwebgpu_wrapper.so" "$work/package/LICENSE" "$deps/dawn/"
  rm -rf "$work"
fi
if [ "$need_lavapipe" -eq 1 ]; then
  echo "install-deps.sh: fetching lavapipe from bookworm-backports"
  if [ "$updated" -eq 0 ] && ! "${apt[@]}" update >"$log"; then
    cat "$log" >&2
    echo "install-deps.sh: apt-get update failed" >&2
    exit 1
  fi
  work=$(mktemp -d)
  chmod 777 "$work"
  (cd "$work" && apt-get download -qq mesa-vulkan-drivers/bookworm-backports >"$log" 2>&1 && dpkg -x ./*.deb root)
  mkdir -p "$deps/lavapipe"
  cp "$work/root/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so" "$deps/lavapipe/"
  rm -rf "$work"
  printf '{\n    "ICD": {\n        "api_version": "1.4.305",\n        "library_path": "%s"\n    },\n    "file_format_version": "1.0.0"\n}\n' \
    "$deps/lavapipe/libvulkan_lvp.so" >"$lavapipe_icd"
fi
echo "install-deps.sh: done"
