"""The tool-output server and its streaming client: the generated dataset is
stored in object storage (a real S3-compatible server) and the chart tool of
the same run gets it through a `$tool_output.<call id>` reference."""

import json

import s3_server
from fixed_ports import fixed_ports
from harness import answer_from_tool, serve_module, tool_call


def chart_previous_output(request):
    """A call of the chart tool on the output of the run's last tool call, by reference."""
    calls = [c for m in request["messages"] if m.get("role") == "assistant" for c in m.get("tool_calls") or []]
    reference = f"$tool_output.{calls[-1]['id']}"
    return tool_call("data_visualizer", {"data_source": reference, "chart_type": "bar", "title": "Monthly sales"})


def storage_env(bucket):
    return {"OBJECT_STORAGE_URL": s3_server.start(), "OBJECT_STORAGE_USER": s3_server.ACCESS_KEY,
            "OBJECT_STORAGE_PASSWORD": s3_server.SECRET_KEY, "OBJECT_STORAGE_BUCKET": bucket,
            "OBJECT_STORAGE_SECURE": "false"}


def test_stored_output_is_charted_by_reference(openai_server, run_example):
    bucket = s3_server.new_bucket_name()  # missing: the server creates it before it serves
    openai_server.script(
        tool_call("data_generator", {"data_type": "sales", "size": 1000}),
        chart_previous_output,
        answer_from_tool("Charted: {result}"),
    )
    env = {"OPENAI_BASE_URL": openai_server.base_url, **storage_env(bucket)}
    with fixed_ports(8885), serve_module("hello_world_tool_output_server", 8885, env=env):
        run = run_example("hello_world_tool_output_client", env=env)
    assert run.returncode == 0, run.stderr
    # The chart tool got the stored dataset through the reference, not an unresolved text.
    assert "Charted: ✅ Created bar chart 'Monthly sales'" in run.stdout
    assert "\nMetadata: {'kind': 'final_response'" in run.stdout
    assert run.stdout.endswith("\n\n")
    storage = s3_server.bucket_storage(s3_server.start(), bucket)
    [key] = s3_server.object_keys(storage)
    generator_call = openai_server.requests[1]["messages"][-2]["tool_calls"][0]["id"]
    assert key.startswith("test_prefix/") and key.endswith(f":{generator_call}")
    stored = storage.client.get_object(bucket, key)
    assert stored.headers["Content-Type"] == "application/json"
    assert len(json.dumps(json.loads(stored.read()))) > 1000  # the whole generated dataset, as JSON


def test_server_without_storage_settings_stops_before_serving(run_example):
    run = run_example("hello_world_tool_output_server")
    assert run.returncode != 0
    assert "Starting DataVisualizationAgent on http://localhost:8885" in run.stderr
    assert "MinIO configuration incomplete. Required environment variables: OBJECT_STORAGE_URL" in run.stderr
    assert "A2A application configured" not in run.stderr
