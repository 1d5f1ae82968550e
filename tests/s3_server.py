"""An S3-compatible server for the remote-open tests: moto's server in a
subprocess on 127.0.0.1, with signature checking on, and a publisher of
database images.

The server starts with INITIAL_NO_AUTH_ACTION_COUNT set so that its first
requests (creating an IAM user, its access key and an S3 policy) pass
unsigned; every later request must be signed with that key.
"""
import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import zlib

REGION = "us-east-1"
# The three IAM calls of _create_user pass without a signature.
_UNSIGNED_SETUP_CALLS = 3
# Files of a database directory that are not part of its image.
_NOT_IMAGE = re.compile(r"^(db\.lock|wal\.log|wal\.old|manifest\.json)$|\.tmp$")
_REQUEST_LINE = re.compile(r'"(GET|PUT|POST|HEAD|DELETE) (\S+) HTTP/[0-9.]+"? (\d{3}) ')
_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MotoServer:
    """moto's S3 server in a subprocess. `endpoint`, `access_key_id` and
    `secret_access_key` are what DB.open_s3 needs; `client()` is a boto3 S3
    client with the same key; `requests()` reads the server's request log."""

    def __init__(self, ssl=False):
        self.ssl = ssl
        self.port = free_port()
        scheme = "https" if ssl else "http"
        self.endpoint = f"{scheme}://127.0.0.1:{self.port}"
        self._log = tempfile.NamedTemporaryFile(prefix="moto_", suffix=".log", delete=False)
        env = dict(os.environ)
        # Nothing of the caller's AWS or proxy settings reaches the server.
        for k in list(env):
            if k.startswith("AWS_") or k.lower().endswith("_proxy"):
                del env[k]
        env["INITIAL_NO_AUTH_ACTION_COUNT"] = str(_UNSIGNED_SETUP_CALLS)
        cmd = [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)]
        if ssl:
            cmd.append("--ssl")
        self.proc = subprocess.Popen(cmd, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)
        try:
            self._wait_until_listening()
            if not ssl:
                self._create_user()
        except BaseException:
            self.stop()
            raise

    def _wait_until_listening(self, timeout=30.0):
        # A bare TCP connect: an HTTP probe would use up an unsigned call.
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("moto server exited: " + self.log_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("moto server did not start: " + self.log_text())
                time.sleep(0.05)

    def _boto(self, service, key_id, secret):
        import boto3
        from botocore.config import Config
        return boto3.client(service, endpoint_url=self.endpoint, region_name=REGION,
                            aws_access_key_id=key_id, aws_secret_access_key=secret,
                            verify=False,
                            config=Config(retries={"max_attempts": 1},
                                          s3={"addressing_style": "path"}))

    def _create_user(self):
        iam = self._boto("iam", "setup", "setup")
        iam.create_user(UserName="tolvane-test")
        key = iam.create_access_key(UserName="tolvane-test")["AccessKey"]
        iam.put_user_policy(UserName="tolvane-test", PolicyName="s3-all", PolicyDocument=json.dumps({
            "Version": "2012-10-17",
            "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}],
        }))
        self.access_key_id = key["AccessKeyId"]
        self.secret_access_key = key["SecretAccessKey"]

    def client(self):
        return self._boto("s3", self.access_key_id, self.secret_access_key)

    def log_text(self):
        with open(self._log.name, "rb") as f:
            return _ANSI.sub("", f.read().decode("utf-8", "replace"))

    def requests(self, bucket=None):
        """(method, path, status) of every request logged so far, in order;
        with `bucket`, only those to that bucket's objects ("/bucket/...").
        The path is as the server logs it (percent-decoded where it decodes)."""
        out = []
        for line in self.log_text().splitlines():
            m = _REQUEST_LINE.search(line)
            if not m:
                continue
            method, path, status = m.group(1), m.group(2), int(m.group(3))
            if bucket is not None and not path.startswith(f"/{bucket}/"):
                continue
            out.append((method, path, status))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        with contextlib.suppress(OSError):
            os.unlink(self._log.name)


def image_files(directory):
    """The files of a compacted, closed database directory that make its
    image, sorted by name."""
    names = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path) and not os.path.islink(path) and not _NOT_IMAGE.search(name):
            names.append(name)
    return names


def make_manifest(directory, names, generation):
    segments = []
    for name in names:
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        segments.append({"name": name, "size": len(data), "crc32": zlib.crc32(data) & 0xFFFFFFFF})
    return {"version": 1, "generation": generation, "segments": segments,
            "created_unix": int(time.time())}


def object_key(prefix, name):
    return f"{prefix}/{name}" if prefix else name


def publish(s3, directory, bucket, prefix="", generation=None, create_bucket=True):
    """Uploads the image of `directory` (compacted and closed) under
    s3://bucket/prefix: each file, then "manifest.json" listing their
    names, sizes and CRC-32s. Returns the manifest (a dict)."""
    if create_bucket:
        with contextlib.suppress(s3.exceptions.BucketAlreadyOwnedByYou):
            s3.create_bucket(Bucket=bucket)
    names = image_files(directory)
    for name in names:
        with open(os.path.join(directory, name), "rb") as f:
            s3.put_object(Bucket=bucket, Key=object_key(prefix, name), Body=f.read())
    manifest = make_manifest(directory, names, generation if generation is not None else time.time_ns())
    put_manifest(s3, bucket, prefix, manifest)
    return manifest


def put_manifest(s3, bucket, prefix, manifest):
    body = manifest if isinstance(manifest, (bytes, str)) else json.dumps(manifest)
    s3.put_object(Bucket=bucket, Key=object_key(prefix, "manifest.json"), Body=body)
