"""``python3 -m velomet``: one measurement, then a summary, like the velomet tool."""

from __future__ import annotations

import argparse
import signal
import sys
from typing import List, Optional, TextIO

from . import Error, Result, __version__, library_version, run

_WIDTH = 60
_PHASE_TEXT = {
    "resolving": "finding test servers",
    "ping": "measuring latency",
    "download": "measuring download speed",
}


class _Progress:
    """One line redrawn in place on a terminal, else one line per phase on stderr."""

    def __init__(self, out: TextIO, live: bool) -> None:
        self.out = out
        self.live = live
        self.phase = ""
        self.drawn = False

    def __call__(self, phase: str, percent: int, mbps: float) -> None:
        if phase in ("complete", "error", "cancelled"):
            self.clear()
        elif self.live:
            bar = "#" * (percent * 24 // 100)
            rate = f"{mbps:10.2f} Mbit/s" if phase == "download" else ""
            line = f"{phase:<9} [{bar:.<24}] {percent:3d}% {rate}"
            self.out.write(f"\r{line:<{_WIDTH}}")
            self.out.flush()
            self.drawn = True
        elif phase != self.phase:
            print(f"velomet: {phase}: {_PHASE_TEXT.get(phase, phase)}", file=sys.stderr)
        self.phase = phase

    def clear(self) -> None:
        if self.drawn:
            self.out.write("\r" + " " * _WIDTH + "\r")
            self.out.flush()
            self.drawn = False


def summary(r: Result) -> str:
    """The tool's summary of a result, with the run-with-options lines when present."""
    place = ", ".join(x for x in (r.client.city, r.client.country) if x) or "unknown"
    lines = [
        "Result" if r.complete else f"Result ({r.status}, partial)",
        f"  Download:  {r.download_mbps:.2f} Mbit/s",
        f"  Latency:   {r.ping_ms:.2f} ms",
        f"  Jitter:    {r.jitter_ms:.2f} ms",
    ]
    if r.loaded_samples:
        lines.append(f"  Loaded:    {r.loaded_ping_ms or 0.0:.2f} ms latency, "
                     f"{r.loaded_jitter_ms or 0.0:.2f} ms jitter")
    lines += [
        f"  ISP:       {r.client.isp or 'unknown'}",
        f"  Location:  {place}",
        f"  Client IP: {r.client.ip or 'unknown'}",
        f"  Targets:   {r.target_count}",
    ]
    if r.servers:
        lines.append("  Servers:   " + "; ".join(f"{s.city}, {s.country}" for s in r.servers))
    lines.append(f"  Duration:  {r.duration_ms / 1000.0:.2f} s")
    return "\n".join(lines)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m velomet",
        description="Measures download speed, latency and jitter against Netflix's speed-test "
        "service. Exit status: 0 complete, 1 error, 2 bad arguments, 130 interrupted.",
    )
    p.add_argument("--min-seconds", type=int, help="shortest download phase (default 5)")
    p.add_argument("--max-seconds", type=int, help="longest download phase (default 30)")
    p.add_argument("--connections", type=int, help="parallel transfers, 1 to 8 (default 5)")
    fam = p.add_mutually_exclusive_group()
    fam.add_argument("-4", dest="ip_family", action="store_const", const=4, help="IPv4 only")
    fam.add_argument("-6", dest="ip_family", action="store_const", const=6, help="IPv6 only")
    p.add_argument("--interface", help="interface name or local address to send from")
    p.add_argument("--ca-file", help="PEM file of CAs to trust instead of the system store")
    p.add_argument("--no-loaded-latency", action="store_true", help="no latency during download")
    p.add_argument("--no-stable-stop", action="store_true", help="always run to --max-seconds")
    p.add_argument("--json", action="store_true", help="print only the result document")
    p.add_argument("--no-progress", action="store_true", help="no progress display")
    p.add_argument("--version", action="store_true", help="show the versions and exit")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    if args.version:
        print(f"velomet (Python) {__version__}, library {library_version()}")
        return 0
    progress_out = sys.stderr if args.json else sys.stdout
    progress = None
    if not args.no_progress:
        progress = _Progress(progress_out, progress_out.isatty())
    result: Optional[Result] = None
    status = 0
    try:
        result = run(
            min_seconds=args.min_seconds,
            max_seconds=args.max_seconds,
            connections=args.connections,
            ip_family=args.ip_family,
            interface=args.interface,
            ca_file=args.ca_file,
            loaded_latency=False if args.no_loaded_latency else None,
            stable_stop=False if args.no_stable_stop else None,
            on_progress=progress,
        )
    except KeyboardInterrupt as e:
        cause = e.__cause__
        result = cause.result if isinstance(cause, Error) else None
        status = 128 + signal.SIGINT
    except Error as e:
        result = e.result
        status = 1
        print(f"velomet: error: {e.message}", file=sys.stderr)
    finally:
        if progress is not None:
            progress.clear()
    if result is not None and (args.json or status != 1):
        print(result.raw_json if args.json else summary(result))
    if status == 128 + signal.SIGINT:
        print("velomet: cancelled", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
