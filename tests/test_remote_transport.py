"""DB.open_s3's transport and secret rules: what it refuses before any
request, what a wrong key, a closed port, a plain-text or self-signed server
give, and that no error text or output carries the secret key."""
import json

import pytest

import tolvane
from s3_server import REGION, MotoServer, free_port, publish, put_manifest

# A secret that looks like one, so that a leak of any part of it is visible.
WRONG_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYWRONGKEY1"


@pytest.fixture
def published(tmp_path, s3_bucket):
    """A small compacted image published under s3://bucket/img."""
    client, bucket = s3_bucket
    d = tmp_path / "db"
    db = tolvane.DB(str(d))
    for i in range(20):
        db.put(f"items/{i}", json.dumps({"n": i, "name": f"item {i}"}))
    db.link("items/1", "items/2", "next")
    db.compact()
    db.close()
    publish(client, str(d), bucket, "img")
    return bucket


def open_remote(server, url, secret=None, endpoint=None, allow_http=True, key_id=None):
    return tolvane.DB.open_s3(url, key_id or server.access_key_id,
                              secret if secret is not None else server.secret_access_key,
                              REGION, 1 << 20,
                              endpoint=endpoint if endpoint is not None else server.endpoint,
                              allow_http=allow_http)


def assert_secret_hidden(exc, capfd, *secrets):
    out, err = capfd.readouterr()
    for text in (str(exc), repr(exc), out, err, *map(str, exc.args)):
        for secret in secrets:
            assert secret not in text
            # Nor a recognisable part of it: no piece between its slashes
            # long enough to be told from ordinary text (the server makes
            # keys at random, and a piece may be a single letter).
            for piece in secret.split("/"):
                if len(piece) >= 6:
                    assert piece not in text
        assert "Authorization" not in text and "AWS4-HMAC" not in text


def test_the_published_image_opens(s3_server, published):
    db = open_remote(s3_server, f"s3://{published}/img")
    assert db.node_count() == 20
    assert json.loads(db.get("items/3"))["name"] == "item 3"
    db.close()


def test_wrong_secret_key_is_refused_without_showing_it(s3_server, published, capfd):
    with pytest.raises(OSError) as e:
        open_remote(s3_server, f"s3://{published}/img", secret=WRONG_SECRET)
    assert str(e.value) == "checking manifest: HTTP 403 (SignatureDoesNotMatch)"
    assert_secret_hidden(e.value, capfd, WRONG_SECRET, s3_server.secret_access_key)


def test_unknown_access_key_is_refused(s3_server, published, capfd):
    with pytest.raises(OSError) as e:
        open_remote(s3_server, f"s3://{published}/img", key_id="AKIAUNKNOWNKEY000000", secret=WRONG_SECRET)
    assert str(e.value) == "checking manifest: HTTP 403 (InvalidAccessKeyId)"
    assert_secret_hidden(e.value, capfd, WRONG_SECRET)


def test_missing_bucket_is_not_a_missing_manifest(s3_server):
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "s3://tv-no-such-bucket/img")
    assert str(e.value) == "checking manifest: HTTP 404 (NoSuchBucket)"


def test_closed_port_fails_with_a_connection_error(s3_server, capfd):
    port = free_port()  # bound and closed again: nothing listens there
    with pytest.raises(OSError) as e:
        open_remote(s3_server, "s3://bucket/img", endpoint=f"http://127.0.0.1:{port}")
    text = str(e.value)
    assert text.startswith("checking manifest: ")
    assert "connect" in text.lower() and str(port) in text
    assert_secret_hidden(e.value, capfd, s3_server.secret_access_key)


@pytest.mark.parametrize("url, endpoint, allow_http, message", [
    # Plain HTTP needs both the flag and an explicit "http://" endpoint.
    ("s3://{b}/img", "http://127.0.0.1:{p}", False, "S3 init: plain HTTP endpoint needs allow_http=True"),
    ("s3://{b}/img", "HTTP://127.0.0.1:{p}", False, "S3 init: plain HTTP endpoint needs allow_http=True"),
    ("s3://{b}/img", "http://user:pw@127.0.0.1:{p}", True, "S3 init: endpoint must not hold user info"),
    ("s3://{b}/img", "http://127.0.0.1:{p}/?x=1", True, "S3 init: endpoint must not hold a query or fragment"),
    ("s3://{b}/img", "http://127.0.0.1:{p}#top", True, "S3 init: endpoint must not hold a query or fragment"),
    ("s3://{b}/img", "ftp://127.0.0.1:{p}", True,
     'S3 init: endpoint "ftp://127.0.0.1:{p}" must use https:// or http://'),
    ("s3://Bad_Bucket/img", "http://127.0.0.1:{p}", True,
     "S3 init: invalid bucket name \"Bad_Bucket\" (lower-case letters, digits, '.' and '-' only)"),
    ("s3://a..b/img", "http://127.0.0.1:{p}", True, 'S3 init: invalid bucket name "a..b" (two adjacent periods)'),
    ("s3://10.0.0.1/img", "http://127.0.0.1:{p}", True,
     'S3 init: invalid bucket name "10.0.0.1" (formatted as an IP address)'),
    ("S3://{b}/img", "http://127.0.0.1:{p}", True, "expected s3:// URL, got: S3://{b}/img"),
])
def test_refused_before_any_request(s3_server, published, url, endpoint, allow_http, message):
    fmt = {"b": published, "p": s3_server.port}
    before = len(s3_server.requests())
    with pytest.raises(OSError) as e:
        open_remote(s3_server, url.format(**fmt), endpoint=endpoint.format(**fmt), allow_http=allow_http)
    assert str(e.value) == message.format(**fmt)
    assert len(s3_server.requests()) == before


@pytest.mark.parametrize("region", ["US-EAST-1", "us_east_1", "", "us-east-1\r\nX-Injected: 1"])
def test_region_outside_the_rules_is_refused(s3_server, published, region):
    before = len(s3_server.requests())
    with pytest.raises(OSError) as e:
        tolvane.DB.open_s3(f"s3://{published}/img", s3_server.access_key_id, s3_server.secret_access_key,
                           region, 0, endpoint=s3_server.endpoint, allow_http=True)
    assert str(e.value).startswith("S3 init: invalid region")
    assert len(s3_server.requests()) == before


def test_endpoint_without_scheme_is_https(s3_server, published):
    # The plain-text server cannot answer a TLS handshake: no request is
    # served, and the client does not fall back to HTTP.
    before = len(s3_server.requests(published))
    with pytest.raises(OSError) as e:
        open_remote(s3_server, f"s3://{published}/img", endpoint=f"127.0.0.1:{s3_server.port}")
    assert str(e.value).startswith("checking manifest: ")
    assert "HTTP 4" not in str(e.value)
    assert len(s3_server.requests(published)) == before


def test_self_signed_certificate_fails_verification(s3_server, capfd):
    server = MotoServer(ssl=True)
    try:
        for allow_http in (False, True):
            with pytest.raises(OSError) as e:
                tolvane.DB.open_s3("s3://bucket/img", "AKIAIOSFODNN7EXAMPLE", WRONG_SECRET, REGION, 0,
                                   endpoint=server.endpoint, allow_http=allow_http)
            text = str(e.value)
            assert text.startswith("checking manifest: ")
            assert "certificate" in text.lower()
            assert_secret_hidden(e.value, capfd, WRONG_SECRET)
        # The handshake failed: the server answered no request.
        assert server.requests() == []
    finally:
        server.stop()


def test_manifest_is_read_up_to_16_mib(s3_server, s3_bucket):
    client, bucket = s3_bucket
    put_manifest(client, bucket, "big", b" " * (16 << 20) + b"{}")
    with pytest.raises(OSError) as e:
        open_remote(s3_server, f"s3://{bucket}/big")
    assert str(e.value) == "checking manifest: larger than 16777216 bytes"
