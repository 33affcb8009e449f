#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with; skips what is present.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-16 libclang-rt-16-dev lld-16 lld
  # libraries
  libasio-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libsqlite3-dev libsodium-dev libsecret-1-dev libglib2.0-dev libicu-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libbrotli-dev libzstd-dev
  libayatana-appindicator3-dev
  libcurl4-openssl-dev libudev-dev libqrcodegencpp-dev libzip-dev libyaml-dev libavahi-client-dev
  protobuf-compiler libprotoc-dev libprotobuf-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 gnome-keyring xvfb xauth
  webkit2gtk-driver imagemagick x11-utils xdotool python3-dbusmock xclip sox
  python3-nacl python3-argon2 argon2 age sqlite3 gdal-bin
  # outside readers of the survey exports
  gpsbabel libxml2-utils python3-gpxpy
  python3-protobuf python3-yaml zbar-tools librsvg2-bin
  # the map labels' glyphs are drawn from these fonts (tools/map_glyphs)
  fonts-noto-core fonts-noto-extra libfreetype-dev
  # reactions and waypoint icons are emoji: without a colour font they show as boxes
  fonts-noto-color-emoji
  libcpp-httplib-dev tinyproxy microsocks zip openssl brotli zstd
  umockdev libumockdev-dev pkexec
  # the rule fix against the real udevadm and udev daemon; UF2 copies onto a real FAT file system
  # (fusefat where the kernel has no vfat) read back with mtools
  udev dosfstools fusefat mtools
  iproute2 iputils-ping avahi-daemon avahi-utils
  # scripts/make-icons.sh: the ICNS and ICO packaging icons
  icnsutils icoutils
  # front-end browser tests
  chromium
  # the libraries that Debian's Node 18 links, for the front end's check with it (ui-node18.sh)
  libuv1 libc-ares2 libnghttp2-14 libicu72
)
# The front end's tools run on Debian's Node 18 or any newer node already on the machine.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "These Debian packages are missing and installing them needs root or sudo:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# The front end's packages, and those of the outside tools that tests check the program against.
for folder in ui tests/flash/esptool_js tests/maps/pmtiles_js; do
  if [ -f "$(dirname "$0")/../$folder/package-lock.json" ]; then
    (cd "$(dirname "$0")/../$folder" && npm ci --no-audit --no-fund)
  fi
done
