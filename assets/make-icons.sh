#!/usr/bin/env bash
# Draws the program's icon files again (assets/icons, assets/desktop-icons).
# The output is byte-for-byte reproducible; commit it after a change to the
# drawing in icon_art.cpp (a unit test compares the committed files with it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++2b -O2 -Wall -Wextra -Wpedantic "$here/icongen.cpp" "$here/icon_art.cpp" -lz -o "$tmp/icongen"
"$tmp/icongen" files "$here"
