"""The artifact commands and responses of tools, the error text and the delegation helpers."""

import base64
import inspect
import warnings

import pydantic
import pytest
from langgraph.types import Command

from vesk_agents.a2a.types import Artifact, ArtifactType
from vesk_agents.utils import artifact_helpers as ah
from vesk_agents.utils.artifact_helpers import (
    create_artifact_command,
    create_artifact_response,
    create_delegation_response_with_artifacts,
    create_error_response,
    create_multiple_artifacts_command,
    create_multiple_artifacts_response,
    create_text_artifact_response,
    extract_artifacts_from_agent_response,
)

CSV_BYTES = b"name,score\nada,3\n"
PAYLOAD = {
    "artifact_type": "file",
    "data": base64.b64encode(CSV_BYTES).decode(),
    "name": "data.csv",
    "description": "",
    "mime_type": "text/csv",
    "metadata": None,
}


STATE_ONLY = {"full_final_state": {"artifacts": [PAYLOAD]}}


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return fn(*args, **kwargs)


def test_module_shape():
    assert ah.__doc__ == "Utility functions for artifact handling in agent tools."
    assert not hasattr(ah, "__all__") and not hasattr(ah, "logger")
    assert isinstance(ah._default_handler, ah.ArtifactHandler)
    names = [n for n in vars(ah) if n.startswith(("create_", "extract_", "ArtifactHandler", "_default"))]
    assert names == [
        "ArtifactHandler",
        "_default_handler",
        "create_artifact_response",
        "create_text_artifact_response",
        "create_multiple_artifacts_response",
        "create_artifact_command",
        "create_multiple_artifacts_command",
        "create_error_response",
        "extract_artifacts_from_agent_response",
        "create_delegation_response_with_artifacts",
    ]


def test_artifact_command():
    command = create_artifact_command("Table ready", CSV_BYTES, "data.csv", mime_type="text/csv")
    assert isinstance(command, Command)
    assert command.update == {"result": "Table ready", "artifacts": [PAYLOAD]}
    assert list(command.update) == ["result", "artifacts"]
    assert command.goto == () and command.graph is None and command.resume is None


def test_artifact_command_metadata_is_the_callers_dictionary():
    delta = {"rows": 1}
    command = create_artifact_command("r", CSV_BYTES, "data.csv", metadata_update=delta)
    assert list(command.update) == ["result", "artifacts", "metadata"]
    assert command.update["metadata"] is delta


@pytest.mark.parametrize("delta", [None, {}])
def test_empty_metadata_adds_no_key(delta):
    assert "metadata" not in create_artifact_command("r", CSV_BYTES, "data.csv", metadata_update=delta).update


def test_module_handler_never_deduplicates():
    first = create_artifact_command("r", CSV_BYTES, "data.csv").update["artifacts"][0]
    second = create_artifact_command("r", CSV_BYTES, "data.csv").update["artifacts"][0]
    assert first == second and first is not second
    assert ah._default_handler.get_cache_size() == 0


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: create_artifact_command("r", 42, "a.bin"), TypeError),
        (lambda: create_artifact_command("r", "not base64", "a.png"), pydantic.ValidationError),
    ],
)
def test_handler_errors_pass_through(call, error):
    with pytest.raises(error):
        call()


def test_deprecated_artifact_response_matches_the_command():
    with pytest.warns(DeprecationWarning) as caught:
        line = inspect.currentframe().f_lineno + 1
        response = create_artifact_response("Table ready", CSV_BYTES, "data.csv", mime_type="text/csv")
    [warning] = caught.list
    assert (warning.filename, warning.lineno) == (__file__, line)
    assert "Use create_artifact_command(...) which returns a Command update." in str(warning.message)
    assert "0.5.0" in str(warning.message)
    assert type(response) is dict
    assert response == create_artifact_command("Table ready", CSV_BYTES, "data.csv", mime_type="text/csv").update


def test_deprecated_text_response():
    with pytest.warns(DeprecationWarning, match=r"Use create_artifact_command\(\.\.\.\) which handles text and binary"):
        response = create_text_artifact_response("Notes", "# Título", "notes.md")
    assert list(response) == ["result", "artifacts"]
    [artifact] = response["artifacts"]
    assert artifact["mime_type"] == "text/markdown"
    assert base64.b64decode(artifact["data"]) == "# Título".encode()


def test_deprecated_text_response_under_a_binary_type_takes_base64():
    assert quiet(create_text_artifact_response, "r", "YWJj", "a.png")["artifacts"][0]["data"] == "YWJj"


def test_deprecated_multiple_response_keeps_the_callers_list():
    items = [{"anything": 1}]
    with pytest.warns(DeprecationWarning, match="compose updates instead of dict responses"):
        response = create_multiple_artifacts_response("r", items)
    assert response == {"result": "r", "artifacts": items} and response["artifacts"] is items


@pytest.mark.parametrize("artifacts", [None, []])
def test_multiple_command_needs_artifacts(artifacts):
    with pytest.raises(ValueError, match=r"^At least one of 'artifacts' must be provided and non-empty$"):
        create_multiple_artifacts_command("r", artifacts)


def test_multiple_command_with_a_record_and_a_payload():
    record = Artifact(artifact_type=ArtifactType.DATA, data="YWJj", name="d.json", mime_type="application/json",
                      metadata={"rows": 2})  # fmt: skip
    extra = dict(PAYLOAD, extra_key="dropped")
    delta = {"k": "v"}
    command = create_multiple_artifacts_command("Two files", [record, extra], metadata_update=delta)
    assert list(command.update) == ["result", "artifacts", "metadata"]
    first, second = command.update["artifacts"]
    assert first == record.model_dump() and first["artifact_type"] == "data" and first["metadata"] == {"rows": 2}
    assert second == PAYLOAD
    assert command.update["metadata"] is delta


def test_multiple_command_fills_defaults_of_a_partial_payload():
    [payload] = create_multiple_artifacts_command("r", [{"data": "YWJj", "name": "a", "mime_type": "m"}]).update[
        "artifacts"
    ]
    assert payload == {"artifact_type": "file", "data": "YWJj", "name": "a", "description": "", "mime_type": "m",
                       "metadata": None}  # fmt: skip


@pytest.mark.parametrize(
    "item",
    [
        dict(PAYLOAD, data="not base64"),
        {"data": "YWJj", "mime_type": "m"},
        {"data": "YWJj", "name": "a"},
        {"data": b"raw", "artifact_name": "a.bin"},
    ],
)
def test_multiple_command_rejects_invalid_payloads(item):
    with pytest.raises(ValueError, match="^Invalid artifact dict: ") as caught:
        create_multiple_artifacts_command("r", [PAYLOAD, item])
    assert isinstance(caught.value.__cause__, pydantic.ValidationError)
    assert str(caught.value) == "Invalid artifact dict: " + str(caught.value.__cause__)


@pytest.mark.parametrize("item", ["text", 3, [PAYLOAD]])
def test_multiple_command_rejects_other_items(item):
    with pytest.raises(TypeError, match="^artifacts items must be Artifact or dict$"):
        create_multiple_artifacts_command("r", [item])


def test_error_response():
    assert create_error_response("file not found") == "Error: file not found"
    assert create_error_response("") == "Error: "


@pytest.mark.parametrize(
    "result, expected",
    [
        ("plain answer", ("plain answer", [])),
        (42, ("42", [])),
        ({"output": "answer"}, ("answer", [])),
        ({"output": {"nested": 1}}, ({"nested": 1}, [])),
        (STATE_ONLY, (str(STATE_ONLY), [PAYLOAD])),
        ({"output": "a", "full_final_state": {"artifacts": "not a list"}}, ("a", [])),
        ({"output": "a", "full_final_state": {}}, ("a", [])),
    ],
)
def test_extract_artifacts_from_agent_response(result, expected):
    assert extract_artifacts_from_agent_response(result) == expected


def test_extracted_list_is_the_states_own_list():
    artifacts = [PAYLOAD]
    result = {"output": "a", "full_final_state": {"artifacts": artifacts}}
    text, extracted = extract_artifacts_from_agent_response(result)
    assert extracted is artifacts


def test_extracted_empty_lists_are_new():
    assert extract_artifacts_from_agent_response("x")[1] is not extract_artifacts_from_agent_response("x")[1]


def test_delegation_response():
    command = create_delegation_response_with_artifacts("The weather is fine", [], "WeatherAgent")
    assert command.update == {"result": "[WeatherAgent] The weather is fine"}
    command = create_delegation_response_with_artifacts("text", [PAYLOAD])
    assert command.update == {"result": "text", "artifacts": [PAYLOAD]}
