#!/usr/bin/env bash
# Installs every Debian package and npm module the build, the app and the tests
# need. Idempotent: packages already present are not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libbrotli-dev brotli libssl-dev nlohmann-json3-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick webkit2gtk-driver chromium
  fonts-noto-color-emoji fonts-inter fonts-jetbrains-mono
  valgrind
  bubblewrap xdg-dbus-proxy dbus dbus-x11
  clang-14 libclang-rt-14-dev
  libhiredis-dev redis-server
  desktop-file-utils appstream lintian librsvg2-bin dpkg-dev debhelper fakeroot systemd
  libgtk-3-bin icewm
  linux-perf libwebsocketpp-dev
)

missing=()
# Node.js may come from elsewhere than Debian; only bring it when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock changed since the last install.
if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.lock-installed; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.lock-installed
fi
