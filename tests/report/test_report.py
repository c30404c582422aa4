"""velomet-report: a week of fixture runs (tests/support/run_history.py) made into a page and
rendered by headless Chromium in a network namespace with only lo (render.py). The rendered DOM
has one dot per complete run, one gap mark per failed run, the evening dip, the day table's
figures; the page asks for nothing. The readers take the run log, the tool's JSON lines and
CSV/TSV records of any age alike.
"""

import csv
import datetime as dt
import io
import json
import os
import statistics
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VELOMET_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import chromium  # noqa: E402
import run_history  # noqa: E402

START = dt.date(2026, 12, 14)
RUNS = run_history.runs(START)
COMPLETE = [r for r in RUNS if r["status"] == "complete"]
FAILED = [r for r in RUNS if r["status"] != "complete"]
LIMIT_S = 120
ENV = {**os.environ, "TZ": "UTC", "PYTHONPATH": os.path.join(SOURCE_DIR, "python")}


def report(tmp_path, *inputs, args=()):
    out = tmp_path / "report.html"
    p = subprocess.run([sys.executable, "-m", "velomet.report", *map(str, inputs), "-o",
                        str(out), *args], capture_output=True, text=True, env=ENV, timeout=60)
    assert p.returncode == 0, p.stderr
    return out


def render(page, workdir, *shot):
    if os.geteuid() != 0:
        pytest.fail("a network namespace of its own needs root")
    chromium.in_netns(os.path.join(HERE, "render.py"), [page, workdir, *shot], workdir, LIMIT_S)


class Dom(chromium.Elements):
    """Elements as (tag, attributes, text inside, ids of the element and its ancestors)."""

    VOID = ("meta", "br", "line", "circle", "rect", "polyline")

    def __init__(self, text):
        super().__init__()
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        ids = [e["attrs"]["id"] for e in self.stack if e["attrs"].get("id")]
        el = {"tag": tag, "attrs": a, "text": "", "ids": ids + ([a["id"]] if a.get("id") else []),
              "classes": (a.get("class") or "").split()}
        self.elements.append(el)
        self.stack.append(el)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.stack.pop()

    def find(self, cls, within=None, tag=None):
        return [e for e in self.elements if cls in e["classes"]
                and (within is None or within in e["ids"]) and (tag is None or e["tag"] == tag)]

    def by_id(self, ident):
        return next(e for e in self.elements if e["attrs"].get("id") == ident)


@pytest.fixture(scope="module")
def week(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("week")
    log = tmp / "history.jsonl"
    log.write_text("".join(json.dumps(r) + "\n" for r in RUNS))
    page = report(tmp, log, args=("--expect", str(run_history.EXPECT)))
    render(page, tmp)
    return {"dom": Dom((tmp / "dom.html").read_text(encoding="utf-8")),
            "netlog": chromium.read_netlog(tmp),
            "page": page}


def test_each_complete_run_is_a_dot_and_each_failed_one_a_gap(week):
    dom = week["dom"]
    assert len(dom.find("download", "download-chart", "circle")) == len(COMPLETE)
    for cls in ("idle", "loaded"):
        assert len(dom.find(cls, "latency-chart", "circle")) == len(COMPLETE)
    for chart in ("download-chart", "latency-chart"):
        assert len(dom.find("gap", chart)) == len(FAILED)
    # A failed run breaks the line: never a dot at zero, one line piece per stretch.
    assert not [e for e in dom.find("point", "download-chart")
                if float(e["attrs"]["cy"]) >= 240 - 0.5]
    stretches = sum(1 for a, b in zip([None] + RUNS, RUNS) if b["status"] == "complete"
                    and (a is None or a["status"] != "complete"))
    assert len(dom.find("line", "download-chart", "polyline")) == stretches
    assert dom.by_id("complete-count")["text"] == str(len(COMPLETE))
    assert dom.by_id("failed-count")["text"] == str(len(FAILED))


def _day_figures():
    days = {}
    for r in COMPLETE:
        days.setdefault(r["timestamp"][:10], []).append(r["download_mbps"])
    return {d: (f"{min(v):.1f}", f"{statistics.median(v):.1f}", f"{max(v):.1f}")
            for d, v in days.items()}


def test_day_table_has_each_days_min_median_max(week):
    dom = week["dom"]
    rows = dom.find("day", "days", "tr")
    assert [r["attrs"]["data-day"] for r in rows] == sorted(_day_figures())
    for day, expected in _day_figures().items():
        cells = {e["classes"][0]: e["text"] for e in dom.elements
                 if e["tag"] == "td" and f"days" in e["ids"] and _row(dom, e) == day}
        assert (cells["min"], cells["median"], cells["max"]) == expected, day
        failed = sum(1 for r in FAILED if r["timestamp"].startswith(day))
        assert cells["failed"] == str(failed)


def _row(dom, cell):
    row = None
    for e in dom.elements:
        if e["tag"] == "tr" and "day" in e["classes"]:
            row = e["attrs"]["data-day"]
        if e is cell:
            return row
    return None


def test_evening_dip_shows_by_hour_and_in_the_isp_summary(week):
    dom = week["dom"]
    bars = {int(e["attrs"]["data-hour"]): float(e["attrs"]["height"])
            for e in dom.find("hour-bar", "hour-chart")}
    assert sorted(bars) == list(range(24))
    evening = [bars[h] for h in run_history.EVENING_HOURS]
    rest = [v for h, v in bars.items() if h not in run_history.EVENING_HOURS]
    assert max(evening) < 0.5 * min(rest)
    worst = [int(e["attrs"]["data-hour"]) for e in dom.find("worst-hour", "isp")]
    assert len(worst) == 3 and set(worst) <= set(run_history.EVENING_HOURS)
    below = sum(1 for r in COMPLETE if r["download_mbps"] < run_history.EXPECT)
    assert dom.by_id("share-below")["text"] == f"{100 * below / len(COMPLETE):.0f} %"
    total = sum(r["download_bytes"] for r in COMPLETE)
    assert dom.by_id("data-total")["text"] == f"{total / 1e9:.1f} GB"


def test_page_asks_for_nothing(week):
    dom = week["dom"]
    assert not [e for e in dom.elements if e["tag"] in ("script", "link", "img", "iframe")]
    assert not [e for e in dom.elements
                if {"src", "href", "srcset", "data"} & set(e["attrs"])]
    assert "url(" not in week["page"].read_text() and "@import" not in week["page"].read_text()
    urls = [params["url"] for _, params in chromium.netlog_events(week["netlog"])
            if "url" in params]
    # A file:// page makes no network request; Chromium's own updater goes to a closed port
    # on loopback.
    assert all(u.startswith(("file:", "http://127.0.0.1:9/")) for u in urls), urls
    lookups = chromium.looked_up(week["netlog"])
    assert all("127.0.0.1" in host for host in lookups), lookups


def _table(rows, tsv, header, zeros):
    """The week as the tool's CSV/TSV: failed runs with empty fields, or 0.0 as older tools
    wrote them."""
    from velomet.report import TABLE_COLUMNS  # the same column order as tools/formats.c
    out = io.StringIO()
    w = csv.writer(out, delimiter="\t" if tsv else ",", lineterminator="\n")
    if header:
        w.writerow(TABLE_COLUMNS)
    for r in rows:
        rec = {**r, **r["client"], "client_ip": r["client"]["ip"],
               "error_code": (r.get("error") or {}).get("code", "")}
        if r["status"] != "complete":
            for k in ("download_mbps", "ping_ms", "jitter_ms"):
                rec[k] = "0.0" if zeros else ""
        w.writerow(["" if rec.get(c) is None else rec.get(c, "") for c in TABLE_COLUMNS])
    return out.getvalue()


sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

CASES = {
    "csv-header-empty": lambda: _table(RUNS, False, True, False),
    "csv-header-zeros": lambda: _table(RUNS, False, True, True),
    "csv-no-header": lambda: _table(RUNS, False, False, False),
    "tsv-header": lambda: _table(RUNS, True, True, False),
    # An older log with fewer columns: a header that stops after duration_ms.
    "csv-older-columns": lambda: "\n".join(",".join(line.split(",")[:10]) for line in
                                           _table(RUNS, False, True, True).splitlines()) + "\n",
    # A line cut short is skipped, the rest is read.
    "jsonl-torn-line": lambda: "".join(json.dumps(r) + "\n" for r in RUNS) + '{"engine":"fa',
    "jsonl-result-lines": lambda: "".join(
        json.dumps({"type": "result", "time": r["timestamp"], **r}) + "\n" for r in RUNS),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_every_log_form_gives_the_same_page(tmp_path, case):
    src = tmp_path / "runs.txt"
    src.write_text(CASES[case]())
    dom = Dom(report(tmp_path, src).read_text())
    assert len(dom.find("download", "download-chart", "circle")) == len(COMPLETE)
    assert len(dom.find("gap", "download-chart")) == len(FAILED)
    medians = {e["attrs"]["data-day"]: None for e in dom.find("day", "days")}
    assert sorted(medians) == sorted(_day_figures())
    for e in dom.find("median", "days", "td"):
        assert e["text"] in {v[1] for v in _day_figures().values()}


def test_range_and_several_logs(tmp_path):
    a, b = tmp_path / "a.jsonl", tmp_path / "b.csv"
    a.write_text("".join(json.dumps(r) + "\n" for r in RUNS[:80]))
    b.write_text(_table(RUNS[80:], False, True, False))
    dom = Dom(report(tmp_path, a, b, args=("--since", "2026-12-15", "--until",
                                           "2026-12-16")).read_text())
    inside = [r for r in RUNS if r["timestamp"][:10] in ("2026-12-15", "2026-12-16")]
    assert dom.by_id("run-count")["text"] == str(len(inside))
    assert [e["attrs"]["data-day"] for e in dom.find("day", "days")] == \
        ["2026-12-15", "2026-12-16"]


def test_one_runs_json_lines_draw_that_run(tmp_path):
    t0 = dt.datetime(2026, 12, 25, 8, 0, tzinfo=dt.timezone.utc)

    def line(s, **kw):
        t = (t0 + dt.timedelta(seconds=s)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        return json.dumps({"type": kw.pop("type", "progress"), "time": t, **kw}) + "\n"

    rates = [min(300.0, 60.0 * k) for k in range(1, 31)]  # ramps up over the first 0.5 s
    text = line(0, phase="resolving", percent=0, mbps=0) + line(0.2, phase="ping", percent=20,
                                                                mbps=0)
    text += "".join(line(0.5 + 0.1 * k, phase="download", percent=30 + 2 * k, mbps=m)
                    for k, m in enumerate(rates))
    doc = {**COMPLETE[0], "download_mbps": 300.0}
    text += line(3.6, phase="complete", percent=100, mbps=300.0) + line(3.6, type="result", **doc)
    src = tmp_path / "run.jsonl"
    src.write_text(text)
    page = report(tmp_path, src)
    render(page, tmp_path)
    dom = Dom((tmp_path / "dom.html").read_text(encoding="utf-8"))
    assert len(dom.find("rate", "run-chart", "circle")) == len(rates)
    ramp, counted = dom.find("ramp", "run-chart")[0], dom.find("counted", "run-chart")[0]
    # The ramp-up ends where the rate first reaches 80 % of the headline: the fourth sample.
    assert float(ramp["attrs"]["width"]) > 0
    assert abs(float(ramp["attrs"]["x"]) + float(ramp["attrs"]["width"]) -
               float(counted["attrs"]["x"])) < 0.2
    assert dom.by_id("headline")["text"] == "300.0"
    assert dom.find("baseline", "latency-run-chart") and \
        dom.find("loaded-median", "latency-run-chart")
