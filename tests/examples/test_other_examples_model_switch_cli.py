"""The model-switch chat program, driven through its standard input: commands,
the menu, turns on the OpenAI and OpenAI-compatible roads, failed turns and the
history that every agent is handed."""

import subprocess
import sys

from bounds import scaled
import harness as h

HELP = [
    "",
    "Available commands:",
    "  /help    Show this help message",
    "  /switch  Switch to another model",
    "  /exit    Quit the chat",
    "Type anything else to chat with the assistant.",
    "",
]


def chat(openai_server, lines, env=None):
    settings = {"DEEPINFRA_BASE_URL": openai_server.base_url, "DEEPINFRA_API_KEY": "deepinfra-test-key"}
    settings.update(env or {})
    done = subprocess.run(
        [sys.executable, "-m", "vesk_agents.examples.hello_world_model_switch_cli"],
        input="".join(line + "\n" for line in lines),
        env=h.program_env(openai_server, settings),
        capture_output=True,
        text=True,
        timeout=scaled(120),
    )
    return done, done.stdout.replace("You: ", "You: \n").replace("Select model number: ", "Select model number: \n")


def menu(ids, current):
    return [f"Current model: {current}", "Available models:", *(f"  [{i}] {m}" for i, m in enumerate(ids, 1)),
            "Select model number: "]


def conversation(request):
    return [(m["role"], m["content"]) for m in request["messages"]]


def test_a_session_across_switches_keeps_the_conversation(openai_server):
    deepinfra = f"openai-compatible/{openai_server.base_url}:Qwen/Qwen3-30B-A3B"
    ids = [
        "openai/gpt-4.1", "google/gemini-2.5-flash", "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0",
        "google/gemini-2.5-pro", deepinfra,
        f"openai-compatible/{openai_server.base_url}:deepseek-ai/DeepSeek-V3",
        f"openai-compatible/{openai_server.base_url}:deepseek-ai/DeepSeek-R1-0528",
        "openai-compatible/https://vllm.example.com/v1/:Qwen/Qwen3-32B-AWQ",
        "openai-compatible/Qwen/Qwen3-30B-A3B",
        "azure-openai/https://example-resource.openai.azure.com:morvu-benchmark-gpt-4o-mini",
    ]
    openai_server.script(h.answer("Hello there."), h.failure(400, "model overloaded"), h.answer("Still here."))
    done, out = chat(openai_server, [
        "  /HELP ", "   ", "Hi", "/switch", " 5 ", "Fail now", "/SWITCH", "0", "/switch", "99999999999999999999",
        "/switch", "abc", "/switch", "3", "Again", "/Exit",
    ])
    assert done.returncode == 0, done.stderr
    lines = out.splitlines()
    assert lines[:11] == [
        "Welcome to the Hello World Model Switch CLI!",
        "🎯 Demonstrating Enhanced Credential Auto-Detection:",
        "  • AWS Bedrock with dictionary credentials",
        "  • Google Gemini with API key",
        "  • Google Gemini with service account file",
        "  • Legacy lm_api_key support still works!",
        "",
        "Available models: " + str(ids),
        "Loaded model: openai/gpt-4.1",
        "Type your message, or type /switch to change model, or /exit to quit or /help to show available commands.",
        "You: ",
    ]
    failed_turn, failed_switch = [line for line in lines if line.startswith("Error: ")]
    assert lines[11:] == [
        *HELP,
        "You: ",  # the blank input prints nothing
        "You: ",
        "Agent (openai/gpt-4.1): Hello there.",
        "You: ",
        *menu(ids, "openai/gpt-4.1"),
        f"Switched to model: {deepinfra}",
        "You: ",
        failed_turn,
        "You: ",
        *menu(ids, deepinfra), "Invalid selection. No switch performed.",
        "You: ",
        *menu(ids, deepinfra), "Invalid selection. No switch performed.",  # a number beyond any C integer
        "You: ",
        *menu(ids, deepinfra), "Invalid input. No switch performed.",
        "You: ",
        # Bedrock has no client here: the build failure is reported and the model stays.
        *menu(ids, deepinfra),
        failed_switch,
        "You: ",
        f"Agent ({deepinfra}): Still here.",
        "You: ",
        "Goodbye!",
    ]
    assert "model overloaded" in failed_turn
    assert failed_switch == (
        "Error: Failed to build LM Invoker from model 'bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0': "
        "Invalid model id 'bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0': unknown provider 'bedrock' "
        "(known: openai, openai-compatible, azure-openai, anthropic, google)"
    )
    first, failed, last = openai_server.requests
    assert first["model"] == "gpt-4.1" and first["temperature"] == 1.0
    assert conversation(first) == [("system", "You are a helpful assistant."), ("user", "Hi")]
    assert failed["model"] == "Qwen/Qwen3-30B-A3B"
    # The failed turn's message stays in the history without an answer.
    assert conversation(last)[-4:] == [
        ("user", "Hi"), ("assistant", "Hello there."), ("user", "Fail now"), ("user", "Again"),
    ]


def test_a_provider_without_a_client_here_fails_its_turn(openai_server):
    done, out = chat(openai_server, ["/switch", "2", "Hello", "/exit"])
    assert done.returncode == 0, done.stderr
    lines = out.splitlines()
    assert "Switched to model: google/gemini-2.5-flash" in lines
    [error] = [line for line in lines if line.startswith("Error: ")]
    assert "the provider 'google' is not supported" in error
    assert lines[-1] == "Goodbye!" and openai_server.requests == []


def test_model_table_settings():
    code = (
        "from vesk_agents.examples import hello_world_model_switch_cli as m\n"
        "ids = m.MODEL_IDS\n"
        "print(m.MODEL_CONFIGS[ids[2]].lm_credentials)\n"
        "print(m.MODEL_CONFIGS[ids[2]].lm_hyperparameters)\n"
        "print(m.MODEL_CONFIGS.get(ids[1]))\n"
        "print(m.MODEL_CONFIGS[ids[4]].lm_api_key, m.MODEL_CONFIGS[ids[8]].lm_base_url == m.DEEPINFRA_BASE_URL)\n"
        "print(m.make_agent(ids[0]).name)\n"
    )
    run = lambda env: subprocess.run([sys.executable, "-c", code], env=h.program_env(extra=env),  # noqa: E731
                                     capture_output=True, text=True, timeout=scaled(120))
    plain = run({})
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.splitlines() == [
        "None",  # no built-in Bedrock keys
        "{'temperature': 0.7, 'maxTokens': 1000}",
        "None",
        "None True",
        "HelloWorldAgent-openai/gpt-4.1",
    ]
    keyed = run({"BEDROCK_ACCESS_KEY_ID": "AKIA-test", "BEDROCK_SECRET_ACCESS_KEY": "secret-test"})
    assert keyed.stdout.splitlines()[0] == "{'access_key_id': 'AKIA-test', 'secret_access_key': 'secret-test'}"
