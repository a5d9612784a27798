#!/usr/bin/env bash
# Runs one GoogleTest case as an unprivileged user, for the tests whose point
# is what an ordinary user cannot do (root reads a folder whatever its mode).
# As root it runs the case through setpriv as the account scripts/setup-deps
# creates, from a copy of the test program in a folder that account can read;
# otherwise as the caller. The case must run and pass: a skip or a filter that
# matches nothing counts as a failure.
#
#   run_unprivileged.sh <test program> <Suite.Case>
set -uo pipefail
program=$1
case_name=$2
user=tl-test

work=$(mktemp -d /tmp/tl-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
cp "$program" "$work/test"
chmod 0755 "$work/test"

if [[ $(id -u) -eq 0 ]]; then
  if ! id -u "$user" >/dev/null 2>&1; then
    echo "run_unprivileged: no account '$user' to run $case_name as; run scripts/setup-deps as root" >&2
    exit 1
  fi
  # The test's own scratch folder, owned by the account.
  install -d -o "$user" -m 0700 "$work/tmp"
  runner=(setpriv --reuid="$user" --regid="$user" --init-groups --reset-env -- env TMPDIR="$work/tmp" HOME="$work/tmp")
else
  mkdir -p "$work/tmp"
  runner=(env TMPDIR="$work/tmp")
fi

out=$("${runner[@]}" "$work/test" --gtest_filter="$case_name" 2>&1)
status=$?
printf '%s\n' "$out"
if ((status != 0)); then exit "$status"; fi
if ! grep -qF "[       OK ] $case_name" <<<"$out"; then
  echo "run_unprivileged: $case_name did not run to a pass (skipped or not found)" >&2
  exit 1
fi
