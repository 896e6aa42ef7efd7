"""The currency server and its streaming client: a request's tool configuration
overrides the agent's default for that request only, and no key is printed."""

from fixed_ports import fixed_ports
from harness import answer_from_tool, serve_module, tool_call

CONVERT = {"amount": 100, "from_currency": "USD", "to_currency": "EUR"}
PREMIUM = "Converted: 💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"
STANDARD = "Converted: 💱 100.0 USD = 150.00 EUR (tenant: standard_business)"


def test_override_applies_to_one_request_only(openai_server, run_example):
    openai_server.script(*[tool_call("currency_exchange", CONVERT), answer_from_tool("Converted: {result}")] * 4)
    env = {"OPENAI_BASE_URL": openai_server.base_url}
    with fixed_ports(8885), serve_module("hello_world_a2a_with_metadata_langchain_server_lm_invoker", 8885, env=env):
        # Two runs: the second run's default request shows the override did not stick on the server.
        runs = [run_example("hello_world_a2a_with_metadata_langchain_client", env=env) for _ in range(2)]
    for run in runs:
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert lines[:4] == ["🚀 RunnableConfig Demo: Agent Defaults vs Runtime Overrides", "=" * 60,
                             "📊 Test 1: Agent Defaults", "Query: Convert 100 USD to EUR"]
        test2 = lines.index("📊 Test 2: Runtime Override")
        assert lines[test2 - 2:test2] == ["", ""]
        assert lines[test2 + 1:test2 + 3] == ["Query: Convert 100 USD to EUR",
                                              "Metadata: Overriding to standard_business tenant"]
        assert PREMIUM in lines[:test2] and STANDARD not in lines[:test2]
        assert STANDARD in lines[test2:] and PREMIUM not in lines[test2:]
        assert lines[-1] == "✅ Demo completed! Notice different rates between premium_corp and standard_business."
        # The server echoes the request's configuration; the client shows its key masked.
        assert "'auth_key': '***'" in run.stdout
        assert "everyday_pin_790" not in run.stdout and "bronze_pass_907" not in run.stdout
    assert openai_server.exhausted == 0


def test_server_key_settings_replace_the_demo_keys(openai_server, run_example):
    """With the tool's key table set, the server's default key and the client's override key follow it."""
    openai_server.script(*[tool_call("currency_exchange", CONVERT), answer_from_tool("Converted: {result}")] * 2)
    env = {"OPENAI_BASE_URL": openai_server.base_url,
           "CURRENCY_EXCHANGE_TENANT_KEYS": '{"premium_corp": "p-key-1", "standard_business": "s-key-2"}'}
    with fixed_ports(8885), serve_module("hello_world_a2a_with_metadata_langchain_server_lm_invoker", 8885, env=env):
        run = run_example("hello_world_a2a_with_metadata_langchain_client", env=env)
    assert run.returncode == 0, run.stderr
    assert PREMIUM in run.stdout and STANDARD in run.stdout
    assert "s-key-2" not in run.stdout
