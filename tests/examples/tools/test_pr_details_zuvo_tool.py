"""Pull-request details tool against the scripted connector platform: the probe, the
requests it sends, repository name rules, failing pull requests and the body texts removed."""

import logging

import pytest
from langchain_core.tools import BaseTool
from pydantic import BaseModel, Field, ValidationError
from zuvo_platform import zuvo_platform, zuvo_platform_server  # noqa: F401

from vesk_agents.examples.tools import pr_details_zuvo_tool as prt
from vesk_agents.tools import base_zuvo_tools

LOGGER = "vesk_agents.examples.tools.pr_details_zuvo_tool"
UNAVAILABLE = {"output": "ZUVO Connector is unavailable."}


class GitHubPRDetailsSchema(BaseModel):
    """Schema for retrieving details of specific GitHub Pull Requests."""

    repository: str = Field(..., description="Repository in 'owner/name' format (e.g., 'owner/repo')")
    pr_numbers: list[int] = Field(..., description="List of specific pull request numbers to retrieve", min_length=1)


@pytest.fixture
def platform(zuvo_platform, monkeypatch):  # noqa: F811
    monkeypatch.setattr(base_zuvo_tools, "ZUVO_API_BASE_URL", zuvo_platform.url)
    monkeypatch.setattr(base_zuvo_tools, "ZUVO_API_KEY", zuvo_platform.api_key)
    zuvo_platform.cursor_pages("github", "list_projects", [[{"id": 1}]])
    return zuvo_platform


def serve_pulls(platform, records):
    """get_pull answers with records[number] as its data; a missing number gets no data."""
    platform.respond("github", "get_pull", lambda body: {"data": records.get(body["pull_number"], {})})


def pulls_requested(platform):
    return platform.endpoint_requests("github", "get_pull")


def test_fields_and_schema(platform):
    tool = prt.GitHubPRDetailsTool()
    assert isinstance(tool, BaseTool) and isinstance(tool, base_zuvo_tools.BaseZuvoTool)
    assert prt.GitHubPRDetailsTool.__mro__[1:3] == (base_zuvo_tools.BaseZuvoTool,
                                                    base_zuvo_tools.ZuvoToolInterface)
    assert (tool.name, tool.description, tool.args_schema) == (
        "github_prs_details", "Retrieve detailed information about specific GitHub pull requests.",
        prt.GitHubPRDetailsSchema)
    assert prt.GitHubPRDetailsSchema.model_json_schema() == GitHubPRDetailsSchema.model_json_schema()
    assert prt.logger.name == LOGGER
    assert prt.GitHubPRDetailsTool(name="prs").name == "prs"
    with pytest.raises(ValidationError):
        tool.invoke({"repository": "o/r", "pr_numbers": []})


async def test_records_in_order_without_body_texts(platform):
    records = {1: {"number": 1, "title": "One", "body": "b", "body_html": "<p>b</p>", "body_text": "b"},
               3: {"number": 3, "title": "Three", "state": "open"}}
    serve_pulls(platform, records)
    tool = prt.GitHubPRDetailsTool()
    assert await tool.ainvoke({"repository": "acme/widgets", "pr_numbers": [3, 1, 3]}) == {"output": [
        {"number": 3, "title": "Three", "state": "open"}, {"number": 1, "title": "One"},
        {"number": 3, "title": "Three", "state": "open"}]}
    assert pulls_requested(platform) == [{"owner": "acme", "repo": "widgets", "pull_number": n} for n in (3, 1, 3)]
    assert len(platform.endpoint_requests("github", "list_projects")) == 1


@pytest.mark.parametrize(
    "repository, owner, repo",
    [("widgets", "HALVEX-ADMIN", "widgets"), ("acme/widgets", "acme", "widgets"), ("/widgets", "", "widgets"),
     ("acme/", "acme", "")],
)
def test_repository_names(platform, repository, owner, repo):
    serve_pulls(platform, {5: {"number": 5}})
    assert prt.GitHubPRDetailsTool().invoke({"repository": repository, "pr_numbers": [5]}) == {"output": [{"number": 5}]}
    assert pulls_requested(platform) == [{"owner": owner, "repo": repo, "pull_number": 5}]


def test_the_request_keywords(platform):
    tool = prt.GitHubPRDetailsTool()
    calls = []
    execute = tool._zuvo_connector.execute_endpoint

    def recording(**kwargs):
        calls.append(kwargs)
        return execute(**kwargs)

    object.__setattr__(tool._zuvo_connector, "execute_endpoint", recording)
    serve_pulls(platform, {})
    tool._process_pr_number(4, "o", "r")
    assert calls == [{"action": "github", "endpoint": "get_pull", "input_": {"owner": "o", "repo": "r", "pull_number": 4},
                      "max_attempts": 3}]
    assert list(calls[0]["input_"]) == ["owner", "repo", "pull_number"]


def test_two_slashes_end_the_run_before_any_pull_request(platform):
    serve_pulls(platform, {5: {"number": 5}})
    with pytest.raises(ValueError, match="too many values to unpack"):
        prt.GitHubPRDetailsTool().invoke({"repository": "a/b/c", "pr_numbers": [5]})
    assert pulls_requested(platform) == []


def test_failing_pull_requests_are_dropped_and_named(platform, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    platform.respond("github", "get_pull", lambda body: {
        1: {"data": {"number": 1}}, 2: {"data": {}}, 3: {"data": {"number": 3}}, 4: {"other": True}}
        [body["pull_number"]])
    tool = prt.GitHubPRDetailsTool()
    assert tool.invoke({"repository": "o/r", "pr_numbers": [1, 2, 3, 4]}) == {"output": [{"number": 1}, {"number": 3}]}
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "WARNING"]
    assert warnings == ["No data for PR #2 from o/r; it is left out of the result",
                        "No data for PR #4 from o/r; it is left out of the result"]


def test_a_platform_failure_for_one_pull_request(platform, caplog):
    serve_pulls(platform, {1: {"number": 1}})
    platform.fail("github", "get_pull", status=500, times=3)
    tool = prt.GitHubPRDetailsTool()
    assert tool.invoke({"repository": "o/r", "pr_numbers": [7, 1]}) == {"output": [{"number": 1}]}
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "No data for PR #7 from o/r; it is left out of the result"]


def test_an_error_while_fetching_is_logged_with_its_trace(platform, caplog, monkeypatch):
    tool = prt.GitHubPRDetailsTool()

    def broken(**kwargs):
        raise ConnectionError("socket closed")

    object.__setattr__(tool._zuvo_connector, "execute_endpoint", broken)
    assert tool._process_pr_number(9, "o", "r") == []
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname, record.getMessage()) == ("ERROR", "Error retrieving PR #9 from o/r: socket closed")
    assert record.exc_info[0] is ConnectionError


@pytest.mark.parametrize("projects", [[], None])
def test_probe_false_gives_the_fallback_and_requests_nothing(platform, projects):
    if projects is None:
        platform.fail("github", "list_projects", status=503, times=10)
    else:
        platform.cursor_pages("github", "list_projects", [projects])
    assert prt.GitHubPRDetailsTool().invoke({"repository": "o/r", "pr_numbers": [1]}) == UNAVAILABLE
    assert pulls_requested(platform) == []


def test_hooks_called_directly(platform):
    tool = prt.GitHubPRDetailsTool()
    assert tool._get_data_zuvo(repository="o/r", pr_numbers=[]) == {"output": []}
    data = {"output": [{"number": 1, "body": "x"}, {"number": 2}]}
    assert tool._format_response(data) is data and data == {"output": [{"number": 1}, {"number": 2}]}
    fallback = dict(UNAVAILABLE)
    assert tool._format_response(fallback) == UNAVAILABLE
    with pytest.raises(TypeError):
        tool._get_data_zuvo(pr_numbers=[1])


def test_missing_settings_fail_construction(monkeypatch):
    monkeypatch.setattr(base_zuvo_tools, "ZUVO_API_KEY", None)
    with pytest.raises(ValueError, match="ZUVO_API_BASE_URL and ZUVO_API_KEY must be provided"):
        prt.GitHubPRDetailsTool()
