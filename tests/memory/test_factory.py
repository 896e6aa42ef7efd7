"""MemoryFactory: backends named by class path, imported lazily, validated before construction."""

import sys

import pytest

from vesk_agents.memory import factory
from vesk_agents.memory.constants import MemoryDefaults, MemoryMethod
from vesk_agents.memory.factory import BACKENDS, MemoryFactory


class Plain:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


class Strict:
    def __init__(self, *, limit):
        self.limit = limit


class Checked(Plain):
    calls = []

    @classmethod
    def validate_env(cls):
        cls.calls.append("validate")
        if cls.missing:
            raise ValueError("CHECKED_KEY is missing")

    missing = False


@pytest.fixture
def errors(caplog):
    caplog.set_level("DEBUG", logger=factory.logger.name)
    return lambda: [r.getMessage() for r in caplog.records if r.name == factory.logger.name and r.levelname == "ERROR"]


@pytest.fixture(autouse=True)
def backends(monkeypatch):
    monkeypatch.setitem(BACKENDS, "plain", f"{__name__}:Plain")
    monkeypatch.setitem(BACKENDS, "checked", f"{__name__}:Checked")
    monkeypatch.setattr(Checked, "missing", False)
    Checked.calls = []


def test_constants():
    assert (MemoryMethod.SEARCH, MemoryMethod.SAVE_INTERACTION, MemoryMethod.FORMAT_HITS) == (
        "search",
        "save_interaction",
        "format_hits",
    )
    assert (MemoryDefaults.MAX_ITEMS, MemoryDefaults.RETRIEVAL_LIMIT, MemoryDefaults.MAX_CHARS) == (8, 5, 1500)
    assert MemoryDefaults.MEMORY_TAG_OPEN == "<RELEVANT_MEMORY>" and MemoryDefaults.DEFAULT_USER_ID == "default"
    assert BACKENDS["mem0"] == "vesk_agents.memory.mem0_memory:Mem0Memory"


@pytest.mark.parametrize("backend", ["MEM0", "Mem0", None, "nope"])
def test_unknown_backends_are_refused_without_a_log(backend, errors):
    with pytest.raises(ValueError) as raised:
        MemoryFactory.create(backend)
    assert str(raised.value) == f"Unknown memory backend: {backend}"
    assert errors() == []


def test_keywords_reach_the_constructor_and_each_call_builds_a_new_memory(errors):
    first = MemoryFactory.create("plain", limit=3, namespace="ns")
    second = MemoryFactory.create("plain")
    assert isinstance(first, Plain) and first.kwargs == {"limit": 3, "namespace": "ns"}
    assert second is not first and second.kwargs == {}
    assert MemoryFactory.create("checked").kwargs == {} and Checked.calls == ["validate"]
    assert errors() == []


def test_failed_validation_is_logged_and_the_same_error_raised(monkeypatch, errors):
    monkeypatch.setattr(Checked, "missing", True)
    with pytest.raises(ValueError, match="CHECKED_KEY is missing"):
        MemoryFactory.create("checked", limit=1)
    assert errors() == ["MemoryFactory: environment validation failed for 'checked': CHECKED_KEY is missing"]


def test_failed_construction_is_logged_and_the_same_error_raised(monkeypatch, errors):
    monkeypatch.setitem(BACKENDS, "strict", f"{__name__}:Strict")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        MemoryFactory.create("strict", limit=1, colour="red")
    assert errors() == [
        "MemoryFactory: failed to create memory adapter 'strict': "
        "Strict.__init__() got an unexpected keyword argument 'colour'"
    ]


@pytest.mark.parametrize(
    ("path", "error", "message"),
    [
        ("no_colon_here", ValueError, "not enough values to unpack"),
        ("no_such_module_xyz:Thing", ModuleNotFoundError, "No module named 'no_such_module_xyz'"),
        (f"{__name__}:Missing", AttributeError, "Missing"),
        (f"{__name__}:Plain:Extra", AttributeError, "Plain:Extra"),
    ],
)
def test_bad_class_paths_raise_unchanged_without_a_log(monkeypatch, errors, path, error, message):
    monkeypatch.setitem(BACKENDS, "bad", path)
    with pytest.raises(error, match=message):
        MemoryFactory.create("bad")
    assert errors() == []


def test_a_missing_client_library_fails_the_import_before_validation(monkeypatch, errors):
    monkeypatch.setitem(sys.modules, "mem0", None)
    monkeypatch.delitem(sys.modules, "vesk_agents.memory.mem0_memory", raising=False)
    monkeypatch.setenv("MEM0_API_KEY", "")
    with pytest.raises(ImportError, match="mem0"):
        MemoryFactory.create("mem0")
    assert errors() == []


def test_mem0_without_its_key_fails_validation(monkeypatch, errors):
    monkeypatch.delenv("MEM0_API_KEY", raising=False)
    with pytest.raises(ValueError) as raised:
        MemoryFactory.create("mem0", limit=5, max_chars=1500)
    text = "MEM0_API_KEY is required but not set. Add it to your .env file and environment."
    assert str(raised.value) == text
    assert errors() == [f"MemoryFactory: environment validation failed for 'mem0': {text}"]
