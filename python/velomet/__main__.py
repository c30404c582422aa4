"""``python3 -m velomet``: the velomet tool in Python, with the same flags, formats, summary and
exit statuses (0 complete, 1 error, 2 bad arguments, 128 + signal when interrupted)."""

from __future__ import annotations

import errno
import fcntl
import json
import math
import os
import signal
import struct
import sys
import tempfile
import termios
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, TextIO, Tuple

NAME = "velomet"
EXIT_BAD_ARGS = 2

# The library's limits (velomet.h); the library checks the same ones.
MIN_SECONDS, MAX_SECONDS, MAX_CONNECTIONS, MAX_INTERFACE_LENGTH = 1, 60, 8, 254
DEFAULT_MIN_SECONDS, DEFAULT_MAX_SECONDS, DEFAULT_CONNECTIONS = 5, 30, 5
SECONDS_RANGE = f"{MIN_SECONDS} to {MAX_SECONDS}"
FORMATS = ("summary", "json", "jsonl", "csv", "tsv", "prometheus", "openmetrics")


class BadArgs(Exception):
    """A flag that cannot be used: one line naming it."""

    def __init__(self, flag: Optional[str], what: str, arg: Optional[str] = None) -> None:
        super().__init__(
            (f"{flag}: " if flag else "") + what + (f": {arg}" if arg is not None else "")
        )


@dataclass(frozen=True)
class Flag:
    long: Optional[str]
    short: Optional[str]
    value: Optional[str]  # name of the value in the help, None for none
    help: str
    id: str

    def shown(self) -> str:
        if self.short and self.long:
            return f"-{self.short}/--{self.long}"
        return f"--{self.long}" if self.long else f"-{self.short}"


# The one table that both parsing and --help read, row for row the C tool's.
FLAGS = (
    Flag("min", None, "N", f"shortest download phase in seconds, {SECONDS_RANGE} "
         f"(default {DEFAULT_MIN_SECONDS})", "min"),
    Flag("max", None, "N", f"longest download phase in seconds, {SECONDS_RANGE} "
         f"(default {DEFAULT_MAX_SECONDS}); in between, the phase ends once the rate is stable",
         "max"),
    Flag("seconds", "t", "N", f"download for exactly N seconds ({SECONDS_RANGE}), no early stop",
         "seconds"),
    Flag("connections", "c", "N", f"parallel downloads, 1 to {MAX_CONNECTIONS} "
         f"(default {DEFAULT_CONNECTIONS})", "connections"),
    Flag(None, "4", None, "IPv4 only", "ipv4"),
    Flag(None, "6", None, "IPv6 only", "ipv6"),
    Flag("interface", "I", "X", "send from this interface name or local address", "interface"),
    Flag("ca-file", None, "FILE", "trust the CAs in this PEM file instead of the system's",
         "ca_file"),
    Flag("no-loaded-latency", None, None, "do not measure latency during the download",
         "no_loaded_latency"),
    Flag("max-bytes", None, "N", "stop the download after N bytes; suffixes k, M, G are powers "
         "of 1000", "max_bytes"),
    Flag("json", None, None, "same as --format json", "json"),
    Flag("jsonl", None, None, "same as --format jsonl", "jsonl"),
    Flag("format", None, "FORMAT", "summary, json, jsonl, csv, tsv, prometheus or openmetrics",
         "format"),
    Flag("header", None, None, "csv and tsv: print the header line before the record", "header"),
    Flag("output", None, "FILE", "write the result to the regular file FILE, replacing it "
         "atomically", "output"),
    Flag("log", None, "FILE", "also append the result document as one line to the run log FILE",
         "log"),
    Flag("progress", None, "WHEN", "auto (when stderr is a terminal, the default), yes or no",
         "progress"),
    Flag("no-progress", None, None, "same as --progress no", "no_progress"),
    Flag("help", "h", None, "show this help", "help"),
    Flag("version", None, None, "show the version", "version"),
)


def usage() -> str:
    lines = [
        f"usage: {NAME} [OPTION]...",
        "Measures download speed, latency and jitter against Netflix's speed-test service.",
    ]
    for f in FLAGS:
        left = (f"-{f.short}" + ("," if f.long else "")) if f.short else "   "
        if f.long:
            left += f" --{f.long}" + (f" {f.value}" if f.value else "")
        elif f.value:
            left += f" {f.value}"
        text, first = f.help, True
        while text:
            cut = len(text)
            if cut > 54:
                cut = text.rfind(" ", 0, 55)
                cut = cut if cut > 0 else 54
            lines.append(f"  {left if first else '':<24} {text[:cut]}")
            first, text = False, text[cut:].lstrip(" ")
    lines += [
        "Exit status: 0 complete, 1 error, 2 bad arguments, 128+signal when interrupted",
        "(130 SIGINT, 143 SIGTERM, 129 SIGHUP).",
    ]
    return "\n".join(lines) + "\n"


@dataclass
class Cli:
    min_seconds: int = DEFAULT_MIN_SECONDS
    max_seconds: int = DEFAULT_MAX_SECONDS
    connections: int = DEFAULT_CONNECTIONS
    ip_family: int = 0
    interface: Optional[str] = None
    ca_file: Optional[str] = None
    loaded_latency: bool = True
    stable_stop: bool = True
    max_bytes: int = 0
    format: str = "summary"
    format_flag: Optional[str] = None
    header: bool = False
    progress: str = "auto"
    output: Optional[str] = None
    log: Optional[str] = None


def parse_int(text: str, lo: int, hi: int) -> Optional[int]:
    # As strtol: optional sign and decimal digits only.
    body = text[1:] if text[:1] in "+-" else text
    if not body.isdigit() or not body.isascii():
        return None
    v = int(text)
    return v if lo <= v <= hi else None


def parse_bytes(text: str) -> Optional[int]:
    scale = {"k": 1000, "M": 1000**2, "G": 1000**3}.get(text[-1:], 1)
    digits = text[:-1] if scale != 1 else text
    if not digits or not digits.isdigit() or not digits.isascii():
        return None
    v = int(digits)
    return v * scale if v <= (2**63 - 1) // scale else None


def check_ca_file(path: str) -> None:
    """At least one PEM certificate, read by OpenSSL (through ssl) as the C tool reads it."""
    import ssl

    try:
        with open(path, "rb"):
            pass
        ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_verify_locations(cafile=path)
    except ssl.SSLError:
        raise BadArgs("--ca-file", f"no PEM certificate in {path}") from None
    except OSError as e:
        raise BadArgs("--ca-file", f"cannot read {path}: {e.strerror}") from None


def check_output(path: str) -> None:
    if path.endswith("/"):
        raise BadArgs("--output", "is a directory", path)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        pass
    except OSError as e:
        raise BadArgs("--output", e.strerror or "cannot check", path)
    else:
        import stat

        if stat.S_ISDIR(st.st_mode):
            raise BadArgs("--output", "is a directory", path)
        if not stat.S_ISREG(st.st_mode):
            raise BadArgs("--output", "not a regular file", path)
    folder = os.path.dirname(path) or "."
    if not os.access(folder, os.W_OK | os.X_OK):
        raise BadArgs("--output", "cannot write in the folder of", path)


def _set_format(o: Cli, fmt: str, flag: str) -> None:
    if o.format_flag and o.format != fmt:
        raise BadArgs(flag, f"conflicts with {o.format_flag}")
    o.format, o.format_flag = fmt, flag


def apply(o: Cli, f: Flag, v: str, seen: Dict[str, bool]) -> Optional[int]:
    """One flag; returns an exit status to stop at, or None."""
    name = f.shown()
    if f.id == "help":
        sys.stdout.write(usage())
        return 0
    if f.id == "version":
        from . import library_version

        print(f"{NAME} {library_version()}")
        return 0
    if f.id in ("json", "jsonl"):
        _set_format(o, f.id, f"--{f.id}")
    elif f.id == "format":
        if v not in FORMATS:
            raise BadArgs(name, "must be summary, json, jsonl, csv, tsv, prometheus or "
                          "openmetrics", v)
        _set_format(o, v, "--format")
    elif f.id == "header":
        o.header = True
    elif f.id == "output":
        if not v:
            raise BadArgs(name, "needs a file name")
        o.output = v
    elif f.id == "log":
        if not v:
            raise BadArgs(name, "needs a file name")
        o.log = v
    elif f.id == "progress":
        if v not in ("auto", "yes", "no"):
            raise BadArgs(name, "must be auto, yes or no", v)
        o.progress = v
    elif f.id == "no_progress":
        o.progress = "no"
    elif f.id in ("min", "max", "seconds"):
        n = parse_int(v, MIN_SECONDS, MAX_SECONDS)
        if n is None:
            raise BadArgs(name, f"must be a whole number of seconds from {SECONDS_RANGE}", v)
        if f.id == "min":
            o.min_seconds = n
        else:
            o.max_seconds = n
        seen[f.id] = True
    elif f.id == "connections":
        n = parse_int(v, 1, MAX_CONNECTIONS)
        if n is None:
            raise BadArgs(name, f"must be a whole number from 1 to {MAX_CONNECTIONS}", v)
        o.connections = n
    elif f.id in ("ipv4", "ipv6"):
        family = 4 if f.id == "ipv4" else 6
        if seen.get("family") and o.ip_family != family:
            raise BadArgs(name, "conflicts with the other of -4 and -6")
        o.ip_family, seen["family"] = family, True
    elif f.id == "interface":
        if not v:
            raise BadArgs(name, "needs an interface name or address")
        if len(os.fsencode(v)) > MAX_INTERFACE_LENGTH:
            raise BadArgs(name, f"longer than {MAX_INTERFACE_LENGTH} characters, which libcurl "
                          "would ignore")
        o.interface = v
    elif f.id == "ca_file":
        if not v:
            raise BadArgs(name, "needs a file name")
        check_ca_file(v)
        o.ca_file = v
    elif f.id == "no_loaded_latency":
        o.loaded_latency = False
    elif f.id == "max_bytes":
        n = parse_bytes(v)
        if n is None:
            raise BadArgs(name, "must be a number of bytes, with k, M or G for powers of 1000", v)
        o.max_bytes = n
    return None


def _find_long(word: str) -> Flag:
    """The flag `word` names, or a unique abbreviation of one, as getopt_long takes them."""
    exact = [f for f in FLAGS if f.long == word]
    if exact:
        return exact[0]
    found = [f for f in FLAGS if f.long and f.long.startswith(word)]
    if len(found) == 1 and word:
        return found[0]
    raise BadArgs(None, "unknown option", "--" + word)


def parse(argv: List[str]) -> Tuple[Cli, Optional[int]]:
    """The flags as getopt_long reads them: combined short flags, "--name=V", "--"."""
    o = Cli()
    seen: Dict[str, bool] = {}
    plain: List[str] = []
    shorts = {f.short: f for f in FLAGS if f.short}
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        if arg == "--":
            plain += argv[i:]
            break
        if arg.startswith("--"):
            word, eq, inline = arg[2:].partition("=")
            f = _find_long(word)
            if not f.value and eq:
                raise BadArgs(f.shown(), "takes no value")
            if f.value and not eq:
                if i >= len(argv):
                    raise BadArgs(f.shown(), "missing value")
                inline, i = argv[i], i + 1
            rc = apply(o, f, inline, seen)
            if rc is not None:
                return o, rc
        elif arg.startswith("-") and arg != "-":
            k = 1
            while k < len(arg):
                f2 = shorts.get(arg[k])
                if f2 is None:
                    raise BadArgs(None, "unknown option", "-" + arg[k])
                k += 1
                value = ""
                if f2.value:
                    if k < len(arg):
                        value, k = arg[k:], len(arg)
                    elif i < len(argv):
                        value, i = argv[i], i + 1
                    else:
                        raise BadArgs(f2.shown(), "missing value")
                rc = apply(o, f2, value, seen)
                if rc is not None:
                    return o, rc
        else:
            plain.append(arg)  # getopt_long moves these to the end
    if plain:
        raise BadArgs(None, "unexpected argument", plain[0])
    if seen.get("seconds"):
        if seen.get("min") or seen.get("max"):
            raise BadArgs("-t/--seconds", "cannot be combined with --min or --max")
        o.min_seconds, o.stable_stop = o.max_seconds, False
    elif seen.get("min") and seen.get("max") and o.min_seconds > o.max_seconds:
        raise BadArgs("--min", "must not be greater than --max")
    elif seen.get("max") and o.max_seconds < o.min_seconds:
        o.min_seconds = o.max_seconds
    elif seen.get("min") and o.min_seconds > o.max_seconds:
        o.max_seconds = o.min_seconds
    if o.header and o.format not in ("csv", "tsv"):
        raise BadArgs("--header", "needs --format csv or --format tsv")
    if o.output:
        if o.format == "jsonl":
            raise BadArgs("--output", "cannot be used with --jsonl, which streams; redirect it")
        check_output(o.output)
    return o, None


# ---- Formats -----------------------------------------------------------------------------


def rfc3339(t: float) -> str:
    secs = math.floor(t)
    ms = min(999, max(0, int((t - secs) * 1000)))
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + f".{ms:03d}Z"


def _num(doc: Dict[str, Any], key: str) -> float:
    v = doc.get(key)
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else 0.0


def _str(doc: Any, key: str, fallback: str = "") -> str:
    v = doc.get(key) if isinstance(doc, dict) else None
    return v if isinstance(v, str) and v else fallback


def _place(obj: Any, sep: str) -> str:
    city, country = _str(obj, "city"), _str(obj, "country")
    if city and country:
        return f"{city}{sep}{country}"
    return city or country or "unknown"


_STOP_TEXT = {"stable": "rate stable", "max": "time limit", "bytes": "data cap reached"}


def summary(doc: Dict[str, Any]) -> str:
    """The C tool's summary of a document, line for line."""
    client: Dict[str, Any] = doc["client"] if isinstance(doc.get("client"), dict) else {}
    status = _str(doc, "status", "error")
    out = ["Result" if status == "complete" else f"Result ({status}, partial)"]
    line = f"  Download:  {_num(doc, 'download_mbps'):.2f} Mbit/s"
    if "download_mbps_phase" in doc:
        line += f" (whole phase {_num(doc, 'download_mbps_phase'):.2f} Mbit/s)"
    out.append(line)
    loaded = _num(doc, "loaded_samples") > 0
    ping = _num(doc, "ping_ms")
    line = f"  Latency:   {ping:.2f} ms idle"
    if loaded:
        under = _num(doc, "loaded_ping_ms")
        line += f", {under:.2f} ms loaded ({under - ping:+.2f} ms)"
    elif "loaded_samples" in doc:
        line += ", not measured under load"
    out.append(line)
    line = f"  Jitter:    {_num(doc, 'jitter_ms'):.2f} ms idle"
    if loaded:
        line += f", {_num(doc, 'loaded_jitter_ms'):.2f} ms loaded"
    out.append(line)
    if doc.get("client_limited") is True:
        out.append("  Limited:   by this computer's CPU, not the connection")
    if "download_bytes" in doc:
        out.append(f"  Data used: {_num(doc, 'download_bytes') / 1e6:.1f} MB")
    line = f"  ISP:       {_str(client, 'isp', 'unknown')}"
    if _str(client, "asn"):
        line += f" (AS{_str(client, 'asn')})"
    out += [line, f"  Location:  {_place(client, ', ')}",
            f"  Client IP: {_str(client, 'ip', 'unknown')}"]
    servers: List[Any] = doc["servers"] if isinstance(doc.get("servers"), list) else []
    places = [_place(s, " ") for s in servers]
    shown = []
    for p in dict.fromkeys(places):
        n = places.count(p)
        shown.append(p + (f" ({n})" if n > 1 else ""))
    out.append(f"  Servers:   {int(_num(doc, 'target_count'))}"
               + (" in " + ", ".join(shown) if shown else ""))
    line = f"  Duration:  {_num(doc, 'duration_ms') / 1000.0:.2f} s"
    if "download_ms" in doc:
        line += f" (download {_num(doc, 'download_ms') / 1000.0:.2f} s"
        if _str(doc, "stop"):
            line += f", stop: {_STOP_TEXT.get(_str(doc, 'stop'), _str(doc, 'stop'))}"
        line += ")"
    out.append(line)
    return "\n".join(out) + "\n"


COLUMNS = ("timestamp", "status", "download_mbps", "download_mbps_phase", "ping_ms", "jitter_ms",
           "loaded_ping_ms", "loaded_jitter_ms", "download_bytes", "duration_ms", "stop",
           "connections", "client_ip", "isp", "asn", "city", "country", "servers", "error_code",
           "error_message")
# Left empty for a run that is not complete: it measured nothing.
MEASURED = ("download_mbps", "download_mbps_phase", "ping_ms", "jitter_ms", "loaded_ping_ms",
            "loaded_jitter_ms", "download_bytes")


def _scalar(v: Any) -> str:
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return json.dumps(v)
    return ""


def table_record(doc: Dict[str, Any], tsv: bool, started: float, code: str, message: str) -> str:
    client: Dict[str, Any] = doc["client"] if isinstance(doc.get("client"), dict) else {}
    error = doc.get("error")
    has_error = "error" in doc
    servers: List[Any] = doc["servers"] if isinstance(doc.get("servers"), list) else []
    fields = []
    for c in COLUMNS:
        if c == "timestamp":
            v = doc["timestamp"] if isinstance(doc.get("timestamp"), str) else rfc3339(started)
        elif c in ("client_ip", "isp", "asn", "city", "country"):
            v = _scalar(client.get("ip" if c == "client_ip" else c))
        elif c == "servers":
            v = ";".join(" ".join(x for x in (_str(s, "city"), _str(s, "country")) if x)
                         for s in servers)
        elif c in ("error_code", "error_message"):
            key = "code" if c == "error_code" else "message"
            if has_error:
                v = _scalar(error.get(key)) if isinstance(error, dict) else ""
            else:
                v = code if c == "error_code" else message
        elif c in MEASURED and doc.get("status") != "complete":
            v = ""
        else:
            v = _scalar(doc.get(c))
        if tsv:
            v = v.replace("\t", " ").replace("\n", " ").replace("\r", " ")
        elif any(ch in v for ch in ',"\r\n'):
            v = '"' + v.replace('"', '""') + '"'
        fields.append(v)
    return ("\t" if tsv else ",").join(fields) + "\n"


def _g(v: float) -> str:
    # The shortest of %.15g, %.16g and %.17g that reads back as the same double, as in C.
    for digits in (15, 16, 17):
        text = "%.*g" % (digits, v)
        if float(text) == v:
            break
    return text


def _label(v: str) -> str:
    return v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def metrics(doc: Optional[Dict[str, Any]], now: float, openmetrics: bool,
            last_success: float) -> str:
    """The C tool's Prometheus 0.0.4 or OpenMetrics 1.0 text, line for line."""
    out: List[str] = []

    def family(name: str, unit: Optional[str], help: str) -> None:
        out.extend([f"# HELP {name} {help}", f"# TYPE {name} gauge"])
        if openmetrics and unit:
            out.append(f"# UNIT {name} {unit}")

    mbps = 1e6 / 8
    complete = doc is not None and doc.get("status") == "complete"
    family("velomet_run_success", None,
           "1 if the last run completed, 0 if it failed or was cancelled.")
    out.append(f"velomet_run_success {1 if complete else 0}")
    family("velomet_last_run_timestamp_seconds", "seconds",
           "When the last run ended, in seconds since the Unix epoch.")
    out.append(f"velomet_last_run_timestamp_seconds {now:.3f}")
    if complete:
        last_success = now
    if last_success >= 0:
        family("velomet_last_success_timestamp_seconds", "seconds",
               "When the last complete run ended, in seconds since the Unix epoch.")
        out.append(f"velomet_last_success_timestamp_seconds {last_success:.3f}")
    if doc is not None and isinstance(doc.get("duration_ms"), (int, float)):
        family("velomet_run_duration_seconds", "seconds",
               "Length of the last run, target resolution and latency probe included.")
        out.append(f"velomet_run_duration_seconds {_g(_num(doc, 'duration_ms') / 1000.0)}")
    if complete and doc is not None:
        family("velomet_download_bytes_per_second", "bytes_per_second",
               "Download rate of the last run, ramp-up left out.")
        out.append(f"velomet_download_bytes_per_second {_g(_num(doc, 'download_mbps') * mbps)}")
        if isinstance(doc.get("download_mbps_phase"), (int, float)):
            family("velomet_download_phase_bytes_per_second", "bytes_per_second",
                   "Average download rate over the whole download phase of the last run.")
            out.append("velomet_download_phase_bytes_per_second "
                       + _g(_num(doc, "download_mbps_phase") * mbps))
        if isinstance(doc.get("download_bytes"), (int, float)):
            family("velomet_download_bytes", "bytes", "Bytes downloaded by the last run.")
            out.append(f"velomet_download_bytes {_g(_num(doc, 'download_bytes'))}")
        loaded = _num(doc, "loaded_samples") > 0
        for name, key, help in (
            ("velomet_latency_seconds", "ping_ms",
             "Request latency of the last run, idle and under load."),
            ("velomet_jitter_seconds", "jitter_ms",
             "Latency jitter of the last run, idle and under load."),
        ):
            family(name, "seconds", help)
            out.append(f'{name}{{state="idle"}} {_g(_num(doc, key) / 1000.0)}')
            if loaded:
                out.append(f'{name}{{state="loaded"}} {_g(_num(doc, "loaded_" + key) / 1000.0)}')
    client = doc.get("client") if doc is not None else None
    keys = ("isp", "asn", "country", "city")
    if isinstance(client, dict) and any(_str(client, k) for k in keys):
        family("velomet_info", None, "The client as the service saw it in the last run; always 1.")
        labels = ",".join(f'{k}="{_label(_str(client, k))}"' for k in keys)
        out.append(f"velomet_info{{{labels}}} 1")
    if openmetrics:
        out.append("# EOF")
    return "\n".join(out) + "\n"


def last_success_in(path: str) -> float:
    """velomet_last_success_timestamp_seconds in the file --output replaces, or -1."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return -1
    with os.fdopen(fd, "rb") as f:
        text = f.read(1 << 20)
    for line in text.decode("utf-8", "replace").splitlines():
        if line.startswith("velomet_last_success_timestamp_seconds "):
            try:
                v = float(line.split(" ", 1)[1])
            except ValueError:
                return -1
            return v if 0 <= v < 1e11 else -1
    return -1


def write_atomic(path: str, data: bytes) -> None:
    """A temporary file in the same folder, flushed and renamed over `path`, mode 0644."""
    folder, base = os.path.split(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{base}.tmp.", dir=folder or ".")
    try:
        os.fchmod(fd, 0o644)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.close(fd)
        fd = -1
        os.rename(tmp, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        os.unlink(tmp)
        raise


# ---- Progress ----------------------------------------------------------------------------

_PHASE_TEXT = {
    "resolving": "finding test servers",
    "ping": "measuring latency",
    "download": "measuring download speed",
}


_reader_gone = False


def stdout_failed(e: OSError) -> None:
    """A write to stdout failed: cancel the run. When its reader went away (EPIPE), the main
    thread then ends the tool by SIGPIPE, quietly, as a pipeline expects."""
    from . import cancel

    global _reader_gone
    cancel()
    if e.errno == errno.EPIPE:
        _reader_gone = True
        if threading.current_thread() is threading.main_thread():
            die_by_sigpipe()


def die_by_sigpipe() -> None:
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)


class Progress:
    """The live line on a terminal, phase lines with --progress yes, JSON lines on stdout."""

    def __init__(self, mode: str, jsonl: bool, caught: Callable[[], int]) -> None:
        self.live: Optional[TextIO] = None
        self.phase_lines = False
        self.jsonl = jsonl
        self.caught = caught
        self.drawn = 0
        self.phase = ""
        if mode != "no":
            if sys.stderr.isatty():
                self.live = sys.stderr
            elif mode == "yes":
                self.phase_lines = True

    def width(self) -> int:
        assert self.live is not None
        try:
            cols = int(struct.unpack("hhhh", fcntl.ioctl(self.live.fileno(), termios.TIOCGWINSZ,
                                                         b"\0" * 8))[1])
        except OSError:
            cols = 0
        if cols <= 0:
            return 60
        return max(20, min(60, cols - 1))

    def __call__(self, phase: str, percent: int, mbps: float) -> None:
        if self.caught():
            from . import cancel

            cancel()  # a cancel made before the run started is discarded: repeat it
        if self.jsonl:
            # Written as the C tool writes it: phases are fixed words that need no escaping.
            line = (f'{{"type":"progress","time":"{rfc3339(time.time())}","phase":"{phase}",'
                    f'"percent":{percent},"mbps":{mbps:.3f}}}')
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except OSError as e:
                stdout_failed(e)
        if phase in ("complete", "error", "cancelled"):
            self.clear()
        elif self.live is not None:
            width = self.width()
            pct = max(0, min(100, percent))
            rate = f" {mbps:9.2f} Mbit/s" if phase == "download" else ""
            bar_width = min(24, width - 17 - len(rate))
            bar = ""
            if bar_width >= 4:
                fill = pct * bar_width // 100
                bar = " [" + "#" * fill + "." * (bar_width - fill) + "]"
            line = f"{phase:<9}{bar} {pct:3d}%{rate}"[:width]
            self.live.write(f"\r{line:<{width}}")
            self.live.flush()
            self.drawn = width
        elif self.phase_lines and phase != self.phase:
            print(f"{NAME}: {phase}: {_PHASE_TEXT.get(phase, phase)}", file=sys.stderr)
        self.phase = phase

    def clear(self) -> None:
        if self.live is not None and self.drawn:
            self.live.write("\r" + " " * self.drawn + "\r")
            self.live.flush()
            self.drawn = 0


# ---- Main --------------------------------------------------------------------------------


def _error_name(code: int) -> str:
    from . import ErrorCode

    try:
        return "" if code == 0 else ErrorCode(code).name.lower()
    except ValueError:
        return "internal"


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    args = sys.argv[1:] if argv is None else argv
    try:
        o, rc = parse(args)
    except BadArgs as e:
        sys.stderr.write(f"{NAME}: {e}\nTry '{NAME} --help' for more information.\n")
        return EXIT_BAD_ARGS
    if rc is not None:
        return rc

    from . import Error, ErrorCode, result_json, run

    caught: List[int] = []

    def on_signal(signo: int, _frame: Any) -> None:
        from . import cancel

        caught.append(signo)
        cancel()

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    progress = Progress(o.progress, o.format == "jsonl", lambda: len(caught))
    kwargs: Dict[str, Any] = dict(
        min_seconds=o.min_seconds, max_seconds=o.max_seconds, connections=o.connections,
        ip_family=o.ip_family, interface=o.interface, ca_file=o.ca_file,
        loaded_latency=o.loaded_latency, stable_stop=o.stable_stop, on_progress=progress)
    if o.max_bytes:
        kwargs["max_bytes"] = o.max_bytes
    started = time.time()
    code, message = 0, ""
    try:
        text = run(**kwargs).raw_json
    except Error as e:
        if e.code == ErrorCode.INVALID_OPTIONS:
            progress.clear()
            sys.stderr.write(f"{NAME}: {e.message}\nTry '{NAME} --help' for more information.\n")
            return EXIT_BAD_ARGS
        code, message = int(e.code), e.message
        text = e.result.raw_json if e.result is not None else result_json()
    progress.clear()
    if _reader_gone:
        die_by_sigpipe()
    ended = time.time()
    try:
        doc_any = json.loads(text)
    except ValueError:
        doc_any = None
    doc: Optional[Dict[str, Any]] = doc_any if isinstance(doc_any, dict) else None
    status = _str(doc, "status", "error") if doc is not None else "error"
    rc = 0 if status == "complete" else 1
    if status == "cancelled" and caught:
        rc = 128 + caught[0]

    out = ""
    if o.format == "json":
        out = text + "\n"
    elif o.format == "jsonl":
        body = text.strip()[1:]
        sep = "" if body.lstrip().startswith("}") else ","
        out = f'{{"type":"result","time":"{rfc3339(ended)}"{sep}{body}\n'
    elif o.format in ("csv", "tsv"):
        if o.header:
            out = ("\t" if o.format == "tsv" else ",").join(COLUMNS) + "\n"
        out += table_record(doc or {}, o.format == "tsv", started, _error_name(code), message)
    elif o.format in ("prometheus", "openmetrics"):
        last = last_success_in(o.output) if rc != 0 and o.output else -1.0
        out = metrics(doc, ended, o.format == "openmetrics", last)
    elif doc is None:
        out = text + "\n"
    elif rc != 1:
        out = summary(doc)

    if o.output:
        if out:
            try:
                write_atomic(o.output, out.encode())
            except OSError as e:
                sys.stderr.write(f"{NAME}: cannot write {o.output}: {e.strerror}\n")
                rc = rc or 1
    else:
        try:
            sys.stdout.write(out)
            sys.stdout.flush()
        except OSError as e:
            stdout_failed(e)
            sys.stderr.write(f"{NAME}: cannot write standard output: {e.strerror}\n")
            rc = rc or 1
    if o.log:
        try:
            append_log(o.log, text)
        except OSError as e:
            sys.stderr.write(f"{NAME}: cannot log to {o.log}: {e.strerror}\n")
            rc = rc or 1
    if status == "cancelled":
        sys.stderr.write(f"{NAME}: cancelled\n")
    elif rc == 1 and status != "complete":
        sys.stderr.write(f"{NAME}: error: {message or 'measurement failed'}\n")
    return rc


def append_log(path: str, doc: str, wait_s: float = 5.0) -> None:
    """The tool's --log: one whole line under an exclusive flock, then fsync; a line that
    cannot be written whole is cut off again."""
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    try:
        deadline = time.monotonic() + wait_s
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise OSError(errno.EWOULDBLOCK, "locked by another process") from None
                time.sleep(0.05)
        size = os.fstat(fd).st_size
        line = (doc + "\n").encode()
        if size and os.pread(fd, 1, size - 1) != b"\n":
            line = b"\n" + line
        try:
            while line:
                line = line[os.write(fd, line):]
            os.fsync(fd)
        except OSError:
            os.ftruncate(fd, size)
            raise
    finally:
        os.close(fd)


def _entry() -> int:
    try:
        return int(main())
    except OSError as e:
        from ._clib import LibraryNotFound

        if isinstance(e, LibraryNotFound):
            sys.stderr.write(f"{NAME}: error: {e}\n")
            return 1
        raise


if __name__ == "__main__":
    sys.exit(_entry())
