"""The tool configuration injector: equipping tools, defaults and per-run resolution."""

import types

import pytest
from langchain_core.tools import BaseTool
from pydantic import BaseModel, ValidationError

from vesk_agents.tools import tool_config_injector as injector
from vesk_agents.tools.tool_config_injector import inject_config_methods_into_tool

LOGGER = injector.logger.name
OPERATIONS = ["set_tool_config", "get_default_config", "has_tool_config", "get_tool_config"]


class SearchConfig(BaseModel):
    region: str
    timeout: int = 10
    api_key: str | None = None


class OtherConfig(BaseModel):
    region: str = "x"


class Searcher(BaseTool):
    name: str = "search"
    description: str = "Searches."

    def _run(self, query: str = "") -> str:
        return query


@pytest.fixture
def tool():
    tool = Searcher()
    inject_config_methods_into_tool(tool, SearchConfig)
    return tool


@pytest.fixture
def logs(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def run(metadata):
    return {"metadata": metadata}


def test_module_exports_and_constants():
    assert injector.__all__ == ["inject_config_methods_into_tool", "CONFIG_SCHEMA_ATTR", "CONFIG_ATTR",
                                "TOOL_CONFIG_SCHEMA_ATTR", "TOOL_CONFIGS_KEY"]
    assert (injector.CONFIG_SCHEMA_ATTR, injector.CONFIG_ATTR, injector.TOOL_CONFIG_SCHEMA_ATTR,
            injector.TOOL_CONFIGS_KEY) == ("_config_schema", "_config", "tool_config_schema", "tool_configs")
    assert LOGGER == "vesk_agents.tools.tool_config_injector"
    assert "A2A caller" in injector.__doc__


def test_injection_equips_the_instance_with_plain_operations(tool, logs):
    assert tool._config_schema is SearchConfig and tool._config is None
    assert [name for name in vars(tool) if name in OPERATIONS] == OPERATIONS
    assert tool.set_tool_config.__qualname__ == "_create_tool_config_methods.<locals>.set_tool_config"
    other = Searcher(name="other")
    inject_config_methods_into_tool(other, SearchConfig)
    assert other.get_tool_config is not tool.get_tool_config
    assert "_config_schema" not in Searcher.model_fields and logs("DEBUG") == []


def test_a_second_injection_replaces_schema_default_and_operations(tool):
    tool.set_tool_config({"region": "eu"})
    first = tool.get_tool_config
    inject_config_methods_into_tool(tool, OtherConfig)
    assert (tool._config_schema, tool.get_default_config(), tool.has_tool_config()) == (OtherConfig, None, False)
    assert tool.get_tool_config is not first


def test_an_object_that_takes_no_attributes_fails_injection():
    with pytest.raises(AttributeError):
        inject_config_methods_into_tool(object(), SearchConfig)


def test_set_tool_config_validates_stores_and_clears(tool):
    tool.set_tool_config({"region": "eu"})
    assert tool.get_default_config() == SearchConfig(region="eu") and tool.has_tool_config()
    given = SearchConfig(region="us")
    tool.set_tool_config(given)
    assert tool.get_default_config() is given
    with pytest.raises(ValidationError):
        tool.set_tool_config({"timeout": 3})
    assert tool.get_default_config() is given
    tool.set_tool_config(None)
    assert (tool.get_default_config(), tool.has_tool_config()) == (None, False)


@pytest.mark.parametrize(("value", "type_name"), [(OtherConfig(), "OtherConfig"), (["eu"], "list"), ("eu", "str")])
def test_set_tool_config_refuses_other_values(tool, value, type_name):
    tool.set_tool_config({"region": "eu"})
    with pytest.raises(ValueError, match=f"^Config must be an instance of SearchConfig or dict, got {type_name}$"):
        tool.set_tool_config(value)
    assert tool.get_default_config() == SearchConfig(region="eu")


NESTED = SearchConfig(region="nested")


@pytest.mark.parametrize(
    ("config", "expected"),
    [
        (None, "default"),
        ({}, "default"),
        ({"configurable": {}}, "default"),
        (run("not a dict"), "default"),
        (run({}), "default"),
        (run({"tool_configs": {"search": {"region": "n"}}, "region": "f"}), SearchConfig(region="n")),
        (run({"tool_configs": {"search": {"timeout": "x"}}, "region": "f"}), SearchConfig(region="f")),
        (run({"tool_configs": {"search": "text"}, "region": "f"}), SearchConfig(region="f")),
        (run({"tool_configs": ["search"], "region": "f"}), SearchConfig(region="f")),
        (run({"tool_configs": {"Search": {"region": "n"}}}), "default"),
        (run({"region": "f", "other": 1}), SearchConfig(region="f", timeout=10)),
        (run({"region": None}), "default"),
        (run({"timeout": 5}), "default"),
    ],
    ids=["none", "empty", "no-metadata", "metadata-not-dict", "empty-metadata", "nested-first", "nested-invalid",
         "nested-text", "configs-not-dict", "other-name", "flattened", "none-value-validated", "missing-required"],
)
def test_get_tool_config_resolves_each_call_on_its_own(tool, config, expected):
    tool.set_tool_config({"region": "default"})
    got = tool.get_tool_config(config)
    assert got == (SearchConfig(region="default") if expected == "default" else expected)
    assert tool.get_tool_config() == SearchConfig(region="default")


def test_a_ready_nested_instance_is_returned_itself(tool):
    assert tool.get_tool_config(run({"tool_configs": {"search": NESTED}})) is NESTED
    assert Searcher().__dict__.get("_config_schema") is None
    assert injector._extract_runtime_config(Searcher(), run({"region": "x"})) is None


def test_read_path_logs_without_configuration_values(tool, logs):
    tool.get_tool_config(run({"tool_configs": {"search": {"region": 1, "api_key": "sk-secret"}}}))
    tool.get_tool_config(run({"timeout": 5, "api_key": "sk-secret"}))
    tool.get_tool_config(run({"region": "eu", "timeout": "sk-secret"}))
    tool.get_tool_config(run({"unrelated": "sk-secret", "more": 1}))
    tool.get_tool_config(run({}))

    assert logs("DEBUG") == [
        "Failed to validate nested config for tool 'search': 1 validation error for SearchConfig: region "
        "[type=string_type]",
        "No valid config fields found in flattened metadata for tool 'search'. Available metadata keys: "
        "['tool_configs'], Expected config fields: ['region', 'timeout', 'api_key']",
        "Failed to validate flattened config for tool 'search': 1 validation error for SearchConfig: timeout "
        "[type=int_parsing]",
        "No valid config fields found in flattened metadata for tool 'search'. Available metadata keys: "
        "['unrelated', 'more'], Expected config fields: ['region', 'timeout', 'api_key']",
    ]
    assert logs("WARNING") == ["Missing required fields for flattened config in tool 'search': {'region'}"]


class OldStyle:
    """A schema offering only the older field interface."""

    __fields__ = {"mode": types.SimpleNamespace(required=True), "depth": types.SimpleNamespace(required=False)}

    def __init__(self, **values):
        self.values = values


class NoFields:
    def __init__(self, **values):
        raise AssertionError("never built")


def test_field_interfaces_newer_first_then_older_then_none(logs):
    assert injector._get_config_field_names(SearchConfig) == ["region", "timeout", "api_key"]
    assert injector._get_required_field_names(SearchConfig) == {"region"}
    assert injector._get_config_field_names(OldStyle) == ["mode", "depth"]
    assert injector._get_required_field_names(OldStyle) == {"mode"}
    assert (injector._get_config_field_names(NoFields), injector._get_required_field_names(NoFields)) == ([], set())

    old, none = Searcher(name="old"), Searcher(name="none")
    inject_config_methods_into_tool(old, OldStyle)
    inject_config_methods_into_tool(none, NoFields)
    assert old.get_tool_config(run({"mode": "fast"})).values == {"mode": "fast"}
    assert none.get_tool_config(run({"anything": 1})) is None
    assert logs("DEBUG") == [] and logs("WARNING") == []
