#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a fresh, unlocked
# GNOME Keyring whose files live in a temporary folder. TL_TEST_BUS_CONFIG
# names a bus configuration to use instead of the default session one (one
# that starts no service, so that a keyring a test ends is not replaced by
# one the bus starts in the real home).
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  exec dbus-run-session ${TL_TEST_BUS_CONFIG:+"--config-file=$TL_TEST_BUS_CONFIG"} -- "$0" --inside "$@"
fi
shift
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
export HOME=$sandbox XDG_DATA_HOME=$sandbox/data XDG_RUNTIME_DIR=$sandbox/run XDG_CONFIG_HOME=$sandbox/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'test-keyring-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
# The daemon takes its bus name after the starting process has returned. A
# test that asked before then would have the bus start another daemon, with
# the bus's own environment (the real home, a locked keyring and a prompt
# that cannot open), so wait until the name has its owner.
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 200); do owned && break; sleep 0.05; done
if ! owned; then
  echo "gnome-keyring-daemon did not take org.freedesktop.secrets within 10 s" >&2
  exit 1
fi
# The daemon's process, for tests that stop it to play a keyring that does
# not answer.
pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
export TL_TEST_KEYRING_PID=$pid
export TL_TEST_KEYRING=1
status=0
"$@" || status=$?
# A test that failed half way may have left the daemon stopped.
kill -CONT "$pid" 2>/dev/null || true
exit $status
