#!/bin/sh
# Runs a command in a private D-Bus session with an unlocked gnome-keyring
# (Secret Service only), with HOME and the XDG folders in a fresh temporary
# directory, so nothing of the machine's own keyring is touched. The command
# can lock, stop and restart that keyring with keyring-ctl.sh.
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandem-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
export TANDEM_KEYRING_PASSWORD="tandem-test-keyring"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

export TANDEM_KEYRING_CTL="$(cd "$(dirname "$0")" && pwd)/keyring-ctl.sh"
status=0
dbus-run-session -- sh -c '"$TANDEM_KEYRING_CTL" start && exec "$@"' sh "$@" || status=$?
exit $status
