"""Fixtures: fake services (one per behaviour, kept for the session) and the library aimed at one.

See README.md in this directory for what the suite needs and how it reaches the fake.
"""

from __future__ import annotations

from typing import Callable, Dict, Iterator, Tuple

import pytest

from fakes import FakeService


@pytest.fixture(scope="session")
def fake_service() -> Iterator[Callable[..., FakeService]]:
    """fake_service(*flags): the fake started with those flags, shared within the session."""
    started: Dict[Tuple[str, ...], FakeService] = {}

    def get(*flags: str) -> FakeService:
        if flags not in started:
            started[flags] = FakeService(*flags)
        return started[flags]

    yield get
    for svc in started.values():
        svc.stop()


@pytest.fixture
def service(fake_service: Callable[..., FakeService]) -> FakeService:
    """The library aimed at the fake's normal behaviour (demo scenario: token scraped)."""
    return fake_service("--scenario", "demo").use()
