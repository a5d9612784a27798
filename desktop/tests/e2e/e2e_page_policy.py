#!/usr/bin/python3
"""The page's content security policy in the real window, with a backend elsewhere.

A backend on another computer must not be able to aim the page at services of
this one. Here the backend is an https front on a test name
("files.tessellane.test") that only a private hosts file maps, in a mount
namespace of this test's own (the script runs itself again under `unshare -m`
and bind-mounts its hosts file and a CA bundle that trusts a certificate made
now with openssl over the system's, so that the program's HTTP client and
WebKit's network process both resolve the name and trust the front as they
would a real service). The front passes every request on to the development
backend, gives each listed file a thumbnail address of its own, and answers
those with a redirect to a port on 127.0.0.1 where a listener waits.

The page, signed in and showing a room, must send nothing to that listener,
and must report the blocked load as a `securitypolicyviolation`. The policy it
is served with names no source on this computer.

Exit codes: 0 passed, 1 failed, 77 skipped (not root, or a tool missing).
"""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
import preflight  # noqa: E402
from journey import check, log, wait_for  # noqa: E402

NAME = "files.tessellane.test"
INNER = "TL_PAGE_POLICY_NAMESPACE"
HOSTS = "/etc/hosts"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def run_quiet(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder):
    """A CA and a certificate for NAME signed by it; returns (CA file, cert file, key file)."""
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, n) for n in ("front.key", "front.csr", "front.crt"))
    ext = os.path.join(folder, "front.ext")
    run_quiet(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
               "-days", "2", "-subj", "/CN=Tessellane test CA", "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run_quiet(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={NAME}"])
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{NAME}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run_quiet(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
               "-days", "2", "-extfile", ext])
    return ca_crt, crt, key


def bind_over(replacement, target):
    run_quiet(["mount", "--bind", replacement, target])


class Listener:
    """A TCP listener on 127.0.0.1 that records every connection made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(5)
            try:
                first = conn.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace")
            except OSError:
                first = "<nothing read>"
            self.seen.append(first)
            try:
                conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            conn.close()


def start_front(backend, listener, cert, key):
    """The https front on 127.0.0.1: returns (server, port, thumbnail requests)."""
    thumbs = []
    state = {}

    class Front(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def _answer(self, status, headers, body=b""):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body and self.command != "HEAD":
                self.wfile.write(body)

        def _pass_on(self):
            if self.path.startswith("/thumb/"):
                thumbs.append(self.path)
                self._answer(302, [("Location", f"http://127.0.0.1:{listener.port}/leak{self.path}"),
                                   ("Cache-Control", "no-store")])
                return
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "content-length",
                                                                                  "connection", "accept-encoding")}
            req = urllib.request.Request(backend + self.path, data=body, method=self.command, headers=headers)
            try:
                with urllib.request.urlopen(req, timeout=60) as resp:
                    status, reply, kind = resp.status, resp.read(), resp.headers.get("Content-Type", "")
            except urllib.error.HTTPError as e:
                status, reply, kind = e.code, e.read(), e.headers.get("Content-Type", "")
            if "json" in kind and reply:
                reply = self._with_thumbnails(reply)
            self._answer(status, [("Content-Type", kind or "application/octet-stream")], reply)

        def _with_thumbnails(self, reply):
            try:
                value = json.loads(reply)
            except ValueError:
                return reply
            files = value.get("files") if isinstance(value, dict) else None
            if not isinstance(files, list):
                return reply
            for f in files:
                if isinstance(f, dict) and isinstance(f.get("id"), str):
                    f["thumbnailUrl"] = f"https://{NAME}:{state['port']}/thumb/{f['id']}.png"
            return json.dumps(value).encode()

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _pass_on

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Front)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    state["port"] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, state["port"], thumbs


RECORD_VIOLATIONS = """
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(
  {directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI}));
return true;
"""


def body(j, args):
    work = j.tmp
    ca, cert, key = make_certificates(work)
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {NAME}\n")
    bundle = os.path.join(work, "ca-certificates.crt")
    with open(bundle, "w") as out, open(CA_BUNDLE) as system, open(ca) as ours:
        out.write(system.read() + "\n" + ours.read())
    bind_over(hosts, HOSTS)
    bind_over(bundle, CA_BUNDLE)
    check(socket.gethostbyname(NAME) == "127.0.0.1", f"{NAME} is mapped in this namespace only")

    backend = j.start_backend()
    listener = Listener()
    server, port, thumbs = start_front(backend, listener, cert, key)
    origin = f"https://{NAME}:{port}"
    with urllib.request.urlopen(origin + "/api/desktop-transfer/v1/health",
                                context=ssl.create_default_context(cafile=ca), timeout=30) as r:
        check(r.status == 200, f"the front answers at {origin} and passes requests on")

    j.start(extra_env={"TESSELLANE_LINK_SERVER_URL": origin})
    settings = j.invoke("get_backend_settings")
    check(settings.get("ok", {}).get("serverUrl") == origin, f"the program uses the front ({settings})")

    served = j.wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "fetch(location.href).then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));")
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    check(served == config["contentSecurityPolicy"],
          f"with a backend elsewhere the page is served the built-in policy ({served!r})")
    for here in ("localhost", "127.0.0.1", "[::1]"):
        check(here not in served, f"the served policy names no source on {here}")

    check(j.run(RECORD_VIOLATIONS) is True, "the page records policy violations")
    j.sign_in()
    j.open_room("Aurora Campaign")
    wait_for(lambda: thumbs, 60, "the page to ask the front for a thumbnail")
    log(f"thumbnails asked for: {thumbs[:3]}")
    # WebKit names either the redirect's target or, as CSP asks for a
    # redirected load, the address the page asked for.
    leak = f"http://127.0.0.1:{listener.port}"
    violations = wait_for(
        lambda: [v for v in j.run("return window.__violations")
                 if str(v.get("blocked", "")).startswith((leak, origin + "/thumb/"))],
        60, "a securitypolicyviolation for the redirected thumbnail")
    check(all(v["directive"] == "img-src" for v in violations), f"img-src refused the redirect ({violations[:2]})")
    # A thumbnail that fails is replaced by its file icon: once no picture the
    # front redirected is left on the page, every one of those loads has ended.
    wait_for(lambda: j.run("const asked = new Set(arguments[0]);"
                           "return ![...document.images].some((i) => asked.has(new URL(i.src, location.href).pathname));",
                           sorted(set(thumbs))) or None,
             60, "every redirected thumbnail to end", interval=0.2)
    check(listener.seen == [], f"nothing reached the listener on this computer ({listener.seen[:3]})")
    server.shutdown()


def main():
    args = preflight.arguments("app", "source", "assets", "config", "keep").parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS + ("openssl", "unshare", "mount"), assets=args.assets):
        return preflight.SKIP
    outside = preflight.outside_mount_namespace(INNER, "a private hosts file")
    if outside is not None:
        return outside
    j = jr.Journey(args.app, args.source, keep=args.keep, prefix="tl-page-policy-")
    return jr.run(lambda jj: body(jj, args), j, 240, "the page policy test")


if __name__ == "__main__":
    sys.exit(main())
