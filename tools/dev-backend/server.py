#!/usr/bin/python3
"""Local development backend for Tessellane Link.

Serves the desktop-transfer API under /api/desktop-transfer/v1, a small object
store (presigned PUTs for single and multipart uploads, signed ranged GETs for
downloads) and, with --enable-control, a JSON control interface under
/__control that tests use to inject faults and inspect the requests received.

Everything lives in memory except uploaded bytes, which go to --data-dir.
Demo file contents are generated deterministically (see generated_bytes), so a
download can be checked against the SHA-256 the listing reports.

Only loopback addresses are served: this is a development tool.
"""

import argparse
import asyncio
import base64
import collections
import datetime
import functools
import hashlib
import hmac
import json
import logging
import mimetypes
import os
import re
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

from aiohttp import web

API = "/api/desktop-transfer/v1"
STORAGE = "/storage"
CONTROL = "/__control"

KiB = 1024
MiB = 1024 * 1024
GiB = 1024 * MiB
TiB = 1024 * GiB

BLOCK = 64 * KiB
STREAM_CHUNK = 256 * KiB
MAX_PARTS = 10_000
MIN_MULTIPART_PART = 5 * MiB
MAX_SINGLE_PUT = 5 * GiB
MAX_MULTIPART_FILE = 5 * TiB
JSON_BODY_LIMIT = 16 * MiB

LOOPBACK_HOSTS = {"127.0.0.1", "::1", "localhost"}

DEFAULT_CONFIG = {
    # Lifetime of account access tokens issued by sign-in, 2FA and refresh.
    "accessTokenTtlSeconds": 1200,
    # Lifetime of room-scoped tokens (share links, room sessions, launch claims).
    "roomTokenTtlSeconds": 12 * 3600,
    # Lifetime of every signed storage address handed out.
    "urlTtlSeconds": 900,
    # Files larger than this get a multipart plan; others a single PUT.
    "multipartThresholdBytes": 8 * MiB,
    # Part size of multipart plans (raised when a file would need more than 10,000 parts).
    "partSizeBytes": 5 * MiB,
    # Most part numbers one signing request may ask for.
    "maxPartBatchSize": 20,
    # 0: completion finishes the upload at once; otherwise the session reports
    # "queued"/"finalizing" for this long before it is completed.
    "finalizeDelayMs": 0,
    # When set, finalisation ends with status "failed" and this errorMessage.
    "finalizeFailMessage": None,
    # Whether download manifests announce range support.
    "rangeSupported": True,
    # When true the object store ignores Range headers and always answers 200.
    "ignoreRange": False,
    # "storage": download URLs point at /storage/objects/...;
    # "stream": at /api/desktop-transfer/v1/stream/... (the backend relaying storage).
    "downloadUrlStyle": "storage",
}

log = logging.getLogger("dev-backend")


# ---------------------------------------------------------------------------
# Time and small helpers


def now() -> float:
    return time.time()


def iso(ts: float) -> str:
    dt = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
    return dt.isoformat(timespec="milliseconds").replace("+00:00", "Z")


SEED_EPOCH = datetime.datetime(2024, 5, 1, 9, 0, 0, tzinfo=datetime.timezone.utc).timestamp()


def new_id(prefix: str) -> str:
    return f"{prefix}-{secrets.token_hex(8)}"


# Every token and address signature handed out by this process, so a test
# can look for them in the client's logs and error texts. With
# --secrets-file each one is also appended to that file as it is made.
ISSUED_SECRETS = []
SECRETS_FILE = None


def remember_secret(value: str) -> str:
    ISSUED_SECRETS.append(value)
    if SECRETS_FILE:
        with open(SECRETS_FILE, "a", encoding="utf-8") as f:
            f.write(value + "\n")
    return value


def new_token(prefix: str) -> str:
    return remember_secret(f"{prefix}_{secrets.token_urlsafe(32)}")


class ApiError(Exception):
    """An error answer of the JSON API: status, a message and a short code."""

    def __init__(self, status: int, message: str, code: str = None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.code = code or {
            400: "bad_request",
            401: "unauthorized",
            403: "forbidden",
            404: "not_found",
            405: "method_not_allowed",
            409: "conflict",
            410: "gone",
        }.get(status, "error")


class StorageError(Exception):
    """An error answer of the object store (S3-style XML body)."""

    def __init__(self, status: int, code: str, message: str):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


# ---------------------------------------------------------------------------
# Deterministic content of the demo files
#
# Block k (65,536 bytes) of the file with seed S is the first 65,536 bytes of
# SHAKE-128 over the UTF-8 text "S:k"; the file is the concatenation of its
# blocks cut to the file size. The seed of a demo file is its media id.


@functools.lru_cache(maxsize=512)
def generated_block(seed: str, index: int) -> bytes:
    return hashlib.shake_128(f"{seed}:{index}".encode()).digest(BLOCK)


def generated_bytes(seed: str, offset: int, length: int) -> bytes:
    out = bytearray()
    end = offset + length
    while offset < end:
        index, start = divmod(offset, BLOCK)
        take = min(BLOCK - start, end - offset)
        out += generated_block(seed, index)[start : start + take]
        offset += take
    return bytes(out)


_digest_cache = {}


def generated_digests(seed: str, size: int):
    """(sha256 hex, crc32) of a generated file, computed once per process."""
    key = (seed, size)
    if key not in _digest_cache:
        sha = hashlib.sha256()
        crc = 0
        for offset in range(0, size, BLOCK):
            chunk = generated_bytes(seed, offset, min(BLOCK, size - offset))
            sha.update(chunk)
            crc = zlib.crc32(chunk, crc)
        _digest_cache[key] = (sha.hexdigest(), crc)
    return _digest_cache[key]


class StoredObject:
    """One object of the store: generated from a seed or held in a file."""

    def __init__(self, key: str, size: int, seed: str = None, path: str = None, sha256: str = None,
                 content_type: str = "application/octet-stream", modified: float = None):
        self.key = key
        self.size = size
        self.seed = seed
        self.path = path
        self._sha256 = sha256
        self.content_type = content_type
        self.modified = modified or now()

    @property
    def sha256(self) -> str:
        if self._sha256 is None:
            if self.seed is not None:
                self._sha256 = generated_digests(self.seed, self.size)[0]
            else:
                sha = hashlib.sha256()
                with open(self.path, "rb") as f:
                    for chunk in iter(lambda: f.read(MiB), b""):
                        sha.update(chunk)
                self._sha256 = sha.hexdigest()
        return self._sha256

    def listed_sha256(self) -> str:
        """The digest a download manifest announces: the object's own, none
        for an object made with "withoutDigest", or, for an object made with
        "sha256Rotating", a new wrong one each time."""
        if getattr(self, "unlisted_digest", False):
            return None
        if not getattr(self, "rotating_claims", None):
            return self.sha256
        self.rotating_claims += 1
        return hashlib.sha256(f"{self.key}~claim~{self.rotating_claims}".encode()).hexdigest()

    @property
    def etag(self) -> str:
        return '"' + hashlib.md5(f"{self.key}:{self.size}:{self.sha256}".encode()).hexdigest() + '"'

    def iter_range(self, start: int, end: int):
        """Yield the bytes start..end (inclusive) in chunks."""
        pos = start
        if self.seed is not None:
            while pos <= end:
                take = min(STREAM_CHUNK, end - pos + 1)
                yield generated_bytes(self.seed, pos, take)
                pos += take
            return
        with open(self.path, "rb") as f:
            f.seek(start)
            while pos <= end:
                chunk = f.read(min(STREAM_CHUNK, end - pos + 1))
                if not chunk:
                    return
                pos += len(chunk)
                yield chunk


def parse_range(header, size: int):
    """Interpret a Range header for an object of `size` bytes.

    Returns None to serve the whole object (no header, a header that is not
    one well-formed byte range: such headers are ignored), a (start, end)
    inclusive pair, or the text "unsatisfiable" for a 416.
    """
    if header is None:
        return None
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header, re.IGNORECASE)
    if not m:
        return None
    first, last = m.groups()
    if first == "" and last == "":
        return None
    if first == "":
        suffix = int(last)
        if suffix == 0 or size == 0:
            return "unsatisfiable"
        return (max(0, size - suffix), size - 1)
    start = int(first)
    if last != "":
        end = int(last)
        if end < start:
            return None
    else:
        end = size - 1
    if start >= size:
        return "unsatisfiable"
    return (start, min(end, size - 1))


# ---------------------------------------------------------------------------
# Demo data

USERS = [
    {"id": "usr-demo", "email": "demo@tessellane.test", "password": "demo-password", "role": "member",
     "totp": None},
    {"id": "usr-2fa", "email": "twofactor@tessellane.test", "password": "demo-password", "role": "member",
     "totp": "123456"},
]

ROOMS = [
    {"roomId": "room-aurora", "name": "Aurora Campaign", "slug": "aurora-campaign",
     "reviewRoomId": "rvw-aurora", "storageBackend": "r2"},
    {"roomId": "room-harbor", "name": "Harbor Documentary", "slug": "harbor-documentary",
     "reviewRoomId": "rvw-harbor", "storageBackend": "bunny"},
    {"roomId": "room-archive", "name": "Archive 2019", "slug": "archive-2019",
     "reviewRoomId": "rvw-archive", "storageBackend": "r2"},
]

# (user id, room id) -> (access level, may upload, may download)
MEMBERSHIPS = {
    ("usr-demo", "room-aurora"): ("owner", True, True),
    ("usr-demo", "room-harbor"): ("editor", True, True),
    ("usr-demo", "room-archive"): ("viewer", False, True),
    ("usr-2fa", "room-aurora"): ("editor", True, True),
}

FOLDERS = {
    "room-aurora": ["Docs", "Footage", "Footage/Day 1", "Footage/Day 2", "Stills"],
    "room-harbor": ["Interviews", "Music"],
    "room-archive": ["Masters"],
}

# (room id, media id, folder path or None, file name, size)
FILES = [
    ("room-aurora", "med-aur-001", None, "README.txt", 1_234),
    ("room-aurora", "med-aur-002", "Footage/Day 1", "A001_C001.mov", 3 * MiB + 123),
    ("room-aurora", "med-aur-003", "Footage/Day 1", "A001_C002.mov", 12 * MiB),
    ("room-aurora", "med-aur-004", "Footage/Day 1", "A001_C003.mov", 700_001),
    ("room-aurora", "med-aur-005", "Footage/Day 2", "B002_C010.mov", 5 * MiB + 7),
    ("room-aurora", "med-aur-006", "Docs", "call-sheet.pdf", 250_000),
] + [
    ("room-aurora", f"med-aur-{100 + i:03d}", "Stills", f"frame_{i:04d}.jpg", 40_000 + i * 1_111)
    for i in range(1, 31)
] + [
    ("room-harbor", "med-hbr-001", "Interviews", "interview_01.wav", 2 * MiB + 1),
    ("room-harbor", "med-hbr-002", "Interviews", "interview_02.wav", 1_500_000),
    ("room-harbor", "med-hbr-003", "Music", "theme.flac", 900_000),
    ("room-archive", "med-arc-001", "Masters", "master_reel.mov", 80 * MiB + 12_345),
    ("room-archive", "med-arc-002", None, "index.csv", 4_096),
]

SHARE_LINKS = [
    {"slug": "aurora-review", "roomId": "room-aurora", "label": "Aurora review link", "password": None,
     "canUpload": True, "canDownload": True, "expired": False},
    {"slug": "aurora-expired", "roomId": "room-aurora", "label": "Aurora first cut", "password": None,
     "canUpload": False, "canDownload": True, "expired": True},
    {"slug": "harbor-locked", "roomId": "room-harbor", "label": "Harbor locked link", "password": "harbor-pass",
     "canUpload": False, "canDownload": True, "expired": False},
]

LAUNCH_TOKENS = [
    {"launchToken": "launch-aurora-day1", "roomId": "room-aurora", "folderPath": "Footage/Day 1",
     "displayFolderPath": "Footage / Day 1", "label": "Aurora day 1 selects", "withExpiry": True},
    {"launchToken": "launch-archive-master", "roomId": "room-archive", "folderPath": "Masters",
     "displayFolderPath": "Masters", "label": "Archive master reel", "withExpiry": False},
]


def media_kind(name: str) -> str:
    ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
    if ext in ("mov", "mp4", "mxf", "mkv", "avi"):
        return "video"
    if ext in ("jpg", "jpeg", "png", "tif", "tiff", "exr", "dpx"):
        return "image"
    if ext in ("wav", "flac", "mp3", "aac"):
        return "audio"
    if ext in ("pdf", "txt", "csv", "doc", "docx"):
        return "document"
    return "other"


def folder_id(room_id: str, path: str) -> str:
    return "fld-" + hashlib.sha1(f"{room_id}/{path}".encode()).hexdigest()[:12]


def clean_folder_path(value, field="folderPath"):
    """A remote folder path as stored: segments joined by "/", None for the top level."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise ApiError(400, f"{field} must be a string or null")
    text = value.strip().strip("/")
    if text == "":
        return None
    segments = text.split("/")
    for seg in segments:
        if seg.strip() == "" or seg in (".", "..") or "\0" in seg or "\\" in seg:
            raise ApiError(400, f"invalid {field}")
    return "/".join(segments)


# ---------------------------------------------------------------------------
# The backend


class Backend:
    def __init__(self, args):
        self.args = args
        self.control_enabled = args.enable_control
        self.own_data_dir = args.data_dir is None
        self.data_dir = args.data_dir or tempfile.mkdtemp(prefix="tl-dev-backend-")
        os.makedirs(self.data_dir, exist_ok=True)
        self.secret = secrets.token_bytes(32)
        self.port = None
        self.requests = collections.deque(maxlen=args.record_limit)
        self.seq = 0
        self.routes = self._routes()
        self.reset()

    # -- state ------------------------------------------------------------

    def reset(self):
        self.config = dict(DEFAULT_CONFIG)
        self.config["accessTokenTtlSeconds"] = self.args.access_ttl
        self.config["urlTtlSeconds"] = self.args.url_ttl
        self.faults = []
        self.fault_seq = 0
        # Counts the clearings of the faults: a held body goes on after one.
        self.fault_clears = getattr(self, "fault_clears", 0) + 1
        self.requests.clear()
        self.urls_valid_from = 0.0
        self.access_tokens = {}
        self.refresh_tokens = {}
        self.pending_2fa = {}
        self.downloads = {}
        for upload in getattr(self, "uploads", {}).values():
            if upload.get("finalize_handle"):
                upload["finalize_handle"].cancel()
        self.uploads = {}
        self.uploads_by_plan = {}
        self.users = {u["id"]: dict(u) for u in USERS}
        self.rooms = {}
        self.objects = {}
        for r in ROOMS:
            room = dict(r)
            room["folders"] = {}
            room["files"] = []
            room["updatedTs"] = SEED_EPOCH
            self.rooms[room["roomId"]] = room
        for room_id, paths in FOLDERS.items():
            for path in paths:
                self._ensure_folder(self.rooms[room_id], path, SEED_EPOCH)
        for i, (room_id, media_id, folder, name, size) in enumerate(FILES):
            ts = SEED_EPOCH + 60 * i
            obj = StoredObject(media_id, size, seed=media_id, content_type=self._content_type(name), modified=ts)
            self._add_file(self.rooms[room_id], media_id, folder, name, obj, ts)
        self.memberships = dict(MEMBERSHIPS)
        self.links = {l["slug"]: dict(l) for l in SHARE_LINKS}
        self.launch_tokens = {}
        for t in LAUNCH_TOKENS:
            self._add_launch_token(dict(t))
        shutil.rmtree(os.path.join(self.data_dir, "uploads"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.data_dir, "objects"), ignore_errors=True)
        os.makedirs(os.path.join(self.data_dir, "uploads"), exist_ok=True)
        os.makedirs(os.path.join(self.data_dir, "objects"), exist_ok=True)

    def warm_digests(self):
        for obj in list(self.objects.values()):
            if obj.seed is not None and obj.size >= MiB:
                generated_digests(obj.seed, obj.size)

    def _content_type(self, name):
        return mimetypes.guess_type(name)[0] or "application/octet-stream"

    def _ensure_folder(self, room, path, ts):
        segments = path.split("/")
        parent = None
        ancestors = []
        for depth in range(1, len(segments) + 1):
            sub = "/".join(segments[:depth])
            if sub not in room["folders"]:
                room["folders"][sub] = {
                    "id": folder_id(room["roomId"], sub),
                    "name": segments[depth - 1],
                    "path": sub,
                    "parentId": parent,
                    "ancestorIds": list(ancestors),
                    "createdAt": iso(ts),
                    "updatedAt": iso(ts),
                }
            parent = room["folders"][sub]["id"]
            ancestors.append(parent)

    def _add_file(self, room, media_id, folder, name, obj, ts):
        if folder:
            self._ensure_folder(room, folder, ts)
        self.objects[media_id] = obj
        room["files"].append({
            "id": media_id,
            "originalName": name,
            "displayName": None,
            "folderPath": folder,
            "displayFolderPath": folder.replace("/", " / ") if folder else None,
            "size": obj.size,
            "storagePath": f"rooms/{room['roomId']}/{media_id}",
            "mediaKind": media_kind(name),
            "createdAt": iso(ts),
            "updatedAt": iso(ts),
        })
        room["updatedTs"] = max(room["updatedTs"], ts)

    def _add_launch_token(self, t):
        room = self.rooms.get(t["roomId"])
        if room is None:
            raise ApiError(400, "unknown roomId")
        if t.get("mediaIds") is None:
            folder = t.get("folderPath")
            t["mediaIds"] = [f["id"] for f in self._sorted_files(room)
                             if folder is None or f["folderPath"] == folder]
        t["used"] = False
        self.launch_tokens[t["launchToken"]] = t
        return t

    def _sorted_files(self, room):
        return sorted(room["files"], key=lambda f: ((f["folderPath"] or "").lower(), f["originalName"].lower(), f["id"]))

    # -- request recording and faults ---------------------------------------

    def record(self, request, raw_path, raw_query):
        self.seq += 1
        headers = {}
        for name, value in request.headers.items():
            key = name.lower()
            headers[key] = f"{headers[key]}, {value}" if key in headers else value
        rec = {
            "seq": self.seq,
            "time": iso(now()),
            "method": request.method,
            "path": urllib.parse.unquote(raw_path),
            "rawPath": raw_path,
            "query": raw_query,
            "queryItems": urllib.parse.parse_qsl(raw_query, keep_blank_values=True),
            "headers": headers,
            "bodySize": 0,
            "body": None,
            "status": None,
            "doneSeq": None,
            "_body": bytearray(),
        }
        self.requests.append(rec)
        return rec

    def capture(self, request, chunk: bytes):
        rec = request.get("rec")
        if rec is None:
            return
        rec["bodySize"] += len(chunk)
        cap = self.args.record_storage_body_cap if rec["path"].startswith(STORAGE + "/") \
            else self.args.record_body_cap
        room = cap - len(rec["_body"])
        if room > 0:
            rec["_body"] += chunk[:room]

    @staticmethod
    def export_record(rec):
        out = {k: v for k, v in rec.items() if k != "_body"}
        body = bytes(rec["_body"])
        out["bodyTruncated"] = rec["bodySize"] > len(body)
        out["body"] = None
        out["bodyBase64"] = None
        out["json"] = None
        if rec["bodySize"]:
            try:
                out["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                out["bodyBase64"] = base64.b64encode(body).decode()
            if out["body"] is not None and not out["bodyTruncated"]:
                try:
                    out["json"] = json.loads(out["body"])
                except ValueError:
                    pass
        return out

    def take_fault(self, method, path):
        for fault in self.faults:
            if fault["method"] and fault["method"] != method:
                continue
            if fault["path"] is not None and fault["path"] != path:
                continue
            if fault["pathPrefix"] is not None and not path.startswith(fault["pathPrefix"]):
                continue
            if fault["skip"] > 0:
                fault["skip"] -= 1
                continue
            fault["hits"] += 1
            if fault["count"] > 0:
                fault["count"] -= 1
                if fault["count"] == 0:
                    self.faults.remove(fault)
            return fault
        return None

    # -- responses ------------------------------------------------------------

    async def send(self, request, status, body=b"", *, headers=None, content_type=None, length=None,
                   chunks=None):
        """Write a response, applying the throttle and drop faults of the request.

        `chunks` is an iterable of byte strings for a streamed body of `length`
        bytes (None: chunked transfer encoding); otherwise `body` is sent.
        """
        if chunks is None:
            chunks = [body] if body else []
            length = len(body)
        fault = request.get("fault")
        rate = None
        drop_after = None
        hold_after = None
        if fault is not None:
            if fault["action"] == "throttle":
                rate = max(1, int(fault["bytesPerSecond"]))
            elif fault["action"] == "drop" and fault["phase"] == "body":
                drop_after = max(0, int(fault["afterBytes"]))
            elif fault["action"] == "hold":
                hold_after = max(0, int(fault["afterBytes"]))
        resp = web.StreamResponse(status=status, headers=headers)
        if content_type:
            resp.content_type = content_type
        if length is not None:
            resp.content_length = length
        else:
            resp.enable_chunked_encoding()
        await resp.prepare(request)
        if request.method == "HEAD":
            await resp.write_eof()
            return resp
        loop = asyncio.get_running_loop()
        started = loop.time()
        sent = 0
        for chunk in chunks:
            if rate is None and drop_after is None and hold_after is None:
                await resp.write(chunk)
                continue
            view = memoryview(chunk)
            while len(view):
                if hold_after is not None and sent >= hold_after:
                    if not await self.wait_faults_cleared(request, fault):
                        self._close(request)
                        return resp
                    hold_after = None
                take = len(view)
                if hold_after is not None:
                    take = min(take, hold_after - sent)
                if rate:
                    take = min(take, max(1, rate // 20))
                if drop_after is not None:
                    take = min(take, drop_after - sent)
                    if take <= 0:
                        break
                await resp.write(bytes(view[:take]))
                sent += take
                view = view[take:]
                if rate:
                    delay = started + sent / rate - loop.time()
                    if delay > 0:
                        await asyncio.sleep(delay)
            if drop_after is not None and sent >= drop_after:
                break
        if drop_after is not None and (length is None or sent < length):
            self._close(request)
            return resp
        await resp.write_eof()
        return resp

    async def wait_faults_cleared(self, request, fault):
        """Waits until the faults are cleared after `fault` was added (DELETE
        /__control/faults, or a reset); False when the client left first."""
        while self.fault_clears == fault["clears"]:
            transport = request.transport
            if transport is None or transport.is_closing():
                return False
            await asyncio.sleep(0.02)
        return True

    async def send_json(self, request, status, value, headers=None):
        body = json.dumps(value, separators=(",", ":")).encode()
        return await self.send(request, status, body, headers=headers, content_type="application/json")

    async def send_api_error(self, request, err: ApiError):
        headers = {"WWW-Authenticate": 'Bearer realm="desktop-transfer"'} if err.status == 401 else None
        return await self.send_json(request, err.status, {"error": err.code, "message": err.message}, headers)

    async def send_storage_error(self, request, err: StorageError, headers=None):
        body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{err.code}</Code>'
                f"<Message>{err.message}</Message></Error>").encode()
        return await self.send(request, err.status, body, headers=headers, content_type="application/xml")

    @staticmethod
    def _close(request):
        transport = request.transport
        if transport is not None and not transport.is_closing():
            transport.close()

    async def read_body(self, request, limit=JSON_BODY_LIMIT) -> bytes:
        data = bytearray()
        async for chunk in request.content.iter_chunked(STREAM_CHUNK):
            self.capture(request, chunk)
            data += chunk
            if len(data) > limit:
                raise ApiError(413, "request body too large", "payload_too_large")
        return bytes(data)

    async def drain_body(self, request):
        try:
            async for chunk in request.content.iter_chunked(STREAM_CHUNK):
                self.capture(request, chunk)
        except Exception:
            pass

    async def read_json(self, request, allow_empty=False) -> dict:
        data = await self.read_body(request)
        if not data.strip():
            if allow_empty:
                return {}
            raise ApiError(400, "a JSON object body is required")
        try:
            value = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, "invalid JSON body")
        if not isinstance(value, dict):
            raise ApiError(400, "the JSON body must be an object")
        return value

    # -- dispatch ---------------------------------------------------------------

    def _routes(self):
        r = [
            ("GET", API + "/health", self.h_health),
            ("HEAD", API + "/health", self.h_health),
            ("POST", API + "/auth/login", self.h_login),
            ("POST", API + "/auth/verify-2fa", self.h_verify_2fa),
            ("POST", API + "/auth/refresh", self.h_refresh),
            ("POST", API + "/auth/logout", self.h_logout),
            ("POST", API + "/auth/link/resolve", self.h_link_resolve),
            ("POST", API + "/auth/link/login", self.h_link_login),
            ("POST", API + "/auth/glimmerhold/claim", self.h_claim),
            ("GET", API + "/rooms", self.h_rooms),
            ("POST", API + "/rooms/{roomId}/session", self.h_room_session),
            ("GET", API + "/rooms/{roomId}/files", self.h_files),
            ("GET", API + "/rooms/{roomId}/manifest", self.h_manifest),
            ("POST", API + "/downloads/create", self.h_download_create),
            ("GET", API + "/downloads/{downloadId}/manifest", self.h_download_manifest),
            ("POST", API + "/downloads/{downloadId}/renew", self.h_download_renew),
            ("POST", API + "/uploads/init", self.h_upload_init),
            ("GET", API + "/uploads/{uploadId}/status", self.h_upload_status),
            ("POST", API + "/uploads/{uploadId}/parts", self.h_upload_parts),
            ("POST", API + "/uploads/{uploadId}/complete", self.h_upload_complete),
            ("DELETE", API + "/uploads/{uploadId}", self.h_upload_cancel),
            ("GET", API + "/stream/{mediaId}", self.h_object_get),
            ("HEAD", API + "/stream/{mediaId}", self.h_object_get),
            ("GET", STORAGE + "/objects/{mediaId}", self.h_object_get),
            ("HEAD", STORAGE + "/objects/{mediaId}", self.h_object_get),
            ("PUT", STORAGE + "/uploads/{uploadId}/object", self.h_put_object),
            ("PUT", STORAGE + "/uploads/{uploadId}/parts/{partNumber}", self.h_put_part),
            ("GET", "/desktop/updater.json", self.h_no_update),
        ]
        return [(m, p.split("/"), h) for m, p, h in r]

    def match(self, method, raw_path):
        """(handler, params) for the route, or raise 404/405. Segments are
        matched after percent-decoding each one on its own, so an encoded "/"
        stays inside its segment."""
        segments = raw_path.split("/")
        allowed = set()
        for m, pattern, handler in self.routes:
            if len(pattern) != len(segments):
                continue
            params = {}
            for pat, seg in zip(pattern, segments):
                value = urllib.parse.unquote(seg)
                if pat.startswith("{") and pat.endswith("}"):
                    if value == "":
                        break
                    params[pat[1:-1]] = value
                elif pat != seg:
                    break
            else:
                if m == method:
                    return handler, params
                allowed.add(m)
        if allowed:
            raise ApiError(405, "method not allowed")
        raise ApiError(404, "not found")

    async def dispatch(self, request):
        raw_path = request.rel_url.raw_path
        raw_query = request.rel_url.raw_query_string
        if raw_path == CONTROL or raw_path.startswith(CONTROL + "/"):
            if not self.control_enabled:
                return await self.send_json(request, 404, {"error": "not_found", "message": "not found"})
            return await self.control(request, raw_path, raw_query)

        rec = self.record(request, raw_path, raw_query)
        request["rec"] = rec
        if self.args.verbose:
            log.info("%s %s", request.method, request.rel_url)
        try:
            fault = self.take_fault(request.method, rec["path"])
            request["fault"] = fault
            rec["fault"] = fault["id"] if fault else None
            resp = None
            if fault is not None:
                resp = await self.apply_fault(request, fault)
            if resp is None:
                handler, params = self.match(request.method, raw_path)
                resp = await handler(request, **params)
        except ApiError as err:
            resp = await self.send_api_error(request, err)
        except StorageError as err:
            resp = await self.send_storage_error(request, err)
        rec["status"] = resp.status if resp is not None else None
        # The newest arrival when this one was answered: a request whose
        # doneSeq is below another's seq was over before that one came.
        rec["doneSeq"] = self.seq
        return resp

    async def apply_fault(self, request, fault):
        """Act on a matched fault. Returns a response, or None to go on to the
        real handler (delay, throttle and drop-in-body run the real handler)."""
        action = fault["action"]
        if action in DOWNLOAD_FAULT_ACTIONS:
            return await apply_download_fault(self, request, fault)
        if action == "delay":
            await asyncio.sleep(fault["delayMs"] / 1000)
            return None
        if action in ("throttle", "hold"):
            return None
        if action == "stall":
            if fault["readBody"]:
                await self.drain_body(request)
            deadline = time.monotonic() + fault["stallMs"] / 1000
            while time.monotonic() < deadline:
                transport = request.transport
                if transport is None or transport.is_closing():
                    break
                await asyncio.sleep(0.05)
            self._close(request)
            return web.Response(status=504)
        if action == "drop":
            if fault["phase"] == "body":
                return None
            if fault["phase"] == "request":
                # Take part of the request body, then cut the connection.
                got = 0
                try:
                    while got < fault["afterBytes"]:
                        chunk = await request.content.read(min(STREAM_CHUNK, fault["afterBytes"] - got))
                        if not chunk:
                            break
                        self.capture(request, chunk)
                        got += len(chunk)
                except Exception:
                    pass
                if request.transport is not None:
                    request.transport.abort()
                return web.Response(status=502)
            await self.drain_body(request)
            transport = request.transport
            if transport is not None:
                if fault["phase"] == "headers":
                    transport.write(b"HTTP/1.1 200 OK\r\nContent-Length: 64\r\nContent-Ty")
                    transport.close()
                else:
                    transport.abort()
            return web.Response(status=502)
        await self.drain_body(request)
        if action == "status":
            if fault["afterMs"] > 0:
                await asyncio.sleep(fault["afterMs"] / 1000)
            body = fault["body"]
            content_type = fault["contentType"]
            if body is None:
                data = b""
            elif isinstance(body, str):
                data = body.encode()
                content_type = content_type or "text/plain"
            else:
                data = json.dumps(body).encode()
                content_type = content_type or "application/json"
            return await self.send(request, fault["status"], data, headers=fault["headers"],
                                   content_type=content_type)
        if action == "malformed":
            body = fault["body"] if isinstance(fault["body"], str) else '{"ok": tru'
            return await self.send(request, fault["status"] or 200, body.encode(),
                                   content_type="application/json")
        if action == "oversize":
            size = int(fault["bytes"])
            if fault["declareOnly"]:
                resp = web.StreamResponse(status=200)
                resp.content_type = "application/json"
                resp.content_length = size
                await resp.prepare(request)
                await resp.write(b"{")
                self._close(request)
                return resp

            def filler():
                yield b"["
                left = size - 1
                while left > 0:
                    take = min(left, MiB)
                    yield b" " * take
                    left -= take

            return await self.send(request, 200, content_type="application/json",
                                   length=None if fault["chunked"] else size, chunks=filler())
        raise ApiError(500, f"unknown fault action {action}")

    # -- authentication -------------------------------------------------------

    def _issue_account_session(self, user, device=None, family=None):
        ts = now()
        access = new_token("at")
        refresh = new_token("rt")
        family = family or new_id("fam")
        ttl = float(self.config["accessTokenTtlSeconds"])
        self.access_tokens[access] = {
            "kind": "account", "userId": user["id"], "expires": ts + ttl, "revoked": False, "family": family,
        }
        self.refresh_tokens[refresh] = {"userId": user["id"], "family": family, "used": False, "revoked": False,
                                        "device": device}
        return {
            "requires2FA": False,
            "accessToken": access,
            "refreshToken": refresh,
            "expiresAt": iso(ts + ttl),
            "user": {"id": user["id"], "email": user["email"], "role": user["role"]},
        }

    def _issue_room_token(self, room_id, can_upload, can_download, role, label, ttl=None):
        token = new_token("rs")
        ts = now()
        ttl = float(ttl if ttl is not None else self.config["roomTokenTtlSeconds"])
        self.access_tokens[token] = {
            "kind": "room", "roomId": room_id, "canUpload": can_upload, "canDownload": can_download,
            "role": role, "label": label, "expires": ts + ttl, "revoked": False, "family": None,
        }
        return token, ts + ttl

    def principal(self, request):
        header = request.headers.get("Authorization")
        if header is None:
            raise ApiError(401, "missing bearer token")
        scheme, _, token = header.partition(" ")
        token = token.strip()
        if scheme.lower() != "bearer" or not token:
            raise ApiError(401, "malformed authorization header")
        rec = self.access_tokens.get(token)
        if rec is None:
            raise ApiError(401, "unknown access token")
        if rec["revoked"]:
            raise ApiError(401, "access token revoked")
        if rec["expires"] <= now():
            raise ApiError(401, "access token expired")
        return rec

    def room_access(self, principal, room_id, need_upload=False, need_download=False):
        """The caller's rights in a room: (room, access level, may upload, may download, role)."""
        room = self.rooms.get(room_id)
        if room is None:
            raise ApiError(404, "room not found")
        if principal["kind"] == "room":
            if principal["roomId"] != room_id:
                raise ApiError(403, "room access denied for this session scope")
            level, up, down, role = "guest", principal["canUpload"], principal["canDownload"], principal["role"]
        else:
            m = self.memberships.get((principal["userId"], room_id))
            if m is None:
                raise ApiError(403, "room access denied")
            level, up, down = m
            role = level
        if need_upload and not up:
            raise ApiError(403, "room access denied: uploads are not allowed here")
        if need_download and not down:
            raise ApiError(403, "room access denied: downloads are not allowed here")
        return room, level, up, down, role

    def find_user(self, email):
        folded = email.strip().lower()
        for user in self.users.values():
            if user["email"] == folded:
                return user
        return None

    # -- body field helpers -------------------------------------------------

    @staticmethod
    def req_str(body, key):
        value = body.get(key)
        if not isinstance(value, str) or value == "":
            raise ApiError(400, f"{key} is required")
        return value

    @staticmethod
    def opt_str(body, key):
        value = body.get(key)
        if value is not None and not isinstance(value, str):
            raise ApiError(400, f"{key} must be a string or null")
        return value

    # -- endpoints: health and auth ---------------------------------------

    async def h_health(self, request):
        if request.method == "HEAD":
            return await self.send(request, 200, b"", content_type="application/json")
        return await self.send_json(request, 200, {"ok": True, "bunnyEnabled": True, "now": iso(now()),
                                                   "error": None})

    async def h_no_update(self, request):
        # The release description a program pointed here for its updates asks
        # for (TESSELLANE_LINK_UPDATE_URL): 204, no newer release.
        return await self.send(request, 204)

    async def h_login(self, request):
        body = await self.read_json(request)
        email = self.req_str(body, "email")
        password = self.req_str(body, "password")
        device = {"deviceId": self.opt_str(body, "deviceId"), "deviceName": self.opt_str(body, "deviceName")}
        user = self.find_user(email)
        if user is None or not hmac.compare_digest(user["password"].encode(), password.encode()):
            raise ApiError(401, "Invalid credentials", "invalid_credentials")
        if user["totp"]:
            pending = new_token("pt")
            self.pending_2fa[pending] = {"userId": user["id"], "expires": now() + 300, "failures": 0,
                                         "device": device}
            return await self.send_json(request, 200, {"requires2FA": True, "pendingToken": pending})
        return await self.send_json(request, 200, self._issue_account_session(user, device))

    async def h_verify_2fa(self, request):
        body = await self.read_json(request)
        pending_token = self.req_str(body, "pendingToken")
        code = self.req_str(body, "totpCode")
        self.opt_str(body, "deviceId")
        self.opt_str(body, "deviceName")
        pending = self.pending_2fa.get(pending_token)
        if pending is None or pending["expires"] <= now():
            self.pending_2fa.pop(pending_token, None)
            raise ApiError(401, "Two-factor required: this sign-in attempt expired, sign in again",
                           "two_factor_expired")
        user = self.users[pending["userId"]]
        if not hmac.compare_digest(user["totp"].encode(), code.strip().encode()):
            pending["failures"] += 1
            if pending["failures"] >= 5:
                del self.pending_2fa[pending_token]
            raise ApiError(401, "Invalid credentials: the two-factor code is not valid", "invalid_totp")
        del self.pending_2fa[pending_token]
        return await self.send_json(request, 200, self._issue_account_session(user, pending["device"]))

    async def h_refresh(self, request):
        body = await self.read_json(request)
        token = self.req_str(body, "refreshToken")
        self.opt_str(body, "deviceId")
        self.opt_str(body, "deviceName")
        rec = self.refresh_tokens.get(token)
        if rec is None or rec["used"] or rec["revoked"]:
            raise ApiError(401, "refresh token is not valid", "invalid_refresh_token")
        rec["used"] = True
        user = self.users[rec["userId"]]
        return await self.send_json(request, 200, self._issue_account_session(user, rec["device"], rec["family"]))

    async def h_logout(self, request):
        body = await self.read_json(request)
        token = self.req_str(body, "refreshToken")
        rec = self.refresh_tokens.get(token)
        if rec is not None:
            self._revoke_family(rec["family"])
        return await self.send_json(request, 200, {"ok": True})

    def _revoke_family(self, family):
        for rec in self.refresh_tokens.values():
            if rec["family"] == family:
                rec["revoked"] = True
        for rec in self.access_tokens.values():
            if rec["family"] == family:
                rec["revoked"] = True

    # -- endpoints: share links and launch claims -------------------------

    def _find_link(self, text):
        text = text.strip()
        if not text or any(c.isspace() for c in text):
            raise ApiError(400, "unsupported link format")
        slug = text
        if "://" in text:
            parsed = urllib.parse.urlsplit(text)
            segments = [s for s in parsed.path.split("/") if s]
            if parsed.netloc and parsed.scheme == "tessellane":
                segments = [parsed.netloc] + segments
            if not segments:
                raise ApiError(400, "unsupported link format")
            slug = urllib.parse.unquote(segments[-1])
        link = self.links.get(slug)
        if link is None:
            raise ApiError(404, "Link not found")
        if link["expired"]:
            raise ApiError(404, "Link not found or expired")
        return link

    async def h_link_resolve(self, request):
        body = await self.read_json(request)
        link = self._find_link(self.req_str(body, "link"))
        room = self.rooms[link["roomId"]]
        return await self.send_json(request, 200, {
            "kind": "room_share",
            "slug": link["slug"],
            "label": link["label"],
            "requiresPassword": link["password"] is not None,
            "roomId": room["roomId"],
            "reviewRoomId": room["reviewRoomId"],
            "storageBackend": room["storageBackend"],
            "canDownload": link["canDownload"],
            "canUpload": link["canUpload"],
        })

    async def h_link_login(self, request):
        body = await self.read_json(request)
        link = self._find_link(self.req_str(body, "link"))
        password = self.opt_str(body, "password")
        if link["password"] is not None:
            if not password:
                raise ApiError(401, "Password required", "password_required")
            if not hmac.compare_digest(link["password"].encode(), password.encode()):
                raise ApiError(401, "Invalid password", "invalid_password")
        room = self.rooms[link["roomId"]]
        token, _ = self._issue_room_token(room["roomId"], link["canUpload"], link["canDownload"], "guest",
                                          link["label"])
        return await self.send_json(request, 200, {
            "accessToken": token,
            "actor": {
                "kind": "share_link",
                "scopeType": "room",
                "scopeKey": link["slug"],
                "roomId": room["roomId"],
                "reviewRoomId": room["reviewRoomId"],
                "subroomId": None,
                "role": "guest",
                "canUpload": link["canUpload"],
                "canDownload": link["canDownload"],
            },
            "label": link["label"],
            "storageBackend": room["storageBackend"],
        })

    async def h_claim(self, request):
        body = await self.read_json(request)
        token_text = self.req_str(body, "launchToken")
        claim = self.launch_tokens.get(token_text)
        if claim is None:
            raise ApiError(404, "launch token not found")
        if claim["used"]:
            raise ApiError(410, "launch token already claimed")
        claim["used"] = True
        room = self.rooms[claim["roomId"]]
        token, expires = self._issue_room_token(room["roomId"], False, True, "viewer", claim["label"])
        reply = {
            "accessToken": token,
            "roomId": room["roomId"],
            "reviewRoomId": room["reviewRoomId"],
            "storageBackend": room["storageBackend"],
            "mediaIds": list(claim["mediaIds"]),
            "label": claim["label"],
            "folderPath": claim.get("folderPath"),
            "displayFolderPath": claim.get("displayFolderPath"),
        }
        if claim.get("withExpiry", True):
            reply["accessExpiresAt"] = iso(expires)
        return await self.send_json(request, 200, reply)

    # -- endpoints: rooms and listings ------------------------------------

    def _room_session_room(self, room, up, down, role):
        return {
            "roomId": room["roomId"],
            "reviewRoomId": room["reviewRoomId"],
            "storageBackend": room["storageBackend"],
            "roomName": room["name"],
            "canUpload": up,
            "canDownload": down,
            "role": role,
        }

    def _remote_file(self, f):
        obj = self.objects[f["id"]]
        return {
            "id": f["id"],
            "originalName": f["originalName"],
            "displayName": f["displayName"],
            "folderPath": f["folderPath"],
            "displayFolderPath": f["displayFolderPath"],
            "fileSize": str(f["size"]),
            "sha256": obj.sha256,
            "storagePath": f["storagePath"],
            "originalBunnyStatus": None,
            "thumbnailUrl": None,
            "mediaKind": f["mediaKind"],
            "createdAt": f["createdAt"],
            "updatedAt": f["updatedAt"],
        }

    async def h_rooms(self, request):
        principal = self.principal(request)
        if principal["kind"] == "room":
            room_ids = [principal["roomId"]]
        else:
            room_ids = [r["roomId"] for r in ROOMS if (principal["userId"], r["roomId"]) in self.memberships]
        rooms = []
        for room_id in room_ids:
            room, level, up, down, _ = self.room_access(principal, room_id)
            rooms.append({
                "id": f"rs-{room_id}",
                "roomId": room_id,
                "name": room["name"],
                "slug": room["slug"],
                "accessLevel": level,
                "updatedAt": iso(room["updatedTs"]),
                "reviewRoomId": room["reviewRoomId"],
                "storageBackend": room["storageBackend"],
                "viewerCanUpload": up,
                "viewerCanDownload": down,
                "subroomId": None,
                "subroomSlug": None,
                "subroomName": None,
                "thumbnailUrl": None,
                "fileCount": len(room["files"]),
                "storageBytes": sum(f["size"] for f in room["files"]),
            })
        return await self.send_json(request, 200, {"rooms": rooms})

    async def h_room_session(self, request, roomId):
        principal = self.principal(request)
        await self.read_json(request, allow_empty=True)
        room, _, up, down, role = self.room_access(principal, roomId)
        token, _ = self._issue_room_token(roomId, up, down, role, room["name"])
        return await self.send_json(request, 200, {"accessToken": token,
                                                   "room": self._room_session_room(room, up, down, role)})

    @staticmethod
    def _query(request):
        return dict(urllib.parse.parse_qsl(request.rel_url.raw_query_string, keep_blank_values=True))

    @staticmethod
    def _int_param(query, key, default, low, high):
        if key not in query:
            return default
        text = query[key]
        if not re.fullmatch(r"\d{1,10}", text):
            raise ApiError(400, f"invalid {key}")
        value = int(text)
        if value < low or value > high:
            raise ApiError(400, f"{key} must be between {low} and {high}")
        return value

    async def h_files(self, request, roomId):
        principal = self.principal(request)
        room, _, up, down, role = self.room_access(principal, roomId)
        query = self._query(request)
        page = self._int_param(query, "page", 1, 1, 1_000_000)
        page_size = self._int_param(query, "pageSize", 50, 1, 500)
        files = self._sorted_files(room)
        if "folder" in query:
            folder = clean_folder_path(query["folder"], "folder")
            files = [f for f in files if f["folderPath"] == folder]
        search = query.get("query", "").strip().lower()
        if search:
            files = [f for f in files if search in f["originalName"].lower()
                     or search in (f["displayName"] or "").lower()]
        start = (page - 1) * page_size
        return await self.send_json(request, 200, {
            "room": self._room_session_room(room, up, down, role),
            "pagination": {"page": page, "pageSize": page_size, "total": len(files)},
            "files": [self._remote_file(f) for f in files[start : start + page_size]],
        })

    async def h_manifest(self, request, roomId):
        principal = self.principal(request)
        room, _, up, down, role = self.room_access(principal, roomId)
        query = self._query(request)
        limit = self._int_param(query, "limit", 500, 1, 5000)
        folder = clean_folder_path(query.get("folder"), "folder") if "folder" in query else None
        if folder is not None and folder not in room["folders"]:
            raise ApiError(404, "folder not found")
        prefix = folder + "/" if folder else ""
        folders = sorted((f for p, f in room["folders"].items() if p.startswith(prefix)),
                         key=lambda f: f["path"].lower())
        files = [f for f in self._sorted_files(room)
                 if folder is None or f["folderPath"] == folder or (f["folderPath"] or "").startswith(prefix)]
        entries = [("folder", f) for f in folders] + [("file", f) for f in files]
        offset = 0
        if "cursor" in query:
            m = re.fullmatch(r"c(\d{1,10})", query["cursor"])
            if not m or int(m.group(1)) > len(entries):
                raise ApiError(400, "invalid cursor")
            offset = int(m.group(1))
        page = entries[offset : offset + limit]
        more = offset + limit < len(entries)
        return await self.send_json(request, 200, {
            "room": self._room_session_room(room, up, down, role),
            "generatedAt": iso(now()),
            "folders": [dict(f) for kind, f in page if kind == "folder"],
            "files": [self._remote_file(f) for kind, f in page if kind == "file"],
            "nextCursor": f"c{offset + limit}" if more else None,
            "hasMore": more,
        })

    # -- signed storage addresses -------------------------------------------

    def _signature(self, method, raw_path, params):
        canonical = method + "\n" + raw_path + "\n" + "&".join(f"{k}={params[k]}" for k in sorted(params))
        return hmac.new(self.secret, canonical.encode(), hashlib.sha256).hexdigest()

    def sign_url(self, request, method, raw_path, ttl, extra=None):
        ts = now()
        params = dict(extra or {})
        params["issued"] = f"{ts:.6f}"
        params["expires"] = f"{ts + ttl:.3f}"
        params["sig"] = remember_secret(self._signature(method, raw_path, params))
        host = request.host or f"127.0.0.1:{self.port}"
        return f"http://{host}{raw_path}?{urllib.parse.urlencode(params)}"

    def verify_url(self, request, method):
        raw_path = request.rel_url.raw_path
        params = dict(urllib.parse.parse_qsl(request.rel_url.raw_query_string, keep_blank_values=True))
        sig = params.pop("sig", None)
        if sig is None or "expires" not in params or "issued" not in params:
            raise StorageError(403, "AccessDenied", "Request is not signed")
        if not hmac.compare_digest(sig, self._signature(method, raw_path, params)):
            raise StorageError(403, "SignatureDoesNotMatch", "The request signature does not match")
        try:
            expires = float(params["expires"])
            issued = float(params["issued"])
        except ValueError:
            raise StorageError(403, "AccessDenied", "Request is not signed")
        if expires <= now() or issued < self.urls_valid_from:
            raise StorageError(403, "AccessDenied", "Request has expired")
        return params

    # -- endpoints: downloads ----------------------------------------------

    def _download_manifest(self, request, dl):
        room = self.rooms[dl["roomId"]]
        ttl = int(self.config["urlTtlSeconds"])
        ts = now()
        by_id = {f["id"]: f for f in room["files"]}
        picked = [by_id[m] for m in dl["mediaIds"] if m in by_id]
        # Paths are given relative to the deepest folder that holds every file
        # of the batch, so one file lands directly in the destination and a
        # folder keeps its inner structure.
        split = [(f["folderPath"] or "").split("/") if f["folderPath"] else [] for f in picked]
        common = split[0] if split else []
        for segs in split[1:]:
            n = 0
            while n < len(common) and n < len(segs) and common[n] == segs[n]:
                n += 1
            common = common[:n]
        bunny = room["storageBackend"] == "bunny"
        files = []
        for f, segs in zip(picked, split):
            if self.config["downloadUrlStyle"] == "stream":
                raw_path = f"{API}/stream/{urllib.parse.quote(f['id'], safe='')}"
            else:
                raw_path = f"{STORAGE}/objects/{urllib.parse.quote(f['id'], safe='')}"
            files.append({
                "mediaId": f["id"],
                "fileName": f["originalName"],
                "relativePath": "/".join(segs[len(common):] + [f["originalName"]]),
                "sizeBytes": f["size"],
                "sha256": self.objects[f["id"]].listed_sha256(),
                "bunnyStatus": "ready" if bunny else None,
                "rangeSupported": bool(self.config["rangeSupported"]),
                "url": self.sign_url(request, "GET", raw_path, ttl),
                "source": "bunny" if bunny else "r2",
                "provider": "bunny" if bunny else "r2",
                "signedForSeconds": ttl,
                "expiresAt": iso(ts + ttl),
            })
        return {
            "downloadId": dl["id"],
            "roomId": room["roomId"],
            "reviewRoomId": room["reviewRoomId"],
            "fileCount": len(files),
            "signedAt": iso(ts),
            "expiresAt": iso(ts + ttl),
            "files": files,
        }

    async def h_download_create(self, request):
        principal = self.principal(request)
        body = await self.read_json(request)
        room_id = self.req_str(body, "roomId")
        media_ids = body.get("mediaIds")
        if not isinstance(media_ids, list) or not media_ids or not all(isinstance(m, str) for m in media_ids):
            raise ApiError(400, "mediaIds must be a non-empty array of strings")
        if len(media_ids) > 10_000:
            raise ApiError(400, "too many mediaIds")
        room, *_ = self.room_access(principal, room_id, need_download=True)
        known = {f["id"] for f in room["files"]}
        seen = []
        for m in media_ids:
            if m not in known:
                raise ApiError(404, f"media not found: {m}")
            if m not in seen:
                seen.append(m)
        dl = {"id": new_id("dl"), "roomId": room_id, "mediaIds": seen, "createdAt": now()}
        self.downloads[dl["id"]] = dl
        return await self.send_json(request, 200, {"downloadId": dl["id"],
                                                   "manifest": self._download_manifest(request, dl)})

    def _download_for(self, principal, download_id):
        dl = self.downloads.get(download_id)
        if dl is None:
            raise ApiError(404, "download not found")
        self.room_access(principal, dl["roomId"], need_download=True)
        return dl

    async def h_download_manifest(self, request, downloadId):
        dl = self._download_for(self.principal(request), downloadId)
        return await self.send_json(request, 200, self._download_manifest(request, dl))

    async def h_download_renew(self, request, downloadId):
        principal = self.principal(request)
        await self.read_json(request, allow_empty=True)
        dl = self._download_for(principal, downloadId)
        return await self.send_json(request, 200, {"renewed": True, "manifest": self._download_manifest(request, dl)})

    async def h_object_get(self, request, mediaId):
        self.verify_url(request, "GET")
        obj = self.objects.get(mediaId)
        if obj is None:
            raise StorageError(404, "NoSuchKey", "The specified key does not exist")
        headers = {
            "Accept-Ranges": "bytes",
            "ETag": obj.etag,
            "Last-Modified": datetime.datetime.fromtimestamp(obj.modified, datetime.timezone.utc)
            .strftime("%a, %d %b %Y %H:%M:%S GMT"),
        }
        rng = None if self.config["ignoreRange"] else parse_range(request.headers.get("Range"), obj.size)
        rng = download_if_range(request, obj, headers, rng)
        if rng == "unsatisfiable":
            headers["Content-Range"] = f"bytes */{obj.size}"
            raise_err = StorageError(416, "InvalidRange", "The requested range is not satisfiable")
            return await self.send_storage_error(request, raise_err, headers=headers)
        if rng is None:
            status, start, end = 200, 0, obj.size - 1
        else:
            status, (start, end) = 206, rng
            headers["Content-Range"] = f"bytes {start}-{end}/{obj.size}"
        length = end - start + 1 if obj.size else 0
        return await self.send(request, status, headers=headers, content_type=obj.content_type, length=length,
                               chunks=obj.iter_range(start, end) if length else [])

    # -- endpoints: uploads -------------------------------------------------

    def _upload_dir(self, upload):
        return os.path.join(self.data_dir, "uploads", upload["uploadId"])

    def _part_len(self, upload, number):
        if number < upload["partCount"]:
            return upload["partSize"]
        return upload["fileSize"] - upload["partSize"] * (upload["partCount"] - 1)

    def _direct_plan(self, request, upload):
        if upload["mode"] is None:
            return None
        ttl = int(self.config["urlTtlSeconds"])
        single = upload["mode"] == "s3_single_put"
        url = None
        if single and upload["status"] == "uploading":
            url = self.sign_url(request, "PUT",
                                f"{STORAGE}/uploads/{urllib.parse.quote(upload['uploadId'], safe='')}/object", ttl)
        return {
            "provider": "r2",
            "mode": upload["mode"],
            "partSize": upload["partSize"],
            "partCount": upload["partCount"],
            "fileSize": str(upload["fileSize"]),
            "contentType": upload["contentType"],
            "partUrlTtlSeconds": ttl,
            "maxPartBatchSize": upload["maxPartBatchSize"],
            "uploadUrl": url,
            "uploadUrlExpiresInSeconds": ttl if url else None,
            "completedParts": [] if single else [
                {"partNumber": n, "etag": p["etag"]} for n, p in sorted(upload["parts"].items())
            ],
        }

    async def h_upload_init(self, request):
        principal = self.principal(request)
        body = await self.read_json(request)
        room_id = self.req_str(body, "roomId")
        name = self.req_str(body, "fileName")
        if name in (".", "..") or any(c in name for c in "/\\\0") or name.strip() == "":
            raise ApiError(400, "invalid fileName")
        size_value = body.get("fileSize")
        if isinstance(size_value, bool) or not isinstance(size_value, (str, int)):
            raise ApiError(400, "fileSize is required")
        if isinstance(size_value, str) and not re.fullmatch(r"\d{1,20}", size_value):
            raise ApiError(400, "invalid fileSize")
        size = int(size_value)
        if size <= 0:
            raise ApiError(400, "fileSize must be positive")
        if size > MAX_MULTIPART_FILE:
            raise ApiError(400, "files above 5 TiB cannot be uploaded")
        folder = clean_folder_path(body.get("folderPath"))
        plan_id = self.opt_str(body, "planRequestId")
        chunk = body.get("chunkSize")
        if chunk is not None and (isinstance(chunk, bool) or not isinstance(chunk, int) or chunk <= 0):
            raise ApiError(400, "chunkSize must be a positive integer or null")
        direct = body.get("supportsDirectUpload", False)
        if not isinstance(direct, bool):
            raise ApiError(400, "supportsDirectUpload must be a boolean")
        room, *_ = self.room_access(principal, room_id, need_upload=True)

        if plan_id is not None:
            existing = self.uploads.get(self.uploads_by_plan.get((room_id, plan_id)))
            if existing is not None and existing["status"] != "cancelled":
                if (existing["fileName"], existing["fileSize"], existing["folderPath"]) != (name, size, folder):
                    raise ApiError(409, "planRequestId was already used for another file")
                return await self.send_json(request, 200, self._init_reply(request, existing))

        ts = now()
        upload = {
            "uploadId": new_id("upl"),
            "roomId": room_id,
            "planRequestId": plan_id,
            "fileName": name,
            "fileSize": size,
            "folderPath": folder,
            "contentType": self._content_type(name),
            "status": "uploading",
            "parts": {},
            "objectPath": None,
            "objectCrc": None,
            "objectSha": None,
            "errorMessage": None,
            "mediaId": None,
            "jobId": None,
            "createdAt": ts,
            "updatedAt": ts,
            "completedAt": None,
            "queuedAt": None,
            "expiresAt": ts + 24 * 3600,
            "maxPartBatchSize": int(self.config["maxPartBatchSize"]),
            "finalize_handle": None,
        }
        if room["storageBackend"] != "r2" or not direct:
            # Rooms outside R2 (and clients without direct upload) get a
            # chunked session proxied through the backend, with no direct plan.
            upload.update(mode=None, partSize=min(size, 8 * MiB), storageBackend=room["storageBackend"])
            upload["partCount"] = -(-size // upload["partSize"])
        elif size <= int(self.config["multipartThresholdBytes"]) and size <= MAX_SINGLE_PUT:
            upload.update(mode="s3_single_put", partSize=size, partCount=1, storageBackend="r2")
        else:
            part = int(self.config["partSizeBytes"])
            if -(-size // part) > MAX_PARTS:
                part = -(-size // MAX_PARTS)
                part = -(-part // MiB) * MiB
            upload.update(mode="s3_multipart", partSize=part, partCount=-(-size // part), storageBackend="r2")
        os.makedirs(self._upload_dir(upload), exist_ok=True)
        self.uploads[upload["uploadId"]] = upload
        if plan_id is not None:
            self.uploads_by_plan[(room_id, plan_id)] = upload["uploadId"]
        return await self.send_json(request, 200, self._init_reply(request, upload))

    def _init_reply(self, request, upload):
        return {
            "uploadId": upload["uploadId"],
            "reviewRoomId": self.rooms[upload["roomId"]]["reviewRoomId"],
            "storageBackend": upload["storageBackend"],
            "fileName": upload["fileName"],
            "fileSize": str(upload["fileSize"]),
            "chunkSize": upload["partSize"],
            "totalChunks": upload["partCount"],
            "status": upload["status"],
            "expiresAt": iso(upload["expiresAt"]),
            "directUpload": self._direct_plan(request, upload),
        }

    def _upload_for(self, principal, upload_id):
        upload = self.uploads.get(upload_id)
        if upload is None:
            raise ApiError(404, "upload not found")
        self.room_access(principal, upload["roomId"], need_upload=True)
        return upload

    def _uploaded_bytes(self, upload):
        if upload["status"] == "completed":
            return upload["fileSize"]
        if upload["mode"] == "s3_single_put":
            return upload["fileSize"] if upload["objectPath"] else 0
        return sum(p["size"] for p in upload["parts"].values())

    async def h_upload_status(self, request, uploadId):
        upload = self._upload_for(self.principal(request), uploadId)
        if upload["mode"] == "s3_single_put":
            received = [1] if upload["objectPath"] or upload["status"] == "completed" else []
        else:
            received = sorted(upload["parts"])
        missing = [n for n in range(1, upload["partCount"] + 1) if n not in received]
        return await self.send_json(request, 200, {
            "uploadId": upload["uploadId"],
            "reviewRoomId": self.rooms[upload["roomId"]]["reviewRoomId"],
            "storageBackend": upload["storageBackend"],
            "mediaId": upload["mediaId"],
            "fileName": upload["fileName"],
            "fileSize": str(upload["fileSize"]),
            "chunkSize": upload["partSize"],
            "totalChunks": upload["partCount"],
            "receivedChunkCount": len(received),
            "receivedChunks": received,
            "missingChunks": missing,
            "uploadedBytes": str(self._uploaded_bytes(upload)),
            "status": upload["status"],
            "errorMessage": upload["errorMessage"],
            "expiresAt": iso(upload["expiresAt"]),
            "createdAt": iso(upload["createdAt"]),
            "updatedAt": iso(upload["updatedAt"]),
            "completedAt": iso(upload["completedAt"]) if upload["completedAt"] else None,
            "directUpload": self._direct_plan(request, upload),
        })

    async def h_upload_parts(self, request, uploadId):
        principal = self.principal(request)
        body = await self.read_json(request)
        upload = self._upload_for(principal, uploadId)
        numbers = body.get("partNumbers")
        if not isinstance(numbers, list) or not numbers:
            raise ApiError(400, "partNumbers must be a non-empty array")
        if upload["mode"] != "s3_multipart":
            raise ApiError(409, "this upload is not a multipart upload")
        if upload["status"] != "uploading":
            raise ApiError(409, f"upload is {upload['status']}")
        if len(numbers) > upload["maxPartBatchSize"]:
            raise ApiError(400, f"at most {upload['maxPartBatchSize']} part numbers per request")
        ttl = int(self.config["urlTtlSeconds"])
        urls = []
        for n in numbers:
            if isinstance(n, bool) or not isinstance(n, int) or n < 1 or n > upload["partCount"]:
                raise ApiError(400, f"invalid part number {n}")
            length = self._part_len(upload, n)
            raw_path = f"{STORAGE}/uploads/{urllib.parse.quote(uploadId, safe='')}/parts/{n}"
            urls.append({"partNumber": n, "url": self.sign_url(request, "PUT", raw_path, ttl, {"length": length}),
                         "contentLength": length})
        return await self.send_json(request, 200, {"partSize": upload["partSize"], "partCount": upload["partCount"],
                                                   "expiresInSeconds": ttl, "urls": urls})

    async def _receive(self, request, upload, expected, want_sha):
        """Stream a PUT body to a temporary file; returns (path, size, crc32, md5, sha256)."""
        directory = self._upload_dir(upload)
        os.makedirs(directory, exist_ok=True)
        tmp = os.path.join(directory, f".incoming-{secrets.token_hex(6)}")
        crc = 0
        md5 = hashlib.md5()
        sha = hashlib.sha256() if want_sha else None
        size = 0
        try:
            with open(tmp, "wb") as out:
                async for chunk in request.content.iter_chunked(STREAM_CHUNK):
                    self.capture(request, chunk)
                    size += len(chunk)
                    if size > expected:
                        raise StorageError(400, "IncompleteBody",
                                           f"The body is longer than the {expected} bytes this address was signed for")
                    out.write(chunk)
                    crc = zlib.crc32(chunk, crc)
                    md5.update(chunk)
                    if sha:
                        sha.update(chunk)
        except BaseException:
            with_suppress_remove(tmp)
            raise
        if size != expected:
            with_suppress_remove(tmp)
            raise StorageError(400, "IncompleteBody",
                               f"Expected {expected} bytes but received {size}")
        return tmp, size, crc, md5.hexdigest(), sha.hexdigest() if sha else None

    @staticmethod
    def _check_crc_header(request, crc):
        header = request.headers.get("x-amz-checksum-crc32")
        if header is None:
            return
        try:
            sent = base64.b64decode(header, validate=True)
        except ValueError:
            raise StorageError(400, "InvalidRequest", "x-amz-checksum-crc32 is not valid base64")
        if sent != crc.to_bytes(4, "big"):
            raise StorageError(400, "BadDigest", "The CRC32 you specified did not match the calculated checksum")

    def _storage_upload(self, upload_id, mode):
        upload = self.uploads.get(upload_id)
        if upload is None or upload["status"] == "cancelled":
            raise StorageError(404, "NoSuchUpload", "The specified upload does not exist")
        if upload["mode"] != mode:
            raise StorageError(400, "InvalidRequest", "This address does not belong to this upload")
        if upload["status"] != "uploading":
            raise StorageError(409, "InvalidRequest", "The upload no longer accepts data")
        return upload

    async def h_put_object(self, request, uploadId):
        self.verify_url(request, "PUT")
        upload = self._storage_upload(uploadId, "s3_single_put")
        tmp, size, crc, md5, sha = await self._receive(request, upload, upload["fileSize"], True)
        try:
            self._check_crc_header(request, crc)
        except StorageError:
            with_suppress_remove(tmp)
            raise
        final = os.path.join(self._upload_dir(upload), "object")
        os.replace(tmp, final)
        upload.update(objectPath=final, objectCrc=crc, objectSha=sha, objectEtag=f'"{md5}"', updatedAt=now())
        return await self.send(request, 200, headers={"ETag": f'"{md5}"'})

    async def h_put_part(self, request, uploadId, partNumber):
        params = self.verify_url(request, "PUT")
        upload = self._storage_upload(uploadId, "s3_multipart")
        if not re.fullmatch(r"\d{1,5}", partNumber) or not 1 <= int(partNumber) <= upload["partCount"]:
            raise StorageError(400, "InvalidArgument", "Part number is out of range")
        number = int(partNumber)
        expected = self._part_len(upload, number)
        if params.get("length") != str(expected):
            raise StorageError(400, "InvalidArgument", "The signed length does not match the part")
        tmp, size, crc, md5, _ = await self._receive(request, upload, expected, False)
        try:
            self._check_crc_header(request, crc)
        except StorageError:
            with_suppress_remove(tmp)
            raise
        if upload["status"] != "uploading":
            with_suppress_remove(tmp)
            raise StorageError(409, "InvalidRequest", "The upload no longer accepts data")
        final = os.path.join(self._upload_dir(upload), f"part-{number:05d}")
        os.replace(tmp, final)
        etag = f'"{md5}"'
        upload["parts"][number] = {"etag": etag, "size": size, "crc": crc, "path": final}
        upload["updatedAt"] = now()
        return await self.send(request, 200, headers={"ETag": etag})

    async def h_upload_complete(self, request, uploadId):
        principal = self.principal(request)
        body = await self.read_json(request, allow_empty=True)
        upload = self._upload_for(principal, uploadId)
        crc_text = body.get("crc32")
        if crc_text is not None and (not isinstance(crc_text, str) or not re.fullmatch(r"[0-9a-fA-F]{1,8}", crc_text)):
            raise ApiError(400, "crc32 must be hexadecimal text")
        if upload["status"] in ("queued", "finalizing", "completed", "failed"):
            return await self.send_json(request, 200, self._complete_reply(upload))
        if upload["status"] == "cancelled":
            raise ApiError(409, "upload was cancelled")
        if upload["mode"] is None:
            raise ApiError(409, "this upload session does not accept direct completion")

        parts_value = body.get("parts")
        if upload["mode"] == "s3_multipart":
            if not isinstance(parts_value, list):
                raise ApiError(400, "parts is required for a multipart upload")
            listed = []
            for item in parts_value:
                if not isinstance(item, dict) or not isinstance(item.get("etag"), str) \
                        or isinstance(item.get("partNumber"), bool) or not isinstance(item.get("partNumber"), int):
                    raise ApiError(400, "each part needs partNumber and etag")
                listed.append((item["partNumber"], item["etag"]))
            numbers = [n for n, _ in listed]
            if numbers != list(range(1, upload["partCount"] + 1)):
                raise ApiError(400, f"InvalidPartOrder: parts must list 1 to {upload['partCount']} in order")
            for n, etag in listed:
                stored = upload["parts"].get(n)
                if stored is None:
                    raise ApiError(400, f"InvalidPart: part {n} was not uploaded")
                if stored["etag"].strip('"') != etag.strip().strip('"'):
                    raise ApiError(400, f"InvalidPart: the etag of part {n} does not match")
            paths = [upload["parts"][n]["path"] for n in numbers]
        else:
            if upload["objectPath"] is None:
                raise ApiError(409, "the object has not been uploaded yet")
            paths = None

        media_id = new_id("med")
        final = os.path.join(self.data_dir, "objects", media_id)
        if paths is None:
            os.replace(upload["objectPath"], final)
            crc, sha = upload["objectCrc"], upload["objectSha"]
        else:
            crc, sha = await asyncio.get_running_loop().run_in_executor(None, assemble, paths, final)
        computed = f"{crc:08x}"
        if crc_text is not None and int(crc_text, 16) != crc:
            if paths is None:
                os.replace(final, upload["objectPath"])
            else:
                with_suppress_remove(final)
            raise ApiError(400, f"crc32 mismatch: the request says {crc_text.lower()}, the object has {computed}",
                           "checksum_mismatch")
        for part in upload["parts"].values():
            with_suppress_remove(part["path"])
        upload.update(finalPath=final, finalSha=sha, pendingMediaId=media_id, objectCrc=crc,
                      jobId=new_id("job"), queuedAt=now(), updatedAt=now())
        delay = float(self.config["finalizeDelayMs"]) / 1000
        if delay > 0:
            upload["status"] = "queued"
            loop = asyncio.get_running_loop()
            loop.call_later(delay / 2, self._set_finalizing, upload)
            upload["finalize_handle"] = loop.call_later(delay, self._finish_upload, upload)
        else:
            self._finish_upload(upload)
        return await self.send_json(request, 200, self._complete_reply(upload))

    def _set_finalizing(self, upload):
        if upload["status"] == "queued":
            upload["status"] = "finalizing"
            upload["updatedAt"] = now()

    def _finish_upload(self, upload):
        if upload["status"] not in ("uploading", "queued", "finalizing"):
            return
        ts = now()
        upload["updatedAt"] = ts
        fail = self.config["finalizeFailMessage"]
        if fail:
            upload["status"] = "failed"
            upload["errorMessage"] = str(fail)
            with_suppress_remove(upload["finalPath"])
            return
        room = self.rooms[upload["roomId"]]
        media_id = upload["pendingMediaId"]
        obj = StoredObject(media_id, upload["fileSize"], path=upload["finalPath"], sha256=upload["finalSha"],
                           content_type=upload["contentType"], modified=ts)
        self._add_file(room, media_id, upload["folderPath"], upload["fileName"], obj, ts)
        upload.update(status="completed", mediaId=media_id, completedAt=ts)

    def _complete_reply(self, upload):
        return {
            "uploadId": upload["uploadId"],
            "jobId": upload["jobId"],
            "status": upload["status"],
            "attempts": 1,
            "maxAttempts": 3,
            "queuedAt": iso(upload["queuedAt"]) if upload["queuedAt"] else None,
            "message": upload["errorMessage"],
            "mediaId": upload["mediaId"],
        }

    async def h_upload_cancel(self, request, uploadId):
        upload = self._upload_for(self.principal(request), uploadId)
        if upload["status"] == "completed":
            raise ApiError(409, "upload already completed")
        if upload["status"] != "cancelled":
            if upload.get("finalize_handle"):
                upload["finalize_handle"].cancel()
            upload["status"] = "cancelled"
            upload["updatedAt"] = now()
            upload["parts"] = {}
            upload["objectPath"] = None
            shutil.rmtree(self._upload_dir(upload), ignore_errors=True)
            if upload.get("finalPath"):
                with_suppress_remove(upload["finalPath"])
        return await self.send_json(request, 200, {"uploadId": upload["uploadId"], "status": "cancelled"})

    # -- control interface ----------------------------------------------------

    async def control(self, request, raw_path, raw_query):
        sub = raw_path[len(CONTROL):]
        method = request.method
        try:
            body = {}
            if method in ("POST", "PUT"):
                data = await request.read()
                if data.strip():
                    try:
                        body = json.loads(data)
                    except ValueError:
                        raise ApiError(400, "invalid JSON body")
                    if not isinstance(body, dict):
                        raise ApiError(400, "the JSON body must be an object")
            query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
            if sub == "/requests" and method == "GET":
                since = int(query.get("since", "0") or 0)
                items = [self.export_record(r) for r in self.requests if r["seq"] > since]
                if "pathPrefix" in query:
                    items = [r for r in items if r["path"].startswith(query["pathPrefix"])]
                if "method" in query:
                    items = [r for r in items if r["method"] == query["method"].upper()]
                return web.json_response({"requests": items, "lastSeq": self.seq})
            if sub == "/requests" and method == "DELETE":
                self.requests.clear()
                return web.json_response({"ok": True, "lastSeq": self.seq})
            if sub == "/faults" and method == "POST":
                return web.json_response(self._add_fault(body))
            if sub == "/faults" and method == "GET":
                return web.json_response({"faults": self.faults})
            if sub == "/faults" and method == "DELETE":
                self.faults.clear()
                self.fault_clears += 1
                return web.json_response({"ok": True})
            if sub == "/reset" and method == "POST":
                self.reset()
                return web.json_response({"ok": True})
            if sub == "/config" and method == "GET":
                return web.json_response(self.config)
            if sub == "/config" and method == "POST":
                for key, value in body.items():
                    if key not in DEFAULT_CONFIG:
                        raise ApiError(400, f"unknown config key {key}")
                    self.config[key] = value
                return web.json_response(self.config)
            if sub == "/revoke" and method == "POST":
                return web.json_response({"revoked": self._revoke(body)})
            if sub == "/expire-tokens" and method == "POST":
                kind = body.get("kind", "all")
                count = 0
                for rec in self.access_tokens.values():
                    if kind in ("all", rec["kind"]):
                        rec["expires"] = min(rec["expires"], now() - 1)
                        count += 1
                return web.json_response({"expired": count})
            if sub == "/expire-urls" and method == "POST":
                self.urls_valid_from = now()
                return web.json_response({"ok": True})
            if sub == "/launch-tokens" and method == "POST":
                t = {
                    "launchToken": body.get("launchToken") or new_token("lt"),
                    "roomId": body.get("roomId", "room-aurora"),
                    "folderPath": body.get("folderPath"),
                    "displayFolderPath": body.get("displayFolderPath"),
                    "label": body.get("label", "Launch"),
                    "withExpiry": bool(body.get("withExpiry", True)),
                    "mediaIds": body.get("mediaIds"),
                }
                t = self._add_launch_token(t)
                return web.json_response({"launchToken": t["launchToken"], "mediaIds": t["mediaIds"]})
            if sub == "/files" and method == "POST":
                room = self.rooms.get(body.get("roomId"))
                name = body.get("name")
                size = body.get("size")
                if room is None or not isinstance(name, str) or not name or not isinstance(size, int) or size < 0:
                    raise ApiError(400, "roomId, name and size are required")
                folder = clean_folder_path(body.get("folderPath"))
                media_id = body.get("mediaId") or new_id("med")
                ts = now()
                # "sha256" claims a digest other than the content's, for tests of
                # a storage that serves bytes other than the ones announced.
                claimed = body.get("sha256") if isinstance(body.get("sha256"), str) else None
                obj = StoredObject(media_id, size, seed=media_id, sha256=claimed, content_type=self._content_type(name),
                                   modified=ts)
                # "sha256Rotating": every manifest names a new digest that the
                # bytes never match (a renewal that never helps).
                if body.get("sha256Rotating"):
                    obj.rotating_claims = 1
                # "withoutDigest": manifests list the file with no digest.
                if body.get("withoutDigest"):
                    obj.unlisted_digest = True
                self._add_file(room, media_id, folder, name, obj, ts)
                return web.json_response(self._remote_file(room["files"][-1]))
            if sub == "/objects/change" and method == "POST":
                return web.json_response(change_object(self, body))
            if sub == "/secrets" and method == "GET":
                return web.json_response({"secrets": ISSUED_SECRETS})
            if sub == "/uploads" and method == "GET":
                return web.json_response({"uploads": [
                    {k: v for k, v in u.items() if k in (
                        "uploadId", "roomId", "planRequestId", "fileName", "fileSize", "folderPath", "mode",
                        "partSize", "partCount", "status", "mediaId", "errorMessage")}
                    | {"partsReceived": sorted(u["parts"])}
                    for u in self.uploads.values()]})
            raise ApiError(404, "unknown control endpoint")
        except ApiError as err:
            return web.json_response({"error": err.code, "message": err.message}, status=err.status)

    def _add_fault(self, body):
        action = body.get("action", "status")
        if action not in ("status", "stall", "delay", "throttle", "hold", "drop", "oversize",
                          "malformed") + DOWNLOAD_FAULT_ACTIONS:
            raise ApiError(400, f"unknown action {action}")
        if body.get("path") is None and body.get("pathPrefix") is None:
            raise ApiError(400, "path or pathPrefix is required")
        self.fault_seq += 1
        fault = {
            "id": self.fault_seq,
            "action": action,
            "method": body["method"].upper() if body.get("method") else None,
            "path": body.get("path"),
            "pathPrefix": body.get("pathPrefix"),
            "count": int(body.get("count", 1)),
            "skip": int(body.get("skip", 0)),
            "hits": 0,
            "status": int(body.get("status", 500 if action == "status" else 0)),
            "body": body.get("body"),
            "contentType": body.get("contentType"),
            "headers": body.get("headers") or None,
            "delayMs": float(body.get("delayMs", 1000)),
            "afterMs": float(body.get("afterMs", 0)),
            "stallMs": float(body.get("stallMs", 3_600_000)),
            "readBody": bool(body.get("readBody", False)),
            "bytesPerSecond": float(body.get("bytesPerSecond", 65536)),
            "phase": body.get("phase", "body"),
            "afterBytes": int(body.get("afterBytes", 0)),
            "bytes": int(body.get("bytes", 64 * MiB + 1)),
            "declareOnly": bool(body.get("declareOnly", False)),
            "chunked": bool(body.get("chunked", False)),
            "contentRange": body.get("contentRange"),
            "endCut": bool(body.get("endCut", False)),
            "clears": self.fault_clears,
        }
        if fault["count"] == 0:
            raise ApiError(400, "count must be positive, or -1 for every match")
        if fault["phase"] not in ("connect", "headers", "body", "request"):
            raise ApiError(400, "phase must be connect, headers, body or request")
        self.faults.append(fault)
        return fault

    def _revoke(self, body):
        count = 0
        token = body.get("token")
        email = body.get("email")
        everything = bool(body.get("all"))
        user = self.find_user(email) if isinstance(email, str) else None
        for table in (self.access_tokens, self.refresh_tokens):
            for key, rec in table.items():
                if everything or key == token or (user is not None and rec.get("userId") == user["id"]):
                    if not rec["revoked"]:
                        rec["revoked"] = True
                        count += 1
        return count


def with_suppress_remove(path):
    try:
        if path:
            os.remove(path)
    except OSError:
        pass


def assemble(paths, final):
    """Concatenate part files into `final`; returns (crc32, sha256 hex)."""
    crc = 0
    sha = hashlib.sha256()
    with open(final, "wb") as out:
        for path in paths:
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(4 * MiB), b""):
                    out.write(chunk)
                    crc = zlib.crc32(chunk, crc)
                    sha.update(chunk)
    return crc, sha.hexdigest()


# Upload-side additions (status overrides, storage faults) live in their own
# module; see upload_storage.py.
import upload_storage  # noqa: E402

upload_storage.install(Backend, StorageError)
import s3_storage  # noqa: E402

s3_storage.install(Backend, ApiError, STORAGE)
import bench_storage  # noqa: E402

bench_storage.install(Backend, ApiError, STORAGE)


# ---------------------------------------------------------------------------
# Start-up


# ---------------------------------------------------------------------------
# Download test additions: If-Range, range faults and objects that change
#
# Fault actions for signed GETs (matched like every fault):
#   badrange   206 whose Content-Range names other bytes than the ones sent
#              (`contentRange` overrides the text)
#   fullbody   200 with the whole object although a Range was asked
#   reset      read the request, then reset the connection (RST)
#   lateend    200 with the whole object in chunked encoding, its end sent
#              `delayMs` after the last byte (`endCut`: the connection is
#              cut there instead)
# POST /__control/objects/change {"mediaId": id} gives the object new content
# of the same size, a new ETag and a new Last-Modified.

DOWNLOAD_FAULT_ACTIONS = ("badrange", "fullbody", "reset", "lateend")


def download_if_range(request, obj, headers, rng):
    """A Range with an If-Range that no longer names the object is ignored (200)."""
    validator = request.headers.get("If-Range")
    if rng is None or validator is None:
        return rng
    if validator.strip() in (obj.etag, headers.get("Last-Modified")):
        return rng
    return None


async def apply_download_fault(backend, request, fault):
    action = fault["action"]
    if action == "reset":
        await backend.drain_body(request)
        transport = request.transport
        if transport is not None:
            sock = transport.get_extra_info("socket")
            if sock is not None:
                import socket as _socket
                import struct as _struct
                sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_LINGER, _struct.pack("ii", 1, 0))
            transport.abort()
        return web.Response(status=502)
    media_id = request.rel_url.raw_path.rsplit("/", 1)[-1]
    obj = backend.objects.get(urllib.parse.unquote(media_id))
    if obj is None:
        return None
    backend.verify_url(request, "GET")
    headers = {"Accept-Ranges": "bytes", "ETag": obj.etag}
    if action == "fullbody":
        return await backend.send(request, 200, headers=headers, content_type=obj.content_type, length=obj.size,
                                  chunks=obj.iter_range(0, obj.size - 1) if obj.size else [])
    if action == "lateend":
        resp = web.StreamResponse(status=200, headers=headers)
        resp.content_type = obj.content_type
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        for chunk in obj.iter_range(0, obj.size - 1) if obj.size else []:
            await resp.write(chunk)
        await asyncio.sleep(fault["delayMs"] / 1000)
        if fault["endCut"]:
            if request.transport is not None:
                request.transport.abort()
            return resp
        await resp.write_eof()
        return resp
    rng = parse_range(request.headers.get("Range"), obj.size)
    if not isinstance(rng, tuple):
        rng = (0, obj.size - 1)
    start, end = rng
    headers["Content-Range"] = fault.get("contentRange") or f"bytes {start}-{max(start, end - 1)}/{obj.size}"
    return await backend.send(request, 206, headers=headers, content_type=obj.content_type, length=end - start + 1,
                              chunks=obj.iter_range(start, end))


def change_object(backend, body):
    media_id = body.get("mediaId")
    obj = backend.objects.get(media_id)
    if obj is None or obj.seed is None:
        raise ApiError(404, "no generated object with that media id")
    backend.object_changes = getattr(backend, "object_changes", 0) + 1
    changed = StoredObject(obj.key, obj.size, seed=f"{obj.seed}~{backend.object_changes}",
                           content_type=obj.content_type, modified=now() + backend.object_changes)
    backend.objects[media_id] = changed
    return {"mediaId": media_id, "sha256": changed.sha256, "etag": changed.etag}


def parse_args(argv):
    p = argparse.ArgumentParser(description="Tessellane Link development backend")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port (default 0: the system picks one)")
    p.add_argument("--port-file", help="write the port number to this file once listening")
    p.add_argument("--data-dir", help="where uploaded objects are kept (default: a temporary folder)")
    p.add_argument("--seed", default="demo", choices=["demo"], help="demo data set to load")
    p.add_argument("--enable-control", action="store_true", help="serve the /__control test interface")
    p.add_argument("--access-ttl", type=float, default=DEFAULT_CONFIG["accessTokenTtlSeconds"],
                   help="lifetime of account access tokens in seconds")
    p.add_argument("--url-ttl", type=float, default=DEFAULT_CONFIG["urlTtlSeconds"],
                   help="lifetime of signed storage addresses in seconds")
    p.add_argument("--record-limit", type=int, default=5000, help="requests kept for /__control/requests")
    p.add_argument("--record-body-cap", type=int, default=MiB,
                   help="body bytes kept per recorded API request (default 1 MiB)")
    p.add_argument("--record-storage-body-cap", type=int, default=4 * KiB,
                   help="body bytes kept per recorded object-store request (default 4 KiB)")
    p.add_argument("--exit-with-parent", action="store_true", help="exit when the starting process goes away")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    p.add_argument("--secrets-file", help="append every token and address signature handed out to this file")
    args = p.parse_args(argv)
    if args.host not in LOOPBACK_HOSTS:
        p.error("--host must be a loopback address (127.0.0.1, ::1 or localhost)")
    return args


async def serve(args):
    backend = Backend(args)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    app = web.Application(client_max_size=JSON_BODY_LIMIT)
    app.router.add_route("*", "/{tail:.*}", backend.dispatch)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, shutdown_timeout=1.0)
    await site.start()
    backend.port = site._server.sockets[0].getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    # The port file is complete (written, then renamed into place) before the
    # LISTENING line goes out, so a reader of either may connect at once.
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{backend.port}\n")
        os.replace(tmp, args.port_file)
    print(f"LISTENING http://{host}:{backend.port}", flush=True)
    # Work out the digests of the larger demo files off the event loop, so the
    # first listing that shows them does not hold up other requests.
    threading.Thread(target=backend.warm_digests, daemon=True).start()

    if args.exit_with_parent:
        parent = args.parent_pid

        async def watch_parent():
            while not stop.is_set():
                if os.getppid() != parent:
                    stop.set()
                await asyncio.sleep(0.5)

        loop.create_task(watch_parent())
    await stop.wait()
    await runner.cleanup()
    if backend.own_data_dir:
        shutil.rmtree(backend.data_dir, ignore_errors=True)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    args.parent_pid = os.getppid()
    global SECRETS_FILE
    SECRETS_FILE = args.secrets_file
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="dev-backend: %(message)s", stream=sys.stderr)
    logging.getLogger("aiohttp").setLevel(logging.CRITICAL)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
