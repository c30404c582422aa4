"""The installed service unit, run as the unit says: its own ExecStart line, with its user,
umask and environment, against the local fake service (velomet-demo stands in for the tool, the
same program pointed at 127.0.0.1), writing into a folder laid out like Debian's node-exporter
textfile folder (root:root 0755). A complete run and a failed one both leave a readable file.

ctest sets VELOMET_BUILD_DIR, VELOMET_DEMO, VELOMET_FAKE_SERVICE and PYTHONPATH.
"""

import grp
import json
import os
import pathlib
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest
from fake_service_process import FakeService, closed_port
from prometheus_client.parser import text_string_to_metric_families

BUILD = os.environ["VELOMET_BUILD_DIR"]
DEMO = os.environ["VELOMET_DEMO"]
FOLDER = "/var/lib/prometheus/node-exporter"
STATE = "/var/lib/velomet"  # StateDirectory=velomet: the run log's folder, made by systemd
# What systemd gives a system service before the unit's own Environment= lines.
SYSTEMD_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"}
RUN_LIMIT_S = 120


@pytest.fixture(scope="module")
def unit(tmp_path_factory):
    """The [Service] settings of the unit as `cmake --install --prefix /usr` writes it."""
    dest = tmp_path_factory.mktemp("dest")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], check=True,
                   env={**os.environ, "DESTDIR": str(dest)}, capture_output=True, timeout=120)
    path = dest / "usr/share/doc/velomet/examples/systemd/velomet-textfile.service"
    settings = {}
    section = None
    for line in path.read_text().splitlines():
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Service" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings, path


@pytest.fixture(scope="module")
def service():
    svc = FakeService("--scenario", "bench", "--pace-mbps-per-conn", "40")
    yield svc.host_port, svc.ca_file
    svc.stop()



@pytest.fixture
def debian_root():
    """A root with Debian's textfile folder, root:root 0755 as prometheus-node-exporter makes it,
    and the fake's CA inside; all of it reachable for whichever user the unit names."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="velomet-unit-"))
    os.chmod(root, 0o755)
    folder = root / FOLDER.lstrip("/")
    folder.mkdir(parents=True, mode=0o755)
    (root / STATE.lstrip("/")).mkdir(mode=0o755)
    yield root, folder
    shutil.rmtree(root)


def run_as_unit(settings, root, host_port, ca_file, stop_after=None):
    """Runs ExecStart as the unit would, with paths under `root`, stopped with SIGTERM after
    `stop_after` seconds as `systemctl stop` would; returns (status, stdout, stderr)."""
    (exec_start,) = settings["ExecStart"]
    argv = shlex.split(exec_start)
    assert argv[0] == "/usr/bin/velomet", exec_start
    args = [str(root) + a if a.startswith((FOLDER + "/", STATE + "/")) else a for a in argv[1:]]
    env = dict(SYSTEMD_ENV)
    for line in settings.get("Environment", []):
        env.update(kv.split("=", 1) for kv in shlex.split(line))
    user = settings.get("User", ["root"])[-1]
    group = settings.get("Group", [grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name])[-1]
    umask = int(settings.get("UMask", ["0022"])[-1], 8)
    ca = root / "ca.pem"
    shutil.copy(ca_file, ca)
    os.chmod(ca, 0o644)
    cmd = [DEMO, "--service", host_port, "--ca", str(ca), *args]
    if os.getuid() == 0:
        cmd = ["setpriv", "--reuid", user, "--regid", group, "--init-groups", *cmd]
    else:
        # Without root, a user namespace makes this user root and its files root's.
        assert user == "root", "the unit's user needs a root test run"
        cmd = ["unshare", "--map-root-user", *cmd]
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: os.umask(umask))
    try:
        if stop_after is not None:
            time.sleep(stop_after)
            p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=RUN_LIMIT_S)
    finally:
        p.kill()
        p.wait()
    return p.returncode, out, err


def metrics(text):
    return {s.name: s.value for f in text_string_to_metric_families(text) for s in f.samples}


def test_sandbox_leaves_only_the_output_folder_writable(unit):
    settings, _ = unit
    (exec_start,) = settings["ExecStart"]
    output = shlex.split(exec_start)[shlex.split(exec_start).index("--output") + 1]
    assert os.path.dirname(output) == FOLDER
    assert settings["ProtectSystem"] == ["strict"]
    assert settings["ReadWritePaths"] == [FOLDER]
    log = shlex.split(exec_start)[shlex.split(exec_start).index("--log") + 1]
    assert os.path.dirname(log) == STATE and settings["StateDirectory"] == ["velomet"]
    # Root without capabilities, new privileges or a private /tmp escape.
    assert "User" not in settings and "DynamicUser" not in settings
    assert settings["CapabilityBoundingSet"] == [""]
    assert settings["NoNewPrivileges"] == ["yes"] and settings["PrivateTmp"] == ["yes"]
    assert settings["RestrictAddressFamilies"] == ["AF_UNIX AF_INET AF_INET6"]


def test_security_rating_at_most_two(unit):
    _, path = unit
    p = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", str(path)],
                       capture_output=True, text=True, timeout=60)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", p.stdout)
    assert found, p.stdout + p.stderr
    assert float(found.group(1)) <= 2.0, p.stdout


# (service, seconds before SIGTERM, exit status, velomet_run_success): a complete run, one that
# cannot reach the service and one stopped by systemd all leave the file, so the node exporter
# can report the failure.
RUNS = {
    "complete": ("fake", None, 0, 1.0),
    "failed": ("closed", None, 1, 0.0),
    "stopped": ("fake", 1.0, 143, 0.0),
}


@pytest.mark.parametrize("kind", sorted(RUNS))
def test_exec_start_writes_the_textfile(unit, service, debian_root, kind):
    settings, _ = unit
    where, stop_after, status, success = RUNS[kind]
    host_port = service[0] if where == "fake" else closed_port()
    root, folder = debian_root
    got_status, out, err = run_as_unit(settings, root, host_port, service[1], stop_after)
    assert got_status == status, err
    if kind == "stopped":
        # systemd counts a stop as a success of the oneshot, not a failed unit.
        assert str(status) in settings["SuccessExitStatus"][-1].split()
    assert out == ""
    assert sorted(os.listdir(folder)) == ["velomet.prom"]
    st = os.stat(folder / "velomet.prom")
    # Owned by the unit's user (root), readable by the node exporter's user.
    assert st.st_uid == os.getuid() and stat.S_IMODE(st.st_mode) == 0o644
    got = metrics((folder / "velomet.prom").read_text())
    assert got["velomet_run_success"] == success
    # The run log: one line per run, failed and stopped ones too.
    (line,) = (root / STATE.lstrip("/") / "history.jsonl").read_text().splitlines()
    assert (json.loads(line)["status"] == "complete") == (success == 1.0)
    if kind == "complete":
        assert got["velomet_download_bytes"] > 0
