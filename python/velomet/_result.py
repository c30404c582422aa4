"""The result document of a run as typed, immutable values."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple


@dataclass(frozen=True)
class Client:
    """The client as the service reported it."""

    ip: str
    isp: str
    asn: str
    city: str
    country: str


@dataclass(frozen=True)
class Server:
    """Where one download target is, as the service reported it."""

    city: str
    country: str


@dataclass(frozen=True)
class ResultError:
    """Why a run did not complete, as its document says.

    ``code`` is the library's error code as a lowercase word without its prefix ("network",
    "tls", "refused", "answer", "no_data", "cancelled", "internal"); ``message`` is the last
    error of the run.
    """

    code: str
    message: str


@dataclass(frozen=True)
class Result:
    """One run's result document.

    The first eight fields are in every document. The fields from ``download_mbps_phase`` on are
    written only by runs with options (:func:`velomet.run`); after :func:`velomet.run_fixed` they
    are ``None``.

    ``timestamp`` is the run's start as the document writes it, RFC 3339 UTC with milliseconds
    (``"2026-12-25T08:07:27.123Z"``), a text so that it reads back and logs exactly as written;
    ``datetime.fromisoformat`` takes it from Python 3.11 on. ``error`` is ``None`` for a complete
    run, else a :class:`ResultError`.
    """

    engine: str
    download_mbps: float
    ping_ms: float
    jitter_ms: float
    duration_ms: int
    client: Client
    target_count: int
    status: str
    download_mbps_phase: Optional[float] = None
    download_bytes: Optional[int] = None
    download_ms: Optional[int] = None
    loaded_ping_ms: Optional[float] = None
    loaded_jitter_ms: Optional[float] = None
    loaded_samples: Optional[int] = None
    stop: Optional[str] = None
    connections: Optional[int] = None
    servers: Optional[Tuple[Server, ...]] = None
    timestamp: Optional[str] = None
    error: Optional[ResultError] = None
    #: True when the client's own processing, not the network, limited the download.
    client_limited: Optional[bool] = None
    #: Latency samples under load as (ms after the run's start when the request went out,
    #: latency in ms), in the order taken: at most 64, spread over the phase when it took more
    #: (``loaded_samples`` counts them all).
    loaded_samples_ms: Optional[Tuple[Tuple[int, float], ...]] = None
    #: "A+" to "F" from the latency increase under load; None without loaded latency.
    bufferbloat_grade: Optional[str] = None
    #: Responsiveness under load (round trips per minute), only when it was measured.
    responsiveness_rpm: Optional[float] = None
    responsiveness_foreign_rpm: Optional[float] = None
    responsiveness_loaded_rpm: Optional[float] = None
    #: "Poor", "Fair", "Good" or "Excellent".
    responsiveness_class: Optional[str] = None
    #: "low", "medium" or "high".
    responsiveness_confidence: Optional[str] = None
    #: The trimmed means in ms: TCP handshake, TLS handshake per round trip, request to answer
    #: (the foreign probes) and the load connections' own RTT.
    responsiveness_tcp_ms: Optional[float] = None
    responsiveness_tls_ms: Optional[float] = None
    responsiveness_http_ms: Optional[float] = None
    responsiveness_self_ms: Optional[float] = None
    #: Foreign probes run.
    responsiveness_probes: Optional[int] = None
    #: The document exactly as the library wrote it.
    raw_json: str = ""

    @property
    def complete(self) -> bool:
        """True when the run completed."""
        return self.status == "complete"


def _opt(doc: Dict[str, Any], key: str, kind: type) -> Any:
    return kind(doc[key]) if key in doc else None


def parse(text: str) -> Result:
    """Parses a document of velomet_run or velomet_run_ex. Raises ValueError when it is not one."""
    doc = json.loads(text)
    if not isinstance(doc, dict):
        raise ValueError("the result document is not a JSON object")
    try:
        c = doc.get("client") or {}
        servers = doc.get("servers")
        listed = doc.get("loaded_samples_ms")
        error = doc.get("error")
        return Result(
            engine=str(doc["engine"]),
            download_mbps=float(doc["download_mbps"]),
            ping_ms=float(doc["ping_ms"]),
            jitter_ms=float(doc["jitter_ms"]),
            duration_ms=int(doc["duration_ms"]),
            client=Client(
                ip=str(c.get("ip", "")),
                isp=str(c.get("isp", "")),
                asn=str(c.get("asn", "")),
                city=str(c.get("city", "")),
                country=str(c.get("country", "")),
            ),
            target_count=int(doc["target_count"]),
            status=str(doc["status"]),
            download_mbps_phase=_opt(doc, "download_mbps_phase", float),
            download_bytes=_opt(doc, "download_bytes", int),
            download_ms=_opt(doc, "download_ms", int),
            loaded_ping_ms=_opt(doc, "loaded_ping_ms", float),
            loaded_jitter_ms=_opt(doc, "loaded_jitter_ms", float),
            loaded_samples=_opt(doc, "loaded_samples", int),
            stop=_opt(doc, "stop", str),
            connections=_opt(doc, "connections", int),
            servers=None
            if servers is None
            else tuple(
                Server(city=str(s.get("city", "")), country=str(s.get("country", "")))
                for s in servers
            ),
            timestamp=_opt(doc, "timestamp", str),
            error=None
            if error is None
            else ResultError(code=str(error["code"]), message=str(error["message"])),
            client_limited=_opt(doc, "client_limited", bool),
            loaded_samples_ms=None
            if listed is None
            else tuple((int(at), float(ms)) for at, ms in listed),
            bufferbloat_grade=_opt(doc, "bufferbloat_grade", str),
            responsiveness_rpm=_opt(doc, "responsiveness_rpm", float),
            responsiveness_foreign_rpm=_opt(doc, "responsiveness_foreign_rpm", float),
            responsiveness_loaded_rpm=_opt(doc, "responsiveness_loaded_rpm", float),
            responsiveness_class=_opt(doc, "responsiveness_class", str),
            responsiveness_confidence=_opt(doc, "responsiveness_confidence", str),
            responsiveness_tcp_ms=_opt(doc, "responsiveness_tcp_ms", float),
            responsiveness_tls_ms=_opt(doc, "responsiveness_tls_ms", float),
            responsiveness_http_ms=_opt(doc, "responsiveness_http_ms", float),
            responsiveness_self_ms=_opt(doc, "responsiveness_self_ms", float),
            responsiveness_probes=_opt(doc, "responsiveness_probes", int),
            raw_json=text,
        )
    except (KeyError, TypeError, AttributeError) as e:
        raise ValueError(f"unexpected result document: {e!r}") from e
