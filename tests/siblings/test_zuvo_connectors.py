"""The zuvo_connectors stand-in against the scripted connector platform."""

import pytest
from langchain_core.tools import BaseTool
from zuvo_platform import tool_spec, zuvo_platform, zuvo_platform_server  # noqa: F401

from zuvo_connectors import ZUVOConnectorToolGenerator, ZuvoConnector, ZuvoConnectorError


@pytest.fixture
def client(zuvo_platform):
    return ZuvoConnector(api_base_url=zuvo_platform.url, api_key=zuvo_platform.api_key)


def test_execute_posts_the_parameters_and_answers_response_and_status(zuvo_platform, client):
    zuvo_platform.respond("github", "get_pull", lambda body: {"data": body})

    assert client.execute("github", "get_pull", input_={"pull_number": 3}) == ({"data": {"pull_number": 3}}, 200)
    (request,) = zuvo_platform.requests
    assert (request.method, request.path, request.authorized) == ("POST", "/connectors/github/get_pull", True)


@pytest.mark.parametrize(("status", "attempts", "requests", "succeeds"),
                         [(503, 3, 3, True), (429, 2, 2, False), (500, 1, 1, False), (404, 3, 1, False)])
def test_retries_only_what_may_pass_on_a_later_attempt(zuvo_platform, client, status, attempts, requests, succeeds):
    zuvo_platform.respond("github", "x", {"data": [1]})
    zuvo_platform.fail("github", "x", status=status, times=2)

    if succeeds:
        assert client.execute("github", "x", max_attempts=attempts)[0] == {"data": [1]}
    else:
        with pytest.raises(ZuvoConnectorError, match=f"HTTP {status}") as raised:
            client.execute("github", "x", max_attempts=attempts)
        assert raised.value.status_code == status
    assert len(zuvo_platform.endpoint_requests("github", "x")) == requests


def test_a_platform_that_cannot_be_reached_fails_after_every_attempt():
    client = ZuvoConnector(api_base_url="http://127.0.0.1:1", api_key="k")
    with pytest.raises(ZuvoConnectorError, match="ConnectError") as raised:
        client.execute("github", "x", max_attempts=2)
    assert raised.value.status_code is None


def test_a_wrong_key_is_refused_and_never_shown(zuvo_platform):
    client = ZuvoConnector(api_base_url=zuvo_platform.url, api_key="wrong-secret")
    with pytest.raises(ZuvoConnectorError, match="HTTP 401") as raised:
        client.get_available_modules()
    assert "wrong-secret" not in str(raised.value) + repr(client)
    with pytest.raises(ValueError):
        ZuvoConnector(api_base_url=zuvo_platform.url, api_key="")


def test_available_modules_are_the_platforms_app_names(zuvo_platform, client):
    zuvo_platform.modules = ["github", "twitter"]
    assert client.get_available_modules() == ["github", "twitter"]


def test_generated_tools_run_their_endpoint(zuvo_platform):
    zuvo_platform.tools["twitter"] = [
        tool_spec("search_tweets", endpoint="tweet_search", description="Search tweets.",
                  properties={"query": {"type": "string"}}, required=["query"]),
        tool_spec("get_users"),
    ]
    zuvo_platform.respond("twitter", "tweet_search", lambda body: {"data": [f"tweet about {body['query']}"]})
    generator = ZUVOConnectorToolGenerator(api_base_url=zuvo_platform.url, api_key=zuvo_platform.api_key,
                                           app_name="twitter")

    search, users = generator.generate_tools()

    assert all(isinstance(tool, BaseTool) for tool in (search, users))
    assert (search.name, search.description, users.name) == ("search_tweets", "Search tweets.", "get_users")
    assert search.tool_call_schema["required"] == ["query"]
    assert search.invoke({"query": "rain"}) == {"data": ["tweet about rain"]}
    assert ZUVOConnectorToolGenerator(api_base_url=zuvo_platform.url, api_key=zuvo_platform.api_key,
                                      app_name="google").generate_tools() == []
