#!/usr/bin/env bash
# Installs every Debian package the project needs, only when something is missing.
# Safe to run again; needs root (or sudo) only when it has something to install.
set -euo pipefail

# libgtk-3-common carries GTK's Chinese catalogue, which the template host's
# file chooser speaks.
packages=(
  build-essential cmake ninja-build pkg-config lld
  tk8.6-dev libfontconfig-dev libvips-dev libjpeg-dev libdeflate-dev libavif-dev libcurl4-openssl-dev libssl-dev
  libsqlite3-dev libzip-dev zlib1g-dev libpugixml-dev nlohmann-json3-dev
  libfmt-dev libicu-dev libsecret-1-dev
  libwebkit2gtk-4.1-dev libgtk-3-common
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth x11-utils fonts-noto-cjk fonts-urw-base35 libfreetype-dev ca-certificates xdg-utils
  python3-requests python3-pil python3-openpyxl libxlsxwriter-dev time sudo
  openbox libxtst-dev
  desktop-file-utils dbus-daemon dbus-bin gnome-keyring libsecret-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
