"""The mem0 coordinator programs: four turns whose later answers come from what
the earlier turns left in the memory service (the scripted mem0 service)."""

import pytest

from fixed_ports import fixed_ports
from harness import Reply, answer, serve_module
from mem0_service import Mem0Service

TURNS = [
    ("--- Turn 1: Memory Introduction ---", "My name is Alex. I live in Singapore. Please remember this."),
    ("--- Turn 2: Memory Recall & Greeting ---", "Where do I live, and please greet me by name?"),
    ("--- Turn 3: Calculation & Location Facts ---",
     "Please calculate 15 * 23 and tell me some general facts about where I live."),
    ("--- Turn 4: Memory Recall of Previous Calculation ---",
     "What calculation did I ask for and what was the result?"),
]


def seen_text(request):
    return "\n".join(str(m.get("content")) for m in request.get("messages", []))


def recall(fact, known, unknown):
    """An answer that is `known` only when the model was sent `fact` (from the memory block)."""

    def reply(request) -> Reply:
        return answer(known if fact in seen_text(request) else unknown)

    return reply


def memory_script():
    return [
        answer("Noted, Alex."),
        recall("Singapore", "Hello Alex, you live in Singapore.", "I do not know where you live."),
        recall("Singapore", "15 * 23 = 345. Singapore is a city-state.", "15 * 23 = 345."),
        recall("15 * 23", "You asked for 15 * 23, which is 345.", "I do not remember a calculation."),
    ]


@pytest.fixture
def mem0():
    with Mem0Service() as service:
        yield service


def mem0_env(service, scratch):
    return {**service.client_env(), "MEM0_DIR": str(scratch / "mem0"), "MEM0_TELEMETRY": "False"}


def test_local_coordinator_answers_later_turns_from_memory(openai_server, run_example, mem0, tmp_path):
    openai_server.script(*memory_script())
    run = run_example("hello_world_mem0_coordinator", env=mem0_env(mem0, tmp_path))
    assert run.returncode == 0, run.stderr
    answers = ["Noted, Alex.", "Hello Alex, you live in Singapore.", "15 * 23 = 345. Singapore is a city-state.",
               "You asked for 15 * 23, which is 345."]
    expected = []
    for (header, question), text in zip(TURNS, answers):
        expected += ([""] if expected else []) + [header, f"Q: {question}", f"A: {text}"]
    assert run.stdout.splitlines() == expected
    # Each turn is a new thread: the first turn's question reaches later turns only through the memory.
    assert TURNS[0][1] in mem0.memories_of("demo-coordinator-1")
    assert openai_server.exhausted == 0


def test_local_coordinator_without_mem0_key_prints_nothing(run_example, tmp_path):
    run = run_example("hello_world_mem0_coordinator",
                      env={"MEM0_API_KEY": "", "MEM0_DIR": str(tmp_path), "MEM0_TELEMETRY": "False"})
    assert run.returncode != 0
    assert run.stdout == ""
    assert "MEM0_API_KEY is required but not set. Add it to your .env file and environment." in run.stderr


def test_a2a_coordinator_remembers_across_streamed_turns(openai_server, run_example, mem0, tmp_path):
    openai_server.script(*memory_script())
    env = {**mem0_env(mem0, tmp_path), "OPENAI_BASE_URL": openai_server.base_url}
    with fixed_ports(8002), serve_module("hello_world_a2a_mem0_coordinator_server", 8002, env=env):
        run = run_example("hello_world_a2a_mem0_coordinator_client", env=env)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:4] == [
        "🔍 Discovering Mem0 Memory-enabled Coordinator Agent...",
        "✅ Found agent: Mem0CoordinatorAgent",
        "   Description: A memory-enabled coordinator agent that can remember user information across conversations"
        " and delegate tasks to specialized sub-agents. It maintains long-term context using mem0 memory integration.",
        "   Skills: ['Task Coordination', 'Long-term Memory']",
    ]
    # Progress texts share a line; the final answer is marked and is the turn's full response.
    assert "✅ Hello Alex, you live in Singapore." in lines
    assert [line for line in lines if line.startswith("📝 Full response:")] == [
        "📝 Full response: Noted, Alex.",
        "📝 Full response: Hello Alex, you live in Singapore.",
        "📝 Full response: 15 * 23 = 345. Singapore is a city-state.",
        "📝 Full response: You asked for 15 * 23, which is 345.",
    ]
    assert lines.index("Memory stored: The agent should now remember your name and location") < lines.index(
        "TEST 2: Memory Recall & Greeting")
    assert lines[-1] == "- With valid API keys, you should see real-time content streaming"
    assert TURNS[0][1] in mem0.memories_of("a2a-mem0-coordinator")
    assert mem0.memories_of("demo-coordinator-1") == []


def test_a2a_memory_client_without_server(run_example):
    with fixed_ports(8002):
        run = run_example("hello_world_a2a_mem0_coordinator_client")
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        "🔍 Discovering Mem0 Memory-enabled Coordinator Agent...",
        "❌ No agents discovered. Make sure the Mem0 coordinator server is running on http://localhost:8002",
    ]
