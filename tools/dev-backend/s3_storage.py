"""Object storage in an independent S3-compatible server instead of the
development backend's own store, for interoperability tests.

Active when the environment names the server:

  DEV_BACKEND_S3_ENDPOINT   e.g. http://127.0.0.1:4569 (an s3rver)
  DEV_BACKEND_S3_BUCKET     bucket for uploads (created when missing)
  DEV_BACKEND_S3_KEY / DEV_BACKEND_S3_SECRET   access keys (s3rver's own
                            "S3RVER" / "S3RVER" when unset)

Upload sessions keep their bookkeeping in the backend, but the addresses
handed to the client are presigned (SigV4, path style) by boto3 for the S3
server: a PutObject for single-PUT plans and UploadPart addresses of a real
multipart upload created there. Completion asks the S3 server to complete
the multipart upload with the client's part list (the S3 server checks the
parts and their ETags), and reads the stored object back to compare its
CRC-32 with the one the client sent. The object's key is
"uploads/<uploadId>/<fileName>"; GET /__control/s3-objects lists them with
their SHA-256.
"""

import asyncio
import hashlib
import os
import re
import time
import urllib.parse
import zlib

from aiohttp import web


def enabled():
    return bool(os.environ.get("DEV_BACKEND_S3_ENDPOINT"))


def install(Backend, ApiError, STORAGE):
    if not enabled():
        return
    import boto3
    from botocore.config import Config

    endpoint = os.environ["DEV_BACKEND_S3_ENDPOINT"]
    bucket = os.environ.get("DEV_BACKEND_S3_BUCKET", "tessellane-uploads")
    s3 = boto3.client(
        "s3",
        endpoint_url=endpoint,
        aws_access_key_id=os.environ.get("DEV_BACKEND_S3_KEY", "S3RVER"),
        aws_secret_access_key=os.environ.get("DEV_BACKEND_S3_SECRET", "S3RVER"),
        region_name="us-east-1",
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}),
    )
    try:
        s3.head_bucket(Bucket=bucket)
    except Exception:
        s3.create_bucket(Bucket=bucket)

    original_init_reply = Backend._init_reply
    original_sign_url = Backend.sign_url
    original_complete = Backend.h_upload_complete
    original_cancel = Backend.h_upload_cancel
    original_control = Backend.control

    path_re = re.compile(re.escape(STORAGE) + r"/uploads/([^/]+)/(object|parts/(\d+))$")

    def key_of(upload):
        return f"uploads/{upload['uploadId']}/{upload['fileName']}"

    def run(fn, *a, **kw):
        return asyncio.get_running_loop().run_in_executor(None, lambda: fn(*a, **kw))

    def _init_reply(self, request, upload):
        # Before the reply is written: the S3 multipart upload exists by the
        # time the client sees the session. (Blocking, but a loopback call.)
        if upload["mode"] == "s3_multipart" and "s3UploadId" not in upload:
            created = s3.create_multipart_upload(Bucket=bucket, Key=key_of(upload),
                                                 ContentType=upload["contentType"])
            upload["s3UploadId"] = created["UploadId"]
        return original_init_reply(self, request, upload)

    def sign_url(self, request, method, raw_path, ttl, extra=None):
        m = path_re.match(raw_path)
        if method != "PUT" or m is None:
            return original_sign_url(self, request, method, raw_path, ttl, extra)
        upload = self.uploads[urllib.parse.unquote(m.group(1))]
        if m.group(2) == "object":
            return s3.generate_presigned_url(
                "put_object", Params={"Bucket": bucket, "Key": key_of(upload), "ContentType": upload["contentType"]},
                ExpiresIn=int(ttl))
        return s3.generate_presigned_url(
            "upload_part", Params={"Bucket": bucket, "Key": key_of(upload), "UploadId": upload["s3UploadId"],
                                   "PartNumber": int(m.group(3))}, ExpiresIn=int(ttl))

    async def h_upload_complete(self, request, uploadId):
        upload = self.uploads.get(uploadId)
        if upload is None or upload["mode"] is None or upload["status"] != "uploading":
            return await original_complete(self, request, uploadId)
        self._upload_for(self.principal(request), uploadId)
        body = await self.read_json(request, allow_empty=True)
        crc_text = body.get("crc32")
        if crc_text is not None and (not isinstance(crc_text, str) or not re.fullmatch(r"[0-9a-fA-F]{1,8}", crc_text)):
            raise ApiError(400, "crc32 must be hexadecimal text")
        if upload["mode"] == "s3_multipart":
            parts = body.get("parts")
            if not isinstance(parts, list):
                raise ApiError(400, "parts is required for a multipart upload")
            numbers = [p.get("partNumber") for p in parts if isinstance(p, dict)]
            if numbers != list(range(1, upload["partCount"] + 1)):
                raise ApiError(400, f"InvalidPartOrder: parts must list 1 to {upload['partCount']} in order")
            # s3rver has no ListParts: the S3 server itself checks the part
            # list and its ETags when the upload is completed there.
            try:
                await run(s3.complete_multipart_upload, Bucket=bucket, Key=key_of(upload),
                          UploadId=upload["s3UploadId"],
                          MultipartUpload={"Parts": [{"PartNumber": p["partNumber"], "ETag": p["etag"]}
                                                     for p in parts]})
            except Exception as err:
                raise ApiError(400, f"InvalidPart: the object store refused the part list: {err}")

        def digest():
            obj = s3.get_object(Bucket=bucket, Key=key_of(upload))
            crc, sha, size = 0, hashlib.sha256(), 0
            for chunk in obj["Body"].iter_chunks(1 << 20):
                crc = zlib.crc32(chunk, crc)
                sha.update(chunk)
                size += len(chunk)
            return crc, sha.hexdigest(), size

        try:
            crc, sha, size = await run(digest)
        except Exception:
            raise ApiError(409, "the object has not been uploaded yet")
        if size != upload["fileSize"]:
            raise ApiError(400, f"the stored object has {size} bytes, expected {upload['fileSize']}")
        if crc_text is not None and int(crc_text, 16) != crc:
            raise ApiError(400, f"crc32 mismatch: the request says {crc_text.lower()}, the object has {crc:08x}",
                           "checksum_mismatch")
        upload.update(s3Sha=sha, objectCrc=crc, status="completed", completedAt=time.time(), updatedAt=time.time(),
                      mediaId=f"s3:{key_of(upload)}")
        return await self.send_json(request, 200, self._complete_reply(upload))

    async def h_upload_cancel(self, request, uploadId):
        upload = self.uploads.get(uploadId)
        if upload is not None and upload.get("s3UploadId") and upload["status"] == "uploading":
            try:
                await run(s3.abort_multipart_upload, Bucket=bucket, Key=key_of(upload),
                          UploadId=upload["s3UploadId"])
            except Exception:
                pass
        return await original_cancel(self, request, uploadId)

    async def control(self, request, raw_path, raw_query):
        if raw_path == "/__control/s3-objects" and request.method == "GET":
            def listing():
                out = []
                for item in s3.list_objects_v2(Bucket=bucket).get("Contents", []):
                    data = s3.get_object(Bucket=bucket, Key=item["Key"])["Body"].read()
                    out.append({"key": item["Key"], "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
                return out
            return web.json_response({"bucket": bucket, "objects": await run(listing)})
        return await original_control(self, request, raw_path, raw_query)

    Backend._init_reply = _init_reply
    Backend.sign_url = sign_url
    Backend.h_upload_complete = h_upload_complete
    Backend.h_upload_cancel = h_upload_cancel
    Backend.control = control
