"""``velomet-report`` (``python3 -m velomet.report``): one self-contained HTML page from run logs.

It reads the run log ``velomet --log`` keeps (one document per line), the tool's ``--jsonl``
output and its CSV or TSV records (with or without the header line, any columns the tool has
written), and writes one HTML file with inline SVG: no script, no font, no request anywhere.
A failed run has no measurements: it is drawn as a marked gap and left out of every figure.

Given one run's ``--jsonl`` output (progress lines, latency lines and the result), it draws that
run instead.

The SVG is written here by hand rather than by a plotting library: the page needs a few lines,
dots and bars, and every mark carries a class a browser test can count, which a library's
generated ids and shared marker definitions would not give.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import datetime as dt
import html
import io
import json
import math
import statistics
import sys
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

NAME = "velomet-report"
# The tool's CSV columns in their order, for records without a header line. Newer columns are
# appended at the end, so an older record is a prefix of this list.
TABLE_COLUMNS = (
    "timestamp", "status", "download_mbps", "download_mbps_phase", "ping_ms", "jitter_ms",
    "loaded_ping_ms", "loaded_jitter_ms", "download_bytes", "duration_ms", "stop",
    "connections", "client_ip", "isp", "asn", "city", "country", "servers", "error_code",
    "error_message",
)
GRADES = ("A+", "A", "B", "C", "D", "F")
# The headline leaves out the ramp-up: the run chart marks it where the rate first reaches
# this share of the headline (the library's own rule needs byte counts the stream lacks).
RAMP_SHARE = 0.8


class Unreadable(Exception):
    pass


@dataclass
class Run:
    t: dt.datetime  # the run's start, aware
    complete: bool
    mbps: Optional[float] = None
    idle_ms: Optional[float] = None
    loaded_ms: Optional[float] = None
    data_bytes: Optional[float] = None
    grade: Optional[str] = None
    rpm: Optional[float] = None
    error: str = ""
    isp: str = ""


def _time(text: object) -> Optional[dt.datetime]:
    if not isinstance(text, str) or not text:
        return None
    try:
        t = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return t if t.tzinfo else t.replace(tzinfo=dt.timezone.utc)


def _num(v: object) -> Optional[float]:
    """A measurement, or None where there is none: empty, missing, not a finite number."""
    if isinstance(v, bool) or v is None or v == "":
        return None
    try:
        x = float(v)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    return x if math.isfinite(x) else None


def _grade(v: object) -> Optional[str]:
    if isinstance(v, str) and v:
        return v
    n = _num(v)
    if n is not None and 0 <= n < len(GRADES) and n == int(n):
        return GRADES[int(n)]
    return None


def run_of(doc: Dict[str, object], fallback_end: Optional[dt.datetime] = None) -> Optional[Run]:
    """A run from a document or a CSV record as a dict; None without a time."""
    t = _time(doc.get("timestamp"))
    if t is None and fallback_end is not None:
        t = fallback_end - dt.timedelta(milliseconds=_num(doc.get("duration_ms")) or 0)
    if t is None:
        return None
    client = doc.get("client")
    isp = client.get("isp", "") if isinstance(client, dict) else doc.get("isp", "")
    error = doc.get("error")
    code = error.get("code", "") if isinstance(error, dict) else doc.get("error_code", "")
    if doc.get("status") != "complete":
        # Older logs wrote 0.0 for what a failed run never measured: none of it counts.
        return Run(t, False, error=str(code or doc.get("status") or "error"), isp=str(isp or ""))
    loaded = _num(doc.get("loaded_ping_ms"))
    if "loaded_samples" in doc and not _num(doc.get("loaded_samples")):
        loaded = None
    return Run(t, True, mbps=_num(doc.get("download_mbps")), idle_ms=_num(doc.get("ping_ms")),
               loaded_ms=loaded, data_bytes=_num(doc.get("download_bytes")),
               grade=_grade(doc.get("bufferbloat_grade")), rpm=_num(doc.get("responsiveness_rpm")),
               isp=str(isp or ""))


@dataclass
class Stream:
    """One run's --jsonl output: its progress lines, its latency samples under load (when each
    request went out, ms) and its document."""
    progress: List[Tuple[dt.datetime, str, float]]
    doc: Dict[str, object]
    end: dt.datetime
    latency: List[Tuple[dt.datetime, float]] = dataclasses.field(default_factory=list)


def read_jsonl(text: str, name: str) -> Tuple[List[Run], List[Stream]]:
    runs: List[Run] = []
    streams: List[Stream] = []
    progress: List[Tuple[dt.datetime, str, float]] = []
    latency: List[Tuple[dt.datetime, float]] = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            doc = json.loads(line)
        except ValueError:
            # A line cut short (a disk that filled up under an older tool) is skipped, not fatal.
            print(f"{NAME}: {name}:{number}: not a JSON line, skipped", file=sys.stderr)
            continue
        if not isinstance(doc, dict):
            continue
        kind = doc.get("type")
        if kind == "progress":
            t = _time(doc.get("time"))
            if t is not None:
                progress.append((t, str(doc.get("phase", "")), _num(doc.get("mbps")) or 0.0))
            continue
        if kind == "latency":
            t, ms = _time(doc.get("time")), _num(doc.get("ms"))
            if t is not None and ms is not None:
                latency.append((t, ms))
            continue
        if kind not in (None, "result"):
            continue
        end = _time(doc.get("time")) if kind == "result" else None
        run = run_of(doc, end)
        if run is None:
            continue
        runs.append(run)
        if progress:
            streams.append(Stream(progress, doc, end or run.t, latency))
        progress, latency = [], []
    return runs, streams


def read_table(text: str) -> List[Run]:
    first = text.split("\n", 1)[0]
    delimiter = "\t" if "\t" in first else ","
    if delimiter == "\t":
        rows = [line.split("\t") for line in text.splitlines() if line]
    else:
        rows = list(csv.reader(io.StringIO(text)))
    columns: Sequence[str] = TABLE_COLUMNS
    runs = []
    for row in rows:
        if not row:
            continue
        if row[0] == "timestamp":  # a header line, also one repeated further down
            columns = row
            continue
        run = run_of(dict(zip(columns, row)))
        if run is not None:
            runs.append(run)
    return runs


def read(path: str) -> Tuple[List[Run], List[Stream]]:
    try:
        if path == "-":
            text = sys.stdin.read()
        else:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
    except OSError as e:
        raise Unreadable(f"{path}: {e.strerror}") from e
    if text.lstrip().startswith("{"):
        return read_jsonl(text, path)
    return read_table(text), []


# ---- Figures ----------------------------------------------------------------------------


def _median(xs: Sequence[float]) -> Optional[float]:
    return float(statistics.median(xs)) if xs else None


def fmt(x: Optional[float], digits: int = 1) -> str:
    return "–" if x is None else f"{x:.{digits}f}"


def fmt_bytes(x: Optional[float]) -> str:
    if x is None:
        return "–"
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if x >= size:
            return f"{x / size:.1f} {unit}"
    return f"{x:.0f} B"


def measured(runs: Iterable[Run], key: str) -> List[float]:
    return [getattr(r, key) for r in runs if r.complete and getattr(r, key) is not None]


def by_day(runs: Sequence[Run]) -> Dict[dt.date, List[Run]]:
    days: Dict[dt.date, List[Run]] = {}
    for r in runs:
        days.setdefault(r.t.date(), []).append(r)
    return days


def by_hour(runs: Sequence[Run]) -> Dict[int, List[float]]:
    hours: Dict[int, List[float]] = {}
    for r in runs:
        if r.complete and r.mbps is not None:
            hours.setdefault(r.t.hour, []).append(r.mbps)
    return hours


def worst_hours(runs: Sequence[Run], count: int = 3) -> List[Tuple[int, float]]:
    medians = [(h, statistics.median(v)) for h, v in by_hour(runs).items()]
    return sorted(medians, key=lambda hv: (hv[1], hv[0]))[:count]


# ---- SVG --------------------------------------------------------------------------------

W, H = 960, 280
LEFT, RIGHT, TOP, BOTTOM = 64, 16, 16, 40


def _e(text: object) -> str:
    return html.escape(str(text), quote=True)


def nice_max(x: float) -> float:
    if x <= 0:
        return 1.0
    step = 10.0 ** math.floor(math.log10(x))
    for m in (1.0, 2.0, 2.5, 5.0, 10.0):
        if m * step >= x:
            return m * step
    return 10.0 * step


class Plot:
    """A chart's frame: scales, axes and the SVG text it collects."""

    def __init__(self, ident: str, label: str, x0: float, x1: float, ymax: float,
                 unit: str) -> None:
        self.x0, self.x1 = x0, x1 if x1 > x0 else x0 + 1
        self.ymax = nice_max(ymax * 1.08)
        self.parts = [f'<svg id="{ident}" class="chart" viewBox="0 0 {W} {H}" width="{W}" '
                      f'height="{H}" role="img" aria-label="{_e(label)}" '
                      'xmlns="http://www.w3.org/2000/svg">']
        for i in range(5):
            v = self.ymax * i / 4
            y = self.y(v)
            self.parts.append(f'<line class="grid" x1="{LEFT}" x2="{W - RIGHT}" y1="{y:.1f}" '
                              f'y2="{y:.1f}"/><text class="tick" x="{LEFT - 6}" y="{y + 4:.1f}" '
                              f'text-anchor="end">{v:g}</text>')
        self.parts.append(f'<text class="unit" x="{LEFT - 6}" y="{TOP - 4}" '
                          f'text-anchor="end">{_e(unit)}</text>')

    def x(self, v: float) -> float:
        return LEFT + (v - self.x0) / (self.x1 - self.x0) * (W - LEFT - RIGHT)

    def y(self, v: float) -> float:
        return H - BOTTOM - v / self.ymax * (H - TOP - BOTTOM)

    def xlabel(self, v: float, text: str) -> None:
        x = self.x(v)
        self.parts.append(f'<line class="grid" x1="{x:.1f}" x2="{x:.1f}" y1="{TOP}" '
                          f'y2="{H - BOTTOM}"/><text class="tick" x="{x:.1f}" '
                          f'y="{H - BOTTOM + 16}" text-anchor="middle">{_e(text)}</text>')

    def add(self, s: str) -> None:
        self.parts.append(s)

    def series(self, cls: str, points: Sequence[Optional[Tuple[float, float, str]]],
               dots: bool = True) -> None:
        """A line broken wherever a point is None; a dot per point with its title."""
        segment: List[str] = []
        lines = []
        for p in list(points) + [None]:
            if p is None:
                if segment:
                    lines.append(segment)
                segment = []
                continue
            segment.append(f"{self.x(p[0]):.1f},{self.y(p[1]):.1f}")
        for seg in lines:
            self.add(f'<polyline class="line {cls}" points="{" ".join(seg)}"/>')
        if dots:
            for p in points:
                if p is not None:
                    self.add(f'<circle class="point {cls}" cx="{self.x(p[0]):.1f}" '
                             f'cy="{self.y(p[1]):.1f}" r="2.6"><title>{_e(p[2])}</title>'
                             '</circle>')

    def gap(self, v: float, title: str) -> None:
        x = self.x(v)
        self.add(f'<line class="gap" x1="{x:.1f}" x2="{x:.1f}" y1="{TOP}" y2="{H - BOTTOM}">'
                 f'<title>{_e(title)}</title></line>')

    def hline(self, cls: str, v: float, title: str) -> None:
        y = self.y(v)
        self.add(f'<line class="{cls}" x1="{LEFT}" x2="{W - RIGHT}" y1="{y:.1f}" y2="{y:.1f}">'
                 f'<title>{_e(title)}</title></line>')

    def svg(self) -> str:
        return "".join(self.parts) + "</svg>"


def _stamp(t: dt.datetime) -> str:
    return t.strftime("%Y-%m-%d %H:%M")


def _time_axis(p: Plot, start: dt.datetime, end: dt.datetime) -> None:
    day = dt.datetime.combine(start.date(), dt.time(), start.tzinfo) + dt.timedelta(days=1)
    days = (end - start).days + 1
    every = max(1, math.ceil(days / 10))
    k = 0
    while day < end:
        if k % every == 0:
            p.xlabel(day.timestamp(), day.strftime("%a %d %b"))
        day += dt.timedelta(days=1)
        k += 1


def history_chart(ident: str, label: str, runs: Sequence[Run],
                  series: Sequence[Tuple[str, str, str]], unit: str,
                  start: dt.datetime, end: dt.datetime,
                  expect: Optional[float] = None) -> str:
    """Each series (class, Run attribute, name) over time; a failed run breaks every line and
    gets a gap mark."""
    values = [v for _, key, _ in series for v in measured(runs, key)]
    p = Plot(ident, label, start.timestamp(), end.timestamp(),
             max(values + ([expect] if expect else []), default=1.0), unit)
    _time_axis(p, start, end)
    for r in runs:
        if not r.complete:
            p.gap(r.t.timestamp(), f"{_stamp(r.t)}: failed ({r.error})")
    for cls, key, name in series:
        pts: List[Optional[Tuple[float, float, str]]] = []
        for r in runs:
            v = getattr(r, key)
            if not r.complete:
                pts.append(None)
            elif v is not None:
                pts.append((r.t.timestamp(), v, f"{_stamp(r.t)}: {name} {v:.1f} {unit}"))
        p.series(cls, pts)
    if expect:
        p.hline("expect", expect, f"expected {expect:g} {unit}")
    return p.svg()


def hour_chart(runs: Sequence[Run], expect: Optional[float]) -> str:
    hours = by_hour(runs)
    p = Plot("hour-chart", "Download by hour of day: median, min to max", 0, 24,
             max((max(v) for v in hours.values()), default=1.0), "Mbit/s")
    for h in range(0, 25, 3):
        p.xlabel(h, f"{h:02d}:00")
    for h in sorted(hours):
        v = hours[h]
        med = statistics.median(v)
        x0, x1 = p.x(h + 0.12), p.x(h + 0.88)
        p.add(f'<rect class="hour-bar" data-hour="{h}" x="{x0:.1f}" y="{p.y(med):.1f}" '
              f'width="{x1 - x0:.1f}" height="{p.y(0) - p.y(med):.1f}"><title>{h:02d}:00: '
              f'median {med:.1f} Mbit/s over {len(v)} runs</title></rect>')
        xm = p.x(h + 0.5)
        p.add(f'<line class="hour-range" x1="{xm:.1f}" x2="{xm:.1f}" y1="{p.y(min(v)):.1f}" '
              f'y2="{p.y(max(v)):.1f}"/>')
    if expect:
        p.hline("expect", expect, f"expected {expect:g} Mbit/s")
    return p.svg()


def data_chart(days: Dict[dt.date, List[Run]]) -> str:
    used = {d: sum(measured(rs, "data_bytes")) / 1e9 for d, rs in days.items()}
    order = sorted(used)
    p = Plot("data-chart", "Data used per day", 0, max(len(order), 1),
             max(used.values(), default=1.0), "GB")
    for i, d in enumerate(order):
        x0, x1 = p.x(i + 0.15), p.x(i + 0.85)
        p.add(f'<rect class="data-bar" data-day="{d}" x="{x0:.1f}" y="{p.y(used[d]):.1f}" '
              f'width="{x1 - x0:.1f}" height="{p.y(0) - p.y(used[d]):.1f}"><title>{d}: '
              f'{used[d]:.2f} GB</title></rect>')
        p.add(f'<text class="tick" x="{p.x(i + 0.5):.1f}" y="{H - BOTTOM + 16}" '
              f'text-anchor="middle">{d.strftime("%a %d")}</text>')
    return p.svg()


# ---- The page ---------------------------------------------------------------------------

STYLE = """
body{font-family:sans-serif;margin:24px;color:#222;max-width:1000px}
h1{font-size:22px}h2{font-size:17px;margin-top:28px}
.chart{display:block;background:#fff;border:1px solid #ddd}
.grid{stroke:#eee}.tick,.unit{font-size:11px;fill:#555}
polyline.line{fill:none;stroke-width:1.5}circle.point{stroke:none}
.download{stroke:#1f6fb2;fill:#1f6fb2}.idle{stroke:#2a9d4b;fill:#2a9d4b}
.loaded,.loaded-sample{stroke:#d9822b;fill:#d9822b}.rpm{stroke:#7a4bb8;fill:#7a4bb8}
.rate{stroke:#1f6fb2;fill:#1f6fb2}
.gap{stroke:#c62828;stroke-width:2;stroke-dasharray:3 3}
.expect,.headline{stroke:#555;stroke-dasharray:6 4}
.baseline{stroke:#2a9d4b;stroke-width:1.5}
.loaded-median{stroke:#d9822b;stroke-width:2}.loaded-band{fill:#d9822b;opacity:.15}
.hour-bar,.data-bar{fill:#1f6fb2;opacity:.8}.hour-range{stroke:#222}
.ramp{fill:#999;opacity:.15}.counted{fill:#1f6fb2;opacity:.08}
.legend span{margin-right:16px;font-size:13px}
.key{display:inline-block;width:12px;height:3px;vertical-align:middle;margin-right:4px}
table{border-collapse:collapse;font-size:13px}td,th{padding:3px 10px;border-bottom:1px solid #eee}
td{text-align:right}td.date{text-align:left}
#isp{background:#f6f6f6;padding:10px 16px;border-left:4px solid #1f6fb2}
"""


def legend(items: Sequence[Tuple[str, str]]) -> str:
    colours = {"download": "#1f6fb2", "idle": "#2a9d4b", "loaded": "#d9822b", "rpm": "#7a4bb8",
               "gap": "#c62828", "rate": "#1f6fb2", "expect": "#555"}
    return '<p class="legend">' + "".join(
        f'<span><i class="key" style="background:{colours.get(c, "#555")}"></i>{_e(t)}</span>'
        for c, t in items) + "</p>"


def page(title: str, body: List[str]) -> str:
    # No script, no font, no link: a strict policy makes the browser refuse any that slipped in.
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'; img-src data:\">"
            f"<title>{_e(title)}</title><style>{STYLE}</style></head><body>"
            + "\n".join(body) + "</body></html>\n")


def isp_summary(runs: Sequence[Run], expect: Optional[float], zone: str) -> str:
    done = [r for r in runs if r.complete and r.mbps is not None]
    rates = [r.mbps for r in done if r.mbps is not None]
    failed = [r for r in runs if not r.complete]
    isps = [r.isp for r in runs if r.isp]
    isp = max(set(isps), key=isps.count) if isps else ""
    lines = [f'<p>Between {_e(_stamp(runs[0].t))} and {_e(_stamp(runs[-1].t))} ({_e(zone)}), '
             f'<span id="run-count">{len(runs)}</span> runs'
             + (f" over {_e(isp)}" if isp else "") + ': '
             f'<span id="complete-count">{len(done)}</span> complete, '
             f'<span id="failed-count">{len(failed)}</span> failed.</p>']
    if done:
        lines.append(f'<p>Median download <b id="median-download">{fmt(_median(rates))}</b> '
                     f'Mbit/s (lowest {fmt(min(rates))}, highest {fmt(max(rates))}).</p>')
    if expect and done:
        below = [m for m in rates if m < expect]
        share = 100.0 * len(below) / len(rates)
        lines.append(f'<p><b id="share-below">{share:.0f} %</b> of complete runs '
                     f'({len(below)} of {len(done)}) were below the expected {expect:g} Mbit/s'
                     + (f", and {len(failed)} more runs failed" if failed else "") + ".</p>")
    worst = worst_hours(runs)
    if worst:
        text = ", ".join(f'<span class="worst-hour" data-hour="{h}">{h:02d}:00–{h + 1:02d}:00 '
                         f'({v:.1f} Mbit/s)</span>' for h, v in worst)
        lines.append(f"<p>Slowest hours of the day by median download: {text}.</p>")
    return '<section id="isp"><h2>For your ISP</h2>' + "".join(lines) + "</section>"


def day_table(days: Dict[dt.date, List[Run]]) -> str:
    grades = any(r.grade for rs in days.values() for r in rs)
    head = ["Day", "Runs", "Failed", "Min", "Median", "Max", "Idle ms", "Loaded ms", "Data"]
    if grades:
        head.append("Worst grade")
    rows = ["<tr>" + "".join(f"<th>{h}</th>" for h in head) + "</tr>"]
    for d in sorted(days):
        rs = days[d]
        rates = measured(rs, "mbps")
        cells = [("date", str(d)), ("runs", str(len(rs))),
                 ("failed", str(sum(not r.complete for r in rs))),
                 ("min", fmt(min(rates) if rates else None)), ("median", fmt(_median(rates))),
                 ("max", fmt(max(rates) if rates else None)),
                 ("idle", fmt(_median(measured(rs, "idle_ms")))),
                 ("loaded", fmt(_median(measured(rs, "loaded_ms")))),
                 ("data", fmt_bytes(sum(measured(rs, "data_bytes"))))]
        if grades:
            worst = max((GRADES.index(r.grade) if r.grade in GRADES else -1
                         for r in rs if r.grade), default=-1)
            cells.append(("grade", GRADES[worst] if worst >= 0 else "–"))
        rows.append(f'<tr class="day" data-day="{d}">'
                    + "".join(f'<td class="{c}">{_e(v)}</td>' for c, v in cells) + "</tr>")
    return '<table id="days">' + "".join(rows) + "</table>"


def history_page(runs: List[Run], expect: Optional[float], title: str) -> str:
    zone = runs[0].t.strftime("%Z") or "local time"
    start = dt.datetime.combine(runs[0].t.date(), dt.time(), runs[0].t.tzinfo)
    end = dt.datetime.combine(runs[-1].t.date(), dt.time(), runs[-1].t.tzinfo) + \
        dt.timedelta(days=1)
    days = by_day(runs)
    total = sum(measured(runs, "data_bytes"))
    body = [f"<h1>{_e(title)}</h1>", isp_summary(runs, expect, zone),
            "<h2>Download</h2>",
            legend([("download", "download rate"), ("gap", "failed run")]
                   + ([("expect", f"expected {expect:g} Mbit/s")] if expect else [])),
            history_chart("download-chart", "Download rate over time", runs,
                          [("download", "mbps", "download")], "Mbit/s", start, end, expect),
            "<h2>Latency</h2>", legend([("idle", "idle"), ("loaded", "under load"),
                                        ("gap", "failed run")]),
            history_chart("latency-chart", "Latency idle and under load", runs,
                          [("idle", "idle_ms", "idle"), ("loaded", "loaded_ms", "loaded")],
                          "ms", start, end)]
    if measured(runs, "rpm"):
        body += ["<h2>Responsiveness</h2>",
                 history_chart("rpm-chart", "Responsiveness in round trips per minute", runs,
                               [("rpm", "rpm", "responsiveness")], "RPM", start, end)]
    body += ["<h2>By hour of day</h2>",
             "<p>Median download of the complete runs started in each hour; the line spans "
             "their lowest to highest.</p>", hour_chart(runs, expect),
             "<h2>By day</h2>", day_table(days),
             f'<h2>Data used</h2><p>In all: <b id="data-total">{fmt_bytes(total)}</b>.</p>',
             data_chart(days),
             "<p>Failed runs measured nothing: they show as gaps and count in no figure.</p>"]
    return page(title, body)


def listed_samples(s: Stream) -> List[Tuple[dt.datetime, float]]:
    """The stream's latency lines; without any (an older tool), the samples the document lists
    with its start."""
    if s.latency:
        return s.latency
    start, listed = _time(s.doc.get("timestamp")), s.doc.get("loaded_samples_ms")
    if start is None or not isinstance(listed, list):
        return []
    out = []
    for pair in listed:
        if isinstance(pair, list) and len(pair) == 2:
            at, ms = _num(pair[0]), _num(pair[1])
            if at is not None and ms is not None:
                out.append((start + dt.timedelta(milliseconds=at), ms))
    return out


def run_page(s: Stream) -> str:
    """One run: the rate over time with the ramp-up and the counted window, and the latency
    samples under load against the idle baseline, on the same time axis."""
    doc = s.doc
    t0 = s.progress[0][0]
    dl = [(((t - t0).total_seconds()), mbps) for t, phase, mbps in s.progress
          if phase == "download"]
    samples = [((t - t0).total_seconds(), ms) for t, ms in listed_samples(s)]
    end_s = max([(s.end - t0).total_seconds(), dl[-1][0] if dl else 1.0]
                + [t for t, _ in samples])
    ticks = range(0, int(end_s) + 1, max(1, int(end_s) // 10))
    headline = _num(doc.get("download_mbps")) or 0.0
    title = f"velomet run of {_stamp(t0)}"
    p = Plot("run-chart", "Download rate during the run", 0, end_s,
             max([m for _, m in dl] + [headline, 1.0]), "Mbit/s")
    for k in ticks:
        p.xlabel(k, f"{k} s")
    if dl:
        first, last = dl[0][0], dl[-1][0]
        ramp_end = next((t for t, m in dl if headline and m >= RAMP_SHARE * headline), first)
        p.add(f'<rect class="ramp" x="{p.x(first):.1f}" y="{TOP}" '
              f'width="{p.x(ramp_end) - p.x(first):.1f}" height="{H - TOP - BOTTOM}">'
              '<title>ramp-up, left out of the headline</title></rect>')
        p.add(f'<rect class="counted" x="{p.x(ramp_end):.1f}" y="{TOP}" '
              f'width="{max(p.x(last) - p.x(ramp_end), 0):.1f}" height="{H - TOP - BOTTOM}">'
              '<title>counted window</title></rect>')
        p.series("rate", [(t, m, f"{t:.1f} s: {m:.1f} Mbit/s") for t, m in dl])
    if headline:
        p.hline("headline", headline, f"headline {headline:.1f} Mbit/s")
    body = [f"<h1>{_e(title)}</h1>",
            f'<p>Status <b id="status">{_e(doc.get("status", ""))}</b>; download '
            f'<b id="headline">{fmt(headline)}</b> Mbit/s over the counted window, '
            f'{fmt(_num(doc.get("download_mbps_phase")))} Mbit/s over the whole phase.</p>',
            legend([("rate", "smoothed rate"), ("expect", "headline")]), p.svg()]
    idle = _num(doc.get("ping_ms"))
    loaded = _num(doc.get("loaded_ping_ms")) if _num(doc.get("loaded_samples")) else None
    if idle is not None:
        taken = int(_num(doc.get("loaded_samples")) or 0)
        jitter = _num(doc.get("loaded_jitter_ms")) or 0.0
        q = Plot("latency-run-chart", "Latency under load against the idle baseline", 0, end_s,
                 max([idle, (loaded or 0) + jitter, 0.1] + [ms for _, ms in samples]), "ms")
        for k in ticks:
            q.xlabel(k, f"{k} s")
        q.hline("baseline idle", idle, f"idle {idle:.2f} ms")
        if loaded is not None:
            top, bottom = q.y(loaded + jitter), q.y(max(loaded - jitter, 0))
            q.add(f'<rect class="loaded-band" x="{LEFT}" y="{top:.1f}" width="{W - LEFT - RIGHT}"'
                  f' height="{bottom - top:.1f}"><title>jitter under load</title></rect>')
            q.hline("loaded-median", loaded, f"loaded median {loaded:.2f} ms over "
                    f"{taken} samples")
        q.series("loaded-sample", [(t, ms, f"{t:.2f} s: {ms:.2f} ms under load, "
                                   f"{ms - idle:+.2f} ms over idle") for t, ms in samples])
        body += ["<h2>Latency</h2>",
                 f'<p>Idle <b id="idle">{fmt(idle, 2)}</b> ms, under load '
                 f'<b id="loaded">{fmt(loaded, 2)}</b> ms (median, with its jitter as the '
                 f'band), <span id="sample-count">{len(samples)}</span> samples drawn'
                 + (f" of {taken}" if taken > len(samples) else "") + ".</p>",
                 legend([("idle", "idle baseline"), ("loaded", "under load: each sample, "
                                                     "their median")]),
                 q.svg()]
    return page(title, body)


def parse_bound(text: str, end_of_day: bool) -> dt.datetime:
    t = _time(text)
    if t is None:
        raise argparse.ArgumentTypeError(f"not a date or time: {text}")
    if end_of_day and len(text) == 10:
        t += dt.timedelta(days=1)
    return t if "T" in text or " " in text else t.replace(tzinfo=None).astimezone()


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog=NAME, description="An HTML report of velomet runs: run "
                                 "logs (--log, --jsonl lines) or CSV/TSV records.")
    ap.add_argument("logs", nargs="+", metavar="LOG", help="a run log, CSV or TSV file; - for "
                    "standard input")
    ap.add_argument("-o", "--output", default="-", help="the HTML file (default: stdout)")
    ap.add_argument("--since", help="first day or time to show (YYYY-MM-DD or RFC 3339)")
    ap.add_argument("--until", help="last day or time to show")
    ap.add_argument("--expect", type=float, metavar="MBITS",
                    help="the download rate you pay for, in Mbit/s")
    ap.add_argument("--title", default="velomet: internet connection history")
    a = ap.parse_args(argv)
    try:
        since = parse_bound(a.since, False) if a.since else None
        until = parse_bound(a.until, True) if a.until else None
    except argparse.ArgumentTypeError as e:
        ap.error(str(e))
    if a.expect is not None and not (a.expect > 0 and math.isfinite(a.expect)):
        ap.error("--expect: a rate above 0 Mbit/s")
    runs: List[Run] = []
    streams: List[Stream] = []
    try:
        for path in a.logs:
            r, s = read(path)
            runs += r
            streams += s
    except Unreadable as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return 1
    if len(runs) == 1 and len(streams) == 1:
        text = run_page(streams[0])
    else:
        # Days and hours in this machine's time zone (TZ), where evenings are evenings.
        runs = [dataclasses.replace(r, t=r.t.astimezone()) for r in runs]
        runs = sorted((r for r in runs if (since is None or r.t >= since)
                       and (until is None or r.t < until)), key=lambda r: r.t)
        if not runs:
            print(f"{NAME}: no runs in the logs for the chosen range", file=sys.stderr)
            return 1
        text = history_page(runs, a.expect, a.title)
    try:
        if a.output == "-":
            sys.stdout.write(text)
        else:
            with open(a.output, "w", encoding="utf-8") as f:
                f.write(text)
    except OSError as e:
        print(f"{NAME}: cannot write {a.output}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
