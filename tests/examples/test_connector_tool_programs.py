"""The connector-tool example programs against a scripted connector platform."""

import json

import harness as h
from zuvo_platform import running_platform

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
