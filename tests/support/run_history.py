"""A week of hourly velomet runs as the run log holds them (one document per line): a few
scattered failures, a night-long outage, and evenings (19:00 to 23:00 UTC) at 40 % of the day's
rate with more latency under load. Every figure is a plain function of the run's index, so a
test can compute what the report must show.

    python3 run_history.py START_DAY > history.jsonl     (START_DAY: 2026-12-14)
"""

import datetime as dt
import json
import math
import sys

DAYS = 7
MBPS = 300.0
EVENING_HOURS = range(19, 23)
EXPECT = 250.0


def failed(k):
    day, hour = divmod(k, 24)
    return k % 13 == 6 or (day == 3 and 1 <= hour <= 4)


def run(start, k):
    """Run k (0-based, hourly from `start` at minute 17)."""
    t = start + dt.timedelta(hours=k, minutes=17)
    stamp = t.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    doc = {"engine": "fast.com", "duration_ms": 9000,
           "client": {"ip": "203.0.113.7", "isp": "Example Fibre", "asn": "64500",
                      "city": "Lisbon", "country": "PT"},
           "target_count": 5}
    if failed(k):
        doc.update({"download_mbps": 0.0, "ping_ms": 0.0, "jitter_ms": 0.0, "status": "error",
                    "timestamp": stamp,
                    "error": {"code": "network", "message": "HTTP fetch failed: timeout"}})
        return doc
    evening = t.hour in EVENING_HOURS
    rate = round(MBPS * (0.4 if evening else 1.0) * (1 + 0.03 * math.sin(k)), 3)
    idle = round(11.0 + 0.5 * math.cos(k), 3)
    doc.update({"download_mbps": rate, "ping_ms": idle, "jitter_ms": 0.4, "status": "complete",
                "download_mbps_phase": round(rate * 0.97, 3),
                "download_bytes": int(rate * 1e6 / 8 * 9), "download_ms": 9000,
                "loaded_ping_ms": round(idle + (85.0 if evening else 18.0), 3),
                "loaded_jitter_ms": 3.1, "loaded_samples": 30, "stop": "stable",
                "connections": 5, "timestamp": stamp, "error": None})
    return doc


def runs(start_day):
    start = dt.datetime.combine(start_day, dt.time(), dt.timezone.utc)
    return [run(start, k) for k in range(DAYS * 24)]


if __name__ == "__main__":
    for d in runs(dt.date.fromisoformat(sys.argv[1])):
        print(json.dumps(d, separators=(",", ":")))
