#!/usr/bin/env bash
# The tray icon and a notification under a private X display and session
# bus, with a mock notification server that records what it was sent.
set -euo pipefail
probe=$1
command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null || exit 77
/usr/bin/python3 -c "import dbusmock" 2>/dev/null || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
icon="$work/icon.png"
/usr/bin/python3 - "$icon" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
raw = b"".join(b"\0" + b"\x30\x80\xd0\xff" * 16 for _ in range(16))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
cat >"$work/inner.sh" <<INNER
set -eu
/usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$work/calls.log" &
mock=\$!
# The mock server is up once it answers (a busy machine may take many seconds).
deadline=\$((SECONDS + 60))
while ((SECONDS < deadline)); do
  gdbus introspect --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications >/dev/null 2>&1 && break
  sleep 0.05
done
"$probe" "$icon"
kill \$mock
INNER
xvfb-run -a dbus-run-session -- bash "$work/inner.sh"
grep -q 'Notify "Tessellane Link" 0 "" "Transfer complete" "&lt;b&gt;clip&lt;/b&gt;.mov finished."' "$work/calls.log" || {
  echo "notification not recorded as expected:"; cat "$work/calls.log"; exit 1; }
echo "tray and notification ok"
