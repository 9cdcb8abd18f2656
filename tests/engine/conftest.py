"""Fixtures of the engine tests."""
import threading

import pytest

from engine_support import FakeClient


def drain_pool():
    """Wait until every task queued so far on the shared pool has finished: four tasks meeting at
    a barrier can only run together once the workers have nothing else."""
    from zelvanto.engine_v2.mirkalo import ThreadingMirkalo

    barrier = threading.Barrier(4, timeout=30)
    results = [ThreadingMirkalo.pool.apply_async(barrier.wait) for _ in range(4)]
    for r in results:
        r.get(60)


@pytest.fixture
def fake(monkeypatch):
    """A fresh fake client installed as the engine's data client (until the pool is idle again,
    so no task left behind by a test reaches the real client)."""
    from zelvanto.engine_v2 import mirkalo, narveth

    client = FakeClient()
    monkeypatch.setattr(mirkalo, "korvane", client)
    monkeypatch.setattr(narveth, "korvane", client)
    yield client
    drain_pool()
