#!/usr/bin/python3
"""Installs the build into a temporary prefix and checks the desktop integration.

The prefix must hold the program, a desktop entry named after the application
id that starts it, names its window class and icon and is D-Bus activatable,
the D-Bus service file beside it that starts the installed program as a bus
service, and the icon at every usual size (PNG, of that size) and as SVG.
desktop-file-validate checks the entry when it is present (package
desktop-file-utils). The prefix's name holds characters a service file's Exec
line must quote.
"""

import argparse
import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])


def shell_words(text):
    """Splits `text` as a shell does with blanks, double quotes and backslashes (what the bus's Exec
    reader takes; inside double quotes a backslash escapes only $, `, " and itself)."""
    words, word, quoted, i, started = [], "", False, 0, False
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and (not quoted or text[i + 1] in '$`"\\'):
            word, i, started = word + text[i + 1], i + 2, True
            continue
        if c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                words.append(word)
            word, started = "", False
        else:
            word, started = word + c, True
        i += 1
    if started:
        words.append(word)
    return words


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--app-id", required=True)
    ap.add_argument("--sizes", required=True)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.replace(";", " ").split()]
    # (CMake's own install steps cannot take a backslash in the prefix.)
    prefix = tempfile.mkdtemp(prefix="tl-install $\"`-")
    failures = []

    def check(cond, what):
        print(("ok: " if cond else "FAILED: ") + what, flush=True)
        if not cond:
            failures.append(what)

    try:
        r = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], capture_output=True, text=True)
        check(r.returncode == 0, f"cmake --install succeeds ({r.stderr[-500:]})")

        program = os.path.join(prefix, "bin", "tessellane-link")
        check(os.path.isfile(program) and os.access(program, os.X_OK), "the program is installed in bin/")

        entry_path = os.path.join(prefix, "share", "applications", args.app_id + ".desktop")
        check(os.path.isfile(entry_path), f"the desktop entry is {args.app_id}.desktop")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(entry_path, encoding="utf-8")
        d = entry["Desktop Entry"] if entry.has_section("Desktop Entry") else {}
        check(d.get("Type") == "Application" and d.get("Name") == "Tessellane Glimmerhold", "type and name")
        check(d.get("Exec", "").split()[0:1] == ["tessellane-link"], f"Exec starts the program ({d.get('Exec')})")
        check(d.get("StartupWMClass") == args.app_id, "StartupWMClass is the application id")
        check(d.get("Icon") == args.app_id, "Icon names the installed icon")
        check("x-scheme-handler/tessellane;" in d.get("MimeType", ""), "the deep-link scheme is registered")
        check(d.get("DBusActivatable") == "true", "the entry is D-Bus activatable")

        service_path = os.path.join(prefix, "share", "dbus-1", "services", args.app_id + ".service")
        check(os.path.isfile(service_path), f"the D-Bus service file is {args.app_id}.service")
        service = {}
        if os.path.isfile(service_path):
            with open(service_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            check(lines[:1] == ["[D-BUS Service]"], "the service file's group")
            service = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
        check(service.get("Name") == args.app_id, "the service is the application id's bus name")
        # The bus reads the value's escapes (\\ for \), then splits it as a shell would.
        exec_value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m[1], m[1]),
                            service.get("Exec", ""))
        check(shell_words(exec_value) == [program, "--gapplication-service"],
              f"the service starts the installed program as a bus service ({service.get('Exec')})")

        validate = shutil.which("desktop-file-validate")
        if validate:
            v = subprocess.run([validate, entry_path], capture_output=True, text=True)
            check(v.returncode == 0 and not v.stdout.strip(), f"desktop-file-validate accepts it ({v.stdout}{v.stderr})")
        else:
            print("note: desktop-file-validate not installed; entry not validated")

        icons = os.path.join(prefix, "share", "icons", "hicolor")
        for size in sizes:
            png = os.path.join(icons, f"{size}x{size}", "apps", args.app_id + ".png")
            ok = os.path.isfile(png) and png_size(png) == (size, size)
            check(ok, f"icon {size}x{size} is a {size} x {size} PNG")
        check(os.path.isfile(os.path.join(icons, "scalable", "apps", args.app_id + ".svg")), "scalable icon")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    if failures:
        print(f"FAILED: {len(failures)} check(s)")
        return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
