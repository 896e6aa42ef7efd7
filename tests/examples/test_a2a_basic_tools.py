"""The A2A example servers whose tools hand the client artifacts, references or
a streamed inner run, each run as `python -m ...` on its port with the client
that talks to it as a second process."""

import base64
import re
import subprocess
import sys

import pytest

import harness as h
from fixed_ports import fixed_ports

PYTHON_M = "python -m vesk_agents.examples."
HELP = {
    "hello_world_a2a_langgraph_artifact_server": "Runs the LangGraph Weather A2A server.",
}


@pytest.mark.parametrize("module", sorted(HELP))
def test_help_prints_the_command_text_and_options(module):
    run = subprocess.run([sys.executable, "-m", f"vesk_agents.examples.{module}", "--help"],
                         env=h.program_env(), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"Usage: {PYTHON_M}{module}")
    assert run.stdout.split("\n\n", 1)[1] == (
        f"  {HELP[module]}\n\n"
        "Options:\n"
        "  --host TEXT     Host to bind the server to.\n"
        "  --port INTEGER  Port to bind the server to.\n"
        "  --help          Show this message and exit.\n"
    )


# ---------------------------------------------------------------- artifacts

TABLE_AND_IMAGE = h.tool_calls(("table_generator", {"rows": 5}), ("image_generator", {}))


def artifact_reports(stdout):
    """Name, type and the data line ("" when there is none) of every artifact report, in order."""
    return re.findall(r"^Name: (.*)\nType: (.*)\n((?:CSV Preview|Image size|File data|Could not).*)?", stdout, re.M)


def png_size(stdout):
    """The decoded size of the PNG data in the printed result."""
    data = re.search(r"'mime_type': 'image/png'.*?'file_data': '([A-Za-z0-9+/=]+)'", stdout).group(1)
    return len(base64.b64decode(data))


def test_artifact_client_reports_the_table_and_the_image(openai_server):
    with fixed_ports(8999), h.serve_module("hello_world_a2a_langgraph_artifact_server", 8999,
                                           openai=openai_server):
        openai_server.script(TABLE_AND_IMAGE, h.answer("Here are your table and image."))
        run = h.run_example("hello_world_a2a_langgraph_artifact_client", openai=openai_server)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith("Result: {'status': 'success'")
        assert "\n\n--- 2 Artifacts Received ---\n" in run.stdout
        assert run.stdout.endswith("---\n--- End Artifacts ---\n\n")
        # The CSV record reaches the client as a text artifact (readable text,
        # no file data), the PNG as file data that the client decodes.
        csv, image = artifact_reports(run.stdout)
        assert csv == ("sample_data.csv", "None", "")
        assert image[:2] == ("generated_image.png", "image/png")
        assert re.fullmatch(r"Image size: [1-9]\d* bytes", image[2])
        assert f"Image size: {png_size(run.stdout)} bytes" == image[2]

        openai_server.script(TABLE_AND_IMAGE, h.answer("Here are your table and image."))
        run = h.run_example("hello_world_a2a_langgraph_artifact_client_streaming", openai=openai_server)
    assert run.returncode == 0, run.stderr
    # Each artifact arrives in its own chunk, and the final answer carries both
    # under one closing line.
    assert run.stdout.count("\n--- Artifact Received ---\n") == 4
    assert run.stdout.count("--- End Artifact ---\n\n") == 3
    final = run.stdout[run.stdout.index("Here are your table and image.\n"):]
    assert [r[:2] for r in artifact_reports(final)] == [
        ("sample_data.csv", "None"), ("generated_image.png", "image/png")]
    assert final.endswith("Image size: 1842 bytes\n--- End Artifact ---\n\n".replace("1842", image[2].split()[2]))


@pytest.mark.parametrize("client", ["hello_world_a2a_langgraph_artifact_client",
                                    "hello_world_a2a_langgraph_artifact_client_streaming"])
def test_artifact_client_without_a_server_names_the_address_and_fails(client):
    with fixed_ports(8999):
        run = h.run_example(client, timeout=120)
    assert run.returncode == 1
    assert run.stdout == ""
    assert "No agent card found at http://localhost:8999: start its A2A server first." in run.stderr
