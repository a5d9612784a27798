"""Upload-side additions of the development backend: status overrides and
storage faults that exercise a client's resume, pause and stall handling.

Installed on the Backend class by server.py (`upload_storage.install`). Each
addition wraps one Backend method and leaves its normal behaviour alone
unless a test asked for something through the control interface:

  POST /__control/upload-status   {"uploadId": id, "fileSize": "5", "uploadIdReply": "other",
                                   "storageBackend": "bunny",
                                   "statusStyle": "upper" | "padded" | "title", "count": n}
      change what the status (and, for statusStyle, the completion) replies of
      that upload say; "count" replies only (default: until reset)
  DELETE /__control/upload-status  forget every override

Fault actions (POST /__control/faults):
  stallBody    read `afterBytes` of the request body, then stop reading and
               never answer (until `stallMs` or the client leaves)
  idleTimeout  read the body; when no byte arrives for `idleMs` (default
               2000), answer 400 RequestTimeout as object stores do for an
               idle connection, and close
"""

import asyncio
import time

from aiohttp import web

class IdleBody(Exception):
    pass


EXTRA_ACTIONS = ("stallBody", "idleTimeout")
STATUS_STYLES = ("upper", "padded", "title")


def _styled(text, style):
    if not isinstance(text, str):
        return text
    if style == "upper":
        return text.upper()
    if style == "padded":
        return f"  {text}\t"
    if style == "title":
        return text[:1].upper() + text[1:]
    return text


def install(Backend, StorageError):
    original_reset = Backend.reset
    original_add_fault = Backend._add_fault
    original_apply_fault = Backend.apply_fault
    original_control = Backend.control
    original_status = Backend.h_upload_status
    original_complete = Backend.h_upload_complete
    original_send_json = Backend.send_json
    original_receive = Backend._receive

    async def _receive(self, request, upload, expected, want_sha):
        idle = request.get("idle_timeout")
        if idle is None:
            return await original_receive(self, request, upload, expected, want_sha)
        content = request.content

        async def chunks(_size):
            while True:
                try:
                    chunk = await asyncio.wait_for(content.readany(), idle)
                except asyncio.TimeoutError:
                    raise IdleBody()
                if not chunk:
                    return
                yield chunk

        content.iter_chunked = chunks
        try:
            return await original_receive(self, request, upload, expected, want_sha)
        except IdleBody:
            # The client may still hold the rest of the body; end the
            # connection once the answer is out.
            asyncio.get_running_loop().call_later(0.2, self._close, request)
            raise StorageError(400, "RequestTimeout",
                               "Your socket connection to the server was not read from or written to within "
                               "the timeout period.")

    def reset(self):
        original_reset(self)
        self.upload_status_overrides = {}

    def _add_fault(self, body):
        action = body.get("action")
        if action not in EXTRA_ACTIONS:
            return original_add_fault(self, body)
        fault = original_add_fault(self, dict(body, action="status"))
        fault["action"] = action
        fault["idleMs"] = float(body.get("idleMs", 2000))
        return fault

    async def apply_fault(self, request, fault):
        if fault["action"] == "stallBody":
            got = 0
            while got < fault["afterBytes"]:
                chunk = await request.content.read(min(65536, fault["afterBytes"] - got))
                if not chunk:
                    break
                self.capture(request, chunk)
                got += len(chunk)
            deadline = time.monotonic() + fault["stallMs"] / 1000
            while time.monotonic() < deadline:
                transport = request.transport
                if transport is None or transport.is_closing():
                    break
                await asyncio.sleep(0.05)
            self._close(request)
            return web.Response(status=504)
        if fault["action"] == "idleTimeout":
            request["idle_timeout"] = fault["idleMs"] / 1000
            return None  # the real handler reads the body under the idle limit
        return await original_apply_fault(self, request, fault)

    async def control(self, request, raw_path, raw_query):
        sub = raw_path[len("/__control"):]
        if sub == "/upload-status":
            if request.method == "DELETE":
                self.upload_status_overrides.clear()
                return web.json_response({"ok": True})
            if request.method == "POST":
                body = await request.json()
                if not isinstance(body, dict) or not isinstance(body.get("uploadId"), str):
                    return web.json_response({"error": "bad_request", "message": "uploadId is required"},
                                             status=400)
                if body.get("statusStyle") not in (None,) + STATUS_STYLES:
                    return web.json_response({"error": "bad_request", "message": "unknown statusStyle"},
                                             status=400)
                self.upload_status_overrides[body["uploadId"]] = {
                    "fileSize": body.get("fileSize"),
                    "uploadIdReply": body.get("uploadIdReply"),
                    "storageBackend": body.get("storageBackend"),
                    "statusStyle": body.get("statusStyle"),
                    "count": int(body.get("count", -1)),
                }
                return web.json_response({"ok": True})
        return await original_control(self, request, raw_path, raw_query)

    def _take_override(self, upload_id):
        ov = self.upload_status_overrides.get(upload_id)
        if ov is None:
            return None
        if ov["count"] > 0:
            ov["count"] -= 1
            if ov["count"] == 0:
                del self.upload_status_overrides[upload_id]
        return ov

    async def h_upload_status(self, request, uploadId):
        request["upload_override"] = ("status", _take_override(self, uploadId))
        return await original_status(self, request, uploadId)

    async def h_upload_complete(self, request, uploadId):
        ov = self.upload_status_overrides.get(uploadId)
        request["upload_override"] = ("complete", ov)
        return await original_complete(self, request, uploadId)

    async def send_json(self, request, status, value, headers=None):
        kind, ov = request.get("upload_override") or (None, None)
        if ov is not None and status == 200 and isinstance(value, dict):
            value = dict(value)
            if kind == "status":
                if ov["fileSize"] is not None:
                    value["fileSize"] = ov["fileSize"]
                if ov["uploadIdReply"] is not None:
                    value["uploadId"] = ov["uploadIdReply"]
                if ov["storageBackend"] is not None:
                    value["storageBackend"] = ov["storageBackend"]
            if ov["statusStyle"]:
                value["status"] = _styled(value.get("status"), ov["statusStyle"])
        return await original_send_json(self, request, status, value, headers)

    Backend.reset = reset
    Backend._receive = _receive
    Backend._add_fault = _add_fault
    Backend.apply_fault = apply_fault
    Backend.control = control
    Backend.h_upload_status = h_upload_status
    Backend.h_upload_complete = h_upload_complete
    Backend.send_json = send_json
