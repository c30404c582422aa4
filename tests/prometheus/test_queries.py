"""Every query of the console page and of the Grafana dashboard, evaluated by Debian's
Prometheus on loopback over a week of backfilled fixture runs (history.py): each returns its
series, with the labels its legend names, for every host or for the one it was written for.
The page itself is rendered by the server, without template errors, with the last runs'
figures; the alert rules load and evaluate there, and their expressions hold over the week
exactly where the fixture's runs say they should.
"""

import math
import os
import re
import time

import history
import pytest
import queries
import yaml
from promserver import CONTRIB, Prometheus, backfill

END = int(time.time())
HOSTS = sorted(history.HOSTS)
RANGE_STEP_S = 600

CONSOLE = queries.console()
DASHBOARD = queries.dashboard(".+") + queries.dashboard("home:9100", instance="home:9100")
ALL = CONSOLE + DASHBOARD


@pytest.fixture(scope="module")
def prom(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("prometheus")
    server = Prometheus(workdir, backfill(workdir, END))
    yield server
    server.stop()


def check_series(q, result):
    assert result, f"{q['where']}: no series for {q['expr']}"
    metrics = [r["metric"] for r in result]
    for m in metrics:
        for label in q["legend_labels"]:
            assert label in m, f"{q['where']}: {q['expr']} lacks {label!r} in {m}"
    if q["aggregate"]:
        assert len(result) == 1, f"{q['where']}: {q['expr']} gave {metrics}"
        return
    got = sorted({m.get("instance") for m in metrics})
    want = [q["instance"]] if q["instance"] else HOSTS
    assert got == want, f"{q['where']}: {q['expr']} gave hosts {got}, not {want}"


def test_every_graph_and_panel_gives_its_queries():
    with open(os.path.join(CONTRIB, "velomet.html"), encoding="utf-8") as f:
        graphs = f.read().count("new PromConsole.Graph(")
    assert graphs and len([q for q in CONSOLE if q["where"] == "console graph"]) == graphs
    assert [q for q in CONSOLE if q["instance"]], "the table's per-host queries"
    doc = queries.dashboard_doc()
    targets = sum(len(p.get("targets", [])) for p in queries._panels(doc["panels"]))
    assert targets and len(queries.dashboard(".+")) == targets


@pytest.mark.parametrize("q", ALL, ids=[f"{q['where']}: {q['expr']}" for q in ALL])
def test_query_returns_its_series_now(prom, q):
    data = prom.api("query", query=q["expr"])
    assert data["resultType"] == "vector", q
    check_series(q, data["result"])


@pytest.mark.parametrize("q", ALL, ids=[f"{q['where']}: {q['expr']}" for q in ALL])
def test_query_returns_its_series_over_the_week(prom, q):
    data = prom.api("query_range", query=q["expr"], start=END - history.WEEK_S, end=END,
                    step=RANGE_STEP_S)
    assert data["resultType"] == "matrix", q
    check_series(q, data["result"])


def test_latency_has_both_states(prom):
    for q in ALL:
        if q["source"].startswith("velomet_latency_seconds") and "state" in q["legend_labels"]:
            result = prom.api("query", query=q["expr"])["result"]
            got = sorted((r["metric"]["instance"], r["metric"]["state"]) for r in result)
            hosts = [q["instance"]] if q["instance"] else HOSTS
            assert got == [(h, s) for h in hosts for s in ("idle", "loaded")], q["where"]


def test_failed_runs_are_gaps_not_zeros(prom):
    """The download graph over the week: no value while a failed run's file is current,
    the fixture's rate while a complete run's is."""
    q = next(q for q in CONSOLE if q["where"] == "console graph" and "download" in q["expr"])
    start = END - history.WEEK_S
    data = prom.api("query_range", query=q["expr"], start=start, end=END, step=60)
    by_host = {r["metric"]["instance"]: dict((int(t), float(v)) for t, v in r["values"])
               for r in data["result"]}
    for host, runs in history.all_runs(END).items():
        values = by_host[host]
        failed = 0
        for run in runs:
            # Half an hour into each run's hour: well past the 5 min lookback of the last one.
            at = run["t"] + 1800 - (run["t"] + 1800 - start) % 60
            if at > END or at < start:
                continue
            if run["complete"]:
                assert math.isclose(values[at], run["rate"] * 8), (host, run)
            else:
                assert at not in values, (host, run, values.get(at))
                failed += 1
        assert failed >= 10, f"{host}: the fixture has too few failed runs"
        assert min(values.values()) > 0


def go_humanize(v):
    """Prometheus' template humanize: SI prefixes, four significant digits."""
    if v == 0 or not math.isfinite(v):
        return "%.4g" % v
    big, small = ["", "k", "M", "G", "T"], ["", "m", "u", "n"]
    i = 0
    if abs(v) >= 1:
        while abs(v) >= 1000 and i + 1 < len(big):
            v, i = v / 1000, i + 1
        return "%.4g%s" % (v, big[i])
    while abs(v) < 1 and i + 1 < len(small):
        v, i = v * 1000, i + 1
    return "%.4g%s" % (v, small[i])


def test_console_page_renders_the_last_runs(prom):
    status, page = prom.get("/consoles/velomet.html")
    assert status == 200, page[:2000]
    assert "error executing template" not in page and "<no value>" not in page, page[:2000]
    rows = re.findall(r'<tr class="velomet-host" data-instance="([^"]+)">(.*?)</tr>', page, re.S)
    assert [h for h, _ in rows] == HOSTS
    for host, row in rows:
        last = history.last_complete(host, END)
        cells = dict(re.findall(r'<td class="velomet-(\w+)">\s*<a [^>]*>([^<]*)</a>', row))
        assert cells["download"] == go_humanize(last["rate"] * 8) + "bit/s", (host, cells)
        assert cells["idle"] == go_humanize(last["idle"]) + "s", (host, cells)
        assert cells["loaded"] == go_humanize(last["loaded"]) + "s", (host, cells)
        assert re.fullmatch(r"((\d+h )?\d+m )?\d+s", cells["since"]), (host, cells)
        assert re.fullmatch(r"\d+(\.\d+)?%", cells["share"]), (host, cells)
        assert cells["data"].endswith("GB"), (host, cells)
        assert "<td>complete</td>" in row


def test_rules_load_and_evaluate_on_the_server(prom):
    deadline = time.monotonic() + 30
    while True:
        rules = [r for g in prom.api("rules")["groups"] for r in g["rules"]]
        if rules and all(r["health"] != "unknown" for r in rules):
            break
        assert time.monotonic() < deadline, rules
        time.sleep(0.5)
    assert sorted(r["name"] for r in rules) == sorted(
        ["VelometNoCompleteRun", "VelometNoCompleteRunYet", "VelometDownloadSlow",
         "VelometBufferbloat", "VelometDataBudget"])
    assert all(r["health"] == "ok" for r in rules), rules


def test_dashboard_host_variable_lists_every_host(prom):
    doc = queries.dashboard_doc()
    variables = {v["name"]: v for v in doc["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource"
    assert variables["datasource"]["query"] == "prometheus"
    m = re.fullmatch(r"label_values\((\w+), *(\w+)\)", variables["instance"]["query"]["query"])
    assert m, variables["instance"]
    assert prom.api(f"label/{m.group(2)}/values", **{"match[]": m.group(1)}) == HOSTS
    # Every panel and query asks the chosen data source.
    for panel in queries._panels(doc["panels"]):
        for ds in [panel["datasource"]] + [t["datasource"] for t in panel["targets"]]:
            assert ds == {"type": "prometheus", "uid": "${datasource}"}, panel["title"]


def _current(runs, t):
    """The run whose file the node exporter serves at `t`, and the last complete run's time."""
    current, success = None, None
    for run in runs:
        if run["t"] > t:
            break
        current = run
        if run["complete"]:
            success = run["t"]
    return current, success


# What each alert's expression (its "for:" aside) says about a host at a time, from the
# fixture's runs: (current run, last success time, t) -> fires.
EXPECTED = {
    "VelometNoCompleteRun": lambda run, success, t: t - success > 3 * 3600,
    "VelometNoCompleteRunYet": lambda run, success, t: False,
    "VelometDownloadSlow": lambda run, success, t: run["complete"] and run["rate"] < 12.5e6,
    "VelometBufferbloat": lambda run, success, t: run["complete"] and run["grade"] > 2,
    # Complete runs of 300 Mbit/s pass 5 GB a day; those of 120 Mbit/s do not.
    "VelometDataBudget": lambda run, success, t: HOSTS_MBPS[run["host"]] > 200,
}
HOSTS_MBPS = {h: v[1] for h, v in history.HOSTS.items()}


def test_alert_expressions_over_the_week(prom):
    with open(os.path.join(CONTRIB, "velomet.rules.yml"), encoding="utf-8") as f:
        rules = {r["alert"]: r["expr"] for g in yaml.safe_load(f)["groups"] for r in g["rules"]}
    assert sorted(rules) == sorted(EXPECTED)
    # From the second day, so that each 1d window is full.
    start, step = END - history.WEEK_S + 86400, 300
    runs = {h: [dict(r, host=h) for r in rs] for h, rs in history.all_runs(END).items()}
    fired_somewhere = set()
    for alert, expr in rules.items():
        result = prom.api("query_range", query=expr, start=start, end=END, step=step)["result"]
        fired = {(r["metric"]["instance"], int(t)) for r in result for t, _ in r["values"]}
        for host in HOSTS:
            for t in range(start, END + 1, step):
                run, success = _current(runs[host], t)
                # Right after a run, the backfill still shows the previous file for the 5 min
                # lookback (a live server marks the old series stale at once).
                if t - run["t"] < 330:
                    continue
                want = EXPECTED[alert](run, success, t)
                assert ((host, t) in fired) == want, (alert, host, t, run, success)
                if want:
                    fired_somewhere.add(alert)
    # The week makes each alert fire at some time, but the one for hosts that never complete.
    assert fired_somewhere == set(EXPECTED) - {"VelometNoCompleteRunYet"}


def test_dashboard_panels_are_laid_out():
    """What Grafana needs to place the panels: a unique id each, and grid positions on its
    24 columns that do not overlap."""
    doc = queries.dashboard_doc()
    panels = list(queries._panels(doc["panels"]))
    assert doc["uid"] and doc["title"] and doc["schemaVersion"]
    assert len({p["id"] for p in panels}) == len(panels)
    cells = set()
    for p in panels:
        g = p["gridPos"]
        assert g["w"] > 0 and g["h"] > 0 and g["x"] + g["w"] <= 24, p["title"]
        mine = {(x, y) for x in range(g["x"], g["x"] + g["w"])
                for y in range(g["y"], g["y"] + g["h"])}
        assert not cells & mine, f"{p['title']} overlaps another panel"
        cells |= mine
