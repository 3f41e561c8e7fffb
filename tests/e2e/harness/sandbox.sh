#!/usr/bin/env bash
# Runs a command in a private world for end-to-end tests:
#   - its own mount, network and process namespaces (nothing on the machine
#     changes; every process started inside dies with the sandbox);
#   - only the loopback interface, up; no route leaves 127.0.0.0/8;
#   - /etc/hosts maps the test hosts to 127.0.0.1, and the system CA bundle
#     (/etc/ssl/certs/ca-certificates.crt, read by GnuTLS for WebKit and by
#     libcurl) also trusts a test CA whose leaf certificate the fixture serves;
#   - HOME and the XDG folders in a private temporary folder;
#   - an X display of its own (Xvfb, 1600x1000x24), a private D-Bus session and
#     an unlocked gnome-keyring Secret Service.
#
# usage: sandbox.sh <command> [args...]
#
# The command sees:
#   BRIMO_E2E_CERT, BRIMO_E2E_KEY  leaf certificate and key (PEM) for the test hosts
#   BRIMO_E2E_CA                   the test CA certificate (PEM)
#   BRIMO_E2E_TMP                  the sandbox's private temporary folder
#   BRIMO_E2E_HOSTS                the test host names, space separated
# A gtest binary asked for --gtest_list_tests is run directly (test discovery).
#
# Settings (environment):
#   BRIMO_E2E_CACHE_DIR   where the test CA and leaf are kept between runs
#                         (default: made afresh in the temporary folder)
#   BRIMO_E2E_KEEP_TMP=1  keep the temporary folder and print its path
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"
HOSTS_LIST="panel.brimo.test games.brimo.test brimo.test other.brimo.test www.other.test evilbrimo.test"

die() { echo "sandbox.sh: $*" >&2; exit 125; }

if [ $# -eq 0 ]; then
  echo "usage: sandbox.sh <command> [args...]" >&2
  exit 2
fi

# --- test discovery: no sandbox needed ---------------------------------------
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

# --- make a certificate set (CA + leaf) in a folder --------------------------
make_certs() { # <dir>
  local dir=$1 san="" h
  for h in $HOSTS_LIST; do san="${san:+$san,}DNS:$h"; done
  mkdir -p "$dir"
  (
    cd "$dir"
    openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
    openssl req -x509 -new -key ca.key -sha256 -days 60 -subj "/CN=Brimo e2e test CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -addext "subjectKeyIdentifier=hash" -out ca.pem 2>/dev/null
    openssl ecparam -name prime256v1 -genkey -noout -out leaf.key 2>/dev/null
    openssl req -new -key leaf.key -subj "/CN=panel.brimo.test" -out leaf.csr 2>/dev/null
    printf '%s\n' \
      "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" \
      "subjectKeyIdentifier=hash" \
      "authorityKeyIdentifier=keyid" \
      "subjectAltName=$san,IP:127.0.0.1" > leaf.ext
    openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
      -extfile leaf.ext -out leaf.pem 2>/dev/null
    rm -f leaf.csr leaf.ext ca.srl
    chmod 0644 ca.pem leaf.pem leaf.key
  )
}

certs_fresh() { # <dir>: present and valid for at least one more day
  [ -s "$1/ca.pem" ] && [ -s "$1/leaf.pem" ] && [ -s "$1/leaf.key" ] &&
    openssl x509 -in "$1/leaf.pem" -noout -checkend 86400 >/dev/null 2>&1
}

stage=${BRIMO_E2E_SANDBOX_STAGE:-}

# --- stage 0: enter the namespaces --------------------------------------------
if [ -z "$stage" ]; then
  for tool in unshare ip openssl xvfb-run xauth dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || die "$tool not found (run scripts/install-deps.sh)"
  done
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(-r)
  export BRIMO_E2E_SANDBOX_STAGE=ns
  exec unshare "${userns[@]}" --mount --net --pid --fork --mount-proc --kill-child \
    --propagation private -- bash "$self" "$@"
fi

# --- stage 1: inside the namespaces (we are process 1 of the pid namespace) --
if [ "$stage" = ns ]; then
  ip link set lo up || die "cannot bring up the loopback interface"
  # A second loopback address: getaddrinfo() with AI_ADDRCONFIG (GLib's
  # resolver, so WebKit) finds no IPv4 name while 127.0.0.1 is the only
  # address; any other address counts, and this one stays on loopback.
  ip addr add 127.0.0.2/8 dev lo || die "cannot add a second loopback address"

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/brimo-e2e.XXXXXX")
  if [ "${BRIMO_E2E_KEEP_TMP:-}" = 1 ]; then
    trap 'echo "sandbox.sh: kept $tmp" >&2' EXIT
  else
    # The folder's content lives in a tmpfs of this mount namespace: it goes
    # with the sandbox even when the sandbox is killed (an empty folder stays).
    mount -t tmpfs -o mode=0700 tmpfs "$tmp" || die "cannot mount a tmpfs on $tmp"
    trap 'umount -l "$tmp" 2>/dev/null; rmdir "$tmp" 2>/dev/null || true' EXIT
  fi
  chmod 0700 "$tmp"

  # Certificates: from the cache folder (made once, under a lock) or afresh.
  certs="$tmp/certs"
  if [ -n "${BRIMO_E2E_CACHE_DIR:-}" ]; then
    mkdir -p "$BRIMO_E2E_CACHE_DIR"
    cache="$BRIMO_E2E_CACHE_DIR/certs"
    (
      flock -w 60 9 || die "cannot lock $BRIMO_E2E_CACHE_DIR"
      if ! certs_fresh "$cache"; then
        fresh=$(mktemp -d "$BRIMO_E2E_CACHE_DIR/certs.new.XXXXXX")
        make_certs "$fresh"
        rm -rf "$cache"
        mv "$fresh" "$cache"
      fi
    ) 9>"$BRIMO_E2E_CACHE_DIR/certs.lock"
    mkdir -p "$certs"
    cp "$cache/ca.pem" "$cache/leaf.pem" "$cache/leaf.key" "$certs/"
  else
    make_certs "$certs"
  fi
  certs_fresh "$certs" || die "could not make the test certificates"

  # Name resolution and trust, for this mount namespace only.
  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    for h in $HOSTS_LIST; do echo "127.0.0.1 $h"; done
  } > "$tmp/hosts"
  system_bundle=/etc/ssl/certs/ca-certificates.crt
  { [ -f "$system_bundle" ] && cat "$system_bundle"; echo; cat "$certs/ca.pem"; } > "$tmp/ca-bundle.crt"
  chmod 0644 "$tmp/hosts" "$tmp/ca-bundle.crt"
  mount --bind "$tmp/hosts" /etc/hosts || die "cannot bind the hosts file over /etc/hosts"
  if [ -e "$system_bundle" ]; then
    mount --bind "$tmp/ca-bundle.crt" "$system_bundle" || die "cannot bind the CA bundle"
  else
    die "$system_bundle is missing (install ca-certificates)"
  fi
  # X sockets of this sandbox's display stay private (its abstract socket is
  # private to the network namespace already).
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || die "cannot mount a private /tmp/.X11-unix"

  # A private user: home, XDG folders, temporary folder.
  mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/state" "$tmp/run" "$tmp/tmp"
  chmod 0700 "$tmp/run"
  export HOME="$tmp/home"
  export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
  export XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/run"
  export TMPDIR="$tmp/tmp"
  unset XDG_SESSION_TYPE XDG_CURRENT_DESKTOP WAYLAND_DISPLAY DISPLAY XAUTHORITY \
    DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK \
    http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  export BRIMO_E2E_CERT="$certs/leaf.pem" BRIMO_E2E_KEY="$certs/leaf.key" BRIMO_E2E_CA="$certs/ca.pem"
  export BRIMO_E2E_TMP="$tmp" BRIMO_E2E_HOSTS="$HOSTS_LIST"
  # Quiet, predictable GTK under Xvfb: no accessibility bus, settings in memory.
  export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory GDK_BACKEND=x11
  # WebKit's own bubblewrap sandbox cannot nest inside these namespaces.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1

  export BRIMO_E2E_SANDBOX_STAGE=session
  status=0
  xvfb-run -a -s "-screen 0 1600x1000x24" \
    dbus-run-session -- bash "$self" "$@" || status=$?
  exit "$status"
fi

# --- stage 2: inside Xvfb and the D-Bus session --------------------------------
if [ "$stage" = session ]; then
  unset BRIMO_E2E_SANDBOX_STAGE
  keyring_out=$(printf '%s' "brimo-e2e" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) ||
    die "gnome-keyring-daemon did not start"
  while IFS='=' read -r name value; do
    case "$name" in GNOME_KEYRING_CONTROL) export GNOME_KEYRING_CONTROL="$value" ;; esac
  done <<<"$keyring_out"
  # A window manager, so that maximize, full screen, decorations and focus
  # behave as on a desktop (BRIMO_E2E_WM=0 runs without one).
  if [ "${BRIMO_E2E_WM:-1}" != 0 ] && command -v openbox >/dev/null 2>&1; then
    openbox --sm-disable >/dev/null 2>&1 &
    for _ in $(seq 1 50); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
      sleep 0.1
    done
  fi
  exec "$@"
fi

die "unknown stage $stage"
