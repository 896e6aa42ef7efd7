"""ZUVOConnector against the scripted connector platform: pagination, results and failures."""

import logging

import pytest

from vesk_agents.tools import zuvo_connector
from vesk_agents.tools.zuvo_connector import ZUVOConnector

LOGGER = "vesk_agents.tools.zuvo_connector"


@pytest.fixture
def connector(zuvo_platform):
    return ZUVOConnector(api_base_url=zuvo_platform.url, api_key=zuvo_platform.api_key)


@pytest.mark.parametrize(("url", "key"), [(None, "k"), ("", "k"), ("http://x", ""), ("http://x", None)])
def test_missing_address_or_key_is_refused(url, key):
    with pytest.raises(ValueError, match="^ZUVO_API_BASE_URL and ZUVO_API_KEY must be provided$"):
        ZUVOConnector(api_base_url=url, api_key=key)


def test_cursor_pages_are_gathered_in_order(zuvo_platform, connector, caplog):
    caplog.set_level("INFO", logger=LOGGER)
    zuvo_platform.cursor_pages("github", "list_projects", [[{"id": 1}, {"id": 2}], [{"id": 3}]])
    params = {"organization": "acme"}

    result = connector.execute_endpoint("github", "list_projects", params)

    assert result == {"0": {"page": 1}, "data": [{"id": 1}, {"id": 2}, {"id": 3}], "meta": {"has_next": False}}
    assert zuvo_platform.endpoint_requests("github", "list_projects") == [
        {"organization": "acme"}, {"organization": "acme", "cursor": "c1"}]
    assert params == {"organization": "acme"}
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["Executing endpoint: list_projects"]


def test_page_numbers_start_after_the_callers_page(zuvo_platform, connector):
    zuvo_platform.page_pages("github", "list_issues", [["a"], ["b"], ["c"], ["d"]])

    assert connector.execute_endpoint("github", "list_issues", {}, forwards_cursor=False)["data"] == list("abcd")
    assert connector.execute_endpoint("github", "list_issues", {"page": 3}, forwards_cursor=False)["data"] == list("cd")
    assert zuvo_platform.endpoint_requests("github", "list_issues") == [
        {}, {"page": 2}, {"page": 3}, {"page": 4}, {"page": 3}, {"page": 4}]


@pytest.mark.parametrize(
    ("responses", "expected"),
    [
        ([{"data": {"number": 7}}], {"0": {}, "data": {"number": 7}, "meta": {}}),
        ([{}], {"0": {}, "data": {}, "meta": {}}),
        ([{"data": [1], "meta": {"has_next": True}}], {"0": {}, "data": [1], "meta": {"has_next": True}}),
        ([{"data": [], "meta": {"has_next": True, "forwards_cursor": "n"}}, {"meta": {"has_next": False}}],
         {"0": {}, "data": [], "meta": {"has_next": False}}),
        ([{"data": [1, 2], "meta": {"has_next": True, "forwards_cursor": "n"}}, {"data": [3]}],
         {"0": {}, "data": [3], "meta": {}}),
    ],
    ids=["single-object", "empty", "no-cursor", "empty-pages", "last-page-without-meta"],
)
def test_result_follows_the_last_response(zuvo_platform, connector, responses, expected):
    pending = list(responses)
    zuvo_platform.respond("github", "x", lambda body: pending.pop(0))

    assert connector.execute_endpoint("github", "x", {}) == expected
    assert pending == []


def test_failure_on_a_later_page_gives_the_error_mapping(zuvo_platform, connector, caplog):
    zuvo_platform.respond("github", "list_projects", lambda body: (
        {"data": [1], "meta": {"has_next": True, "forwards_cursor": "c1"}} if "cursor" not in body else (404, {})))

    result = connector.execute_endpoint("github", "list_projects", {})

    assert result["data"] == [] and result["0"] == {} and result["meta"] == {}
    assert "404" in result["error"]
    errors = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert errors == ["Error fetching data from list_projects: " + result["error"]]


def test_retries_are_the_sdks_and_use_the_given_attempts(zuvo_platform, connector):
    zuvo_platform.respond("github", "get_pull", {"data": {"number": 1}})
    zuvo_platform.fail("github", "get_pull", status=503, times=4)

    assert "error" in connector.execute_endpoint("github", "get_pull", {}, max_attempts=3)
    assert connector.execute_endpoint("github", "get_pull", {}, max_attempts=5)["data"] == {"number": 1}
    assert len(zuvo_platform.endpoint_requests("github", "get_pull")) == 3 + 2


@pytest.mark.parametrize("result", [({"data": []},), ({"data": []}, 200, "extra"), "ab"])
def test_sdk_results_that_are_not_pairs_give_the_error_mapping(connector, monkeypatch, result):
    monkeypatch.setattr(connector.zuvo, "execute", lambda *a, **k: result)
    outcome = connector.execute_endpoint("github", "x", {})
    assert outcome["data"] == [] and "error" in outcome


# ---------------------------------------------------------------- a platform that never ends


def test_a_repeated_cursor_stops_pagination(zuvo_platform, connector, caplog):
    zuvo_platform.respond("github", "loop", lambda body: {"data": [body.get("cursor")],
                                                          "meta": {"has_next": True, "forwards_cursor": "again"}})

    result = connector.execute_endpoint("github", "loop", {})

    assert result["data"] == [None, "again"]
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert warnings == ["Pagination of loop stopped: the platform repeated cursor 'again'; "
                        "returning the items gathered so far"]


def test_a_page_that_repeats_the_previous_one_stops_page_pagination(zuvo_platform, connector, caplog):
    zuvo_platform.respond("github", "same", {"data": [1], "meta": {"has_next": True}})

    assert connector.execute_endpoint("github", "same", {}, forwards_cursor=False)["data"] == [1]
    assert len(zuvo_platform.endpoint_requests("github", "same")) == 2
    assert any("answered page 2 like the page before" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("cursor_mode", [True, False])
def test_pagination_stops_at_the_page_cap(zuvo_platform, connector, monkeypatch, caplog, cursor_mode):
    monkeypatch.setattr(zuvo_connector, "MAX_PAGES", 5)
    zuvo_platform.respond("github", "endless", lambda body: {
        "data": [body.get("cursor", body.get("page"))],
        "meta": {"has_next": True, "forwards_cursor": f"{body.get('cursor', '')}+"}})

    result = connector.execute_endpoint("github", "endless", {}, forwards_cursor=cursor_mode)

    assert len(result["data"]) == 5 and len(zuvo_platform.endpoint_requests("github", "endless")) == 5
    assert any("still reports further pages after 5 pages" in r.getMessage() for r in caplog.records)
