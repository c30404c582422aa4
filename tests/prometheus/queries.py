"""The PromQL queries of the console page and of the Grafana dashboard, read from the files
themselves, with the labels each one must return its series with.

A query is a dict: "where" (for messages), "expr", "legend_labels" (labels its legend or
name names, so each returned series must carry them), "instance" (the host a per-host query
was written for, or None when it must return every host) and "aggregate" (one series, no
labels needed).
"""

import json
import os
import re

from promserver import CONTRIB

METRIC = re.compile(r"\bvelomet_[a-z_]+")
AGGREGATE = re.compile(r"^\s*(sum|count|avg|min|max)\s*\(")


def _template_comments_removed(text):
    return re.sub(r"\{\{-?\s*/\*.*?\*/\s*-?\}\}", "", text, flags=re.S)


def _go_strings(action):
    return [m.encode().decode("unicode_escape")
            for m in re.findall(r'"((?:[^"\\]|\\.)*)"', action)]


def console(path=os.path.join(CONTRIB, "velomet.html"), host="home:9100"):
    """Every query of the page: in Go template actions (server side) and in the graphs'
    scripts (the browser's query_range). printf's %s is the host of the row."""
    text = _template_comments_removed(open(path, encoding="utf-8").read())
    found = []
    for action in re.findall(r"\{\{(.*?)\}\}", text, flags=re.S):
        for s in _go_strings(action):
            if METRIC.search(s):
                per_host = "%s" in s
                found.append({"where": "console template", "expr": s.replace("%s", host),
                              "source": s, "legend_labels": [],
                              "instance": host if per_host else None,
                              "aggregate": bool(AGGREGATE.match(s))})
    for body in re.findall(r"new PromConsole\.Graph\(\{(.*?)\}\)", text, flags=re.S):
        m = re.search(r"\bexpr:\s*(\[[^\]]*\]|\"(?:[^\"\\]|\\.)*\")", body)
        assert m, f"a graph without expr: {body}"
        name = re.search(r"\bname:\s*[\"']([^\"']*)[\"']", body)
        labels = re.findall(r"\[\[\s*(\w+)\s*\]\]", name.group(1)) if name else []
        for s in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1)):
            found.append({"where": "console graph", "expr": s, "source": s,
                          "legend_labels": labels, "instance": None,
                          "aggregate": bool(AGGREGATE.match(s))})
    # Nothing that names a metric escapes the reading above.
    named = METRIC.findall(text)
    read = [n for q in found for n in METRIC.findall(q["source"])]
    assert sorted(named) == sorted(read), f"metric names outside a query: {named} vs {read}"
    return found


def _panels(panels):
    for p in panels:
        yield p
        yield from _panels(p.get("panels", []))


def dashboard_doc(path=os.path.join(CONTRIB, "velomet-dashboard.json")):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def dashboard(instance_value, instance=None, doc=None):
    """Every panel's query, with the $instance variable set to `instance_value` (a regex, as
    Grafana sends a multi-value selection); `instance` is the host that value selects, or
    None for all of them."""
    doc = doc or dashboard_doc()
    found = []
    for panel in _panels(doc["panels"]):
        for target in panel.get("targets", []):
            expr = re.sub(r"\$\{instance\}|\$instance\b", instance_value, target["expr"])
            assert "$" not in expr, f"unknown variable in {panel['title']}: {expr}"
            labels = re.findall(r"\{\{\s*(\w+)\s*\}\}", target.get("legendFormat", ""))
            found.append({"where": f"dashboard panel {panel['title']!r}", "expr": expr,
                          "source": target["expr"], "legend_labels": labels,
                          "instance": instance, "aggregate": bool(AGGREGATE.match(expr))})
    return found
