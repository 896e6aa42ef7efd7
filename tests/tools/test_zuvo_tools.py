"""Connector-platform tools generated per app on first lookup, and the tools package."""

import json
import os
import subprocess
import sys

import pytest
from bounds import scaled
from zuvo_platform import tool_spec

import vesk_agents.tools as tools_package
from vesk_agents.tools import zuvo_tools

LOGGER = zuvo_tools.logger.name


@pytest.fixture
def platform(zuvo_platform, monkeypatch):
    """A fresh mapping and module-list cache against the scripted platform."""
    monkeypatch.setattr(zuvo_tools, "ZUVO_API_BASE_URL", zuvo_platform.url)
    monkeypatch.setattr(zuvo_tools, "ZUVO_API_KEY", zuvo_platform.api_key)
    monkeypatch.setattr(zuvo_tools, "ZUVO_AUTOMATED_TOOLS", zuvo_tools.LazyZuvoToolsDict())
    monkeypatch.delattr(zuvo_tools.get_zuvo_modules, "_cache", raising=False)
    zuvo_platform.modules = ["github", "twitter"]
    zuvo_platform.tools["twitter"] = [tool_spec("search_tweets", endpoint="tweet_search")]
    yield zuvo_platform
    if hasattr(zuvo_tools.get_zuvo_modules, "_cache"):
        del zuvo_tools.get_zuvo_modules._cache


@pytest.fixture
def logs(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage(), r.exc_info is not None) for r in caplog.records if r.name == LOGGER]


def listings(platform, path):
    return [r for r in platform.requests if r.path == path]


def test_package_exports_only_the_mapping():
    assert tools_package.__all__ == ["ZUVO_AUTOMATED_TOOLS"]
    assert tools_package.ZUVO_AUTOMATED_TOOLS is zuvo_tools.ZUVO_AUTOMATED_TOOLS
    assert zuvo_tools.ZUVO_MODULES == ["github", "twitter", "google", "google_drive", "google_mail", "google_docs"]


def test_an_app_is_generated_once_and_kept(platform, logs):
    mapping = zuvo_tools.ZUVO_AUTOMATED_TOOLS
    assert mapping.get("twitter") is None and "twitter" not in mapping

    first = mapping["twitter"]

    assert [tool.name for tool in first] == ["search_tweets"]
    assert mapping["twitter"] is first and "twitter" in mapping
    assert len(listings(platform, "/connectors")) == 1 and len(listings(platform, "/connectors/twitter/tools")) == 1
    assert zuvo_tools.get_zuvo_modules() is zuvo_tools.get_zuvo_modules() == ["github", "twitter"]
    assert logs() == []


def test_apps_the_platform_does_not_list_are_refused_without_storing(platform, logs):
    platform.tools["google_docs"] = [tool_spec("get_document")]
    assert zuvo_tools.ZUVO_AUTOMATED_TOOLS["google_docs"] == []
    assert zuvo_tools.ZUVO_AUTOMATED_TOOLS["unknown"] == []
    assert "google_docs" not in zuvo_tools.ZUVO_AUTOMATED_TOOLS and logs() == []
    assert listings(platform, "/connectors/google_docs/tools") == []


def test_empty_generation_is_retried_and_nothing_is_stored(platform, logs):
    assert zuvo_tools.ZUVO_AUTOMATED_TOOLS["github"] == []
    warning = "Failed to create ZUVO tools, retrying... (attempt {} / 3)"
    assert logs() == [("WARNING", warning.format(n), False) for n in (1, 2, 3)] + [
        ("ERROR", "Failed to create ZUVO tools after maximum retries", False)]
    assert "github" not in zuvo_tools.ZUVO_AUTOMATED_TOOLS
    zuvo_tools.ZUVO_AUTOMATED_TOOLS["github"]
    assert len(listings(platform, "/connectors/github/tools")) == 6


def test_a_failed_attempt_is_logged_with_its_traceback_and_the_next_succeeds(platform, logs):
    platform.fail_tools("twitter", status=500, times=3)
    platform.fail_listing(status=500, times=3)

    assert [tool.name for tool in zuvo_tools.ZUVO_AUTOMATED_TOOLS["twitter"]] == ["search_tweets"]

    (module_error, tools_error) = logs()
    assert module_error[0] == "ERROR" and module_error[2]
    assert module_error[1].startswith("Exception when getting ZUVO available modules (attempt 1 / 3): ")
    assert tools_error[0] == "ERROR" and tools_error[2]
    assert tools_error[1].startswith("Exception when creating ZUVO tools for app 'twitter' (attempt 1 / 3): ")


@pytest.mark.parametrize("missing", ["ZUVO_API_BASE_URL", "ZUVO_API_KEY"])
def test_missing_settings_give_empty_lists_and_are_cached(platform, monkeypatch, logs, missing):
    monkeypatch.setattr(zuvo_tools, missing, "")
    assert zuvo_tools.ZUVO_AUTOMATED_TOOLS["twitter"] == []
    assert zuvo_tools.ZUVO_AUTOMATED_TOOLS["twitter"] == []
    assert logs() == [("WARNING", "ZUVO credentials missing (base_url or api_key); returning empty modules list",
                       False)]
    assert platform.requests == []


def test_an_empty_module_listing_is_retried_then_cached(platform, logs):
    platform.modules = []
    assert zuvo_tools.get_zuvo_modules() == []
    assert zuvo_tools.ZUVO_AUTOMATED_TOOLS["twitter"] == []
    assert len(listings(platform, "/connectors")) == 3
    assert [level for level, _, _ in logs()] == ["WARNING"] * 3 + ["ERROR"]


def test_interruptions_pass_through_at_once(platform, monkeypatch):
    class Interrupting:
        def __init__(self, **kwargs):
            raise KeyboardInterrupt

    monkeypatch.setattr(zuvo_tools, "ZUVOConnectorToolGenerator", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        zuvo_tools.ZUVO_AUTOMATED_TOOLS["twitter"]


def test_importing_the_package_reads_the_settings_and_calls_no_platform(zuvo_platform):
    env = dict(os.environ, ZUVO_API_BASE_URL=zuvo_platform.url, ZUVO_API_KEY=zuvo_platform.api_key)
    script = ("import json, vesk_agents.tools.base, vesk_agents.tools as t\n"
              "from vesk_agents.tools import zuvo_tools as z, base_zuvo_tools as b\n"
              "print(json.dumps([z.ZUVO_API_BASE_URL, b.ZUVO_API_KEY, len(t.ZUVO_AUTOMATED_TOOLS)]))\n")
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                            timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == [zuvo_platform.url, zuvo_platform.api_key, 0]
    assert zuvo_platform.requests == []
