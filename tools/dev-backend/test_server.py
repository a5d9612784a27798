"""Self-test of the development backend: starts server.py as a child process
and drives it over real sockets with the standard library's HTTP client."""

import base64
import calendar
import hashlib
import http.client
import json
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")
API = "/api/desktop-transfer/v1"
MiB = 1024 * 1024

sys.path.insert(0, HERE)
import server as devserver  # noqa: E402  (for parse_range and the content generator)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def json(self):
        return json.loads(self.body)


class ServerProcess:
    """server.py running as a child process on a port the system picked."""

    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="tl-dev-backend-test-")
        self.port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--port-file", self.port_file, "--data-dir", os.path.join(self.dir, "data"),
             *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        if not ready:
            self.stop()
            raise RuntimeError("server did not start")
        self.listening_line = self.proc.stdout.readline().strip()
        if not self.listening_line.startswith("LISTENING http://127.0.0.1:"):
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError(f"unexpected first line {self.listening_line!r} {err}")
        self.port = int(self.listening_line.rsplit(":", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    def __init__(self, port):
        self.port = port

    def request(self, method, target, body=None, token=None, headers=None, timeout=60, raw=None):
        """`target` is a path with query or a whole http://127.0.0.1 address."""
        parts = urllib.parse.urlsplit(target)
        path = target if not parts.scheme else parts.path + (f"?{parts.query}" if parts.query else "")
        port = parts.port or self.port
        hdrs = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        if token:
            hdrs["Authorization"] = f"Bearer {token}"
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            content = resp.read()
            return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, content)
        finally:
            conn.close()

    def api(self, method, path, body=None, token=None, **kw):
        return self.request(method, API + path, body=body, token=token, **kw)

    def control(self, method, path, body=None):
        reply = self.request(method, "/__control" + path, body=body)
        if reply.status != 200:
            raise AssertionError(f"control {path}: {reply.status} {reply.body!r}")
        return reply.json


class BackendTestCase(unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess("--enable-control")
        cls.client = Client(cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.client.control("POST", "/reset")

    # helpers ------------------------------------------------------------

    def login(self, email="demo@tessellane.test", password="demo-password"):
        reply = self.client.api("POST", "/auth/login", {"deviceId": None, "deviceName": None, "email": email,
                                                        "password": password})
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json

    def token(self):
        return self.login()["accessToken"]

    def assertApiError(self, reply, status, phrase=None):
        self.assertEqual(reply.status, status, reply.body)
        if phrase is not None:
            self.assertIn(phrase.lower(), reply.json["message"].lower())


class StartupTest(unittest.TestCase):
    def test_reports_port_on_stdout_and_in_port_file(self):
        server = ServerProcess()
        try:
            with open(server.port_file) as f:
                self.assertEqual(int(f.read().strip()), server.port)
            reply = Client(server.port).api("GET", "/health")
            self.assertEqual(reply.status, 200)
            self.assertIs(reply.json["ok"], True)
            # Without --enable-control the test interface does not exist.
            self.assertEqual(Client(server.port).request("POST", "/__control/reset").status, 404)
        finally:
            server.stop()

    def test_refuses_non_loopback_host(self):
        proc = subprocess.run([sys.executable, SERVER, "--host", "0.0.0.0"], capture_output=True, text=True,
                              timeout=120)  # a refusal comes at once; a loaded machine may take long to start Python
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("loopback", proc.stderr)


class RangeParsingTest(unittest.TestCase):
    def test_cases(self):
        size = 1000
        cases = [
            (None, None),
            ("bytes=0-99", (0, 99)),
            ("bytes=100-", (100, 999)),
            ("bytes=-50", (950, 999)),
            ("bytes=-5000", (0, 999)),
            ("bytes=990-5000", (990, 999)),
            ("bytes=999-999", (999, 999)),
            ("BYTES = 5 - 9", (5, 9)),
            ("bytes=1000-", "unsatisfiable"),
            ("bytes=1000-1001", "unsatisfiable"),
            ("bytes=-0", "unsatisfiable"),
            ("bytes=9-5", None),  # invalid: ignored, whole object
            ("bytes=0-1,5-6", None),  # several ranges: ignored
            ("items=0-5", None),
            ("bytes=-", None),
        ]
        for header, expected in cases:
            with self.subTest(header=header):
                self.assertEqual(devserver.parse_range(header, size), expected)
        self.assertEqual(devserver.parse_range("bytes=0-", 0), "unsatisfiable")

    def test_generated_content_is_seekable(self):
        whole = devserver.generated_bytes("seed", 0, 200_000)
        self.assertEqual(len(whole), 200_000)
        self.assertEqual(devserver.generated_bytes("seed", 65_530, 20), whole[65_530:65_550])
        self.assertNotEqual(devserver.generated_bytes("other", 0, 64), whole[:64])


class SecretsTest(unittest.TestCase):
    def test_every_token_and_signature_is_listed_and_written(self):
        folder = tempfile.mkdtemp(prefix="tl-dev-backend-secrets-")
        path = os.path.join(folder, "secrets")
        server = ServerProcess("--enable-control", "--secrets-file", path)
        try:
            client = Client(server.port)
            login = client.api("POST", "/auth/login", {"email": "demo@tessellane.test", "password": "demo-password"})
            tokens = login.json
            created = client.api("POST", "/downloads/create", {"roomId": "room-aurora", "mediaIds": ["med-aur-001"]},
                                 token=tokens["accessToken"]).json
            url = created["manifest"]["files"][0]["url"]
            sig = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["sig"][0]
            listed = client.control("GET", "/secrets")["secrets"]
            for value in (tokens["accessToken"], tokens["refreshToken"], sig):
                self.assertIn(value, listed)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read().splitlines(), listed)
        finally:
            server.stop()
            shutil.rmtree(folder, ignore_errors=True)


class AuthTest(BackendTestCase):
    def test_health_get_and_head(self):
        reply = self.client.api("GET", "/health")
        self.assertEqual(reply.status, 200)
        self.assertEqual(set(reply.json), {"ok", "bunnyEnabled", "now", "error"})
        head = self.client.api("HEAD", "/health")
        self.assertEqual((head.status, head.body), (200, b""))

    def test_no_update_is_offered(self):
        reply = self.client.request("GET", "/desktop/updater.json")
        self.assertEqual((reply.status, reply.body), (204, b""))

    def test_sign_in_outcomes(self):
        ok = self.login()
        self.assertFalse(ok["requires2FA"])
        self.assertEqual(ok["user"], {"id": "usr-demo", "email": "demo@tessellane.test", "role": "member"})
        self.assertTrue(ok["accessToken"] and ok["refreshToken"] and ok["expiresAt"])
        # Wrong password and unknown account get the same answer; the client
        # relies on "invalid credentials" to show the backend's text.
        for email, password in [("demo@tessellane.test", "nope"), ("nobody@tessellane.test", "demo-password"),
                                ("DEMO@tessellane.test", "Demo-Password")]:
            with self.subTest(email=email, password=password):
                reply = self.client.api("POST", "/auth/login", {"email": email, "password": password})
                self.assertApiError(reply, 401, "invalid credentials")
        # E-mail matching ignores case and surrounding blanks.
        self.login(" Demo@Tessellane.TEST ")
        for body in [{"email": "demo@tessellane.test"}, {"password": "x"}, {"email": 5, "password": "x"}]:
            with self.subTest(body=body):
                self.assertApiError(self.client.api("POST", "/auth/login", body), 400)
        bad_json = self.client.api("POST", "/auth/login", raw=b"{nope", headers={"Content-Type": "application/json"})
        self.assertApiError(bad_json, 400, "invalid json")

    def test_two_factor(self):
        first = self.login("twofactor@tessellane.test")
        self.assertIs(first["requires2FA"], True)
        self.assertNotIn("accessToken", first)
        pending = first["pendingToken"]
        wrong = self.client.api("POST", "/auth/verify-2fa", {"deviceId": None, "deviceName": None,
                                                             "pendingToken": pending, "totpCode": "000000"})
        self.assertApiError(wrong, 401, "invalid credentials")
        ok = self.client.api("POST", "/auth/verify-2fa", {"deviceId": None, "deviceName": None,
                                                          "pendingToken": pending, "totpCode": "123456"})
        self.assertEqual(ok.status, 200, ok.body)
        self.assertEqual(ok.json["user"]["email"], "twofactor@tessellane.test")
        rooms = self.client.api("GET", "/rooms", token=ok.json["accessToken"])
        self.assertEqual([r["roomId"] for r in rooms.json["rooms"]], ["room-aurora"])
        # The pending token is used up.
        again = self.client.api("POST", "/auth/verify-2fa", {"pendingToken": pending, "totpCode": "123456"})
        self.assertApiError(again, 401, "two-factor required")

    def test_two_factor_attempts_are_limited(self):
        pending = self.login("twofactor@tessellane.test")["pendingToken"]
        for _ in range(5):
            self.client.api("POST", "/auth/verify-2fa", {"pendingToken": pending, "totpCode": "999999"})
        reply = self.client.api("POST", "/auth/verify-2fa", {"pendingToken": pending, "totpCode": "123456"})
        self.assertApiError(reply, 401, "two-factor required")

    def test_refresh_rotates_and_refuses_reuse(self):
        session = self.login()
        body = {"deviceId": None, "deviceName": None, "refreshToken": session["refreshToken"]}
        renewed = self.client.api("POST", "/auth/refresh", body)
        self.assertEqual(renewed.status, 200, renewed.body)
        self.assertNotEqual(renewed.json["refreshToken"], session["refreshToken"])
        self.assertNotEqual(renewed.json["accessToken"], session["accessToken"])
        self.assertEqual(self.client.api("GET", "/rooms", token=renewed.json["accessToken"]).status, 200)
        self.assertApiError(self.client.api("POST", "/auth/refresh", body), 401)
        again = self.client.api("POST", "/auth/refresh", {"refreshToken": renewed.json["refreshToken"]})
        self.assertEqual(again.status, 200)
        # Sign-out revokes the chain: refresh token and the access tokens issued with it.
        out = self.client.api("POST", "/auth/logout", {"refreshToken": again.json["refreshToken"]})
        self.assertEqual(out.json, {"ok": True})
        self.assertApiError(self.client.api("POST", "/auth/refresh", {"refreshToken": again.json["refreshToken"]}),
                            401)
        self.assertApiError(self.client.api("GET", "/rooms", token=again.json["accessToken"]), 401, "revoked")
        # Sign-out of an unknown token still answers ok.
        self.assertEqual(self.client.api("POST", "/auth/logout", {"refreshToken": "rt_unknown"}).json, {"ok": True})

    def test_bearer_checks(self):
        good = self.token()
        cases = [
            ({}, "missing bearer token"),
            ({"Authorization": "Basic abc"}, "malformed"),
            ({"Authorization": "Bearer "}, "malformed"),
            ({"Authorization": "Bearer at_forged"}, "unknown access token"),
        ]
        for headers, phrase in cases:
            with self.subTest(headers=headers):
                reply = self.client.api("GET", "/rooms", headers=headers)
                self.assertApiError(reply, 401, phrase)
                self.assertIn("bearer", reply.headers.get("www-authenticate", "").lower())
                # None of these may carry the phrases that make the client show
                # a sign-in error instead of "authentication required".
                for phrase_to_avoid in ("password required", "invalid password", "invalid credentials",
                                        "two-factor required", "requires2fa"):
                    self.assertNotIn(phrase_to_avoid, reply.json["message"].lower())
        self.assertEqual(self.client.api("GET", "/rooms", token=good).status, 200)
        self.client.control("POST", "/revoke", {"token": good})
        self.assertApiError(self.client.api("GET", "/rooms", token=good), 401, "revoked")

    def test_access_token_lifetime(self):
        self.client.control("POST", "/config", {"accessTokenTtlSeconds": 1})
        session = self.login()
        expires = calendar.timegm(time.strptime(session["expiresAt"][:19], "%Y-%m-%dT%H:%M:%S"))
        self.assertLess(abs(expires - time.time()), 3)
        self.assertEqual(self.client.api("GET", "/rooms", token=session["accessToken"]).status, 200)
        time.sleep(1.1)
        self.assertApiError(self.client.api("GET", "/rooms", token=session["accessToken"]), 401, "expired")
        # The refresh token still renews the session.
        renewed = self.client.api("POST", "/auth/refresh", {"refreshToken": session["refreshToken"]})
        self.assertEqual(renewed.status, 200)
        self.client.control("POST", "/config", {"accessTokenTtlSeconds": 1200})
        fresh = self.login()
        self.assertEqual(self.client.control("POST", "/expire-tokens", {"kind": "account"})["expired"] >= 1, True)
        self.assertApiError(self.client.api("GET", "/rooms", token=fresh["accessToken"]), 401, "expired")


class RoomsTest(BackendTestCase):
    def test_room_list_and_access(self):
        token = self.token()
        rooms = self.client.api("GET", "/rooms", token=token).json["rooms"]
        self.assertEqual([r["roomId"] for r in rooms], ["room-aurora", "room-harbor", "room-archive"])
        by_id = {r["roomId"]: r for r in rooms}
        self.assertEqual(by_id["room-archive"]["viewerCanUpload"], False)
        self.assertEqual(by_id["room-aurora"]["fileCount"], 36)
        self.assertEqual(by_id["room-harbor"]["storageBackend"], "bunny")

        two_factor = self.client.api("POST", "/auth/verify-2fa", {
            "pendingToken": self.login("twofactor@tessellane.test")["pendingToken"], "totpCode": "123456"}).json
        self.assertApiError(self.client.api("GET", "/rooms/room-harbor/files", token=two_factor["accessToken"]),
                            403, "room access denied")
        self.assertApiError(self.client.api("GET", "/rooms/room-nowhere/files", token=token), 404)
        # An encoded "/" stays inside the room id segment.
        self.assertApiError(self.client.api("GET", "/rooms/room-aurora%2Ffiles/files", token=token), 404)
        self.assertApiError(self.client.api("PUT", "/rooms", token=token), 405)

    def test_room_session_is_scoped_to_its_room(self):
        token = self.token()
        reply = self.client.api("POST", "/rooms/room-archive/session", {}, token=token)
        self.assertEqual(reply.status, 200, reply.body)
        room_token = reply.json["accessToken"]
        self.assertEqual(reply.json["room"], {
            "roomId": "room-archive", "reviewRoomId": "rvw-archive", "storageBackend": "r2",
            "roomName": "Archive 2019", "canUpload": False, "canDownload": True, "role": "viewer"})
        rooms = self.client.api("GET", "/rooms", token=room_token).json["rooms"]
        self.assertEqual([r["roomId"] for r in rooms], ["room-archive"])
        self.assertApiError(self.client.api("GET", "/rooms/room-aurora/files", token=room_token), 403)
        # An empty body is accepted like {}.
        self.assertEqual(self.client.api("POST", "/rooms/room-aurora/session", token=token).status, 200)

    def test_file_listing_pagination(self):
        token = self.token()
        query = urllib.parse.urlencode({"folder": "Stills", "pageSize": 7})
        seen = []
        for page in range(1, 7):
            reply = self.client.api("GET", f"/rooms/room-aurora/files?page={page}&{query}", token=token)
            self.assertEqual(reply.status, 200, reply.body)
            self.assertEqual(reply.json["pagination"], {"page": page, "pageSize": 7, "total": 30})
            seen += [f["originalName"] for f in reply.json["files"]]
        self.assertEqual(seen, [f"frame_{i:04d}.jpg" for i in range(1, 31)])
        first = self.client.api("GET", "/rooms/room-aurora/files", token=token).json
        self.assertEqual(first["pagination"], {"page": 1, "pageSize": 50, "total": 36})
        self.assertEqual(first["room"]["roomName"], "Aurora Campaign")
        readme = [f for f in first["files"] if f["id"] == "med-aur-001"][0]
        self.assertEqual(readme["fileSize"], "1234")
        self.assertIsNone(readme["folderPath"])
        self.assertEqual(readme["sha256"], hashlib.sha256(devserver.generated_bytes("med-aur-001", 0, 1234)).hexdigest())

        top = self.client.api("GET", "/rooms/room-aurora/files?folder=", token=token).json
        self.assertEqual([f["id"] for f in top["files"]], ["med-aur-001"])
        day1 = self.client.api("GET", "/rooms/room-aurora/files?folder=Footage%2FDay+1&query=c00", token=token).json
        self.assertEqual([f["originalName"] for f in day1["files"]],
                         ["A001_C001.mov", "A001_C002.mov", "A001_C003.mov"])
        found = self.client.api("GET", "/rooms/room-aurora/files?query=CALL", token=token).json
        self.assertEqual([f["id"] for f in found["files"]], ["med-aur-006"])
        for bad in ["page=0", "page=x", "pageSize=0", "pageSize=501", "page=-1", "folder=a%2F..%2Fb"]:
            with self.subTest(query=bad):
                self.assertApiError(self.client.api("GET", f"/rooms/room-aurora/files?{bad}", token=token), 400)

    def test_room_manifest_cursor_paging(self):
        token = self.token()
        whole = self.client.api("GET", "/rooms/room-aurora/manifest?limit=5000", token=token).json
        self.assertFalse(whole["hasMore"])
        self.assertIsNone(whole["nextCursor"])
        self.assertEqual(len(whole["files"]), 36)
        self.assertEqual([f["path"] for f in whole["folders"]],
                         ["Docs", "Footage", "Footage/Day 1", "Footage/Day 2", "Stills"])
        day1 = [f for f in whole["folders"] if f["path"] == "Footage/Day 1"][0]
        footage = [f for f in whole["folders"] if f["path"] == "Footage"][0]
        self.assertEqual((day1["parentId"], day1["ancestorIds"]), (footage["id"], [footage["id"]]))

        folders, files, cursor, pages = [], [], None, 0
        while True:
            q = "limit=8" + (f"&cursor={cursor}" if cursor else "")
            page = self.client.api("GET", f"/rooms/room-aurora/manifest?{q}", token=token).json
            pages += 1
            folders += page["folders"]
            files += page["files"]
            if not page["hasMore"]:
                self.assertIsNone(page["nextCursor"])
                break
            cursor = page["nextCursor"]
        self.assertEqual(pages, 6)  # 41 entries in pages of 8
        self.assertEqual(folders, whole["folders"])
        self.assertEqual([f["id"] for f in files], [f["id"] for f in whole["files"]])

        sub = self.client.api("GET", "/rooms/room-aurora/manifest?folder=Footage", token=token).json
        self.assertEqual([f["path"] for f in sub["folders"]], ["Footage/Day 1", "Footage/Day 2"])
        self.assertEqual(len(sub["files"]), 4)
        self.assertApiError(self.client.api("GET", "/rooms/room-aurora/manifest?folder=Nope", token=token), 404)
        self.assertApiError(self.client.api("GET", "/rooms/room-aurora/manifest?cursor=zz", token=token), 400)


class LinksAndClaimsTest(BackendTestCase):
    def test_share_link_resolve(self):
        for link in ["aurora-review", f"http://127.0.0.1:{self.server.port}/s/aurora-review",
                     "tessellane://link/aurora-review"]:
            with self.subTest(link=link):
                reply = self.client.api("POST", "/auth/link/resolve", {"link": link})
                self.assertEqual(reply.status, 200, reply.body)
                self.assertEqual(reply.json["slug"], "aurora-review")
                self.assertEqual(reply.json["requiresPassword"], False)
                self.assertEqual(reply.json["roomId"], "room-aurora")
        for link, status, phrase in [("aurora-expired", 404, "link not found"), ("no-such-link", 404, "link not found"),
                                     ("two words", 400, "unsupported link format")]:
            with self.subTest(link=link):
                self.assertApiError(self.client.api("POST", "/auth/link/resolve", {"link": link}), status, phrase)
        locked = self.client.api("POST", "/auth/link/resolve", {"link": "harbor-locked"}).json
        self.assertTrue(locked["requiresPassword"])

    def test_share_link_login(self):
        for password, phrase in [(None, "password required"), ("", "password required"), ("wrong", "invalid password")]:
            with self.subTest(password=password):
                reply = self.client.api("POST", "/auth/link/login", {"link": "harbor-locked", "password": password})
                self.assertApiError(reply, 401, phrase)
        reply = self.client.api("POST", "/auth/link/login", {"link": "harbor-locked", "password": "harbor-pass"})
        self.assertEqual(reply.status, 200, reply.body)
        actor = reply.json["actor"]
        self.assertEqual((actor["roomId"], actor["canUpload"], actor["canDownload"]), ("room-harbor", False, True))
        token = reply.json["accessToken"]
        self.assertEqual(self.client.api("GET", "/rooms/room-harbor/files", token=token).status, 200)
        upload = self.client.api("POST", "/uploads/init", {"roomId": "room-harbor", "fileName": "a.bin",
                                                            "fileSize": "10"}, token=token)
        self.assertApiError(upload, 403, "room access denied")
        open_link = self.client.api("POST", "/auth/link/login", {"link": "aurora-review", "password": None})
        self.assertEqual(open_link.status, 200)
        self.assertEqual(open_link.json["storageBackend"], "r2")

    def test_launch_claim(self):
        reply = self.client.api("POST", "/auth/glimmerhold/claim", {"launchToken": "launch-aurora-day1"})
        self.assertEqual(reply.status, 200, reply.body)
        claim = reply.json
        self.assertEqual(claim["mediaIds"], ["med-aur-002", "med-aur-003", "med-aur-004"])
        self.assertEqual((claim["roomId"], claim["reviewRoomId"], claim["folderPath"]),
                         ("room-aurora", "rvw-aurora", "Footage/Day 1"))
        self.assertIn("accessExpiresAt", claim)
        token = claim["accessToken"]
        dl = self.client.api("POST", "/downloads/create", {"mediaIds": claim["mediaIds"], "roomId": "room-aurora"},
                             token=token)
        self.assertEqual(dl.status, 200, dl.body)
        self.assertApiError(self.client.api("POST", "/uploads/init", {"roomId": "room-aurora", "fileName": "x",
                                                                      "fileSize": "1"}, token=token), 403)
        # A launch token works once.
        self.assertApiError(self.client.api("POST", "/auth/glimmerhold/claim", {"launchToken": "launch-aurora-day1"}),
                            410)
        self.assertApiError(self.client.api("POST", "/auth/glimmerhold/claim", {"launchToken": "nope"}), 404)
        no_expiry = self.client.api("POST", "/auth/glimmerhold/claim", {"launchToken": "launch-archive-master"}).json
        self.assertNotIn("accessExpiresAt", no_expiry)
        minted = self.client.control("POST", "/launch-tokens", {"roomId": "room-archive", "mediaIds": ["med-arc-002"],
                                                                "label": "One file"})
        got = self.client.api("POST", "/auth/glimmerhold/claim", {"launchToken": minted["launchToken"]}).json
        self.assertEqual((got["mediaIds"], got["label"]), (["med-arc-002"], "One file"))


class TransferTest(BackendTestCase):
    def put(self, url, data, headers=None):
        hdrs = {"Content-Type": "application/octet-stream", "Content-Length": str(len(data))}
        hdrs.update(headers or {})
        return self.client.request("PUT", url, raw=data, headers=hdrs)

    def init(self, token, name, size, folder=None, plan=None):
        body = {"chunkSize": None, "fileName": name, "fileSize": str(size), "folderPath": folder,
                "planRequestId": plan or f"plan-{random.random()}", "roomId": "room-aurora",
                "supportsDirectUpload": True}
        reply = self.client.api("POST", "/uploads/init", body, token=token)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json

    def listing(self, token, folder):
        q = urllib.parse.urlencode({"folder": folder, "pageSize": 500})
        return self.client.api("GET", f"/rooms/room-aurora/files?{q}", token=token).json["files"]

    def download_url(self, token, media_id, room="room-aurora"):
        reply = self.client.api("POST", "/downloads/create", {"mediaIds": [media_id], "roomId": room}, token=token)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json["manifest"]["files"][0]

    def test_single_put_upload(self):
        token = self.token()
        data = os.urandom(300_000)
        session = self.init(token, "take 1.mov", len(data), folder="Incoming/Day 3")
        plan = session["directUpload"]
        self.assertEqual((plan["mode"], plan["partCount"], plan["provider"]), ("s3_single_put", 1, "r2"))
        self.assertEqual(plan["contentType"], "video/quicktime")
        # The address is signed: a changed path or signature is refused.
        self.assertEqual(self.put(plan["uploadUrl"].replace("sig=", "sig=0"), data).status, 403)
        self.assertEqual(self.put(plan["uploadUrl"], data[:-1]).status, 400)
        reply = self.put(plan["uploadUrl"], data)
        self.assertEqual(reply.status, 200, reply.body)
        self.assertTrue(reply.headers["etag"].startswith('"'))
        bad = self.client.api("POST", f"/uploads/{session['uploadId']}/complete", {"crc32": "00000000"}, token=token)
        self.assertApiError(bad, 400, "crc32 mismatch")
        done = self.client.api("POST", f"/uploads/{session['uploadId']}/complete",
                               {"crc32": f"{zlib.crc32(data):08x}"}, token=token)
        self.assertEqual(done.status, 200, done.body)
        self.assertEqual(done.json["status"], "completed")
        status = self.client.api("GET", f"/uploads/{session['uploadId']}/status", token=token).json
        self.assertEqual((status["status"], status["mediaId"], status["uploadedBytes"]),
                         ("completed", done.json["mediaId"], str(len(data))))
        files = self.listing(token, "Incoming/Day 3")
        self.assertEqual([(f["originalName"], f["fileSize"], f["sha256"]) for f in files],
                         [("take 1.mov", str(len(data)), hashlib.sha256(data).hexdigest())])
        entry = self.download_url(token, done.json["mediaId"])
        self.assertEqual(self.client.request("GET", entry["url"]).body, data)
        # The new folder shows up in the manifest with its parent.
        paths = [f["path"] for f in self.client.api("GET", "/rooms/room-aurora/manifest", token=token).json["folders"]]
        self.assertIn("Incoming", paths)
        self.assertIn("Incoming/Day 3", paths)

    def test_multipart_upload(self):
        token = self.token()
        data = os.urandom(11 * MiB + 5)
        session = self.init(token, "reel.mov", len(data), plan="plan-reel")
        plan = session["directUpload"]
        self.assertEqual((plan["mode"], plan["partSize"], plan["partCount"]), ("s3_multipart", 5 * MiB, 3))
        self.assertIsNone(plan["uploadUrl"])
        # Creating again with the same planRequestId gives the same session.
        self.assertEqual(self.init(token, "reel.mov", len(data), plan="plan-reel")["uploadId"], session["uploadId"])
        upload_id = session["uploadId"]
        signed = self.client.api("POST", f"/uploads/{upload_id}/parts", {"partNumbers": [3, 1, 2]}, token=token)
        self.assertEqual(signed.status, 200, signed.body)
        urls = {u["partNumber"]: u for u in signed.json["urls"]}
        self.assertEqual([u["partNumber"] for u in signed.json["urls"]], [3, 1, 2])
        self.assertEqual([urls[n]["contentLength"] for n in (1, 2, 3)], [5 * MiB, 5 * MiB, MiB + 5])
        self.assertApiError(self.client.api("POST", f"/uploads/{upload_id}/parts", {"partNumbers": [4]}, token=token),
                            400)
        pieces = {1: data[: 5 * MiB], 2: data[5 * MiB : 10 * MiB], 3: data[10 * MiB :]}

        # A CRC-32 checksum header, when sent, must match the part.
        wrong = base64.b64encode((zlib.crc32(pieces[3]) ^ 1).to_bytes(4, "big")).decode()
        self.assertEqual(self.put(urls[3]["url"], pieces[3], {"x-amz-checksum-crc32": wrong}).status, 400)
        right = base64.b64encode(zlib.crc32(pieces[3]).to_bytes(4, "big")).decode()
        etags = {3: self.put(urls[3]["url"], pieces[3], {"x-amz-checksum-crc32": right}).headers["etag"]}
        etags[1] = self.put(urls[1]["url"], pieces[1]).headers["etag"]
        # A part address only takes its own part's length.
        self.assertEqual(self.put(urls[2]["url"], pieces[3]).status, 400)

        status = self.client.api("GET", f"/uploads/{upload_id}/status", token=token).json
        self.assertEqual((status["receivedChunks"], status["missingChunks"]), ([1, 3], [2]))
        self.assertEqual(status["uploadedBytes"], str(6 * MiB + 5))
        self.assertEqual([p["partNumber"] for p in status["directUpload"]["completedParts"]], [1, 3])

        incomplete = [{"etag": etags[1], "partNumber": 1}, {"etag": etags[3], "partNumber": 3}]
        self.assertApiError(self.client.api("POST", f"/uploads/{upload_id}/complete", {"parts": incomplete},
                                            token=token), 400)
        etags[2] = self.put(urls[2]["url"], pieces[2]).headers["etag"]
        parts = [{"etag": etags[n], "partNumber": n} for n in (1, 2, 3)]
        mixed = [dict(p) for p in parts]
        mixed[1]["etag"] = etags[1]
        self.assertApiError(self.client.api("POST", f"/uploads/{upload_id}/complete", {"parts": mixed}, token=token),
                            400, "etag")
        self.assertApiError(self.client.api("POST", f"/uploads/{upload_id}/complete",
                                            {"crc32": "deadbeef", "parts": parts}, token=token), 400, "crc32")
        done = self.client.api("POST", f"/uploads/{upload_id}/complete",
                               {"crc32": f"{zlib.crc32(data):08x}", "parts": parts}, token=token)
        self.assertEqual(done.status, 200, done.body)
        self.assertEqual(done.json["status"], "completed")
        top = self.listing(token, "")
        self.assertIn(("reel.mov", hashlib.sha256(data).hexdigest()),
                      [(f["originalName"], f["sha256"]) for f in top])
        entry = self.download_url(token, done.json["mediaId"])
        got = self.client.request("GET", entry["url"], headers={"Range": f"bytes={5 * MiB - 10}-{5 * MiB + 9}"})
        self.assertEqual((got.status, got.body), (206, data[5 * MiB - 10 : 5 * MiB + 10]))
        # After completion the part addresses stop working.
        self.assertEqual(self.put(urls[1]["url"], pieces[1]).status, 409)

    def test_finalization_delay_and_failure(self):
        token = self.token()
        # Queued for half the delay, then finalizing, then completed: the
        # statuses are read until completed and must come in that order (each
        # lasts 3 s, which a loaded machine's reads do not skip).
        self.client.control("POST", "/config", {"finalizeDelayMs": 6000})
        data = b"x" * 1000
        session = self.init(token, "late.txt", len(data))
        self.put(session["directUpload"]["uploadUrl"], data)
        done = self.client.api("POST", f"/uploads/{session['uploadId']}/complete", {}, token=token).json
        self.assertEqual(done["status"], "queued")
        self.assertNotIn("late.txt", [f["originalName"] for f in self.listing(token, "")])
        seen = ["queued"]
        deadline = time.monotonic() + 60
        while seen[-1] != "completed" and time.monotonic() < deadline:
            status = self.client.api("GET", f"/uploads/{session['uploadId']}/status", token=token).json
            if status["status"] != seen[-1]:
                seen.append(status["status"])
            time.sleep(0.05)
        self.assertEqual(seen, ["queued", "finalizing", "completed"])
        self.assertIn("late.txt", [f["originalName"] for f in self.listing(token, "")])

        self.client.control("POST", "/config", {"finalizeDelayMs": 0, "finalizeFailMessage": "transcode failed"})
        session = self.init(token, "doomed.txt", len(data))
        self.put(session["directUpload"]["uploadUrl"], data)
        done = self.client.api("POST", f"/uploads/{session['uploadId']}/complete", {}, token=token).json
        self.assertEqual((done["status"], done["message"]), ("failed", "transcode failed"))

    def test_cancel_and_refusals(self):
        token = self.token()
        session = self.init(token, "big.bin", 20 * MiB)
        upload_id = session["uploadId"]
        url = self.client.api("POST", f"/uploads/{upload_id}/parts", {"partNumbers": [1]}, token=token).json["urls"][0]
        cancelled = self.client.api("DELETE", f"/uploads/{upload_id}", token=token)
        self.assertEqual(cancelled.json, {"uploadId": upload_id, "status": "cancelled"})
        self.assertEqual(self.put(url["url"], b"\0" * url["contentLength"]).status, 404)
        self.assertEqual(self.client.api("GET", f"/uploads/{upload_id}/status", token=token).json["status"],
                         "cancelled")
        # A room outside R2 gets a proxied session without a direct plan.
        bunny = self.client.api("POST", "/uploads/init", {"roomId": "room-harbor", "fileName": "a.wav",
                                                           "fileSize": 100, "supportsDirectUpload": True},
                                token=token).json
        self.assertEqual((bunny["storageBackend"], bunny["directUpload"]), ("bunny", None))
        for body, status in [({"roomId": "room-archive", "fileName": "a", "fileSize": "5"}, 403),
                             ({"roomId": "room-aurora", "fileName": "a/b", "fileSize": "5"}, 400),
                             ({"roomId": "room-aurora", "fileName": "a", "fileSize": "0"}, 400),
                             ({"roomId": "room-aurora", "fileName": "a", "fileSize": "5x"}, 400),
                             ({"roomId": "room-aurora", "fileName": "a", "fileSize": "5", "folderPath": "../x"}, 400)]:
            with self.subTest(body=body):
                self.assertApiError(self.client.api("POST", "/uploads/init", body, token=token), status)
        # The client's own 5 TiB+ guard is mirrored: too large is refused.
        self.assertApiError(self.client.api("POST", "/uploads/init", {"roomId": "room-aurora", "fileName": "a",
                                                                      "fileSize": str(6 * 1024**4)}, token=token), 400)

    def test_large_file_plan_stays_within_part_limit(self):
        token = self.token()
        plan = self.init(token, "huge.mov", 100 * 1024**3)["directUpload"]
        self.assertLessEqual(plan["partCount"], 10_000)
        self.assertGreaterEqual(plan["partSize"] * plan["partCount"], 100 * 1024**3)
        self.assertEqual(plan["partSize"] % MiB, 0)

    def test_ranged_downloads(self):
        token = self.token()
        entry = self.download_url(token, "med-aur-004")
        size = 700_001
        content = devserver.generated_bytes("med-aur-004", 0, size)
        self.assertEqual((entry["sizeBytes"], entry["rangeSupported"], entry["provider"]), (size, True, "r2"))
        self.assertEqual(entry["relativePath"], "A001_C003.mov")
        whole = self.client.request("GET", entry["url"])
        self.assertEqual((whole.status, whole.headers["content-length"], whole.headers["accept-ranges"]),
                         (200, str(size), "bytes"))
        self.assertEqual(hashlib.sha256(whole.body).hexdigest(), entry["sha256"])
        cases = [
            ("bytes=0-99", 206, 0, 99),
            ("bytes=700000-", 206, 700000, 700000),
            ("bytes=-10", 206, size - 10, size - 1),
            ("bytes=65530-65545", 206, 65530, 65545),
            ("bytes=600000-999999", 206, 600000, size - 1),
        ]
        for header, status, start, end in cases:
            with self.subTest(range=header):
                got = self.client.request("GET", entry["url"], headers={"Range": header})
                self.assertEqual(got.status, status)
                self.assertEqual(got.headers["content-range"], f"bytes {start}-{end}/{size}")
                self.assertEqual(got.headers["content-length"], str(end - start + 1))
                self.assertEqual(got.body, content[start : end + 1])
        unsat = self.client.request("GET", entry["url"], headers={"Range": f"bytes={size}-"})
        self.assertEqual((unsat.status, unsat.headers["content-range"]), (416, f"bytes */{size}"))
        head = self.client.request("HEAD", entry["url"], headers={"Range": "bytes=10-19"})
        self.assertEqual((head.status, head.headers["content-length"], head.body), (206, "10", b""))
        self.client.control("POST", "/config", {"ignoreRange": True})
        ignored = self.client.request("GET", entry["url"], headers={"Range": "bytes=0-9"})
        self.assertEqual((ignored.status, len(ignored.body)), (200, size))

    def test_big_file_ranges_and_relative_paths(self):
        token = self.token()
        size = 80 * MiB + 12_345
        entry = self.download_url(token, "med-arc-001", room="room-archive")
        self.assertEqual(entry["sizeBytes"], size)
        start = 64 * MiB - 3
        got = self.client.request("GET", entry["url"], headers={"Range": f"bytes={start}-{start + 99}"})
        self.assertEqual(got.body, devserver.generated_bytes("med-arc-001", start, 100))
        batch = self.client.api("POST", "/downloads/create", {"mediaIds": ["med-aur-002", "med-aur-005",
                                                                           "med-aur-002"],
                                                              "roomId": "room-aurora"}, token=token).json
        self.assertEqual(batch["manifest"]["fileCount"], 2)
        self.assertEqual([f["relativePath"] for f in batch["manifest"]["files"]],
                         ["Day 1/A001_C001.mov", "Day 2/B002_C010.mov"])
        self.assertApiError(self.client.api("POST", "/downloads/create", {"mediaIds": ["med-arc-001"],
                                                                          "roomId": "room-aurora"}, token=token), 404)
        harbor = self.download_url(token, "med-hbr-003", room="room-harbor")
        self.assertEqual((harbor["provider"], harbor["source"]), ("bunny", "bunny"))
        self.client.control("POST", "/config", {"downloadUrlStyle": "stream"})
        streamed = self.download_url(token, "med-aur-001")
        self.assertIn(f"{API}/stream/", streamed["url"])
        self.assertEqual(self.client.request("GET", streamed["url"]).body,
                         devserver.generated_bytes("med-aur-001", 0, 1234))

    def test_signed_urls_expire_and_renew(self):
        token = self.token()
        created = self.client.api("POST", "/downloads/create", {"mediaIds": ["med-aur-001"], "roomId": "room-aurora"},
                                  token=token).json
        url = created["manifest"]["files"][0]["url"]
        self.assertEqual(self.client.request("GET", url).status, 200)
        tampered = url.replace("med-aur-001", "med-aur-006")
        self.assertEqual(self.client.request("GET", tampered).status, 403)
        unsigned = url.split("?")[0]
        self.assertEqual(self.client.request("GET", unsigned).status, 403)
        self.client.control("POST", "/expire-urls")
        expired = self.client.request("GET", url)
        self.assertEqual(expired.status, 403)
        self.assertIn(b"expired", expired.body)
        renewed = self.client.api("POST", f"/downloads/{created['downloadId']}/renew", {}, token=token).json
        self.assertTrue(renewed["renewed"])
        self.assertEqual(self.client.request("GET", renewed["manifest"]["files"][0]["url"]).status, 200)
        again = self.client.api("GET", f"/downloads/{created['downloadId']}/manifest", token=token).json
        self.assertEqual(again["downloadId"], created["downloadId"])
        self.assertApiError(self.client.api("GET", "/downloads/dl-nope/manifest", token=token), 404)
        # Short-lived addresses run out by themselves.
        self.client.control("POST", "/config", {"urlTtlSeconds": 1})
        short = self.client.api("GET", f"/downloads/{created['downloadId']}/manifest", token=token).json
        self.assertEqual(short["files"][0]["signedForSeconds"], 1)
        time.sleep(1.1)
        self.assertEqual(self.client.request("GET", short["files"][0]["url"]).status, 403)


class FaultTest(BackendTestCase):
    def fault(self, **spec):
        return self.client.control("POST", "/faults", spec)

    def test_status_fault_counts_skip_and_method(self):
        self.fault(pathPrefix=API + "/health", method="GET", status=503, count=2, skip=1,
                   body={"message": "maintenance"})
        statuses = [self.client.api("GET", "/health").status for _ in range(4)]
        self.assertEqual(statuses, [200, 503, 503, 200])
        self.fault(path=API + "/health", method="POST", status=500)
        self.assertEqual(self.client.api("GET", "/health").status, 200)  # method does not match
        self.fault(path=API + "/rooms", status=429, body="slow down", count=-1)
        for _ in range(3):
            reply = self.client.api("GET", "/rooms")
            self.assertEqual((reply.status, reply.body), (429, b"slow down"))
        self.client.control("DELETE", "/faults")
        self.assertEqual(self.client.api("GET", "/rooms").status, 401)
        bad = self.client.request("POST", "/__control/faults", body={"action": "explode", "path": "/"})
        self.assertEqual(bad.status, 400)

    def test_stall_and_delay(self):
        self.fault(path=API + "/health", action="stall")
        started = time.monotonic()
        with self.assertRaises(socket.timeout):
            self.client.api("GET", "/health", timeout=0.5)
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        self.assertEqual(self.client.api("GET", "/health").status, 200)
        self.fault(path=API + "/health", action="delay", delayMs=300)
        started = time.monotonic()
        self.assertEqual(self.client.api("GET", "/health").status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_throttle(self):
        token = TransferTest.token(self)
        entry = TransferTest.download_url(self, token, "med-aur-006")
        self.fault(pathPrefix="/storage/objects/", action="throttle", bytesPerSecond=200_000)
        started = time.monotonic()
        got = self.client.request("GET", entry["url"])
        elapsed = time.monotonic() - started
        self.assertEqual(len(got.body), 250_000)
        self.assertGreaterEqual(elapsed, 1.0)

    def test_hold_sends_the_first_bytes_then_the_rest_once_faults_are_cleared(self):
        token = TransferTest.token(self)
        entry = TransferTest.download_url(self, token, "med-aur-006")
        whole = self.client.request("GET", entry["url"]).body
        self.fault(pathPrefix="/storage/objects/", action="hold", afterBytes=1000, count=-1)
        parts = urllib.parse.urlsplit(entry["url"])
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        conn.request("GET", f"{parts.path}?{parts.query}")
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.getheader("content-length")), (200, "250000"))
        first = resp.read(1000)
        # Nothing more comes while the fault stands (a short look).
        self.assertEqual(select.select([conn.sock], [], [], 0.3)[0], [])
        self.client.control("DELETE", "/faults")
        self.assertEqual(first + resp.read(), whole)
        conn.close()

    def test_connection_drops(self):
        token = TransferTest.token(self)
        entry = TransferTest.download_url(self, token, "med-aur-006")
        self.fault(pathPrefix="/storage/objects/", action="drop", phase="body", afterBytes=1000)
        parts = urllib.parse.urlsplit(entry["url"])
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        conn.request("GET", f"{parts.path}?{parts.query}")
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.getheader("content-length")), (200, "250000"))
        with self.assertRaises(http.client.IncompleteRead) as caught:
            resp.read()
        self.assertEqual(len(caught.exception.partial), 1000)
        conn.close()
        for phase in ("headers", "connect"):
            with self.subTest(phase=phase):
                self.fault(path=API + "/health", action="drop", phase=phase)
                with self.assertRaises((http.client.RemoteDisconnected, http.client.BadStatusLine,
                                        ConnectionResetError, http.client.IncompleteRead)):
                    self.client.api("GET", "/health")
        self.assertEqual(self.client.api("GET", "/health").status, 200)

    def test_drop_while_receiving_upload(self):
        token = TransferTest.token(self)
        data = os.urandom(2 * MiB)
        session = TransferTest.init(self, token, "cut.bin", len(data))
        self.fault(pathPrefix="/storage/uploads/", method="PUT", action="drop", phase="request", afterBytes=MiB)
        with self.assertRaises((ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected)):
            TransferTest.put(self, session["directUpload"]["uploadUrl"], data)
        status = self.client.api("GET", f"/uploads/{session['uploadId']}/status", token=token).json
        self.assertEqual(status["uploadedBytes"], "0")
        self.assertEqual(TransferTest.put(self, session["directUpload"]["uploadUrl"], data).status, 200)

    def test_oversize_and_malformed_bodies(self):
        self.fault(path=API + "/health", action="malformed")
        reply = self.client.api("GET", "/health")
        self.assertEqual(reply.status, 200)
        with self.assertRaises(ValueError):
            json.loads(reply.body)
        self.fault(path=API + "/health", action="oversize", bytes=70_000_000, declareOnly=True)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        conn.request("GET", API + "/health")
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("content-length"), "70000000")
        conn.close()
        self.fault(path=API + "/health", action="oversize", bytes=3 * MiB, chunked=True)
        reply = self.client.api("GET", "/health")
        self.assertEqual((len(reply.body), reply.headers.get("transfer-encoding")), (3 * MiB, "chunked"))

    def test_request_recording(self):
        self.client.control("DELETE", "/requests")
        token = TransferTest.token(self)
        self.client.api("GET", "/rooms/room-aurora/files?page=2&pageSize=5&folder=My+Folder&query=a%26b", token=token)
        records = self.client.control("GET", "/requests")["requests"]
        self.assertEqual([r["path"] for r in records], [API + "/auth/login", API + "/rooms/room-aurora/files"])
        login, files = records
        self.assertEqual(login["json"], {"deviceId": None, "deviceName": None, "email": "demo@tessellane.test",
                                         "password": "demo-password"})
        self.assertNotIn("authorization", login["headers"])
        self.assertEqual(login["status"], 200)
        self.assertEqual(files["queryItems"], [["page", "2"], ["pageSize", "5"], ["folder", "My Folder"],
                                               ["query", "a&b"]])
        self.assertEqual(files["headers"]["authorization"], f"Bearer {token}")
        since = self.client.control("GET", "/requests")["lastSeq"]
        self.client.api("GET", "/health")
        newer = self.client.control("GET", f"/requests?since={since}")["requests"]
        self.assertEqual([r["path"] for r in newer], [API + "/health"])
        # Binary and long bodies are kept up to the cap (4 KiB for the object store).
        data = bytes(range(256)) * 400
        session = TransferTest.init(self, token, "bytes.bin", len(data))
        self.assertEqual(TransferTest.put(self, session["directUpload"]["uploadUrl"], data).status, 200)
        put = self.client.control("GET", "/requests?method=PUT")["requests"][-1]
        self.assertEqual((put["status"], put["bodySize"], put["bodyTruncated"], put["body"]),
                         (200, len(data), True, None))
        self.assertEqual(base64.b64decode(put["bodyBase64"]), data[:4096])
        self.assertEqual(put["headers"]["content-type"], "application/octet-stream")
        self.client.control("DELETE", "/requests")
        self.assertEqual(self.client.control("GET", "/requests")["requests"], [])


if __name__ == "__main__":
    unittest.main()


class DownloadAdditionsTest(BackendTestCase):
    """If-Range, the range faults and objects changed between requests."""

    def entry(self, token, media_id="med-aur-004"):
        reply = self.client.api("POST", "/downloads/create", {"mediaIds": [media_id], "roomId": "room-aurora"},
                                token=token)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json["manifest"]["files"][0]

    def test_if_range_and_changed_object(self):
        token = self.token()
        entry = self.entry(token)
        first = self.client.request("GET", entry["url"], headers={"Range": "bytes=0-99"})
        self.assertEqual(first.status, 206)
        etag = first.headers["etag"]
        same = self.client.request("GET", entry["url"], headers={"Range": "bytes=100-", "If-Range": etag})
        self.assertEqual((same.status, same.headers["content-range"]), (206, "bytes 100-700000/700001"))
        changed = self.client.control("POST", "/objects/change", {"mediaId": "med-aur-004"})
        self.assertNotEqual(changed["etag"], etag)
        whole = self.client.request("GET", entry["url"], headers={"Range": "bytes=100-", "If-Range": etag})
        self.assertEqual(whole.status, 200)
        self.assertEqual(len(whole.body), 700_001)
        self.assertEqual(hashlib.sha256(whole.body).hexdigest(), changed["sha256"])
        self.assertEqual(self.entry(token)["sha256"], changed["sha256"])

    def test_range_faults(self):
        token = self.token()
        entry = self.entry(token)
        path = "/storage/objects/med-aur-004"
        self.client.control("POST", "/faults", {"path": path, "action": "badrange"})
        bad = self.client.request("GET", entry["url"], headers={"Range": "bytes=10-19"})
        self.assertEqual((bad.status, bad.headers["content-range"]), (206, "bytes 10-18/700001"))
        self.client.control("POST", "/faults", {"path": path, "action": "fullbody"})
        full = self.client.request("GET", entry["url"], headers={"Range": "bytes=10-19"})
        self.assertEqual((full.status, len(full.body)), (200, 700_001))
        self.client.control("POST", "/faults", {"path": path, "action": "reset"})
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.client.request("GET", entry["url"])
