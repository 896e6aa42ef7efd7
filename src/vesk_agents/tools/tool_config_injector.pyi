"""Per-tool configuration for LangChain tools.

A tool class asks for a configuration by declaring ``tool_config_schema``, a pydantic model class.
``inject_config_methods_into_tool(tool, schema)`` equips one tool instance with
``set_tool_config``, ``get_default_config``, ``has_tool_config`` and ``get_tool_config``; graph agents
do this for every tool they accept that declares a schema, and store their ``tool_configs`` entry for
the tool as its default.

Inside its run a tool calls ``self.get_tool_config(config)`` with the run configuration it was called
with. The configuration of that call comes from the run's metadata: first the tool's own entry under
"tool_configs" (nested form, a dict of field values or a schema instance), then metadata keys named
like the schema's fields (flattened form), otherwise the agent-level default.

A field declared without a default value must be provided; a field with a default (None included) may
be left out and takes its default.

Request metadata reaches this resolution unchanged: an A2A caller's request metadata can set any
configurable field of a tool for its own request. Keep fields that callers must not choose out of a
tool's configuration schema."""

from langchain_core.tools.base import BaseTool
from logging import Logger
from pydantic.main import BaseModel
from typing import TypeVar


__all__ = [
    'inject_config_methods_into_tool',
    'CONFIG_SCHEMA_ATTR',
    'CONFIG_ATTR',
    'TOOL_CONFIG_SCHEMA_ATTR',
    'TOOL_CONFIGS_KEY',
]
logger: Logger
CONFIG_SCHEMA_ATTR: str
CONFIG_ATTR: str
TOOL_CONFIG_SCHEMA_ATTR: str
TOOL_CONFIGS_KEY: str
ConfigSchema = TypeVar('ConfigSchema', bound=BaseModel)

def inject_config_methods_into_tool(tool: BaseTool, config_schema: type[ConfigSchema]) -> None:
    """Equip one tool instance with a configuration of the given schema.

    Stores the schema in ``_config_schema``, no default in ``_config`` and attaches
    set_tool_config, get_default_config, has_tool_config and get_tool_config to the instance.
    Injecting a tool again replaces the schema, drops the default and installs new operations.
    Run metadata, request metadata from A2A callers included, can set any configurable field."""
