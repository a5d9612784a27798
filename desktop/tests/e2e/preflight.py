"""The start every end-to-end script shares: its command line, and whether
this computer can run it at all.

    args = preflight.arguments("app", "source", "assets", "keep").parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS + ("gio",), assets=args.assets):
        return preflight.SKIP

A script run where it cannot (a tool missing, the placeholder page embedded)
says why on one SKIPPED line and exits with SKIP, which CTest registers as
the tests' SKIP_RETURN_CODE.

Standard library only.
"""

import argparse
import os
import shutil
import subprocess
import sys

# The exit code of a run that could not be made here.
SKIP = 77

# What every run of the real window needs: a display of its own (the scripts
# start Xvfb), the WebDriver that drives the page, and a session bus.
WINDOW_TOOLS = ("Xvfb", "WebKitWebDriver", "dbus-daemon")
# A journey also sends real input (keys, pointer) to the window.
JOURNEY_TOOLS = WINDOW_TOOLS + ("xdotool",)

# The options the scripts share, as CTest passes them.
_OPTIONS = {
    "app": dict(required=True, help="the built program"),
    "source": dict(required=True, help="the source tree"),
    "out": dict(help="folder for the screenshots"),
    "assets": dict(required=True, help="the folder the embedded bundle was built from"),
    "config": dict(required=True, help="config/app.json"),
    "drag-source": dict(required=True, help="the drag-source helper program"),
    "app-id": dict(required=True, help="the identifier the handler's desktop entry is named after"),
    "keep": dict(action="store_true", help="keep the temporary folder"),
}


def arguments(*names, required=()):
    """A parser of the shared options `names`, in that order (those in
    `required` made required too); a script adds its own before it parses."""
    ap = argparse.ArgumentParser()
    for name in names:
        options = dict(_OPTIONS[name])
        if name in required:
            options["required"] = True
        ap.add_argument(f"--{name}", **options)
    return ap


def skipped(tools, assets=None, packages=""):
    """Whether the run cannot be made here, having said why: one of `tools` is
    not on PATH (`packages`, where given, names what installs them), or
    `assets` is not the built web UI but the placeholder page."""
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print(f"SKIPPED: needs {', '.join(missing)}" + (f" ({packages})" if packages else ""))
        return True
    if assets is not None and not assets.rstrip("/").endswith("ui/dist"):
        print("SKIPPED: the program embeds the placeholder page (the web UI was not built)")
        return True
    return False


def outside_mount_namespace(marker, why):
    """None in a run inside a mount namespace of its own (`marker` set in its
    environment). Outside, the exit code of this script run again in a new
    one with the same arguments; SKIP, having said `why` it needs one, when
    not root."""
    if os.environ.get(marker) == "1":
        return None
    if os.geteuid() != 0:
        print(f"SKIPPED: {why} needs a mount namespace, made as root")
        return SKIP
    env = dict(os.environ, **{marker: "1"})
    return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env).returncode
