"""A served GoogleADKAgent closes ADK's generators at the end of each run, on the server's own task:
no "Failed to detach context" (OpenTelemetry 1.40 and later attach a context even without a tracer
provider), and with a tracer provider the run's spans end in order in one trace, a user's model's
span among them."""

import scripted_adk_models as sam
import a2a_calls
from adk_spans import LeavingAgent, adk_spans, assert_nested_in_order, run_model  # noqa: F401  (fixtures)
from vesk_agents.a2a.server.google_adk_executor import GoogleADKExecutor

MODEL = "scripted-served-spans"


async def test_a_served_run_ends_its_adk_spans_in_order_and_logs_no_error(served, adk_spans, run_model, logged_errors):
    sam.use_script(["Hello."], model=MODEL)
    model, model_spans = run_model
    agent = LeavingAgent(name="greeter", instruction="Greet.", model=model(MODEL))
    try:
        server = served(GoogleADKExecutor(agent), name="Greeter")
        reply = await a2a_calls.stream(server.card, "Hi")
        assert reply.errors == [] and reply.transport_error is None
        assert [p.root.text for a in reply.artifacts for p in a.artifact.parts] == ["Hello."]
        await agent.has_left()
    finally:
        sam.clear_scripts()
    assert logged_errors() == []
    if adk_spans.enabled:
        ended = adk_spans.finished()
        assert {"invocation", "agent_run [greeter]", "call_llm"} | model_spans <= {span.name for span in ended}
        assert_nested_in_order(ended)
