#!/bin/sh
# Drives the gnome-keyring of the test's private D-Bus session (see
# with-keyring.sh), the way a user's session sees it come and go:
#   keyring-ctl.sh start          starts the daemon; the login keyring is
#                                 created or unlocked with the test password
#   keyring-ctl.sh start-locked   starts the daemon with the login keyring locked
#   keyring-ctl.sh stop           ends the daemon (by the process id the bus
#                                 gives for its name) and waits until the name is gone
#   keyring-ctl.sh lock           locks the default collection through the
#                                 Secret Service (org.freedesktop.Secret.Service.Lock)
set -eu
: "${TANDEM_KEYRING_PASSWORD:?set by with-keyring.sh}"

bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    "org.freedesktop.DBus.$1" "string:org.freedesktop.secrets" 2>/dev/null
}

# Waits (up to 5 s) until the Secret Service's name has an owner (true) or none (false).
wait_owned() {
  i=0
  while [ $i -lt 100 ]; do
    if bus NameHasOwner | grep -q "boolean $1"; then return 0; fi
    i=$((i + 1))
    sleep 0.05
  done
  echo "keyring-ctl: the Secret Service's name did not become owned=$1" >&2
  return 1
}

case "${1:-}" in
  start)
    printf %s "$TANDEM_KEYRING_PASSWORD" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    wait_owned true ;;
  start-locked)
    gnome-keyring-daemon --start --components=secrets </dev/null >/dev/null 2>&1
    wait_owned true ;;
  stop)
    pid=$(bus GetConnectionUnixProcessID | awk '/uint32/ {print $2}')
    [ -n "$pid" ] || { echo "keyring-ctl: no Secret Service running" >&2; exit 1; }
    kill "$pid"
    wait_owned false ;;
  lock)
    collection=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets \
      /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default |
      awk '/object path/ {gsub(/"/, "", $3); print $3}')
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.Lock "array:objpath:$collection" >/dev/null ;;
  *)
    echo "usage: keyring-ctl.sh start|start-locked|stop|lock" >&2
    exit 2 ;;
esac
