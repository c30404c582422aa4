"""velomet-fake-service --service-names, as the fresh-system check uses it: its certificate
verifies for the service's own host names (and still for 127.0.0.1), and its API answer lists
targets by host names the certificate also holds. Checked over TLS with Python's own client,
each name sent as SNI and verified against the fake's CA, while the connection goes to the
fake's loopback port.

ctest sets VELOMET_FAKE_SERVICE, VELOMET_WEB_HOST, VELOMET_API_HOST, VELOMET_DEFAULT_TOKEN and
PYTHONPATH.
"""

import json
import os
import socket
import ssl
import urllib.parse

import pytest
from fake_service_process import FakeService

WEB, API = os.environ["VELOMET_WEB_HOST"], os.environ["VELOMET_API_HOST"]
TOKEN = os.environ["VELOMET_DEFAULT_TOKEN"]


@pytest.fixture(scope="module")
def fake():
    svc = FakeService("--service-names", "--scenario", "bench", "--targets", "3")
    line = next(x for x in svc.out.lines if x.startswith("listening "))
    names = line.split(" names=", 1)[1].strip().split(",")
    yield svc, names
    svc.stop()


def get(svc, host, path):
    """GET https://host/path, connected to the fake's port; the certificate is verified for
    `host`. Returns (status, body)."""
    ctx = ssl.create_default_context(cafile=svc.ca_file)
    port = int(svc.host_port.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=host) as tls:
            tls.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nRange: bytes=0-1023\r\n"
                        "Connection: close\r\n\r\n".encode())
            data = b""
            while chunk := tls.recv(65536):
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def test_names_are_the_services_and_one_per_target(fake):
    _, names = fake
    assert names[:2] == [WEB, API] and len(names) == 5
    assert len(set(names)) == 5


def test_web_host_and_api_host_verify(fake):
    svc, names = fake
    assert get(svc, WEB, "/")[0] == 200
    status, body = get(svc, API, f"/netflix/speedtest/v2?https=true&token={TOKEN}&urlCount=5")
    assert status == 200
    urls = [t["url"] for t in json.loads(body)["targets"]]
    port = int(svc.host_port.rsplit(":", 1)[1])
    # Targets by name, on this listener's port (none named when it is 443).
    assert [urllib.parse.urlsplit(u).hostname for u in urls] == names[2:]
    assert {urllib.parse.urlsplit(u).port for u in urls} == {port}
    for u in urls:
        parts = urllib.parse.urlsplit(u)
        assert get(svc, parts.hostname, parts.path)[0] in (200, 206)


@pytest.mark.parametrize("host", ["example.org", "fast.com.invalid"])
def test_other_names_fail_verification(fake, host):
    svc, _ = fake
    with pytest.raises(ssl.SSLCertVerificationError):
        get(svc, host, "/")
