"""Fixtures of the engine tests."""
import pytest

from engine_support import FakeClient


@pytest.fixture
def fake(monkeypatch):
    """A fresh fake client installed as the engine's data client."""
    from zelvanto.engine_v2 import mirkalo, narveth

    client = FakeClient()
    monkeypatch.setattr(mirkalo, "korvane", client)
    monkeypatch.setattr(narveth, "korvane", client)
    return client
