#!/usr/bin/python3
"""End-to-end test of the real tessellane-link window.

Starts its own Xvfb and D-Bus session bus, then the real program through
WebKitWebDriver (the program's test-automation switch lets WebDriver drive
its main view), and checks: window title and size, the served page and its
content security policy (the text of config/app.json), that the page claims
no connection it got no answer about, commands through the page interface (a
result, an error, a refused shell command), an event emitted from a worker
thread, the frozen object prototype, the navigation lock, that no sub-frame
document loads, that window.close() from the page is ignored, the context
menu (none over the page, editing entries over a text field, by real X
right-clicks), files dropped through the shell's drop handling reaching the
page as drag events, a worker thread's uncaught exception ending only that
thread, the window class and dark theme variant, web-process crashes (reloads that
wait longer after each crash, then the error page; the program lives on), that
the update check asks the loopback origin it was given, the cache folder, a
screenshot, a second
start, that closing the window ends the program with exit code 0 after its
log was written, the fatal set-up path, SIGTERM and SIGINT as Quit, and the
missing display.

Standard library only: WebDriver is HTTP with JSON bodies.
Exit codes: 0 passed, 1 failed, 77 skipped (Xvfb or WebKitWebDriver missing).
"""

import base64
import ctypes
import datetime
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import preflight

APP_ID = "app.tessellane.glimmerhold"


class Failure(Exception):
    pass


def log(msg):
    print(f"[e2e {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def check(cond, what):
    if not cond:
        raise Failure(what)
    log(f"ok: {what}")


# The deadline of every wait for something that must happen: a window, a log
# line, an answer from the page, a process. A machine with two cores, both
# busy, meets it; a wait ends as soon as the thing shows, so a passing run
# never spends it. Only checks that something does NOT happen (no reload loop,
# no second delivery, a frame that stays blank) watch a short fixed window.
EVENT_SECONDS = 60


def wait_for(pred, timeout=EVENT_SECONDS, what="the condition", interval=0.1):
    """Polls `pred` until it returns something true, and returns that. Fails
    naming `what` once `timeout` seconds have passed; a `timeout` shorter than
    EVENT_SECONDS is raised to it, since what is waited for here must happen
    and only the machine's load decides how long it takes."""
    timeout = max(timeout, EVENT_SECONDS)
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = pred()
            if last:
                return last
        except Exception as e:  # noqa: BLE001 - polled condition may fail until ready
            last = e
        time.sleep(interval)
    raise Failure(f"timed out after {timeout}s waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LoopbackListener:
    """A plain HTTP server on this computer that records the paths it is asked for and answers 204.

    The program under test asks it for updates (TESSELLANE_LINK_UPDATE_URL), so that no run of the
    tests asks the built-in update origin, off this computer; 204 means no newer release."""

    def __init__(self):
        self.paths = []
        seen = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class Processes:
    """Children started by the test, stopped by pid in reverse order."""

    def __init__(self):
        self.procs = []
        self.extra_pids = []

    def start(self, name, argv, **kw):
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append((name, p))
        return p

    def stop_all(self):
        """Ends every child, each with SIGTERM and 5 s later SIGKILL, whatever
        an earlier one did; then raises Failure naming any child still not
        reaped 5 s after its SIGKILL."""
        for pid in self.extra_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        stuck = []
        for name, p in reversed(self.procs):
            if p.poll() is not None:
                continue
            p.terminate()
            try:
                p.wait(timeout=5)
                continue
            except subprocess.TimeoutExpired:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                stuck.append(f"{name} (pid {p.pid})")
        if stuck:
            raise Failure("still running 5 s after SIGKILL: " + ", ".join(stuck))


def start_xvfb(procs):
    # -noreset: an X server resets when its last client leaves, and drops a
    # connection that came in meanwhile. A test's window is often that last
    # client (a restart, an update's exec, a crash), so the next start would
    # race the reset and, when it loses, wait a minute for its display. A
    # desktop, with its other clients, never resets there.
    r, w = os.pipe()
    procs.start("Xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        deadline = time.monotonic() + EVENT_SECONDS
        number = ""
        while time.monotonic() < deadline:
            line = f.readline()
            if line:
                number = line.strip()
                break
    if not number:
        raise Failure("Xvfb did not report a display")
    return ":" + number


def start_bus(procs, env):
    p = procs.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    address = p.stdout.readline().strip()
    if not address:
        raise Failure("dbus-daemon did not print its address")
    return address


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=EVENT_SECONDS):
        url = self.base + (f"/session/{self.session}" if self.session and not path.startswith("/session") else "") + path
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise Failure(f"WebDriver {method} {path} failed: {e.code} {detail}") from None

    def run(self, script, *args, timeout=EVENT_SECONDS):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout=timeout)

    def run_async(self, script, *args, timeout=EVENT_SECONDS):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)


def x11_windows(display):
    """(name, width, height) of the top-level X windows, through libX11."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
        [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure(f"cannot open X display {display}")
    try:
        root = x11.XDefaultRootWindow(dpy)
        r, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        x11.XQueryTree(dpy, root, ctypes.byref(r), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n))
        out = []
        for i in range(n.value):
            w = children[i]
            name = ctypes.c_char_p()
            if x11.XFetchName(dpy, w, ctypes.byref(name)) and name.value:
                gx, gy = ctypes.c_int(), ctypes.c_int()
                gw, gh, gb, gd = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
                x11.XGetGeometry(dpy, w, ctypes.byref(r), ctypes.byref(gx), ctypes.byref(gy), ctypes.byref(gw),
                                 ctypes.byref(gh), ctypes.byref(gb), ctypes.byref(gd))
                out.append((name.value.decode(errors="replace"), gw.value, gh.value))
        return out
    finally:
        x11.XCloseDisplay(dpy)


def send_close_request(display, title, only=None):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
        [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(ClientMessage)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    try:
        root = x11.XDefaultRootWindow(dpy)
        r, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        x11.XQueryTree(dpy, root, ctypes.byref(r), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n))
        sent = 0
        for i in range(n.value):
            w = children[i]
            name = ctypes.c_char_p()
            if not (x11.XFetchName(dpy, w, ctypes.byref(name)) and name.value == title.encode()):
                continue
            if only is not None and w != only:
                continue  # e.g. a hidden context-menu window, which GTK names after the application
            gx, gy = ctypes.c_int(), ctypes.c_int()
            gw, gh, gb, gd = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
            x11.XGetGeometry(dpy, w, ctypes.byref(r), ctypes.byref(gx), ctypes.byref(gy), ctypes.byref(gw),
                             ctypes.byref(gh), ctypes.byref(gb), ctypes.byref(gd))
            if gw.value < 100:
                continue  # the hidden client-leader window
            ev = ClientMessage()
            ev.type = 33  # ClientMessage
            ev.window = w
            ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.format = 32
            ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            ev.data[1] = 0  # CurrentTime
            x11.XSendEvent(dpy, w, 0, 0, ctypes.byref(ev))
            sent += 1
        x11.XFlush(dpy)
        return sent
    finally:
        x11.XCloseDisplay(dpy)


def main_window_id(display):
    """The X id of the main window (not GTK's small client-leader window)."""
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessellane Glimmerhold$"], env=env,
                         capture_output=True, text=True).stdout.split()
    for wid in out:
        geo = subprocess.run(["xdotool", "getwindowgeometry", wid], env=env, capture_output=True, text=True).stdout
        m = re.search(r"Geometry: (\d+)x(\d+)", geo)
        if m and int(m.group(1)) >= 100:
            return wid
    raise Failure(f"no main window among {out}")


def right_click(display, wid, x, y):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "3"], env=env, check=True)


def press_escape(display):
    subprocess.run(["xdotool", "key", "Escape"], env=dict(os.environ, DISPLAY=display), check=True)


def xprop(display, wid, name):
    r = subprocess.run(["xprop", "-id", wid, name], env=dict(os.environ, DISPLAY=display), capture_output=True,
                       text=True)
    return r.stdout.strip()


def descendants(pid):
    """Pids of every process below `pid`, through /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            pass
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def web_processes(pid):
    out = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    out.append(p)
        except OSError:
            pass
    return out


def has_reported_itself(pid):
    """True once the web process `pid` has sent WebKit its process id.

    WebKit starts a web process with, as its fourth argument, a socket it is
    to send its process id over; the process sends it first thing and closes
    that socket. The program reads it later, from its main loop, and WebKit
    aborts the whole program ("readPIDFromPeer: Unexpected short read") when
    the socket closes with nothing on it, so a test that kills a web process
    still starting kills the program instead. The socket is inherited, so
    it lacks close-on-exec; a later socket on the same number is one the
    process made itself, with close-on-exec, and means the first is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        if len(args) < 4 or not args[3].isdigit():
            return True  # no such socket: nothing to wait for
        fd = int(args[3])
        try:
            if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                return True
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
        except (FileNotFoundError, StopIteration):
            return True
        return bool(flags & os.O_CLOEXEC)
    except (FileNotFoundError, ProcessLookupError):
        return False  # gone, or not yet readable: not one to kill


def start_drag_source(procs, drag_source, display, mode, items):
    """Starts the drag-source helper at (1500, 100), outside the main window; waits until it is shown.
    What it prints ("ready", then "sent <target>" for each data request it answers) collects in
    `p.printed`."""
    p = procs.start("drag-source", [drag_source, "1500", "100", mode] + items, env=dict(os.environ, DISPLAY=display),
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    p.printed = []

    def collect():
        for line in p.stdout:
            p.printed.append(line.strip())

    threading.Thread(target=collect, daemon=True).start()
    wait_for(lambda: p.printed or p.poll() is not None, what="the drag source to come up")
    if p.printed[:1] != ["ready"]:
        raise Failure(f"the drag source did not come up ({p.printed}, exit {p.poll()})")
    time.sleep(0.3)
    return p


def x_drag(display, to_x, to_y):
    """A real pointer drag from the drag source's middle to (to_x, to_y) on the screen."""
    steps = ["mousemove", "1580", "180", "mousedown", "1", "sleep", "0.3", "mousemove", "1560", "185", "sleep", "0.2",
             "mousemove", "1300", "250", "sleep", "0.2", "mousemove", str(to_x - 20), str(to_y - 10), "sleep", "0.3",
             "mousemove", str(to_x), str(to_y), "sleep", "0.5", "mouseup", "1"]
    subprocess.run(["xdotool"] + steps, env=dict(os.environ, DISPLAY=display), check=True, timeout=EVENT_SECONDS)


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


# Variables of the caller's environment passed on to the program under test:
# the web process's sandbox, and how WebKit and Mesa draw
# (WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 keeps WebKit's GPU drawing where the
# program would choose the CPU for want of a GPU).
PASSED_THROUGH = ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_DISABLE_COMPOSITING_MODE",
                  "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_SKIA_ENABLE_CPU_RENDERING")


def test(args, procs, tmp):
    display = start_xvfb(procs)
    log(f"Xvfb on {display}")

    home = os.path.join(tmp, "home")
    data = os.path.join(tmp, "data")
    runtime = os.path.join(tmp, "runtime")
    for d in (home, data, runtime):
        os.makedirs(d, mode=0o700, exist_ok=True)
    updates = LoopbackListener()
    env = {
        # No backend: an HTTPS origin on this computer where nothing listens (the page is served
        # the built-in policy, as for a backend elsewhere); the update check goes to `updates`.
        "TESSELLANE_LINK_SERVER_URL": f"https://127.0.0.1:{free_port()}",
        "TESSELLANE_LINK_UPDATE_URL": updates.origin,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display,
        "HOME": home,
        "XDG_DATA_HOME": data,
        "XDG_RUNTIME_DIR": runtime,
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
        "LANG": "C.UTF-8",
        "TESSELLANE_LINK_TEST_AUTOMATION": "1",
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        # Debug lines of the shell show which context menu it let through.
        "TESSELLANE_LINK_LOG": "info,tessellane_link_core=debug,tessellane_link_desktop::shell=debug",
    }
    for passthrough in PASSED_THROUGH:
        if passthrough in os.environ:
            env[passthrough] = os.environ[passthrough]
    env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(procs, env)

    # WebDriver starts the program itself; this wrapper records its pid and exit status.
    pid_file = os.path.join(tmp, "app.pid")
    rc_file = os.path.join(tmp, "app.rc")
    wrapper = os.path.join(tmp, "run-app.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"\"{args.app}\" \"$@\" >\"{tmp}/app.out\" 2>&1 &\n"
                "child=$!\n"
                f"echo $child >\"{pid_file}\"\n"
                "wait $child\n"
                f"echo $? >\"{rc_file}.tmp\" && mv \"{rc_file}.tmp\" \"{rc_file}\"\n")
    os.chmod(wrapper, 0o755)

    port = free_port()
    procs.start("WebKitWebDriver", ["WebKitWebDriver", f"--port={port}"], env=env,
                stdout=open(os.path.join(tmp, "webdriver.log"), "w"), stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    wait_for(lambda: wd.call("GET", "/status", timeout=2), what="WebKitWebDriver to answer")

    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": wrapper, "args": []}}}}
    session = wd.call("POST", "/session", caps)
    wd.session = session["sessionId"]
    app_pid = int(wait_for(lambda: open(pid_file).read().strip(), what="the program's pid"))
    procs.extra_pids.append(app_pid)
    log(f"session {wd.session}, program pid {app_pid}")

    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    log_file = os.path.join(data, "link", "logs", f"tessellane-link.log.{today}")

    # --- the window
    wait_for(lambda: wd.run("return document.readyState") == "complete", what="the page to load")
    url = wd.call("GET", "/url")
    check(url == "tessellane-app://localhost/index.html", f"the window shows the app's own page ({url})")

    rect = wd.call("GET", "/window/rect")
    check((rect["width"], rect["height"]) == (1280, 860), f"window opens at 1280 x 860 ({rect})")
    windows = wait_for(lambda: [w for w in x11_windows(display) if w[0] == "Tessellane Glimmerhold"],
                       what="an X window titled 'Tessellane Glimmerhold'")
    # GTK also names its small hidden client-leader window after the application.
    check(any(w[1:] == (1280, 860) for w in windows),
          f"the X window titled 'Tessellane Glimmerhold' is 1280 x 860 ({windows})")

    wd.call("POST", "/window/rect", {"width": 500, "height": 400})
    small = wait_for(lambda: wd.call("GET", "/window/rect"), what="the window size after shrinking")
    check(small["width"] >= 960 and small["height"] >= 640, f"the window cannot shrink below 960 x 640 ({small})")
    wd.call("POST", "/window/rect", {"width": 1280, "height": 860})

    # --- the page and its policy
    page = wd.run("return {title: document.title, root: !!document.getElementById('root'),"
                  " ipc: typeof window.__TESSELLANE_IPC__}")
    check(page["root"], f"the page has its root element (title {page['title']!r})")
    check(page["ipc"] == "object", "the page interface is installed")
    with open(os.path.join(args.assets, "index.html"), encoding="utf-8") as f:
        index_html = f.read()
    served = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "fetch('/rooms/some/route').then(async (r) => done({status: r.status, type: r.headers.get('content-type'),"
        " csp: r.headers.get('content-security-policy'), body: await r.text()}),"
        " (e) => done({error: String(e)}));")
    check("error" not in served, f"fetching a page path works ({served.get('error')})")
    check(served["status"] == 200 and served["body"] == index_html, "an unknown path serves /index.html")
    check(served["type"].startswith("text/html"), f"the page is served as HTML ({served['type']})")
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    check(served["csp"] == config["contentSecurityPolicy"],
          "the page carries the exact content security policy of config/app.json")

    blocked = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
        "document.head.appendChild(s); setTimeout(() => done(window.__inlineRan === undefined), 200);")
    check(blocked, "inline script does not run")

    frozen = wd.run("try { Object.prototype.__e2eAdded = 1; } catch (e) {} return ({}).__e2eAdded === undefined;")
    check(frozen, "Object.prototype is frozen")
    replaced = wd.run("try { window.__TESSELLANE_IPC__ = null; } catch (e) {}"
                      " return typeof window.__TESSELLANE_IPC__.invoke;")
    check(replaced == "function", "page script cannot replace the page interface")

    # --- the page claims no connection it was not told about (the program
    # has no get_backend_settings command yet, so the call fails)
    status_text = wait_for(lambda: wd.run(
        "const busy = document.querySelector('.session-restore-splash');"
        " const text = document.body.innerText;"
        " return !busy && text.trim() !== '' ? text : null;")
        if args.assets.rstrip("/").endswith("ui/dist") else wd.run("return document.body.innerText"),
        what="the page's start-up status")
    check("Connected to" not in status_text, f"the page names no server it got no answer about ({status_text!r})")
    if args.assets.rstrip("/").endswith("ui/dist"):
        # The page checks for updates as it starts: at the origin this run was given, on this computer.
        asked = wait_for(lambda: updates.paths or None, what="the update check to reach the loopback origin")
        check(asked[0] == "/desktop/updater.json", f"the updater asked the loopback update origin ({asked})")

    # --- commands through the page interface
    def invoke(cmd, cmd_args=None):
        return wd.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSELLANE_IPC__.invoke(arguments[0], arguments[1])"
            ".then((v) => done({ok: v}), (e) => done({err: e, type: typeof e}));",
            cmd, cmd_args if cmd_args is not None else {})

    echo = invoke("test_echo", {"roomId": "r1", "n": 3, "nested": {"list": [1, "two", None]}})
    check(echo.get("ok") == {"roomId": "r1", "n": 3, "nested": {"list": [1, "two", None]}},
          f"a command's result comes back through the bridge ({echo})")
    unknown = invoke("no_such_command")
    check(unknown.get("err") == "Command no_such_command not found" and unknown.get("type") == "string",
          f"an unknown command is rejected with its name ({unknown})")
    failing = invoke("test_fail", {"message": "network error: connection refused"})
    check(failing.get("err") == "network error: connection refused", f"a command error reaches the page ({failing})")
    refused = invoke("plugin:event|emit", {"event": "transfer-progress", "payload": {}})
    check(isinstance(refused.get("err"), str) and refused["err"].startswith("plugin:event|emit not allowed"),
          f"a shell command without a grant is refused, naming it ({refused})")
    refused_window = invoke("plugin:window|close")
    check(str(refused_window.get("err", "")).startswith("plugin:window|close not allowed"),
          "window commands are refused")

    bad_args = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TESSELLANE_IPC__.invoke('test_echo', [1, 2]).then((v) => done({ok: v}), (e) => done({err: e}));")
    check(bad_args.get("err") == "invalid arguments for test_echo: expected an object",
          f"arguments that are not an object are rejected ({bad_args})")
    raw = wd.run_async(
        "const done = arguments[arguments.length - 1]; const ch = window.webkit.messageHandlers.tessellane;"
        # An answer crosses as the text of the message's rejection.
        "const text = (p) => p.then((r) => 'resolved: ' + r, (e) => e.message);"
        "Promise.all([text(ch.postMessage({cmd: 'test_echo'})), text(ch.postMessage('{\"cmd\": 5}')),"
        " text(ch.postMessage('not json'))]).then(done, (e) => done(String(e)));")
    check(isinstance(raw, list) and [json.loads(r)["error"] for r in raw] == [
        "invalid ipc message: not a string", "invalid ipc message: cmd must be a string",
        "invalid ipc message: not JSON"], f"malformed messages sent around the bridge are refused ({raw})")

    # --- an event emitted from a worker thread
    payload = {"transferId": "t-1", "text": "</script><b>\u2028", "n": 7}
    got = wd.run_async(
        "const done = arguments[arguments.length - 1]; const ipc = window.__TESSELLANE_IPC__;"
        "const seen = [];"
        "ipc.listen('e2e-ping', (e) => seen.push(e)).then((id) =>"
        "  ipc.invoke('test_emit', {event: 'e2e-ping', payload: arguments[0]}).then(() => {"
        "    const started = Date.now();"
        "    const poll = () => seen.length ? done({id, seen}) :"
        "      (Date.now() - started > arguments[1] ? done({id, seen, timeout: true}) : setTimeout(poll, 20));"
        "    poll();"
        "  })).catch((e) => done({err: String(e)}));",
        payload, EVENT_SECONDS * 1000, timeout=EVENT_SECONDS + 30)
    check("err" not in got and not got.get("timeout"), f"the emitted event arrives ({got})")
    check(got["seen"][0] == {"event": "e2e-ping", "id": got["id"], "payload": payload},
          "the event carries its name, listener id and payload unchanged")
    after = wd.run_async(
        "const done = arguments[arguments.length - 1]; const ipc = window.__TESSELLANE_IPC__;"
        "const seen = [];"
        "ipc.listen('e2e-ping', (e) => seen.push(e)).then((id) => ipc.unlisten('e2e-ping', id))"
        ".then(() => ipc.invoke('test_emit', {event: 'e2e-ping', payload: 1}))"
        ".then(() => setTimeout(() => done(seen.length), 500)).catch((e) => done(String(e)));")
    check(after == 0, f"an unlistened handler receives nothing ({after})")

    # --- navigation lock and new windows
    opened = wd.run("return window.open('https://example.invalid/') === null;")
    check(opened, "new windows are refused")
    wd.run("window.location.href = 'https://example.invalid/'; return true;")
    time.sleep(1.0)
    check(wd.call("GET", "/url") == "tessellane-app://localhost/index.html", "navigation away from the app is refused")

    # --- frames: the app frames nothing, so no sub-frame document loads
    # (a same-origin frame's script could otherwise post commands)
    css = wd.run("const l = document.querySelector('link[rel=stylesheet]'); return l ? l.getAttribute('href') : null;")
    frames = wd.run_async(
        "const done = arguments[arguments.length - 1]; const srcs = arguments[0]; const out = {};"
        "let left = srcs.length;"
        "for (const src of srcs) { const f = document.createElement('iframe'); f.src = src; document.body.append(f);"
        "  setTimeout(() => { let href; try { href = f.contentWindow.location.href; } catch (e) { href = 'cross'; }"
        "    let html = ''; try { html = f.contentDocument.documentElement.outerHTML; } catch (e) {}"
        "    out[src] = {href, scripted: html.includes('<script')}; f.remove(); if (--left === 0) done(out); }, 1500); }",
        ["/index.html", "/rooms/frame-probe"] + ([css] if css else []))
    check(all(v["href"] in ("about:blank", "cross", "") and not v["scripted"] for v in frames.values()),
          f"same-origin frames load no document ({frames})")
    check(wait_for(lambda: any("frame navigation refused" in l for l in read_lines(log_file)),
                   what="the refused frame in the log"), "the refused frame is logged")
    # Frames of another origin (a web address, a data: document carrying a
    # script that would post a command) are refused at navigation and stay on
    # their initial blank document, which a loaded foreign page would not be.
    foreign = wd.run_async(
        "const done = arguments[arguments.length - 1]; const srcs = arguments[0]; const out = {};"
        "let left = srcs.length;"
        "for (const src of srcs) { const f = document.createElement('iframe'); f.src = src; document.body.append(f);"
        "  setTimeout(() => { let href; try { href = f.contentWindow.location.href; } catch (e) { href = 'cross'; }"
        "    out[src] = href; f.remove(); if (--left === 0) done(out); }, 1500); }",
        ["https://example.invalid/frame",
         "data:text/html,<script>window.webkit.messageHandlers.x.postMessage('{}')</script>"])
    check(all(v == "about:blank" for v in foreign.values()), f"frames of other origins never load ({foreign})")

    # --- window.close() from page script does not quit
    wd.run("window.close(); return true;")
    time.sleep(0.5)
    check(wd.call("GET", "/url") == "tessellane-app://localhost/index.html" and not os.path.exists(rc_file),
          "window.close() from the page leaves the program running")
    check(any("close request from the page ignored" in l for l in read_lines(log_file)),
          "the page's close request is logged")

    # --- the context menu: none over the page, editing entries over text fields
    wid = main_window_id(display)
    wd.run("const i = document.createElement('input'); i.id = 'e2e-input'; i.value = 'some text';"
           " i.style = 'position:fixed;left:20px;top:20px;width:200px;height:30px;z-index:99999';"
           " document.body.append(i); return true;")
    before = len(read_lines(log_file))
    right_click(display, wid, 700, 600)
    wait_for(lambda: any("context menu" in l for l in read_lines(log_file)[before:]), what="the context menu decision")
    menu_lines = [l for l in read_lines(log_file)[before:] if "context menu" in l]
    check(menu_lines and "context menu suppressed" in menu_lines[0], f"no browser menu over the page ({menu_lines})")
    press_escape(display)
    before = len(read_lines(log_file))
    right_click(display, wid, 60, 35)
    wait_for(lambda: any("context menu" in l for l in read_lines(log_file)[before:]), what="the text-field menu")
    menu_lines = [l for l in read_lines(log_file)[before:] if "context menu" in l]
    shown = menu_lines[0] if menu_lines else ""
    entries = shown.split("entries=", 1)[1].split(",") if "entries=" in shown else []
    check("paste" in entries and "select-all" in entries and all(e in (
        "cut", "copy", "paste", "paste-as-plain-text", "delete", "select-all", "insert-emoji", "input-methods",
        "unicode", "spelling") for e in entries), f"over a text field only editing entries are shown ({shown})")
    press_escape(display)
    time.sleep(0.3)

    # --- files dropped on the window reach the page as drag events with local paths
    drop_paths = [os.path.join(tmp, "drop dir", "clip é.mov"), os.path.join(tmp, "drop dir", "folder")]
    dropped = wd.run_async(
        "const done = arguments[arguments.length - 1]; const ipc = window.__TESSELLANE_IPC__; const seen = [];"
        "const names = ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'];"
        "Promise.all(names.map((n) => ipc.listen(n, (e) => seen.push([e.event, e.payload]))))"
        ".then(() => ipc.invoke('test_drop_files', {paths: arguments[0], x: 300, y: 200}))"
        ".then(() => { const started = Date.now();"
        "  const poll = () => seen.some((e) => e[0] === 'drag-drop') || Date.now() - started > arguments[1]"
        "    ? done(seen) : setTimeout(poll, 20);"
        "  poll(); }).catch((e) => done(String(e)));",
        drop_paths, EVENT_SECONDS * 1000, timeout=EVENT_SECONDS + 30)
    check(isinstance(dropped, list) and [e[0] for e in dropped] == ["drag-enter", "drag-over", "drag-drop"],
          f"a drop gives drag-enter, drag-over and drag-drop ({dropped})")
    check(dropped[0][1] == {"paths": drop_paths, "position": {"x": 300, "y": 200}}
          and dropped[1][1] == {"position": {"x": 304, "y": 204}}
          and dropped[2][1] == {"paths": drop_paths, "position": {"x": 304, "y": 204}},
          "the events carry the local paths and the position")

    # --- a real X drag of files from another program: the same events, with the files' paths
    real_dir = os.path.join(tmp, "real drop")
    os.makedirs(os.path.join(real_dir, "folder"))
    real_paths = [os.path.join(real_dir, "a file.txt"), os.path.join(real_dir, "folder")]
    open(real_paths[0], "w").write("x")
    wd.run("window.__e2eDrops = []; const ipc = window.__TESSELLANE_IPC__;"
           "for (const n of ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'])"
           "  ipc.listen(n, (e) => window.__e2eDrops.push([e.event, e.payload]));"
           "window.__e2eDomDrops = 0; document.addEventListener('drop', () => window.__e2eDomDrops++);"
           "return true;")
    time.sleep(0.3)
    source = start_drag_source(procs, args.drag_source, display, "uris",
                               ["file://" + urllib.request.pathname2url(p) for p in real_paths])
    x_drag(display, 640, 430)
    got_drop = wait_for(lambda: [e for e in wd.run("return window.__e2eDrops") if e[0] == "drag-drop"],
                        what="the page to receive the real drop")
    events = [e[0] for e in wd.run("return window.__e2eDrops")]
    check(events[0] == "drag-enter" and events[-1] == "drag-drop" and "drag-leave" not in events,
          f"a real file drag gives drag-enter ... drag-drop ({events})")
    check(got_drop[0][1]["paths"] == real_paths, f"the drop carries the local paths ({got_drop[0][1]})")
    check(wd.run("return window.__e2eDomDrops") == 0, "the file drag is not also a DOM drop")
    source.terminate()
    source.wait(timeout=5)

    # --- other drags still reach the web view: dropped text lands in a text area
    wd.run("const t = document.createElement('textarea'); t.id = 'e2e-area';"
           " t.style = 'position:fixed;left:400px;top:300px;width:500px;height:250px;z-index:99999';"
           " document.body.append(t); window.__e2eDrops = []; return true;")
    source = start_drag_source(procs, args.drag_source, display, "text", ["words dragged from elsewhere"])
    x_drag(display, 640, 430)
    # The drag is over once its source says so: after the drop, or with why it came to nothing.
    wait_for(lambda: [line for line in source.printed if line == "drag-end" or line.startswith("drag-failed")],
             what="the drag source to report the end of the text drag")
    check(not [line for line in source.printed if line.startswith("drag-failed")],
          f"the text drag ended in a drop (the drag source said {source.printed})")

    def dropped_text():
        return wd.run("return document.getElementById('e2e-area').value") or None

    area = wait_for(dropped_text, what="the dragged text in the text area")
    check("words dragged from elsewhere" in area, f"a text drag is handled by the web view ({area!r})")
    check(wd.run("return window.__e2eDrops.length") == 0, "and gives the page no file-drop events")
    source.terminate()
    source.wait(timeout=5)
    wd.run("document.getElementById('e2e-area').remove(); return true;")

    # --- an uncaught exception on a worker thread ends only that thread
    panicked = invoke("test_panic_in_thread", {"message": "e2e worker failure"})
    check(panicked.get("ok", 1) is None, f"the panicking command answered ({panicked})")
    wait_for(lambda: any("panic hook fired payload=e2e worker failure" in l for l in read_lines(log_file)),
             what="the worker's panic line")
    time.sleep(0.3)
    check(invoke("test_echo", {"alive": True}).get("ok") == {"alive": True} and not os.path.exists(rc_file),
          "the program keeps running after a worker thread's uncaught exception")

    # --- desktop integration seen from X: window class and dark theme variant
    check(f'"{APP_ID}", "{APP_ID}"' in xprop(display, wid, "WM_CLASS"),
          f"the window class is the application id ({xprop(display, wid, 'WM_CLASS')})")
    check('"dark"' in xprop(display, wid, "_GTK_THEME_VARIANT"),
          f"the dark theme is preferred ({xprop(display, wid, '_GTK_THEME_VARIANT')})")

    # --- the native folder chooser belongs to the window and says what it chooses
    started = wd.run_async(
        "const done = arguments[arguments.length - 1]; window.__pick = null;"
        "window.__TESSELLANE_IPC__.invoke('pick_download_directory', {defaultPath: arguments[0]})"
        ".then((v) => { window.__pick = {ok: v}; }, (e) => { window.__pick = {err: String(e)}; }); done(true);", tmp)
    check(started is True, "the folder chooser was asked for")
    xenv = dict(os.environ, DISPLAY=display)

    def chooser_window():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Choose a Download Folder$"], env=xenv,
                             capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    chooser = wait_for(chooser_window, what="the folder chooser titled 'Choose a Download Folder'")
    transient = re.search(r"window id # (0x[0-9a-f]+)", xprop(display, chooser, "WM_TRANSIENT_FOR"))
    check(transient is not None and int(transient.group(1), 16) == int(wid),
          f"the folder chooser is a dialog of the main window ({xprop(display, chooser, 'WM_TRANSIENT_FOR')}, main {wid})")
    check("_NET_WM_STATE_MODAL" in xprop(display, chooser, "_NET_WM_STATE"), "the folder chooser is modal")
    # No window manager runs here: give the dialog the focus, then press Escape as a user would. A
    # loaded machine may take the key before the dialog is ready for it, so press again until it answers.
    def dismissed():
        if chooser_window():
            subprocess.run(["xdotool", "windowfocus", "--sync", chooser], env=xenv, timeout=20)
            press_escape(display)
        return wd.run("return window.__pick")

    picked = wait_for(dismissed, what="the chooser's answer after Escape", interval=1.0)
    check(picked == {"ok": None}, f"a dismissed chooser answers no folder ({picked})")

    # --- screenshot
    shot = wd.call("GET", "/screenshot")
    png = base64.b64decode(shot)
    os.makedirs(args.out, exist_ok=True)
    shot_path = os.path.join(args.out, "e2e-window.png")
    with open(shot_path, "wb") as f:
        f.write(png)
    check(png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 1000, f"screenshot saved to {shot_path}")

    # --- web-process crashes: each reload waits twice as long as the last, from 1 s; the fifth
    # crash in a row shows the error page (after 16 s); the program lives on. Each kill waits for
    # the reload of the crash before it and for a web process other than the ones already
    # killed, however slowly a loaded machine starts it; the limits only catch a hang.
    def stamps(text):
        return [datetime.datetime.strptime(l[:26], "%Y-%m-%dT%H:%M:%S.%f")
                for l in read_lines(log_file) if text in l]

    waits = [1, 2, 4, 8, 16]
    killed = set()
    for n in range(len(waits)):
        if n:
            wait_for(lambda: len(stamps("reloading the page")) >= n, what=f"the reload after crash {n}")
        # Killed only once every new web process has reported itself to
        # WebKit (see has_reported_itself), however slowly it starts.
        def reported_web_processes():
            fresh = [p for p in web_processes(app_pid) if p not in killed]
            return fresh if fresh and all(has_reported_itself(p) for p in fresh) else None

        pids = wait_for(reported_web_processes, what="a new web process that has reported itself")
        for p in pids:
            killed.add(p)
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: len(stamps("web process ended")) >= n + 1, what=f"crash {n + 1} to be noticed")
    wait_for(lambda: stamps("showing the error page"), what="the error page after the last crash")
    ended, reloads = stamps("web process ended"), stamps("reloading the page")
    shown = reloads + stamps("showing the error page")
    paused = [round((shown[k] - ended[k]).total_seconds(), 3) for k in range(len(waits))]
    check(len(reloads) == 4 and all(p >= w - 0.01 for p, w in zip(paused, waits)),
          f"four reloads, then the error page, each after its wait of {waits} s ({paused} s)")
    time.sleep(1.0)
    check(len(stamps("reloading the page")) == 4 and not os.path.exists(rc_file),
          "no reload loop, and the program keeps running")

    # --- the web view's cache is under XDG_CACHE_HOME, not in the state directory
    cache_dir = os.path.join(tmp, "cache", "link", "webview")
    check(os.path.isdir(cache_dir) and os.listdir(cache_dir), f"the web cache is under $XDG_CACHE_HOME/link ({cache_dir})")
    check(not os.path.exists(os.path.join(data, "link", "webview", "cache")), "no cache in the state directory")

    # --- a second start hands its arguments to the running program and ends with 0
    plain_env = {k: v for k, v in env.items() if k != "TESSELLANE_LINK_TEST_AUTOMATION"}
    second = subprocess.run([args.app, "tessellane://open?room=e2e"], env=plain_env, timeout=EVENT_SECONDS,
                            capture_output=True, text=True)
    check(second.returncode == 0, f"a second start ends with exit code 0 ({second.returncode} {second.stderr[-300:]})")
    wait_for(lambda: any("second start forwarded arguments=1" in l for l in read_lines(log_file)),
             what="the running program to log the forwarded start")
    log("ok: the running program received the second start's argument")
    check(not os.path.exists(rc_file), "the first program is still running")

    # --- close the window the way the window manager does: exit code 0, log complete
    sent = send_close_request(display, "Tessellane Glimmerhold", only=int(main_window_id(display)))
    check(sent == 1, "a close request was sent to the main window")
    rc = wait_for(lambda: open(rc_file).read().strip(), what="the program to exit after the close request")
    check(rc == "0", f"closing the window ends the program with exit code 0 (got {rc})")

    check(os.path.isfile(log_file), f"today's log file exists ({log_file})")
    lines = read_lines(log_file)
    check(lines and "INFO tessellane_link_desktop: tessellane-link starting version=" in lines[0]
          and "0.1.7" in lines[0], f"the first log line is the start line ({lines[:1]})")
    check(any("main window close requested" in l for l in lines), "the close request was logged")
    check(any("tessellane-link exiting" in l for l in lines), "lines queued just before exit were written")

    # --- a failing set-up hook is fatal: exit status 101, logged through the panic hook
    fail_data = os.path.join(tmp, "data-setup-failure")
    os.makedirs(fail_data, mode=0o700)
    fail_env = dict(env, XDG_DATA_HOME=fail_data, TESSELLANE_LINK_TEST_SETUP_ERROR="e2e set-up failure")
    failed = subprocess.run([args.app], env=fail_env, timeout=EVENT_SECONDS, capture_output=True, text=True)
    message = "Failed to setup app: error encountered during setup hook: state error: e2e set-up failure"
    check(failed.returncode == 101, f"a failing set-up hook ends the program with 101 (got {failed.returncode})")
    check(message in failed.stderr, f"the fatal message is on standard error ({failed.stderr[-300:]!r})")
    fail_lines = read_lines(os.path.join(fail_data, "link", "logs", f"tessellane-link.log.{today}"))
    panic = [l for l in fail_lines if "ERROR panic: panic hook fired" in l]
    check(bool(panic) and message in panic[0] and re.search(r" location=desktop/src/\S+\.cpp:\d+$", panic[0]) is not None,
          f"the panic hook logged the failure with its location, relative to the repository ({panic})")

    # --- SIGTERM (session logout) and SIGINT (Ctrl-C) quit like Quit: exit 0, exit line written
    for sig in (signal.SIGTERM, signal.SIGINT):
        sig_data = os.path.join(tmp, f"data-{sig.name}")
        os.makedirs(sig_data, mode=0o700)
        sig_env = {k: v for k, v in env.items() if k != "TESSELLANE_LINK_TEST_AUTOMATION"}
        sig_env["XDG_DATA_HOME"] = sig_data
        proc = subprocess.Popen([args.app], env=sig_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        procs.extra_pids.append(proc.pid)
        sig_log = os.path.join(sig_data, "link", "logs", f"tessellane-link.log.{today}")
        wait_for(lambda: os.path.exists(sig_log) and len(x11_windows(display)) > 0
                 and any("tessellane-link starting" in l for l in read_lines(sig_log)), what="the program to start")
        time.sleep(1.0)
        proc.send_signal(sig)
        try:
            code = proc.wait(timeout=EVENT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure(f"{sig.name} did not end the program") from None
        sig_lines = read_lines(sig_log)
        check(code == 0, f"{sig.name} ends the program with exit code 0 (got {code})")
        check(any("termination signal received" in l for l in sig_lines)
              and any("tessellane-link exiting code=0" in l for l in sig_lines),
              f"{sig.name}: the signal and the exit line are in the log")

    # --- without a display: the reason on standard error, a panic line, exit 101
    nodisp_data = os.path.join(tmp, "data-no-display")
    os.makedirs(nodisp_data, mode=0o700)
    nodisp_env = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    nodisp_env["XDG_DATA_HOME"] = nodisp_data
    nodisp = subprocess.run([args.app], env=nodisp_env, timeout=EVENT_SECONDS, capture_output=True, text=True)
    check(nodisp.returncode == 101, f"without a display the program exits with 101 (got {nodisp.returncode})")
    check("cannot open display" in nodisp.stderr, f"and says why on standard error ({nodisp.stderr[-300:]!r})")
    nodisp_lines = read_lines(os.path.join(nodisp_data, "link", "logs", f"tessellane-link.log.{today}"))
    check(any("panic hook fired" in l and "cannot open display" in l for l in nodisp_lines),
          "the missing display is logged as a panic")


def main():
    args = preflight.arguments("app", "out", "assets", "config", "drag-source", "keep", required=("out",)).parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS + ("xprop", "gdbus"),
                         packages="packages xvfb, webkit2gtk-driver, dbus, xdotool, x11-utils, libglib2.0-bin"):
        return preflight.SKIP
    if not os.access(args.app, os.X_OK):
        print(f"FAILED: no program at {args.app}")
        return 1

    def on_alarm(signum, frame):
        raise Failure("the whole test ran out of time (400 s)")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(400)
    tmp = tempfile.mkdtemp(prefix="tl-e2e-")
    procs = Processes()
    ok = False
    try:
        test(args, procs, tmp)
        ok = True
    except Failure as e:
        print(f"FAILED: {e}", flush=True)
        for name in ("app.out", "webdriver.log"):
            path = os.path.join(tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name} (last lines)\n" + "".join(f.readlines()[-40:]))
    finally:
        signal.alarm(0)
        procs.stop_all()
        if args.keep or not ok:
            print(f"temporary folder kept: {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if ok:
        print("PASSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
