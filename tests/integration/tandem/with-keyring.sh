#!/bin/sh
# Runs a command in a private D-Bus session with an unlocked gnome-keyring
# (Secret Service only), with HOME and the XDG folders in a fresh temporary
# directory, so nothing of the machine's own keyring is touched.
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandem-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- sh -c '
  printf %s "tandem-test-keyring" |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  # Wait until the keyring has taken its name on the bus.
  i=0
  while [ $i -lt 100 ]; do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
       grep -q "boolean true"; then
      break
    fi
    i=$((i + 1))
    sleep 0.05
  done
  exec "$@"
' sh "$@" || status=$?
exit $status
