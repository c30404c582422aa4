"""A failing service raises the Error subclass of the library's code, with its message and the
partial result."""

from __future__ import annotations

import os
import subprocess

import pytest

import velomet
from fake_service_process import closed_port
from fakes import library_path, use_service

# (name, fake service flags, expected class, text in the message)
SERVICE_FAILURES = [
    ("token refused", ("--api", "refuse"), velomet.RefusedError, "rejected both"),
    ("answer not JSON", ("--api", "garbage"), velomet.AnswerError, "not valid JSON"),
    ("targets fail", ("--target-status", "503"), velomet.NoDataError,
     "Ping phase: all 5 probe requests failed [HTTP 503]"),
]


@pytest.mark.parametrize(
    "flags,error,text", [c[1:] for c in SERVICE_FAILURES], ids=[c[0] for c in SERVICE_FAILURES]
)
@pytest.mark.parametrize("fixed", [False, True], ids=["run", "run_fixed"])
def test_failing_service_raises_its_subclass(fake_service, flags, error, text, fixed):
    fake_service("--scenario", "demo", *flags).use()
    with pytest.raises(error) as info:
        if fixed:
            velomet.run_fixed(1)
        else:
            velomet.run(min_seconds=1, max_seconds=1)
    check_error(info.value, text)


def check_error(e: velomet.Error, text: str) -> None:
    assert text in e.message, e.message
    assert e.message == velomet.last_error() == str(e)
    assert e.code == velomet.last_error_code() != velomet.ErrorCode.NONE
    assert isinstance(e, velomet.Error)
    assert e.result is not None and e.result.status == "error"
    assert e.result.raw_json == velomet.result_json()
    if e.result.download_mbps_phase is not None:  # a document of velomet.run
        assert e.result.error == velomet.ResultError(
            code=velomet.ErrorCode(e.code).name.lower(), message=e.message)
    else:
        assert e.result.error is None and e.result.timestamp is None



def test_unreachable_service_is_a_network_error(service):
    use_service(closed_port(), service.ca_file)
    with pytest.raises(velomet.NetworkError) as info:
        velomet.run(min_seconds=1, max_seconds=1)
    check_error(info.value, "failed")
    assert info.value.result.target_count == 0


def test_untrusted_certificate_is_a_tls_error(fake_service):
    # The service of one fake, the CA of another: verification fails.
    svc = fake_service("--scenario", "demo")
    other = fake_service("--scenario", "bench")
    use_service(svc.host_port, other.ca_file)
    with pytest.raises(velomet.TLSError) as info:
        velomet.run(min_seconds=1, max_seconds=1)
    check_error(info.value, "failed")


def test_targets_failing_verification_are_a_tls_error(fake_service):
    # The API verifies; every target lies on a service whose CA is not trusted, so each probe
    # fails the same way and the run says so.
    targets = fake_service("--scenario", "bench")
    fake_service("--scenario", "demo", "--targets-at", targets.host_port).use()
    with pytest.raises(velomet.TLSError) as info:
        velomet.run(min_seconds=1, max_seconds=1)
    check_error(info.value, "Ping phase: all 5 probe requests failed [SSL peer certificate")
    assert info.value.result.target_count == 5


def test_unknown_error_code_gives_the_base_class():
    e = velomet._errors.from_code(99, "something new", None)
    assert type(e) is velomet.Error and e.code == 99 and e.message == "something new"


def test_a_host_thread_out_of_memory_in_the_download_gets_its_outcome(fake_service):
    # A C host with the library loaded by dlopen, whose run thread cannot allocate anything
    # once the download has begun: the run ends with "Out of memory" and the host lives on.
    svc = fake_service("--scenario", "demo")
    host = os.environ.get("VELOMET_OOM_HOST", "")
    assert host and os.access(host, os.X_OK), "VELOMET_OOM_HOST must name velomet_oom_host"
    out = subprocess.run(
        [host, library_path(), svc.host_port, svc.ca_file],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"code {int(velomet.ErrorCode.INTERNAL)}", "Out of memory"]
