#!/usr/bin/python3
"""The program against the development backend, driven through its window.

Starts the development backend, then the real program (under Xvfb, through
WebKitWebDriver) with TESSELLANE_LINK_SERVER_URL (and TESSELLANE_LINK_UPDATE_URL)
pointing at it, and calls
commands by name through the page interface: sign-in to the demo account,
rooms and files, the queue, the backend settings, sign-out.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window as w  # noqa: E402
import preflight  # noqa: E402


def start_backend(procs, source, tmp):
    port_file = os.path.join(tmp, "backend.port")
    procs.start("dev-backend", ["/usr/bin/python3", os.path.join(source, "tools/dev-backend/server.py"),
                                "--port-file", port_file, "--data-dir", os.path.join(tmp, "backend-data")],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "backend.log"), "w"))
    port = w.wait_for(lambda: open(port_file).read().strip() if os.path.exists(port_file) else None,
                      what="the development backend")
    return f"http://127.0.0.1:{port}"


def test(args, procs, tmp):
    origin = start_backend(procs, args.source, tmp)
    display = w.start_xvfb(procs)
    home, data, runtime = (os.path.join(tmp, n) for n in ("home", "data", "runtime"))
    for d in (home, data, runtime):
        os.makedirs(d, mode=0o700, exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "HOME": home,
           "XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
           "LANG": "C.UTF-8", "TESSELLANE_LINK_SERVER_URL": origin, "TESSELLANE_LINK_UPDATE_URL": origin,
           "TESSELLANE_LINK_TEST_AUTOMATION": "1",
           "TESSELLANE_LINK_LOG": os.environ.get("TESSELLANE_LINK_LOG", "info,tessellane_link_core=debug")}
    for passthrough in w.PASSED_THROUGH:
        if passthrough in os.environ:
            env[passthrough] = os.environ[passthrough]
    # A session bus that offers no Secret Service (no service folders), as on a
    # desktop without one: sessions then last for the run only.
    bus_env = dict(env, XDG_DATA_DIRS=os.path.join(tmp, "no-services"))
    env["DBUS_SESSION_BUS_ADDRESS"] = w.start_bus(procs, bus_env)
    pid_file = os.path.join(tmp, "app.pid")
    wrapper = os.path.join(tmp, "run-app.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"\"{args.app}\" \"$@\" >\"{tmp}/app.out\" 2>&1 &\n"
                f"echo $! >\"{pid_file}\"\nwait $!\n")
    os.chmod(wrapper, 0o755)
    port = w.free_port()
    procs.start("WebKitWebDriver", ["WebKitWebDriver", f"--port={port}"], env=env,
                stdout=open(os.path.join(tmp, "webdriver.log"), "w"), stderr=subprocess.STDOUT)
    wd = w.WebDriver(port)
    w.wait_for(lambda: wd.call("GET", "/status", timeout=2), what="WebKitWebDriver to answer")
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": wrapper, "args": []}}}}
    wd.session = wd.call("POST", "/session", caps, timeout=60)["sessionId"]
    procs.extra_pids.append(int(w.wait_for(lambda: open(pid_file).read().strip(), what="the program's pid")))
    w.wait_for(lambda: wd.run("return document.readyState") == "complete", what="the page to load")

    def invoke(cmd, cmd_args=None):
        return wd.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSELLANE_IPC__.invoke(arguments[0], arguments[1])"
            ".then((v) => done({ok: v}), (e) => done({err: e}));",
            cmd, cmd_args if cmd_args is not None else {}, timeout=60)

    settings = invoke("get_backend_settings")
    w.check(settings.get("ok", {}).get("serverUrl") == origin, f"the program uses the backend it was given ({settings})")
    w.check(invoke("restore_session").get("ok") == {"restored": False}, "nothing to restore at first start")
    login = invoke("login", {"input": {"email": "demo@tessellane.test", "password": "demo-password", "remember": True}})
    w.check(login.get("ok", {}).get("user", {}).get("email") == "demo@tessellane.test", f"demo sign-in ({login})")
    rooms = invoke("list_rooms")
    w.check(len(rooms.get("ok", {}).get("rooms", [])) == 3, f"three rooms listed ({rooms})")
    files = invoke("list_files", {"input": {"roomId": "room-aurora", "pageSize": 5}})
    w.check(len(files.get("ok", {}).get("files", [])) == 5, "a page of files")
    def empty_queue(answer):
        ok = answer.get("ok") or {}
        return sorted(ok) == ["jobs", "revision", "transfers"] and ok["jobs"] == [] and ok["transfers"] == [] \
            and isinstance(ok["revision"], int)

    status = invoke("queue_status")
    w.check(empty_queue(status), f"an empty queue ({status})")
    revision = (status.get("ok") or {}).get("revision")
    same = invoke("queue_status", {"revision": revision})
    w.check(same.get("ok") == {"revision": revision, "unchanged": True}, f"an unchanged queue answers small ({same})")
    net = invoke("get_network_status")
    w.check(net.get("ok", {}).get("circuit") == "closed", f"network status ({net})")
    # The answer keeps the key order the command wrote, as the page sees it.
    keys = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TESSELLANE_IPC__.invoke('get_network_status', {})"
        ".then((v) => done(Object.keys(v)), (e) => done({err: e}));", timeout=60)
    w.check(keys == ["online", "circuit"], f"get_network_status keys in the order written ({keys})")
    # A message nested 100,000 levels deep is refused, and the program lives on.
    deep = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "const text = '{\"cmd\":\"queue_status\",\"args\":{\"a\":' + '['.repeat(100000) +"
        " ']'.repeat(100000) + '}}';"
        "window.webkit.messageHandlers.tessellane.postMessage(text)"
        ".then((r) => done({resolved: r}), (e) => { try { done(JSON.parse(e.message)); }"
        " catch (x) { done({err: String(e)}); } });", timeout=60)
    w.check(deep.get("ok") is False and "nested deeper than" in deep.get("error", ""),
            f"a deeply nested message is refused ({str(deep)[:200]})")
    w.check(empty_queue(invoke("queue_status")), "the program still answers")
    # Large replies cross in parts: two of them in flight at once, with
    # characters of every UTF-8 width on every side of a part's end, come
    # back whole and apart, as do two whose rows are cut into parts (under
    # a key with escapes, and inside an array); a part nobody holds is
    # refused. (test_echo answers an object's keys in alphabetical order.)
    big = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "const ipc = window.__TESSELLANE_IPC__;"
        "const chars = ['a', '\\u00e9', '\\u20ac', '\\ud83c\\udf9e', '\"', '\\\\', '\\n'];"
        "const text = (seed, n) => { let s = ''; for (let i = 0; i < n; i++) s += chars[(i * seed) % 7]; return s; };"
        "const a = {files: [text(3, 700000), text(5, 1000)], n: 1}, b = {files: [text(11, 250000)], n: 2};"
        "const rows = (n) => Array.from({length: n}, (_, i) => ({id: 't' + i, name: text(i % 13 + 1, 40), tags: [i, '],[']}));"
        "const c = {after: [1], deep: {'k\\\\\"e[y': rows(9000)}, n: 4}, d = {x: [text(7, 100), rows(6000), 2]};"
        "Promise.all([ipc.invoke('test_echo', a), ipc.invoke('test_echo', c), ipc.invoke('test_echo', b),"
        "             ipc.invoke('test_echo', d), ipc.invoke('test_echo', {n: 3})])"
        ".then(([ra, rc, rb, rd, re]) => window.webkit.messageHandlers.tessellanePart.postMessage('1').then("
        "  () => 'answered', (e) => 'refused: ' + String(e && e.message || e)).then((stale) => done({"
        "  same: JSON.stringify(ra) === JSON.stringify(a) && JSON.stringify(rb) === JSON.stringify(b)"
        "        && JSON.stringify(rc) === JSON.stringify(c) && JSON.stringify(rd) === JSON.stringify(d)"
        "        && JSON.stringify(re) === JSON.stringify({n: 3}),"
        "  sizes: [ra, rb, rc, rd].map((r) => JSON.stringify(r).length), stale})),"
        "  (e) => done({err: String(e)}));", timeout=60)
    w.check(big.get("same") is True, f"large replies come back whole ({str(big)[:300]})")
    w.check(str(big.get("stale", "")).startswith("refused"), f"a part not held is refused ({big.get('stale')})")
    # Replies whose parts a page never asks for are held only so far: past 32 of them the oldest is
    # dropped, and asked for later it is refused as dropped; the newest reads whole.
    unread = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        # An answer crosses as the text of the message's rejection.
        "const post = (t) => window.webkit.messageHandlers.tessellane.postMessage(t).then("
        "  (r) => { throw 'resolved: ' + r; }, (e) => e.message);"
        "const part = (token) => window.webkit.messageHandlers.tessellanePart.postMessage(String(token));"
        "const big = JSON.stringify({cmd: 'test_echo', args: {text: 'x'.repeat(600000)}});"
        "Promise.all(Array.from({length: 40}, () => post(big))).then((headers) => {"
        "  const tokens = headers.map((h) => JSON.parse(h).reply);"
        "  return part(tokens[0]).then(() => 'answered', (e) => String(e && e.message || e))"
        "    .then((oldest) => part(tokens[39]).then((p) => done({oldest, newest: p.length})));"
        "}).catch((e) => done({err: String(e)}));", timeout=60)
    w.check(str(unread.get("oldest", "")).startswith("reply dropped before it was read")
            and unread.get("newest", 0) > 500000, f"an unread reply is dropped, the newest kept ({unread})")
    w.check(empty_queue(invoke("queue_status")), "the program still answers")
    refused = invoke("rename_file", {"roomId": "r", "mediaId": "m", "newName": "n"})
    w.check(refused.get("err") == "Rename is not available in Glimmerhold v1.", f"rename refused ({refused})")
    bad = invoke("pause_transfer", {})
    w.check(bad.get("err") == "invalid args `transferId` for command `pause_transfer`: command pause_transfer "
            "missing required key transferId", f"argument error text ({bad})")
    out = invoke("logout")
    w.check(out.get("ok") == {"ok": True}, f"sign-out ({out})")
    after = invoke("list_rooms")
    w.check(after.get("err") == "authentication required", f"signed out afterwards ({after})")


def main():
    args = preflight.arguments("app", "source").parse_args()
    if preflight.skipped(preflight.WINDOW_TOOLS):
        return preflight.SKIP
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(w.Failure("out of time (150 s)")))
    signal.alarm(150)
    tmp = tempfile.mkdtemp(prefix="tl-e2e-commands-")
    procs = w.Processes()
    ok = False
    try:
        test(args, procs, tmp)
        ok = True
    except w.Failure as e:
        print(f"FAILED: {e}", flush=True)
        for name in ("app.out", "backend.log"):
            path = os.path.join(tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name} (last lines)\n" + "".join(f.readlines()[-40:]))
    finally:
        signal.alarm(0)
        procs.stop_all()
        if ok:
            shutil.rmtree(tmp, ignore_errors=True)
    print("PASSED" if ok else f"temporary folder kept: {tmp}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
