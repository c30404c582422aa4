"""A week of velomet runs on two hosts, as Prometheus scrapes them from the node exporter's
textfile collector, written as OpenMetrics for `promtool tsdb create-blocks-from openmetrics`.

Each host runs once an hour (the shipped timer) at its own minute. The file the run leaves is
scraped every minute until the next run replaces it, so each run's values repeat. A failed run
leaves velomet_run_success 0, the timestamps and the duration only: its measurements are
missing from the scrapes, as they are from the file. Evening runs (19:00 to 23:00 UTC) are
slower and more bloated. The last run of each host completes, so that every query has a
current value, and scrapes go on a little past `end` for the server's lookback.
"""

import math

HOSTS = {
    # instance: (minute of the hour, Mbit/s by day, client labels)
    "home:9100": (17, 300.0, ("Example Fibre", "64500", "PT", "Lisbon")),
    "office:9100": (43, 120.0, ("Example Cable", "64501", "PT", "Porto")),
}
JOB = "node"
WEEK_S = 7 * 86400
SCRAPE_S = 60
TRAIL_S = 20 * 60
EVENING_HOURS = range(19, 23)
GRADES = ((5, 0), (30, 1), (60, 2), (200, 3), (400, 4))  # (increase under, grade) A+ .. D; F = 5


def grade(increase_ms):
    for limit, g in GRADES:
        if increase_ms < limit:
            return g
    return 5


def failed(instance, k, hour_of_day, day):
    """Which runs fail: a few scattered ones, and the office's outage one night."""
    if instance == "office:9100" and day == 3 and 1 <= hour_of_day <= 4:
        return True
    return k % 13 == 6


def runs(instance, end):
    """The host's runs over the week before `end`, oldest first: dicts of the file's values."""
    minute, mbps, _ = HOSTS[instance]
    first = (end - WEEK_S) // 3600 * 3600 + minute * 60
    if first < end - WEEK_S:
        first += 3600
    out = []
    t = first
    k = 0
    while t <= end:
        hour = (t // 3600) % 24
        day = (t - first) // 86400
        last = t + 3600 > end
        run = {"t": t, "complete": last or not failed(instance, k, hour, day)}
        if run["complete"]:
            evening = hour in EVENING_HOURS
            rate = mbps * (0.4 if evening else 1.0) * (1 + 0.03 * math.sin(k))
            idle_ms = 11.0 + 0.5 * math.cos(k)
            loaded_ms = idle_ms + (85.0 if evening else 18.0)
            run.update({
                "rate": rate * 1e6 / 8,
                "phase": rate * 0.97 * 1e6 / 8,
                "bytes": round(rate * 1e6 / 8 * 9.0),
                "idle": idle_ms / 1000,
                "loaded": loaded_ms / 1000,
                "jitter_idle": 0.0004,
                "jitter_loaded": 0.0031,
                "grade": grade(loaded_ms - idle_ms),
            })
        out.append(run)
        t += 3600
        k += 1
    return out


def _families(instance):
    """(family, unit for # UNIT or None, [(more labels, value from a scrape's state, None
    where the file has none)])."""
    isp, asn, country, city = HOSTS[instance][2]
    info = f',isp="{isp}",asn="{asn}",country="{country}",city="{city}"'

    def meas(key):
        return lambda s: s["run"].get(key)

    return [
        ("velomet_run_success", None, [("", lambda s: 1 if s["run"]["complete"] else 0)]),
        ("velomet_last_run_timestamp_seconds", "seconds", [("", lambda s: s["run"]["t"])]),
        ("velomet_last_success_timestamp_seconds", "seconds", [("", lambda s: s["success"])]),
        ("velomet_run_duration_seconds", "seconds", [("", lambda s: 12.5)]),
        ("velomet_download_bytes_per_second", "bytes_per_second", [("", meas("rate"))]),
        ("velomet_download_phase_bytes_per_second", "bytes_per_second", [("", meas("phase"))]),
        ("velomet_download_bytes", "bytes", [("", meas("bytes"))]),
        ("velomet_latency_seconds", "seconds",
         [(',state="idle"', meas("idle")), (',state="loaded"', meas("loaded"))]),
        ("velomet_jitter_seconds", "seconds",
         [(',state="idle"', meas("jitter_idle")), (',state="loaded"', meas("jitter_loaded"))]),
        ("velomet_bufferbloat_grade", None, [("", meas("grade"))]),
        ("velomet_info", None, [(info, lambda s: 1 if s["run"]["complete"] else None)]),
    ]


def states(instance, end):
    """(scrape time, {"run": the file's run, "success": last success time or None})."""
    rs = runs(instance, end)
    out = []
    i = 0
    success = rs[0]["t"] if rs[0]["complete"] else None
    t = rs[0]["t"] + SCRAPE_S // 2
    while t <= end + TRAIL_S:
        while i + 1 < len(rs) and rs[i + 1]["t"] <= t:
            i += 1
            if rs[i]["complete"]:
                success = rs[i]["t"]
        out.append((t, {"run": rs[i], "success": success}))
        t += SCRAPE_S
    return out


def openmetrics(end):
    """The week before `end` (whole seconds since the epoch) as OpenMetrics text."""
    scraped = {inst: states(inst, end) for inst in HOSTS}
    series = {inst: {name: s for name, _, s in _families(inst)} for inst in HOSTS}
    lines = []
    # A family's samples stay together, as OpenMetrics wants.
    for name, unit, _ in _families(next(iter(HOSTS))):
        lines.append(f"# TYPE {name} gauge")
        if unit:
            lines.append(f"# UNIT {name} {unit}")
        for inst in HOSTS:
            for labels, value in series[inst][name]:
                sel = f'{name}{{instance="{inst}",job="{JOB}"{labels}}}'
                for t, state in scraped[inst]:
                    v = value(state)
                    if v is not None:
                        lines.append(f"{sel} {v!r} {t}")
    lines.append("# EOF")
    return "\n".join(lines) + "\n"


def last_complete(instance, end):
    """The host's last run (complete by construction)."""
    return runs(instance, end)[-1]


def all_runs(end):
    return {inst: runs(inst, end) for inst in HOSTS}
