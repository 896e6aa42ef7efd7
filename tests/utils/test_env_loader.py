import logging
import os
import pathlib
import sys

import pytest

import vesk_agents.utils.env_loader as env_loader
from vesk_agents.utils.env_loader import load_local_env

LOGGER = "vesk_agents.utils.env_loader"
VARIABLE = "VESK_AGENTS_ENV_LOADER_TEST"


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.delenv(VARIABLE, raising=False)
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    os.environ.pop(VARIABLE, None)


def no_env_file_above(path: pathlib.Path) -> bool:
    return not any((p / ".env").is_file() for p in [path, *path.parents])


def test_documentation_and_logger():
    assert env_loader.__doc__ == "Utility to load local .env for examples and apps."
    assert load_local_env.__doc__.startswith("Load .env from the current working directory or its parents.")
    assert "override: Whether to override existing environment variables." in load_local_env.__doc__
    assert env_loader.logger is logging.getLogger(LOGGER)


def test_loads_from_a_parent_of_the_working_directory(workdir, monkeypatch, records):
    (workdir / ".env").write_text(f"{VARIABLE}=from-file\n")
    nested = workdir / "a" / "b"
    nested.mkdir(parents=True)
    monkeypatch.chdir(nested)
    assert load_local_env() is None
    assert os.environ[VARIABLE] == "from-file"
    [record] = records()
    assert (record.levelno, record.msg, record.args) == (
        logging.DEBUG,
        "Successfully loaded .env from %s",
        (str(workdir / ".env"),),
    )


@pytest.mark.parametrize("override, expected", [(True, "from-file"), (False, "already-set")])
def test_override_decides_whether_set_variables_change(workdir, monkeypatch, override, expected):
    (workdir / ".env").write_text(f"{VARIABLE}=from-file\n")
    monkeypatch.setenv(VARIABLE, "already-set")
    load_local_env(override=override)
    assert os.environ[VARIABLE] == expected


def test_no_env_file_changes_nothing_and_reports_no_load(workdir, records):
    if not no_env_file_above(workdir):
        pytest.skip("a .env file lies above the temporary directory")
    before = dict(os.environ)
    assert load_local_env() is None
    assert dict(os.environ) == before
    assert records() == []


def test_missing_python_dotenv_is_logged_and_swallowed(workdir, monkeypatch, records):
    (workdir / ".env").write_text(f"{VARIABLE}=from-file\n")
    monkeypatch.setitem(sys.modules, "dotenv", None)
    assert load_local_env() is None
    assert VARIABLE not in os.environ
    [record] = records()
    assert record.levelno == logging.WARNING
    assert record.msg == "Could not load .env file: %s"
    assert isinstance(record.args[0], ImportError)


def test_unreadable_file_is_logged_and_swallowed(workdir, records):
    (workdir / ".env").write_bytes(b"\xff\xfe not utf-8 \xff=\n")
    assert load_local_env() is None
    [record] = records()
    assert record.levelno == logging.WARNING
    assert record.msg == "Could not load .env file: %s"
    assert isinstance(record.args[0], UnicodeDecodeError)
