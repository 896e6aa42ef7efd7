"""LangChain tools generated from the tool listings that the platform lists for one app."""

from __future__ import annotations

from typing import Any

from langchain_core.tools import BaseTool, StructuredTool

from zuvo_connectors.connector import DEFAULT_MAX_ATTEMPTS, ZuvoConnector


class ZUVOConnectorToolGenerator:
    """Makes one LangChain tool per tool listing of app ``app_name``.

    A listing is ``{"name", "description", "endpoint", "input_schema"}`` (the last a JSON
    schema of the tool's arguments); calling a generated tool runs that endpoint of the app with
    the call's arguments and answers the endpoint's response mapping.
    """

    def __init__(self, api_base_url: str, api_key: str, app_name: str,
                 max_attempts: int = DEFAULT_MAX_ATTEMPTS) -> None:
        if not app_name:
            raise ValueError("app_name is required")
        self.connector = ZuvoConnector(api_base_url=api_base_url, api_key=api_key)
        self.app_name = app_name
        self.max_attempts = max_attempts

    def generate_tools(self) -> list[BaseTool]:
        return [self._make_tool(spec) for spec in self.connector.get_tool_specs(self.app_name, self.max_attempts)]

    def _make_tool(self, spec: dict[str, Any]) -> BaseTool:
        if not isinstance(spec, dict) or not spec.get("name"):
            raise ValueError(f"a tool listing of app '{self.app_name}' has no name")
        endpoint = spec.get("endpoint") or spec["name"]
        connector, app, attempts = self.connector, self.app_name, self.max_attempts

        def run(**arguments: Any) -> dict[str, Any]:
            response, _status = connector.execute(app, endpoint, max_attempts=attempts, input_=arguments)
            return response

        schema = spec.get("input_schema") or {"type": "object", "properties": {}}
        return StructuredTool(
            name=spec["name"],
            description=spec.get("description") or f"Run {endpoint} of {app}.",
            args_schema=schema,
            func=run,
        )
