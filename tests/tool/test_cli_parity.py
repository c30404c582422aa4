"""python3 -m velomet runs the velomet tool in its own process: the same arguments, standard
streams, exit status and signals as the tool started directly.

Each case runs the tool twice, straight and through the launcher (VELOMET_TOOL naming it), and
compares the bytes: exactly where the tool's output is fixed, with measured numbers and times
masked where two runs measure. The tool is velomet-demo, pointed at the fake service by its
--service and --ca flags; stub tools show what the tool receives and how it is found.

Paths come from the environment ctest sets: VELOMET_DEMO, VELOMET_TOOL_BINARY (the real tool),
VELOMET_FAKE_SERVICE and VELOMET_SOURCE_DIR.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest
from fake_service_process import FakeService, closed_port

DEMO = os.environ["VELOMET_DEMO"]
TOOL = os.environ["VELOMET_TOOL_BINARY"]
SOURCE_DIR = os.environ["VELOMET_SOURCE_DIR"]
MAN_PAGE = os.environ["VELOMET_MAN_PAGE"]
PACKAGE_DIR = os.path.join(SOURCE_DIR, "python")
LIMIT_S = 60


def launcher_env(tool=None, **extra):
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1", **extra)
    # The launcher loads no library: a wrong one must not matter.
    env["VELOMET_LIBRARY"] = "/nonexistent/libvelomet.so.1"
    env.pop("VELOMET_TOOL", None)
    if tool is not None:
        env["VELOMET_TOOL"] = tool
    return env


def both(tool, args):
    """The tool's command line and the launcher's for `args`, each with its environment."""
    return {
        "tool": ([tool, *args], dict(os.environ)),
        "launcher": ([sys.executable, "-m", "velomet", *args], launcher_env(tool)),
    }


def run(cmd, env, **kw):
    p = subprocess.run(cmd, env=env, capture_output=True, timeout=LIMIT_S,
                       stdin=subprocess.DEVNULL, **kw)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture(scope="module")
def service():
    svc = FakeService("--scenario", "bench", "--pace-mbps-per-conn", "40")
    yield svc
    svc.stop()


def demo_flags(service, where="fake"):
    host_port = service.host_port if where == "fake" else closed_port()
    return ["--service", host_port, "--ca", service.ca_file]


TIME = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
NUMBER = re.compile(rb"[-+]?\d+(\.\d+)?(e[-+]?\d+)?")


def masked(text):
    """What two runs have in common: times and numbers masked."""
    return NUMBER.sub(b"N", TIME.sub(b"T", text))


def jsonl_shape(text):
    """Progress lines vary in number: each phase once, in order, then the result line."""
    shapes = []
    for line in masked(text).splitlines():
        if not shapes or shapes[-1] != line:
            shapes.append(line)
    return shapes


# Arguments as the tool gets them: empty, with spaces, not UTF-8, after "--".
ARGUMENT_CASES = {
    "help": ["--help"],
    "version": ["--version"],
    "unknown_flag": ["--bogus"],
    "unknown_flag_with_value": ["--x=v"],
    "empty_value": ["-I", ""],
    "space_in_value": ["-t", " 5"],
    "not_utf8": ["--ca-file", os.fsdecode(b"/nonexistent/\xff\xfe.pem")],
    "not_utf8_flag": [os.fsdecode(b"--\xff")],
    "extra_argument": ["extra"],
    "double_dash": ["--", "-t", "1"],
    "bad_value": ["-c", "9"],
}


@pytest.mark.parametrize("name", ARGUMENT_CASES)
def test_arguments_reach_the_tool(name):
    got = {k: run(cmd, env) for k, (cmd, env) in both(DEMO, ARGUMENT_CASES[name]).items()}
    assert got["launcher"] == got["tool"]


def test_real_tool_through_the_launcher():
    got = {k: run(cmd, env) for k, (cmd, env) in both(TOOL, ["--version"]).items()}
    assert got["launcher"] == got["tool"]
    rc, out, err = got["tool"]
    assert rc == 0 and out.startswith(b"velomet ") and err == b""


# name: (flags, where, exit status, how to compare stdout and stderr)
RUN_CASES = {
    "summary": (["-t", "1"], "fake", 0, masked),
    "json": (["-t", "1", "--json"], "fake", 0, masked),
    "jsonl": (["-t", "1", "--jsonl"], "fake", 0, jsonl_shape),
    "csv": (["-t", "1", "--format", "csv", "--header"], "fake", 0, masked),
    "progress_lines": (["-t", "1", "--progress", "yes", "--json"], "fake", 0, masked),
    "failed_summary": (["-t", "1"], "closed", 1, masked),
    "failed_openmetrics": (["-t", "1", "--format", "openmetrics"], "closed", 1, masked),
}


@pytest.mark.parametrize("name", RUN_CASES)
def test_runs_print_the_same(service, name):
    flags, where, status, compare = RUN_CASES[name]
    got = {}
    for k, (cmd, env) in both(DEMO, demo_flags(service, where) + flags).items():
        rc, out, err = run(cmd, env)
        assert rc == status, (k, rc, out, err)
        got[k] = (compare(out), compare(err))
    assert got["launcher"] == got["tool"]


def redirected(cmd, redirection):
    """`cmd` started by a shell that first applies `redirection` to its own streams."""
    return ["/bin/sh", "-c", f'exec "$@" {redirection}', "sh", *cmd]


# name: (flags, needs the fake, the child's streams as a shell redirection)
STREAM_CASES = {
    "closed_stdout_version": (["--version"], False, ">&-"),
    "closed_stdout_run": (["-t", "1"], True, ">&-"),
    "closed_stderr_run": (["-t", "1", "--progress", "yes"], True, "2>&-"),
    "closed_stderr_bad_flag": (["--bogus"], False, "2>&-"),
    "closed_stdin_run": (["-t", "1", "--json"], True, "<&-"),
    "version_to_dev_full": (["--version"], False, ">/dev/full"),
    "json_to_dev_full": (["-t", "1", "--json"], True, ">/dev/full"),
}


@pytest.mark.parametrize("name", STREAM_CASES)
def test_streams_are_the_tools(service, name):
    flags, fake, redirection = STREAM_CASES[name]
    args = (demo_flags(service) if fake else []) + flags
    got = {}
    for k, (cmd, env) in both(DEMO, args).items():
        # Whatever stream the shell closes or replaces is not read; the others are captured.
        p = subprocess.run(redirected(cmd, redirection), env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=LIMIT_S)
        got[k] = (p.returncode, masked(p.stdout), masked(p.stderr))
    assert got["launcher"] == got["tool"]


@pytest.mark.parametrize("flags", [["--help"], ["--version"]], ids=["help", "version"])
def test_reader_gone_before_the_output(flags):
    """`velomet --help | true`: the pipe has no reader when the tool writes; the launcher must
    not hand the tool python3's ignored SIGPIPE."""
    got = {}
    for k, (cmd, env) in both(DEMO, flags).items():
        r, w = os.pipe()
        os.close(r)
        try:
            p = subprocess.run(cmd, env=env, stdout=w, stderr=subprocess.PIPE, timeout=LIMIT_S)
        finally:
            os.close(w)
        got[k] = (p.returncode, p.stderr)
    assert got["launcher"] == got["tool"]
    assert got["tool"][0] == -signal.SIGPIPE


def signalled_run(cmd, env, sig):
    """Starts `cmd`, sends `sig` once the download phase has begun; returns the status, what
    it printed, and the program the signalled process was running."""
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    err = b""
    try:
        deadline = time.monotonic() + LIMIT_S
        while time.monotonic() < deadline:
            line = p.stderr.readline()
            err += line
            if not line or b": download: " in line:
                break
        exe = os.readlink(f"/proc/{p.pid}/exe")
        p.send_signal(sig)
        out, rest = p.communicate(timeout=LIMIT_S)
        err += rest
    finally:
        p.kill()
        p.wait()
    return p.returncode, out, err, exe


@pytest.mark.parametrize("sig,status,flags", [
    (signal.SIGINT, 130, []),
    (signal.SIGTERM, 143, ["--json"]),
    (signal.SIGHUP, 129, ["--format", "csv"]),
], ids=["sigint", "sigterm", "sighup"])
def test_signals_reach_the_tool(service, sig, status, flags):
    got = {}
    args = demo_flags(service) + ["-t", "20", "--progress", "yes", *flags]
    for k, (cmd, env) in both(DEMO, args).items():
        rc, out, err, exe = signalled_run(cmd, env, sig)
        # The process that got the signal is the tool: no python3 stands between.
        assert exe == os.path.realpath(DEMO), (k, exe)
        assert rc == status, (k, rc, out, err)
        got[k] = (masked(out), masked(err))
    assert got["launcher"] == got["tool"]
    assert b"cancelled" in got["tool"][1]


def test_terminal_stays_a_terminal(service):
    """stderr a terminal: the tool, started through the launcher, draws its live line there."""
    import pty

    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([sys.executable, "-m", "velomet", *demo_flags(service), "-t", "1"],
                             env=launcher_env(DEMO), stdout=subprocess.PIPE, stderr=slave,
                             stdin=subprocess.DEVNULL)
        os.close(slave)
        chunks = []
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the other side has closed
                break
            if not chunk:
                break
            chunks.append(chunk)
        out, _ = p.communicate(timeout=LIMIT_S)
    finally:
        os.close(master)
    assert p.returncode == 0
    assert b"\rdownload " in b"".join(chunks)
    assert b"\nResult\n" in out and b"\r" not in out


# A stand-in tool: prints its label, its process id, its arguments one per line and the
# signals it ignores, then exits with VELOMET_STUB_STATUS or kills itself with
# VELOMET_STUB_SIGNAL.
STUB = r"""#!/bin/sh
echo "label @LABEL@"
echo "pid $$"
for a in "$@"; do printf 'arg %s\n' "$a"; done
grep '^SigIgn' /proc/$$/status
if [ -n "${VELOMET_STUB_SIGNAL:-}" ]; then kill -s "$VELOMET_STUB_SIGNAL" $$; fi
exit "${VELOMET_STUB_STATUS:-0}"
"""


def stub(directory, label="stub", mode=0o755):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "velomet")
    with open(path, "w", encoding="utf-8") as f:
        f.write(STUB.replace("@LABEL@", label))
    os.chmod(path, mode)
    return path


def launch(args, env, **kw):
    p = subprocess.Popen([sys.executable, "-m", "velomet", *args], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    out, err = p.communicate(timeout=LIMIT_S)
    return p, out, err


def test_stub_sees_the_launchers_process_arguments_and_signals(tmp_path):
    tool = stub(str(tmp_path / "bin"))
    args = ["-t", "", "two words", os.fsdecode(b"\xff"), "--", "*"]
    p, out, err = launch(args, launcher_env(tool))
    assert p.returncode == 0 and err == b""
    # Replaced, not spawned: the tool runs as the launcher's own process.
    lines = out.split(b"\n")
    assert lines[:2] == [b"label stub", b"pid %d" % p.pid]
    assert lines[2:8] == [b"arg -t", b"arg ", b"arg two words", b"arg \xff", b"arg --", b"arg *"]
    # The same ignored signals as a child that subprocess starts straight (SIGPIPE not among
    # them).
    straight = subprocess.run([tool], capture_output=True, timeout=LIMIT_S)
    ignored = [l for l in lines if l.startswith(b"SigIgn")]
    assert ignored == [l for l in straight.stdout.split(b"\n") if l.startswith(b"SigIgn")]
    assert not int(ignored[0].split()[1], 16) & (1 << (signal.SIGPIPE - 1))


@pytest.mark.parametrize("stub_env,status", [
    ({"VELOMET_STUB_STATUS": "7"}, 7),
    ({"VELOMET_STUB_STATUS": "130"}, 130),
    ({"VELOMET_STUB_SIGNAL": "TERM"}, -signal.SIGTERM),
    ({"VELOMET_STUB_SIGNAL": "INT"}, -signal.SIGINT),
], ids=["status_7", "status_130", "killed_by_term", "killed_by_int"])
def test_exit_status_is_the_tools(tmp_path, stub_env, status):
    tool = stub(str(tmp_path / "bin"))
    p, _, err = launch([], launcher_env(tool, **stub_env))
    assert p.returncode == status, err
    assert err == b""


def package_copy(tmp_path, bindir_from_package=None):
    """The package in a tree of its own, with the tool directory an install would write."""
    root = tmp_path / "site"
    shutil.copytree(os.path.join(PACKAGE_DIR, "velomet"), root / "velomet")
    if bindir_from_package is not None:
        (root / "velomet" / "_install.py").write_text(
            f'LIBDIR_FROM_PACKAGE = "../../lib"\nBINDIR_FROM_PACKAGE = "{bindir_from_package}"\n')
    return str(root)


def lookup_env(pythonpath, path):
    env = launcher_env()
    env["PYTHONPATH"] = pythonpath
    env["PATH"] = path
    return env


# name: (the tool installed beside the package, the tool on PATH, which one runs)
LOOKUP_CASES = {
    "installed_first": ("installed", True, "installed"),
    "installed_only": ("installed", False, "installed"),
    "path_when_none_installed": (None, True, "path"),
    "path_when_installed_one_cannot_run": ("not executable", True, "path"),
}


@pytest.mark.parametrize("name", LOOKUP_CASES)
def test_lookup_installed_then_path(tmp_path, name):
    beside, on_path, expected = LOOKUP_CASES[name]
    # As cmake --install writes it: from site/velomet to bin.
    site = package_copy(tmp_path, "../../bin")
    if beside == "installed":
        stub(str(tmp_path / "bin"), "installed")
    elif beside == "not executable":
        stub(str(tmp_path / "bin"), "installed", mode=0o644)
    path_dir = tmp_path / "path"
    path_dir.mkdir()
    if on_path:
        stub(str(path_dir), "path")
    p, out, err = launch(["x"], lookup_env(site, f"{path_dir}:/usr/bin:/bin"))
    assert p.returncode == 0, err
    assert out.startswith(b"label %s\npid %d\narg x\n" % (expected.encode(), p.pid)), out


def test_no_tool_is_one_line(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    env = lookup_env(package_copy(tmp_path), str(empty))
    p, out, err = launch(["-t", "1"], env)
    assert p.returncode == 1 and out == b""
    assert err == (b"velomet: error: the velomet tool is not installed "
                   b"(it is in the Debian package velomet)\n")
    # With stderr closed too: the status alone, no traceback anywhere.
    p = subprocess.run(redirected([sys.executable, "-m", "velomet", "-t", "1"], "2>&-"), env=env,
                       capture_output=True, timeout=LIMIT_S)
    assert p.returncode == 1 and p.stdout == b"" and p.stderr == b""


def test_tool_that_cannot_run_is_one_line(tmp_path):
    not_executable = tmp_path / "velomet"
    not_executable.write_text("#!/bin/sh\n")
    for tool, why in ((str(tmp_path / "missing"), b"No such file or directory"),
                      (str(not_executable), b"Permission denied")):
        p, out, err = launch(["--version"], launcher_env(tool))
        assert p.returncode == 1 and out == b""
        assert err == b"velomet: error: cannot run " + os.fsencode(tool) + b": " + why + b"\n"


def help_flags():
    p = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=LIMIT_S)
    assert p.returncode == 0
    flags = re.findall(r"^  (?:(-[a-zA-Z0-9]),?)? *(?:(--[a-z][a-z-]*))?", p.stdout, re.M)
    return sorted({f for pair in flags for f in pair if f})


def test_man_page_options_are_the_flag_table():
    """The build writes OPTIONS from the flag table: one entry per flag of the help, in order."""
    with open(MAN_PAGE, encoding="utf-8") as f:
        man = f.read()
    section = man[man.index(".SH OPTIONS\n"):man.index("\n.SH", man.index(".SH OPTIONS\n") + 1)]
    heads = re.findall(r"^\.TP\n\.B[IR]? (\S+)(?: \", \" (\S+))?", section, re.M)
    named = sorted({h.replace("\\-", "-") for pair in heads for h in pair
                    if h.startswith("\\-")})
    assert {"--max-bytes", "--progress", "--header", "-t", "-6"} <= set(named), named
    assert named == help_flags()


def test_readme_flag_table_is_the_flag_table():
    """The README's table of flags names exactly the flags of the help."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    table = readme[readme.index("| Flag | Meaning |"):]
    table = table[:table.index("\n\n")]
    named = sorted({flag for row in table.splitlines()[2:]
                    for flag in re.findall(r"`(--?[a-zA-Z0-9][a-z-]*)[ `]", row.split(" | ")[0])})
    assert named == help_flags()
