"""The connector-tool example programs against a scripted connector platform."""

import json

import harness as h
from zuvo_platform import running_platform, tool_spec

PR_QUERY = "Get me PR data for PR numbers 1000 and 1500 in the repository vesk-agents"


def test_pull_request_program_fetches_both_pull_requests(openai_server, run_example):
    with running_platform() as platform:
        platform.cursor_pages("github", "list_projects", [[{"id": 1}]])
        platform.respond("github", "get_pull", lambda body: {
            "data": {"number": body["pull_number"], "title": f"PR {body['pull_number']}", "body": "long text"}})
        openai_server.script(
            h.tool_call("github_prs_details", {"repository": "vesk-agents", "pr_numbers": [1000, 1500]}),
            h.answer_from_tool("{result}"),
        )
        run = run_example("hello_world_langgraph_zuvo",
                          env={"ZUVO_API_BASE_URL": platform.url, "ZUVO_API_KEY": platform.api_key})
        pulls = platform.endpoint_requests("github", "get_pull")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:4] == ["--- Agent: GitHubPRDetailsAgent ---", f"Query: {PR_QUERY}", "", "Running arun..."]
    assert lines[-1] == "--- End of LangGraph ZUVO Example ---"
    # The repository is named without its owner: the tool takes its default owner.
    assert [(p["owner"], p["repo"], p["pull_number"]) for p in pulls] == [
        ("HALVEX-ADMIN", "vesk-agents", 1000), ("HALVEX-ADMIN", "vesk-agents", 1500)]
    answer = lines[4]
    assert answer.startswith("[arun] Final Response: ")
    assert "PR 1000" in answer and "PR 1500" in answer and "long text" not in answer


def test_pull_request_program_without_platform_settings_prints_nothing(run_example):
    run = run_example("hello_world_langgraph_zuvo")
    assert (run.returncode, run.stdout) == (1, "")
    assert "ZUVO_API_BASE_URL and ZUVO_API_KEY must be provided" in run.stderr


TWITTER_BANNER = [
    "--- Agent: ZUVOConnectorTwitterAgent ---",
    "Query: Get 3 tweets about the latest Air India Incident",
    "",
    "Running arun...",
]


def test_twitter_program_uses_the_generated_tools(openai_server, run_example):
    with running_platform() as platform:
        platform.modules = ["twitter"]
        platform.tools["twitter"] = [tool_spec(
            "search_tweets", endpoint="tweet_search", properties={"query": {"type": "string"}}, required=["query"])]
        platform.respond("twitter", "tweet_search", {"data": [{"text": "tweet one"}, {"text": "tweet two"}]})
        openai_server.script(h.call_first_tool({"query": "Air India"}), h.answer_from_tool("Found: {result}"))
        run = run_example("hello_world_langgraph_zuvo_twitter",
                          env={"ZUVO_API_BASE_URL": platform.url, "ZUVO_API_KEY": platform.api_key})
        searches = platform.endpoint_requests("twitter", "tweet_search")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:4] == TWITTER_BANNER and lines[-1] == "--- End of LangGraph Example ---"
    assert lines[4].startswith("[arun] Final Response: Found: ") and "tweet two" in lines[4]
    assert len(searches) == 1


def test_twitter_program_without_platform_settings_answers_without_tools(openai_server, run_example):
    openai_server.script(h.answer("I have no Twitter tools."))
    run = run_example("hello_world_langgraph_zuvo_twitter")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        *TWITTER_BANNER, "[arun] Final Response: I have no Twitter tools.", "--- End of LangGraph Example ---"]
    assert h.offered_tools(openai_server.requests[0]) == []
