"""Object storage on a plain WebDAV server (Debian's nginx) for the upload
benchmark, so the storage peer is fast and not the thing measured; and
downloads served by a static nginx for the small-files benchmark.

Active when DEV_BACKEND_PUT_ORIGIN names the server (http://127.0.0.1:PORT).
Part and single-PUT addresses point there ("/<uploadId>/part-00001",
"/<uploadId>/object"); the server must answer each PUT with an ETag. The
backend cannot see those bodies, so completion takes the client's part list
as it is (numbers 1..N in order), keeps the CRC-32 it was sent for the
benchmark to check afterwards (GET /__control/uploads shows "crc32Sent") and
completes at once.
"""

import os
import re
import sys
import time
import urllib.parse


def install(Backend, ApiError, STORAGE):
    install_get_origin(Backend, ApiError, STORAGE)
    install_put_origin(Backend, ApiError, STORAGE)


def install_get_origin(Backend, ApiError, STORAGE):
    """Active when DEV_BACKEND_GET_ORIGIN names a static server
    (http://127.0.0.1:PORT). POST /__control/bench-files {"roomId",
    "folderPath", "dir", "names"} adds the files dir/<name> to the room as
    objects held in those files; their download addresses point at
    <origin>/<name>, where the server is expected to serve the same files."""
    origin = os.environ.get("DEV_BACKEND_GET_ORIGIN")
    if not origin:
        return
    origin = origin.rstrip("/")
    original_sign_url = Backend.sign_url
    original_control = Backend.control
    object_re = re.compile(re.escape(STORAGE) + r"/objects/([^/]+)$")
    served = {}  # media id -> name under the origin

    def sign_url(self, request, method, raw_path, ttl, extra=None):
        m = object_re.match(raw_path)
        name = served.get(urllib.parse.unquote(m.group(1))) if m and method == "GET" else None
        if name is None:
            return original_sign_url(self, request, method, raw_path, ttl, extra)
        return f"{origin}/{urllib.parse.quote(name)}"

    async def control(self, request, raw_path, raw_query):
        if raw_path == "/__control/bench-files" and request.method == "POST":
            from aiohttp import web
            server = sys.modules[Backend.__module__]
            body = await request.json()
            room = self.rooms.get(body.get("roomId"))
            if room is None:
                raise ApiError(400, "unknown room")
            folder = body.get("folderPath") or None
            ids = []
            for name in body.get("names") or []:
                path = os.path.join(body["dir"], name)
                media_id = server.new_id("med")
                obj = server.StoredObject(media_id, os.path.getsize(path), path=path,
                                          content_type=self._content_type(name), modified=time.time())
                self._add_file(room, media_id, folder, name, obj, time.time())
                served[media_id] = name
                ids.append(media_id)
            return web.json_response({"mediaIds": ids})
        return await original_control(self, request, raw_path, raw_query)

    Backend.sign_url = sign_url
    Backend.control = control


def install_put_origin(Backend, ApiError, STORAGE):
    origin = os.environ.get("DEV_BACKEND_PUT_ORIGIN")
    if not origin:
        return
    origin = origin.rstrip("/")
    original_sign_url = Backend.sign_url
    original_complete = Backend.h_upload_complete
    original_control = Backend.control
    path_re = re.compile(re.escape(STORAGE) + r"/uploads/([^/]+)/(object|parts/(\d+))$")

    def sign_url(self, request, method, raw_path, ttl, extra=None):
        m = path_re.match(raw_path)
        if method != "PUT" or m is None:
            return original_sign_url(self, request, method, raw_path, ttl, extra)
        name = "object" if m.group(2) == "object" else f"part-{int(m.group(3)):05d}"
        return f"{origin}/{m.group(1)}/{name}"

    async def h_upload_complete(self, request, uploadId):
        upload = self.uploads.get(uploadId)
        if upload is None or upload["mode"] is None or upload["status"] != "uploading":
            return await original_complete(self, request, uploadId)
        self._upload_for(self.principal(request), uploadId)
        body = await self.read_json(request, allow_empty=True)
        if upload["mode"] == "s3_multipart":
            numbers = [p.get("partNumber") for p in body.get("parts") or [] if isinstance(p, dict)]
            if numbers != list(range(1, upload["partCount"] + 1)):
                raise ApiError(400, f"InvalidPartOrder: parts must list 1 to {upload['partCount']} in order")
        upload.update(crc32Sent=body.get("crc32"), status="completed", completedAt=time.time(),
                      updatedAt=time.time(), mediaId=f"dav:{uploadId}")
        return await self.send_json(request, 200, self._complete_reply(upload))

    async def control(self, request, raw_path, raw_query):
        if raw_path == "/__control/bench-uploads" and request.method == "GET":
            from aiohttp import web
            return web.json_response({"uploads": [
                {"uploadId": u["uploadId"], "status": u["status"], "crc32Sent": u.get("crc32Sent"),
                 "partCount": u["partCount"], "partSize": u["partSize"]} for u in self.uploads.values()]})
        return await original_control(self, request, raw_path, raw_query)

    Backend.sign_url = sign_url
    Backend.h_upload_complete = h_upload_complete
    Backend.control = control
