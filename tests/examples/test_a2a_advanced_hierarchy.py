"""The three-level hierarchy server and its four-task client: artifacts made by
level-3 workers come back to the client, which describes them."""

import base64
import importlib

import pytest

from fixed_ports import fixed_ports


CSV_CASES = [
    # (decoded text, expected lines after the Description line)
    ("a\nb\nc\nd\n", ["  CSV Content (5 lines):", "    a", "    b", "    c", "    ... and 2 more lines", ""]),
    ("a\n \nc", ["  CSV Content (3 lines):", "    a", "    c", ""]),
    ("a\n", ["  CSV Content (2 lines):", "    a", ""]),
]


@pytest.mark.parametrize("text, expected", CSV_CASES)
def test_csv_preview(text, expected, capsys):
    client = importlib.import_module("vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_client")
    client.print_artifact_info({"name": "t.csv", "mime_type": "text/csv",
                                "file_data": base64.b64encode(text.encode()).decode()})
    assert capsys.readouterr().out.splitlines()[3:] == expected


@pytest.mark.parametrize("artifact, expected", [
    ({"file_data": "QUJD"}, ["  Name: unknown", "  Type: unknown", "  Description: No description",
                             "  File data size: 4 characters (base64 encoded)", ""]),
    ({"mime_type": "image/png", "file_data": "QUJD", "description": None},
     ["  Name: unknown", "  Type: image/png", "  Description: None", "  Image size: 3 bytes",
      "  Image format: image/png", ""]),
    ({"mime_type": "text/csv", "file_data": ""}, ["  Name: unknown", "  Type: text/csv",
                                                   "  Description: No description", "  No file data available", ""]),
])
def test_artifact_description(artifact, expected, capsys):
    client = importlib.import_module("vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_client")
    client.print_artifact_info(artifact)
    assert capsys.readouterr().out.splitlines() == expected


def test_undecodable_data_is_reported(capsys):
    client = importlib.import_module("vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_client")
    client.print_artifact_info({"mime_type": "text/csv", "file_data": "@@not base64@@"})
    out = capsys.readouterr().out.splitlines()
    assert out[3].startswith("  Could not decode file data: ") and out[4:] == [""]


def test_client_without_server(run_example):
    with fixed_ports(8888):
        run = run_example("hello_world_a2a_three_level_agent_hierarchy_client")
    assert run.returncode == 1
    assert run.stdout.splitlines()[-3:] == [
        "Discovering hierarchical coordinator...",
        "No agents found. Make sure the server is running on http://localhost:8888",
        "Start server with: python -m vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_server",
    ]
