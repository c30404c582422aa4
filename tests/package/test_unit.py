"""The installed service unit, run as the unit says: its own ExecStart line, with its user,
umask and environment, against the local fake service (velomet-demo stands in for the tool, the
same program pointed at 127.0.0.1), writing into a folder laid out like Debian's node-exporter
textfile folder (root:root 0755). A complete run and a failed one both leave a readable file;
the administrator's VELOMET_ARGS from /etc/default/velomet reach the tool; without the folder
the service stops before the tool with one line saying what is missing.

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
ENV_FILE = "/etc/default/velomet"
SOURCE = pathlib.Path(__file__).resolve().parents[2]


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


def read_environment_file(path):
    """KEY=VALUE lines as systemd reads an EnvironmentFile: comments and blank lines skipped,
    quotes removed."""
    env = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if line.strip() and not line.lstrip().startswith(("#", ";")):
            key, value = line.split("=", 1)
            env[key.strip()] = " ".join(shlex.split(value))
    return env


def expand(argv, env):
    """systemd's expansion of a command line: $NAME becomes the value's words (none when it is
    empty or unset), ${NAME} one word."""
    out = []
    for a in argv:
        if re.fullmatch(r"\$[A-Za-z_][A-Za-z0-9_]*", a):
            out.extend(env.get(a[1:], "").split())
        else:
            out.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), a))
    return out


def unit_environment(settings, root):
    env = dict(SYSTEMD_ENV)
    for line in settings.get("Environment", []):
        env.update(kv.split("=", 1) for kv in shlex.split(line))
    for name in settings.get("EnvironmentFile", []):
        optional = name.startswith("-")
        path = root / name.lstrip("-").lstrip("/")
        if path.exists() or not optional:
            env.update(read_environment_file(path))
    return env


def run_as_unit(settings, root, host_port, ca_file, stop_after=None):
    """Runs ExecStart as the unit would, with paths under `root`, stopped with SIGTERM after
    `stop_after` seconds as `systemctl stop` would; returns (status, stdout, stderr)."""
    (exec_start,) = settings["ExecStart"]
    env = unit_environment(settings, root)
    argv = expand(shlex.split(exec_start), env)
    assert argv[0] == "/usr/bin/velomet", exec_start
    args = [str(root) + a if a.startswith((FOLDER + "/", STATE + "/")) else a for a in argv[1:]]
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
    # "-": a missing folder is left to ExecStartPre's message, not the namespace set-up.
    assert settings["ReadWritePaths"] == ["-" + FOLDER]
    assert settings["EnvironmentFile"] == ["-" + ENV_FILE]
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


# (service, seconds before SIGTERM, /etc/default/velomet, exit status, velomet_run_success): a
# complete run, one that cannot reach the service and one stopped by systemd all leave the file,
# so the node exporter can report the failure; the shipped environment file changes nothing,
# and the administrator's VELOMET_ARGS reach the tool.
SHIPPED = "shipped"
RUNS = {
    "complete": ("fake", None, None, 0, 1.0),
    "shipped-defaults": ("fake", None, SHIPPED, 0, 1.0),
    "capped-by-velomet-args": ("fake", None, 'VELOMET_ARGS="--max-bytes 3M -c 2"\n', 0, 1.0),
    "failed": ("closed", None, None, 1, 0.0),
    "stopped": ("fake", 1.0, None, 143, 0.0),
}


@pytest.mark.parametrize("kind", sorted(RUNS))
def test_exec_start_writes_the_textfile(unit, service, debian_root, kind):
    settings, _ = unit
    where, stop_after, env_file, status, success = RUNS[kind]
    host_port = service[0] if where == "fake" else closed_port()
    root, folder = debian_root
    if env_file is not None:
        path = root / ENV_FILE.lstrip("/")
        path.parent.mkdir(parents=True)
        if env_file == SHIPPED:
            shutil.copy(SOURCE / "contrib/systemd/velomet.default", path)
            assert "VELOMET_ARGS" not in read_environment_file(path)
        else:
            path.write_text(env_file)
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
    if success:
        assert got["velomet_download_bytes"] > 0
    if kind == "capped-by-velomet-args":
        # The cap is checked as the bytes arrive: a little more than 3 MB, far below a run's
        # usual amount at this pace.
        assert got["velomet_download_bytes"] < 3e6 + 2 * 2**20, got


@pytest.mark.parametrize("folder_there", [True, False])
def test_exec_start_pre_names_the_missing_folder(unit, debian_root, folder_there):
    settings, _ = unit
    (pre,) = settings["ExecStartPre"]
    argv = shlex.split(pre)
    root, folder = debian_root
    if not folder_there:
        shutil.rmtree(folder)
    argv = [a.replace(FOLDER, str(folder)) for a in argv]
    p = subprocess.run(argv, env=SYSTEMD_ENV, capture_output=True, text=True, timeout=30)
    if folder_there:
        assert (p.returncode, p.stdout, p.stderr) == (0, "", "")
        return
    assert p.returncode != 0 and p.stdout == ""
    (line,) = p.stderr.splitlines()
    assert str(folder) in line and "prometheus-node-exporter" in line, line
