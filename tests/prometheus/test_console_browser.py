"""The console page in a real browser: headless Chromium renders it from Prometheus, both in a
network namespace of their own with only `lo` (browse.py, tests/support/chromium.py). The
rendered DOM has the table's figures and a drawn graph with a legend entry per series for each
of the page's graphs; the page loads nothing from anywhere but the Prometheus server, by its
DOM and by Chromium's own network log.
"""

import os
import re
import sys
import time
import urllib.parse

import history
import pytest
from promserver import CONTRIB, SOURCE_DIR, backfill
from test_queries import go_humanize

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import chromium  # noqa: E402

END = int(time.time())
HOSTS = sorted(history.HOSTS)
LIMIT_S = 180
HERE = os.path.dirname(os.path.abspath(__file__))

# (graph node id, legend entries)
GRAPHS = {
    "velomet-download-graph": HOSTS,
    "velomet-latency-graph": [f"{h} {s}" for h in HOSTS for s in ("idle", "loaded")],
    "velomet-success-graph": HOSTS,
    "velomet-data-graph": HOSTS,
}


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("a network namespace of its own needs root")
    workdir = tmp_path_factory.mktemp("browser")
    data = backfill(workdir, END)
    env = {**os.environ, "VELOMET_SOURCE_DIR": SOURCE_DIR,
           "PYTHONPATH": HERE + os.pathsep + os.environ.get("PYTHONPATH", "")}
    chromium.in_netns(os.path.join(HERE, "browse.py"), [workdir, data], workdir, LIMIT_S, env)
    return {
        "dom": (workdir / "dom.html").read_text(encoding="utf-8"),
        "netlog": chromium.read_netlog(workdir),
        "origin": (workdir / "url.txt").read_text(encoding="utf-8"),
    }


class Dom(chromium.Elements):
    """The elements of the rendered page: (tag, attributes, text inside, ids of ancestors)."""

    def handle_starttag(self, tag, attrs):
        el = {"tag": tag, "attrs": dict(attrs), "text": "",
              "ids": [e["attrs"].get("id") for e in self.stack if e["attrs"].get("id")]}
        self.elements.append(el)
        if tag not in ("br", "img", "input", "link", "meta", "hr", "path", "line", "circle"):
            self.stack.append(el)


def parse(dom):
    d = Dom()
    d.feed(dom)
    return d.elements


def test_table_shows_each_hosts_last_run(rendered):
    els = parse(rendered["dom"])
    rows = [e for e in els if e["tag"] == "tr" and "velomet-host" in e["attrs"].get("class", "")]
    assert [r["attrs"]["data-instance"] for r in rows] == HOSTS
    for host in HOSTS:
        last = history.last_complete(host, END)
        cells = {e["attrs"]["class"].split("-", 1)[1]: e["text"].strip() for e in els
                 if e["tag"] == "td" and e["attrs"].get("class", "").startswith("velomet-")
                 and _row_of(els, e) == host}
        assert cells["download"] == go_humanize(last["rate"] * 8) + "bit/s", cells
        assert cells["idle"] == go_humanize(last["idle"]) + "s", cells
        assert cells["loaded"] == go_humanize(last["loaded"]) + "s", cells


def _row_of(els, cell):
    row = None
    for e in els:
        if e["tag"] == "tr" and "velomet-host" in e["attrs"].get("class", ""):
            row = e["attrs"]["data-instance"]
        if e is cell:
            return row
    return None


def test_every_graph_of_the_page_is_checked():
    with open(os.path.join(CONTRIB, "velomet.html"), encoding="utf-8") as f:
        nodes = re.findall(r'node: document\.querySelector\("#([\w-]+)"\)', f.read())
    assert sorted(nodes) == sorted(GRAPHS)


@pytest.mark.parametrize("node,legend", GRAPHS.items(), ids=list(GRAPHS))
def test_graph_is_drawn_with_its_series(rendered, node, legend):
    els = [e for e in parse(rendered["dom"]) if node in e["ids"]]
    assert els, f"no #{node} in the page"
    assert not [e for e in els if "prom_graph_error" in e["attrs"].get("class", "")], \
        [e["text"] for e in els if "prom_graph_error" in e["attrs"].get("class", "")]
    svgs = [e for e in els if e["tag"] == "svg"]
    paths = [e for e in els if e["tag"] == "path" and e["attrs"].get("d")]
    assert svgs and len(paths) >= len(legend), f"#{node}: {len(svgs)} svg, {len(paths)} paths"
    labels = sorted(e["text"].strip() for e in els
                    if e["tag"] == "span" and e["attrs"].get("class") == "label")
    assert labels == sorted(legend)


def _host(url):
    return urllib.parse.urlsplit(url).netloc


def test_page_loads_nothing_from_elsewhere(rendered):
    origin = _host(rendered["origin"])
    # In the DOM: what a browser fetches by itself (scripts, styles, images, frames).
    fetched = []
    for e in parse(rendered["dom"]):
        a = e["attrs"]
        for attr in ("src", "srcset", "data", "poster"):
            if a.get(attr):
                fetched.append(a[attr])
        if e["tag"] == "link" and a.get("href"):
            fetched.append(a["href"])
    fetched += re.findall(r"url\(\s*['\"]?([^'\")]+)", rendered["dom"])
    assert fetched, "the page loads no scripts or styles"
    for url in fetched:
        parts = urllib.parse.urlsplit(url)
        assert parts.scheme in ("", "http", "data") and parts.netloc in ("", origin), url

    # In Chromium's network log: every request, the page's and the browser's own.
    origin_url = rendered["origin"]
    page_urls, other_urls = [], []
    for kind, params in chromium.netlog_events(rendered["netlog"]):
        if "url" in params:
            by_page = kind == "URL_REQUEST_START_JOB" and params.get("initiator") == origin_url
            (page_urls if by_page else other_urls).append(params["url"])
        if "location" in params:
            other_urls.append(params["location"])
    hosts = chromium.looked_up(rendered["netlog"])
    assert any("/api/v1/query_range" in u for u in page_urls), page_urls
    assert all(_host(u) == origin for u in page_urls), page_urls
    # The page's own address, and Chromium's updater sent to a closed loopback port.
    assert all(_host(u) == origin or _host(u) == "127.0.0.1:9" for u in other_urls), other_urls
    # Names looked up: loopback's address only (an address needs no lookup, a name would).
    looked_up = [urllib.parse.urlsplit(h if "://" in h else "//" + h).hostname for h in hosts]
    assert set(looked_up) <= {"127.0.0.1"}, hosts
