#!/usr/bin/python3
"""A driver for user journeys through the real tessellane-link window.

One `Journey` owns everything a journey needs and stops it again: the
development backend (port chosen by the system, data in the journey's own
temporary folder), a loopback listener the program asks for updates, Xvfb (display chosen through -displayfd), a session bus
without a Secret Service (or the one the caller runs under), WebKitWebDriver
on a free port, and the program itself, started by WebDriver so the page can
be driven. Steps are small methods a test chains:

    with Journey(app=..., source=..., drag_source=...) as j:
        j.start()
        j.sign_in("demo@tessellane.test", "demo-password")
        j.open_room("Aurora Campaign")
        j.open_folder("Footage/Day 1")
        j.real_drop(["/tmp/x/shots"], to=(640, 430))
        j.wait_toast("Queued 3 uploads")

Pages are found through what a user sees (room names, accessible names,
labelled fields) or stable data attributes (`data-folder-path`); clicks and
typing go through WebDriver element commands, which WebKit turns into real
input events of the web view. Anything the page cannot show is read through
`invoke` (the page's command interface) or the program's files.

Standard library only. Failures raise `Failure` (from e2e_window).
"""

import base64
import datetime
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window as w  # noqa: E402
import preflight  # noqa: E402

Failure = w.Failure
check = w.check
log = w.log
wait_for = w.wait_for
EVENT_SECONDS = w.EVENT_SECONDS

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
DEMO_EMAIL = "demo@tessellane.test"
DEMO_PASSWORD = "demo-password"
MAIN_TITLE = "Tessellane Glimmerhold"

# Finds a visible element by what a user reads: its aria-label, or its text.
_FIND_BY_NAME = """
const [selector, name, exact] = arguments;
const visible = (e) => e.getClientRects().length > 0;
const named = (e) => {
  const label = (e.getAttribute('aria-label') || '').trim();
  const text = (e.innerText || '').trim();
  return exact ? (label === name || text === name) : (label.includes(name) || text.includes(name));
};
return [...document.querySelectorAll(selector)].find((e) => visible(e) && named(e)) || null;
"""

# Holds the page's animation frames back (what it draws lags what it knows)
# from the first frame after which `selector`'s first match no longer reads
# `first`, for `ms` or until a pointer button goes down: the frames held then
# run at once, so the page redraws while that click is under way.
_HOLD_FRAMES = """
const [ms, selector, first] = arguments;
const frame = window.requestAnimationFrame.bind(window);
let held = null;
let done = false;
const release = () => {
  if (done) return;
  done = true;
  window.requestAnimationFrame = frame;
  const due = held || [];
  held = null;
  for (const fn of due) fn(performance.now());
};
const moved = () => {
  const e = document.querySelector(selector);
  return e !== null && e.innerText.trim() !== first;
};
const hold = () => {
  if (!done && !held && moved()) {
    held = [];
    setTimeout(release, ms);
  }
};
window.requestAnimationFrame = (fn) => {
  if (held) return held.push(fn), 0;
  return frame((t) => {
    fn(t);
    setTimeout(hold, 0);  // once the page has drawn what the frame brought
  });
};
document.addEventListener('mousedown', () => held && release(), { capture: true });
"""

# The control of a <label> whose text is `name`.
_FIND_FIELD = """
const name = arguments[0];
const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === name);
return label ? label.control : null;
"""


# A session bus with no service folders: nothing on it can be started on
# demand (no Secret Service, no accessibility bus), as on a bare desktop.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def write_bus_config(folder):
    """Writes BUS_CONFIG into `folder` (its sockets go there too); returns the file's path."""
    path = os.path.join(folder, "session-bus.conf")
    with open(path, "w") as f:
        f.write(BUS_CONFIG.format(dir=folder))
    return path


class Journey:
    def __init__(self, app, source, drag_source=None, out=None, own_bus=True, keep=False, prefix="tl-journey-",
                 stall_drag_source=0.0, late_draw=0.0):
        self.app = app
        self.source = source
        self.drag_source = drag_source
        # Seconds the drag source is held off the CPU (SIGSTOP) from just
        # before the release: a loaded machine's worst case, on demand.
        self.stall_drag_source = stall_drag_source
        # Seconds the page's drawing is held back by `hold_drawing()`.
        self.late_draw = late_draw
        self.out = out
        self.own_bus = own_bus
        self.keep = keep
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.procs = w.Processes()
        self.origin = None
        self.updates = None  # the loopback origin the program asks for updates (e2e_window.LoopbackListener)
        self.display = None
        self.env = None
        self.wd = None
        self.app_pid = None
        self.rc_file = os.path.join(self.tmp, "app.rc")
        self.ok = False
        self.home, self.data, self.runtime = (os.path.join(self.tmp, n) for n in ("home", "data", "runtime"))
        for d in (self.home, self.data, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)

    # --- life cycle -----------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.dump()
        self.stop()
        return False

    def stop(self):
        self.procs.stop_all()
        # The wrapper WebDriver started records the program's exit status once
        # it has ended; let it do so before the folder goes.
        deadline = time.monotonic() + 5
        while self.app_pid and self.exited() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.ok and not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            print(f"temporary folder kept: {self.tmp}", flush=True)

    def dump(self, names=("app.out", "backend.log", "webdriver.log")):
        """Prints the last lines of the journey's logs, for a failure report."""
        for name in names:
            path = os.path.join(self.tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name} (last lines)\n" + "".join(f.readlines()[-40:]), flush=True)
        path = self.log_file()
        if os.path.exists(path):
            print("--- program log (last lines)\n" + "\n".join(w.read_lines(path)[-40:]), flush=True)

    def log_file(self):
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        return os.path.join(self.data, "link", "logs", f"tessellane-link.log.{today}")

    def log_lines(self):
        path = self.log_file()
        return w.read_lines(path) if os.path.exists(path) else []

    def start_backend(self):
        port_file = os.path.join(self.tmp, "backend.port")
        self.procs.start("dev-backend",
                         ["/usr/bin/python3", os.path.join(self.source, "tools/dev-backend/server.py"),
                          "--enable-control", "--exit-with-parent", "--port-file", port_file,
                          "--data-dir", os.path.join(self.tmp, "backend-data")],
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "backend.log"), "w"))
        port = wait_for(lambda: open(port_file).read().strip() if os.path.exists(port_file) else None,
                        what="the development backend")
        self.origin = f"http://127.0.0.1:{port}"
        return self.origin

    def backend_control(self, method, path, body=None):
        """A call to the backend's test interface (/__control): its JSON answer."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.origin + "/__control" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=EVENT_SECONDS) as resp:
            raw = resp.read()
        return json.loads(raw) if raw else None

    def start(self, app_args=(), backend=True, extra_env=None):
        """Backend, display, bus, WebDriver, then the program with `app_args` (and `extra_env`
        in its environment); waits for the page."""
        if backend and not self.origin:
            self.start_backend()
        self.display = w.start_xvfb(self.procs)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display, "HOME": self.home,
               "XDG_DATA_HOME": self.data, "XDG_RUNTIME_DIR": self.runtime,
               "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"), "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
               "LANG": "C.UTF-8", "TESSELLANE_LINK_TEST_AUTOMATION": "1",
               "TESSELLANE_LINK_LOG": os.environ.get("TESSELLANE_LINK_LOG", "info,tessellane_link_core=debug")}
        if self.origin:
            env["TESSELLANE_LINK_SERVER_URL"] = self.origin
        # Updates are asked for on this computer, never at the built-in origin.
        if self.updates is None:
            self.updates = w.LoopbackListener()
        env["TESSELLANE_LINK_UPDATE_URL"] = self.updates.origin
        env.update(extra_env or {})
        for passthrough in w.PASSED_THROUGH:
            if passthrough in os.environ:
                env[passthrough] = os.environ[passthrough]
        if self.own_bus:
            # Without a Secret Service on the bus, sessions last for the run only.
            bus = self.procs.start("dbus-daemon", ["dbus-daemon", "--config-file", write_bus_config(self.tmp),
                                                   "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
            address = bus.stdout.readline().strip()
            if not address:
                raise Failure("dbus-daemon did not print its address")
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        self.env = env

        pid_file = os.path.join(self.tmp, "app.pid")
        wrapper = os.path.join(self.tmp, "run-app.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"{shlex.quote(self.app)} \"$@\" >\"{self.tmp}/app.out\" 2>&1 &\n"
                    "child=$!\n"
                    f"echo $child >\"{pid_file}\"\n"
                    "wait $child\n"
                    f"echo $? >\"{self.rc_file}.tmp\" && mv \"{self.rc_file}.tmp\" \"{self.rc_file}\"\n")
        os.chmod(wrapper, 0o755)
        port = w.free_port()
        self.procs.start("WebKitWebDriver", ["WebKitWebDriver", f"--port={port}"], env=env,
                         stdout=open(os.path.join(self.tmp, "webdriver.log"), "w"), stderr=subprocess.STDOUT)
        self.wd = w.WebDriver(port)
        wait_for(lambda: self.wd.call("GET", "/status", timeout=2), what="WebKitWebDriver to answer")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": wrapper,
                                                                             "args": list(app_args)}}}}
        self.wd.session = self.wd.call("POST", "/session", caps)["sessionId"]
        self.app_pid = int(wait_for(lambda: open(pid_file).read().strip(), what="the program's pid"))
        self.procs.extra_pids.append(self.app_pid)
        wait_for(lambda: self.wd.run("return document.readyState") == "complete", what="the page to load")
        log(f"program pid {self.app_pid} on {self.display}, backend {self.origin}")

    def exited(self):
        """The program's exit code once it has ended, else None."""
        return open(self.rc_file).read().strip() if os.path.exists(self.rc_file) else None

    def plain_env(self):
        """The program's environment without the automation switch (a start as a user makes it)."""
        return {k: v for k, v in self.env.items() if k != "TESSELLANE_LINK_TEST_AUTOMATION"}

    def second_start(self, args, timeout=EVENT_SECONDS):
        """Starts the program again with `args`; returns (exit code, seconds taken, stderr)."""
        started = time.monotonic()
        try:
            done = subprocess.run([self.app] + list(args), env=self.plain_env(), timeout=timeout,
                                  capture_output=True, text=True)
        except subprocess.TimeoutExpired:
            raise Failure(f"a second start with {args} did not end within {timeout} s") from None
        return done.returncode, time.monotonic() - started, done.stderr

    # --- the page -------------------------------------------------------------

    def run(self, script, *args, timeout=EVENT_SECONDS):
        return self.wd.run(script, *args, timeout=timeout)

    def invoke(self, cmd, cmd_args=None, timeout=EVENT_SECONDS):
        """Calls a command through the page interface: {"ok": value} or {"err": error}."""
        return self.wd.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSELLANE_IPC__.invoke(arguments[0], arguments[1])"
            ".then((v) => done({ok: v}), (e) => done({err: e}));",
            cmd, cmd_args if cmd_args is not None else {}, timeout=timeout)

    def record_events(self, names, into="__journeyEvents"):
        """Listens to `names` through the page interface; `events(into)` reads what arrived."""
        got = self.wd.run_async(
            "const done = arguments[arguments.length - 1]; const [names, into] = [arguments[0], arguments[1]];"
            "window[into] = []; const ipc = window.__TESSELLANE_IPC__;"
            "Promise.all(names.map((n) => ipc.listen(n, (e) => window[into].push([e.event, e.payload]))))"
            ".then(() => done(true), (e) => done(String(e)));",
            list(names), into)
        check(got is True, f"listening to {names} ({got})")

    def events(self, into="__journeyEvents"):
        return self.run(f"return window[{into!r}] || []")

    def hold_drawing(self, selector, first):
        """With `late_draw` set: once the page has drawn a frame after which
        `selector`'s first match no longer reads `first`, it draws nothing new
        for that long or until the next pointer press, which it then meets
        with a redraw. A loaded machine's worst case for a click, on demand."""
        if self.late_draw:
            self.run(_HOLD_FRAMES, int(self.late_draw * 1000), selector, first)
            log(f"the page's drawing is held back for {self.late_draw} s once {selector!r} moves from {first!r}")

    def find(self, css, timeout=EVENT_SECONDS):
        """The first visible element matching `css`, waiting for it."""
        return wait_for(lambda: self.run("return [...document.querySelectorAll(arguments[0])]"
                                         ".find((e) => e.getClientRects().length > 0) || null", css),
                        timeout, f"an element {css!r}")

    def by_name(self, name, selector="button, [role=button], a", exact=True, timeout=EVENT_SECONDS):
        """The first visible element of `selector` whose aria-label or text is `name`."""
        return wait_for(lambda: self.run(_FIND_BY_NAME, selector, name, exact), timeout, f"{selector!r} named {name!r}")

    def field(self, label, timeout=EVENT_SECONDS):
        """The input a <label> with the text `label` belongs to."""
        return wait_for(lambda: self.run(_FIND_FIELD, label), timeout, f"the field {label!r}")

    def click(self, target, timeout=EVENT_SECONDS):
        """A real pointer click. `target` is an element, or a function that finds
        it: a page that re-renders between finding and clicking leaves a stale
        reference, and one still sliding in or covered for a moment by an
        animation is not yet interactable; either way the element is found
        again and clicked, until the deadline."""
        # An element given as such cannot be found again once stale.
        passing = ("element not interactable", "element click intercepted")
        if callable(target):
            passing += ("stale element reference",)
        deadline = time.monotonic() + timeout
        while True:
            element = target() if callable(target) else target
            try:
                self.wd.call("POST", f"/element/{element[ELEMENT_KEY]}/click", {})
                return
            except Failure as e:
                if not any(p in str(e) for p in passing) or time.monotonic() > deadline:
                    raise
            time.sleep(0.1)

    def click_named(self, name, selector="button, [role=button], a", timeout=EVENT_SECONDS):
        """Finds the visible element named `name` and clicks it in one page script,
        so a page that re-renders it between finding and clicking cannot leave a
        stale reference behind."""
        script = (
            "const [sel, name] = arguments;"
            "for (const e of document.querySelectorAll(sel)) {"
            "  const label = e.getAttribute('aria-label') || (e.innerText || '').trim();"
            "  if (label === name && e.offsetParent !== null && !e.disabled) { e.click(); return true; }"
            "}"
            "return null;"
        )
        return wait_for(lambda: self.run(script, selector, name), timeout, f"{selector!r} named {name!r} to click")

    def type(self, element, text):
        self.wd.call("POST", f"/element/{element[ELEMENT_KEY]}/clear", {})
        self.wd.call("POST", f"/element/{element[ELEMENT_KEY]}/value", {"text": text})

    def text(self, css):
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.innerText : null", css)

    def texts(self, css):
        return self.run("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim())", css)

    def toasts(self):
        return self.texts(".toast-message")

    def wait_toast(self, text, timeout=EVENT_SECONDS):
        return wait_for(lambda: text in self.toasts(), timeout, f"the toast {text!r}")

    def screenshot(self, name):
        """Saves the window's picture as <out>/<name>.png when an output folder was given."""
        if not self.out:
            return None
        png = base64.b64decode(self.wd.call("GET", "/screenshot"))
        os.makedirs(self.out, exist_ok=True)
        path = os.path.join(self.out, f"{name}.png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    # --- journey steps --------------------------------------------------------

    def sign_in(self, email=DEMO_EMAIL, password=DEMO_PASSWORD):
        """Signs in on the login screen; returns once the signed-in screen names the account."""
        self.find(".login-screen")
        self.type(self.field("Email"), email)
        self.type(self.field("Password"), password)
        self.click(lambda: self.by_name("Sign in", selector="button[type=submit], button"))
        wait_for(lambda: self.text(".download-session-title") == email, what=f"the signed-in screen for {email}")

    def open_room(self, name):
        """Selects a room in the room list; returns once its file browser shows its root."""
        self.click(lambda: self.by_name(name, selector=".download-room-item", exact=False))
        wait_for(lambda: self.run("const a = document.querySelector('.download-room-item-active');"
                                  " return a && a.innerText.includes(arguments[0]);", name),
                 what=f"the room {name!r} to be selected")
        self.find("[data-folder-path], [data-file-id], .download-empty-inline")

    def open_folder(self, path):
        """Opens the folders of `path` ("Footage/Day 1") one level after the other."""
        parts = path.split("/")
        shown = ("return [...document.querySelectorAll('.column-pane-current')].some((e) =>"
                 " e.getAttribute('aria-label') === arguments[0] && e.getClientRects().length > 0)")
        for depth in range(1, len(parts) + 1):
            current = "/".join(parts[:depth])
            contents = f"{parts[depth - 1]} folder contents"
            # A click that lands while the page re-renders the columns (a
            # listing arriving, a refresh) can be lost: the level is clicked
            # again until it is the current column.
            deadline = time.monotonic() + EVENT_SECONDS
            while True:
                self.click(lambda: self.find(f'[data-folder-path="{current}"]'))
                settle = time.monotonic() + 10
                while time.monotonic() < settle and not self.run(shown, contents):
                    time.sleep(0.2)
                if self.run(shown, contents):
                    break
                if time.monotonic() > deadline:
                    raise Failure(f"the folder {current!r} did not open")
        wait_for(lambda: self.run("return [...document.querySelectorAll('[aria-label]')].some((e) =>"
                                  " e.getAttribute('aria-label') === arguments[0] && e.getClientRects().length > 0)",
                                  f"{parts[-1]} folder contents"), what=f"the folder {path!r} to be shown")

    def hook_drop(self, paths, x=640, y=430):
        """A drop through the shell's test hook (no X drag)."""
        r = self.invoke("test_drop_files", {"paths": list(paths), "x": x, "y": y})
        check("err" not in r, f"the test drop was handled ({r})")

    def real_drag_over(self, paths, to=(640, 430)):
        """Starts a real X drag of `paths` (file:// URIs) from another program and holds it over `to`.

        `finish_drag()` releases it. Needs the drag-source helper."""
        if not self.drag_source:
            raise Failure("this journey has no drag-source helper")
        uris = ["file://" + urllib.request.pathname2url(p) for p in paths]
        self._drag_source = w.start_drag_source(self.procs, self.drag_source, self.display, "uris", uris)
        self._drag_events_from = len(self.events())
        to_x, to_y = to
        self.pointer("mousemove", "1580", "180", "mousedown", "1", "sleep", "0.3", "mousemove", "1560", "185",
                     "sleep", "0.2", "mousemove", "1300", "250", "sleep", "0.2", "mousemove", str(to_x - 20),
                     str(to_y - 10), "sleep", "0.3", "mousemove", str(to_x), str(to_y), "sleep", "0.3")

    def pointer(self, *steps):
        """Real pointer input on the journey's display (xdotool's commands)."""
        subprocess.run(["xdotool"] + list(steps), env=dict(os.environ, DISPLAY=self.display), check=True,
                       timeout=EVENT_SECONDS)

    def kill_drag_source(self):
        """Kills the source of the held drag (SIGKILL), as a crash would: it sends no drop and no leave."""
        source = self._drag_source
        source.kill()
        source.wait(timeout=EVENT_SECONDS)
        self._drag_source = None

    def finish_drag(self):
        source = getattr(self, "_drag_source", None)
        stall = None
        if source and self.stall_drag_source:
            os.kill(source.pid, signal.SIGSTOP)
            stall = threading.Timer(self.stall_drag_source, os.kill, (source.pid, signal.SIGCONT))
            stall.start()
            log(f"the drag source is held off the CPU for {self.stall_drag_source} s")
        try:
            self.pointer("mouseup", "1")
            if source:
                # The source goes once its drag is over: it says so itself, or
                # the page has seen the drop or the leave. What it printed
                # before the release (the window asks for the data at the
                # first motion) tells nothing about the release.
                def over():
                    ended = [line for line in source.printed if line == "drag-end" or line.startswith("drag-failed")]
                    seen = self.events()[self._drag_events_from:]
                    return ended or [e for e, _ in seen if e in ("drag-drop", "drag-leave")]

                log(f"the drag is over: {wait_for(over, what='the end of the drag, after the release')}")
                source.terminate()
                source.wait(timeout=5)
                self._drag_source = None
        finally:
            if stall:
                stall.join()

    def real_drop(self, paths, to=(640, 430)):
        self.real_drag_over(paths, to)
        self.finish_drag()

    def queue_status(self):
        r = self.invoke("queue_status")
        if "ok" not in r:
            raise Failure(f"queue_status failed ({r})")
        return r["ok"]


def run(body, j, seconds, what="the journey"):
    """Runs `body(j)` within `seconds`, then stops the journey (its logs are
    printed on a failure). Prints PASSED or FAILED; returns 0 or 1."""

    def on_alarm(*_):
        raise Failure(f"{what} ran out of time ({seconds} s)")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(seconds)
    reason = ""
    try:
        body(j)
        j.ok = True
    except Failure as e:
        reason = f": {e}"
        print(f"FAILED{reason}", flush=True)
        j.dump()
    finally:
        signal.alarm(0)
        j.stop()
    # The reason once more after the logs, where a shortened output still shows it.
    print("PASSED" if j.ok else f"FAILED{reason}")
    return 0 if j.ok else 1


def main(body, prefix, seconds, drag_source=False, late_draw=False):
    """The entry of a journey through the built web UI: reads --app, --source,
    --assets, --out, --keep (and --drag-source), skips (77) when a tool or the
    built UI is missing, else runs `body(j)` in a fresh Journey (see `run`)."""
    ap = preflight.arguments("app", "source", *(["drag-source"] if drag_source else []), "assets", "out", "keep")
    if drag_source:
        ap.add_argument("--stall-drag-source", type=float, default=0.0, metavar="SECONDS",
                        help="hold the drag source off the CPU this long from just before the release")
    if late_draw:
        ap.add_argument("--late-draw", type=float, default=0.0, metavar="SECONDS",
                        help="hold the page's drawing back this long (or until a press) where the journey asks")
    args = ap.parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS, assets=args.assets):
        return preflight.SKIP
    j = Journey(args.app, args.source, drag_source=args.drag_source if drag_source else None, out=args.out,
                keep=args.keep, prefix=prefix, stall_drag_source=args.stall_drag_source if drag_source else 0.0,
                late_draw=args.late_draw if late_draw else 0.0)
    return run(body, j, seconds)
