#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the real-client checks
# need. Packages that are already installed are skipped; the package lists are
# refreshed once, and only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev lld libgtest-dev
  libasio-dev libssl-dev libxml2-dev libfmt-dev uuid-dev libavahi-client-dev
  libcurl4-openssl-dev curl openssl libqrencode-dev zbar-tools
  litmus cadaver davfs2 fuse3 gvfs-backends gvfs-daemons libglib2.0-bin python3 rclone
  avahi-daemon avahi-utils dbus iproute2 util-linux
  nodejs media-types strace
  dpkg-dev man-db groff-base systemd
  chromium python3-webdavclient unzip libutf8proc-dev python3-easywebdav libarchive-dev
)
# The browser test installs puppeteer-core with npm; some Node.js packages
# bring their own npm, Debian's does not.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
