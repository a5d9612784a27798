#!/usr/bin/python3
"""Links opened through the desktop bus, with the real program and `gio open`.

The program, installed in a folder named `My Apps $HOME 100% "q"`, registers
itself at start as the handler of "tessellane:" links with a D-Bus activatable
desktop entry and a D-Bus service file under XDG_DATA_HOME. A launcher that honours that (GLib's, as `gio open` and
GLib-based desktops use) hands a link to the program with the bus's
org.freedesktop.Application.Open, so the link never stands in a command line
of the program: another user polling every /proc/*/cmdline as fast as it can
must never read the link's token there (the launcher's own command line,
`gio open <link>`, is the launcher's business and is left out).

1. The program runs: `gio open` hands it a link, which reaches the page as
   "deep-link-open" with its token.
2. The program does not run: `gio open` makes the session bus start it from
   the service file (as "tessellane-link --gapplication-service"), and the
   page reads the link as the start's own (`current_deep_link_intents`).
   WebDriver drives the process the bus started: the "browser" it launches is
   a small script that passes WebDriver's inspector address to the bus's
   activation environment and runs `gio open`.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool missing).
"""
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
import preflight  # noqa: E402
from journey import check, log, wait_for  # noqa: E402

# A token of this run alone: a run beside it on the same machine (another
# checkout's tests) must not be taken for a leak of this one.
TOKEN = f"bus-secret-{secrets.token_hex(8)}"
RUNNING_LINK = f"tessellane://review?slug=harbor&token={TOKEN}"
STARTING_LINK = f"tessellane://review?slug=aurora&token={TOKEN}"

# Another local user's view: every process's command line, read again and
# again until told to stop; what held the token is written out at the end.
POLLER = r"""
import json, os, sys
token, out, ready, stop = os.environ["TL_POLL_TOKEN"].encode(), sys.argv[1], sys.argv[2], sys.argv[3]
hits, scans = {}, 0

def scan():
    global scans
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid in hits:
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                raw = f.read()
            if token in raw:
                with open(f"/proc/{pid}/comm") as f:
                    hits[pid] = [f.read().strip(), raw.decode(errors="replace")]
        except OSError:
            pass
    scans += 1

# One whole scan before it says it is ready, and one more once told to stop,
# so that it was reading from before what it watches began until after it ended.
scan()
open(ready, "w").close()
while not os.path.exists(stop):
    scan()
scan()
with open(out, "w") as f:
    json.dump({"scans": scans, "hits": hits}, f)
"""


class Poller:
    def __init__(self, j, name):
        self.out = os.path.join(j.tmp, f"{name}.json")
        self.stop_file = os.path.join(j.tmp, f"{name}.stop")
        ready = os.path.join(j.tmp, f"{name}.ready")
        # The token reaches the poller in its environment, which other users cannot read.
        self.proc = j.procs.start(f"poller {name}", ["/usr/bin/python3", "-c", POLLER, self.out, ready, self.stop_file],
                                  env=dict(os.environ, TL_POLL_TOKEN=TOKEN))
        # Watching starts once it has read every command line once: on a loaded
        # machine the interpreter may start later than what it is to watch.
        def reading():
            if os.path.exists(ready):
                return "reading"
            return "ended" if self.proc.poll() is not None else None

        if wait_for(reading, what=f"the poller {name} to be reading") == "ended":
            raise jr.Failure(f"the poller {name} ended before it was ready")

    def finish(self, launcher_pids, expect_clean=True):
        """Stops polling; checks that no command line but the launchers' held the token."""
        open(self.stop_file, "w").close()
        self.proc.wait(timeout=30)
        with open(self.out) as f:
            got = json.load(f)
        others = {pid: hit for pid, hit in got["hits"].items() if int(pid) not in launcher_pids}
        seen = [pid for pid in got["hits"] if int(pid) in launcher_pids]
        log(f"{got['scans']} scans of every command line; the launcher's own seen: {bool(seen)}")
        check(got["scans"] >= 3, f"the poller read the command lines before, during and after ({got['scans']} scans)")
        if not expect_clean:
            log(f"the token was read from a command line: {bool(others)} ({others})")
            return
        check(not others, f"no command line of the program or anything else held the token ({others})")


def bus_env(j):
    """The launcher's environment: the program's bus and data, and no system entries."""
    env = j.plain_env()
    env["XDG_DATA_DIRS"] = os.path.join(j.tmp, "system-data")
    os.makedirs(env["XDG_DATA_DIRS"], exist_ok=True)
    return env


def registered(j, app_id):
    entry = os.path.join(j.data, "applications", f"{app_id}.desktop")
    service = os.path.join(j.data, "dbus-1", "services", f"{app_id}.service")
    if not (os.path.exists(entry) and os.path.exists(service)):
        return None
    with open(entry) as f:
        return f.read()


def link_opened_while_running(j, app_id):
    j.start()
    entry = wait_for(lambda: registered(j, app_id), what="the program to register its entry and service file")
    check("\nDBusActivatable=true\n" in entry, "the handler entry is D-Bus activatable")
    # GLib refuses an entry whose program path holds a "%": the program is named by its link.
    link = os.path.join(j.data, "link", "bin", "tessellane-link")
    check(f"\nExec={link} %u\n" in entry and os.path.realpath(link) == j.app,
          f"the handler entry names the program by a link without \"%\" ({entry!r})")
    j.record_events(["deep-link-open", "deep-link-error"])
    poller = Poller(j, "running")
    gio = subprocess.Popen(["gio", "open", RUNNING_LINK], env=bus_env(j), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    _, err = gio.communicate(timeout=60)
    check(gio.returncode == 0, f"gio open succeeds ({err.strip()})")
    got = wait_for(lambda: j.events() or None, what="the link's event in the running program")
    time.sleep(1.0)  # a repeated delivery, or a later start's command line, would show by now
    poller.finish({gio.pid})
    got = j.events()
    check([e[0] for e in got] == ["deep-link-open"] and got[0][1]["token"] == TOKEN
          and got[0][1]["rawUrl"] == RUNNING_LINK, f"the running program received the whole link once ({got})")
    check(not any("second start forwarded" in line for line in j.log_lines()),
          "no later start of the program was run for it")
    check(any("links opened over the desktop bus links=1" in line for line in j.log_lines()),
          "the link came over the bus")
    log("ok: a link opened with gio reaches the running program over the bus")

    # For comparison, what a launcher that runs the entry's Exec line does: the link is an argument
    # of the later start, and readable until that process has overwritten it.
    poller = Poller(j, "exec-line")
    code, _, _ = j.second_start([RUNNING_LINK], timeout=30)
    check(code == 0, f"a later start with the link on its command line hands it over ({code})")
    poller.finish(set(), expect_clean=False)


def link_opened_while_not_running(j, app_id):
    # The first program ends; its files stay.
    os.kill(j.app_pid, signal.SIGTERM)
    wait_for(lambda: j.exited() is not None, what="the first program to end")
    lines = j.log_lines()
    stopped = [i for i, line in enumerate(lines) if "transfer engine stopped" in line]
    exits = [i for i, line in enumerate(lines) if "tessellane-link exiting code=0" in line]
    check(bool(stopped) and bool(exits) and stopped[-1] < exits[-1],
          "the program stopped its transfer engine before it ended")
    j.procs.extra_pids.remove(j.app_pid)
    os.remove(j.rc_file)

    # The "browser" WebDriver starts: hands the inspector address to the processes the bus starts,
    # opens the link, and stays while the program the bus started runs.
    link_file = os.path.join(j.tmp, "link.txt")
    with open(link_file, "w") as f:
        f.write(STARTING_LINK)
    gio_pid_file = os.path.join(j.tmp, "gio.pid")
    opener = os.path.join(j.tmp, "open-over-bus.sh")
    bus_call = ("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\n"
                f"{bus_call}UpdateActivationEnvironment "
                "\"{'WEBKIT_INSPECTOR_SERVER': '$WEBKIT_INSPECTOR_SERVER', "
                "'DBUS_SESSION_BUS_ADDRESS': '$DBUS_SESSION_BUS_ADDRESS'}\" >/dev/null || exit 1\n"
                f"XDG_DATA_DIRS='{j.tmp}/system-data' gio open \"$(cat '{link_file}')\" &\n"
                f"echo $! >'{gio_pid_file}'\n"
                "wait $! || exit 1\n"
                f"while {bus_call}NameHasOwner {app_id} | grep -q true; do sleep 0.2; done\n")
    os.chmod(opener, 0o755)
    os.makedirs(os.path.join(j.tmp, "system-data"), exist_ok=True)

    poller = Poller(j, "starting")
    real_app = j.app
    j.app = opener
    try:
        j.start()  # a display, bus and WebDriver of their own; WebDriver connects to what the bus started
    finally:
        j.app = real_app
    owner = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                            app_id], env=j.env, capture_output=True, text=True, timeout=30)
    pid = int(owner.stdout.strip().strip("(),").split()[-1].rstrip(","))
    # The bus marks what it starts in the environment it gives it.
    with open(f"/proc/{pid}/environ", "rb") as f:
        environ = f.read().split(b"\0")
    check(os.readlink(f"/proc/{pid}/exe") == real_app and b"DBUS_STARTER_BUS_TYPE=session" in environ,
          f"the session bus started the program ({os.readlink(f'/proc/{pid}/exe')})")
    check(sum("links opened over the desktop bus links=1" in line for line in j.log_lines()) == 2,
          "the link came over the bus")
    now = j.invoke("current_deep_link_intents").get("ok")
    check(isinstance(now, list) and len(now) == 1 and now[0]["token"] == TOKEN and now[0]["slug"] == "aurora",
          f"the program the bus started has the whole link as its start's link ({now})")
    check(j.invoke("test_echo", {"alive": 1}).get("ok") == {"alive": 1}, "and answers the page")
    time.sleep(0.5)
    with open(gio_pid_file) as f:
        gio_pid = int(f.read().strip())
    poller.finish({gio_pid})
    os.kill(pid, signal.SIGTERM)
    log("ok: a link opened with gio starts the program over the bus, and it gets the link")


def test(j, app_id):
    # The session buses the journey starts may start the program from its service folder.
    services = os.path.join(j.data, "dbus-1", "services")
    os.makedirs(services, exist_ok=True)
    jr.BUS_CONFIG = jr.BUS_CONFIG.replace("<policy", f"<servicedir>{services}</servicedir>\n  <policy", 1)
    link_opened_while_running(j, app_id)
    link_opened_while_not_running(j, app_id)


def main():
    args = preflight.arguments("app", "source", "app-id", "keep").parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS + ("gio", "gdbus")):
        return preflight.SKIP
    j = jr.Journey(os.path.abspath(args.app), args.source, keep=args.keep, prefix="tl-e2e-bus-open-")
    # Installed in a folder whose name needs every escape of the desktop's formats, "%" included.
    folder = os.path.join(j.tmp, 'My Apps $HOME 100% "q"')
    os.makedirs(folder)
    j.app = os.path.join(folder, "tessellane-link")
    shutil.copy2(os.path.abspath(args.app), j.app)
    return jr.run(lambda j: test(j, args.app_id), j, 170, "the test")


if __name__ == "__main__":
    sys.exit(main())
