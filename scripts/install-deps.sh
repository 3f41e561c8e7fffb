#!/usr/bin/env bash
# Installs every Debian package the build, the shell and the tests need.
# Idempotent: packages already present are left alone, and the package lists
# are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  # window, web view, event loop
  libgtk-3-dev libwebkit2gtk-4.1-dev glib-networking
  # HTTPS client (and the OpenSSL it verifies with), JSON, credential store, compression
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsecret-1-dev libbrotli-dev zlib1g-dev
  # Unicode character data (script string quoting) and UTS #46 (URL domain names)
  libicu-dev
  # installer signature check
  osslsigncode openssl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools nodejs
  binutils-mingw-w64-x86-64 imagemagick iproute2 util-linux procps psmisc
  clang libclang-rt-14-dev fonts-dejavu-core fonts-noto-color-emoji openbox x11-utils xdotool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
