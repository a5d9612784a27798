#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a fresh, unlocked
# GNOME Keyring whose files live in a temporary folder.
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  exec dbus-run-session -- "$0" --inside "$@"
fi
shift
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
export HOME=$sandbox XDG_DATA_HOME=$sandbox/data XDG_RUNTIME_DIR=$sandbox/run XDG_CONFIG_HOME=$sandbox/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'test-keyring-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
export TL_TEST_KEYRING=1
"$@"
