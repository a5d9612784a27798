#!/usr/bin/python3
"""A small HTTPS server for the self-update tests (plain HTTP without --cert).

Serves the files of --dir. A file "<path>.status" beside a path makes the
server answer that status with an empty body; paths under /slow/ send their
headers and then stall. Every request path is appended to the file
requests.log in --dir. Prints the port on its first line of output.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    root = os.path.abspath(args.dir)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + "\n")
            if self.path.startswith("/slow/"):
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(30)
                return
            local = os.path.normpath(os.path.join(root, self.path.lstrip("/").split("?")[0]))
            if not local.startswith(root + os.sep):
                self.send_error(403)
                return
            if os.path.exists(local + ".status"):
                with open(local + ".status") as f:
                    status = int(f.read().strip())
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if not os.path.isfile(local):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(local, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
