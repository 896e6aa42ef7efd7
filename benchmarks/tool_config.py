"""The cost of per-run tool configuration in one tool call.

Two LangChain tools with the same body, each called through `invoke` with the run
configuration a ReAct agent hands a tool call (metadata holding the merged values as
top-level keys and a "tool_configs" entry):

  plain        the tool ignores its configuration
  configured   the tool was equipped by inject_config_methods_into_tool and resolves
               its configuration with get_tool_config(config) on every call

Also the resolution alone (get_tool_config) for the nested, flattened and default
paths. Prints microseconds per call and the ratio configured / plain, best of rounds.
"""

import time

from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from pydantic import BaseModel

from vesk_agents.tools.tool_config_injector import inject_config_methods_into_tool

CALLS = 5_000
ROUNDS = 5


class SearchConfig(BaseModel):
    region: str
    timeout: int = 10
    api_key: str | None = None


class Plain(BaseTool):
    name: str = "search"
    description: str = "Searches."

    def _run(self, query: str, config: RunnableConfig) -> str:
        return query


class Configured(Plain):
    tool_config_schema: type[BaseModel] = SearchConfig

    def _run(self, query: str, config: RunnableConfig) -> str:
        chosen = self.get_tool_config(config)
        return query if chosen is None else chosen.region


def best(fn, calls=CALLS):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - start) / calls * 1e6)
    return min(times)


def main():
    plain, configured = Plain(), Configured()
    inject_config_methods_into_tool(configured, SearchConfig)
    configured.set_tool_config({"region": "eu"})
    run = {"metadata": {"tool_configs": {"search": {"region": "us"}}, "region": "us", "timeout": 5}}
    args = {"query": "q"}
    assert configured.invoke(args, config=run) == "us" and plain.invoke(args, config=run) == "q"

    plain_us = best(lambda: plain.invoke(args, config=run))
    configured_us = best(lambda: configured.invoke(args, config=run))
    print(f"tool call, plain:       {plain_us:8.2f} us")
    print(f"tool call, configured:  {configured_us:8.2f} us")
    print(f"ratio configured / plain: {configured_us / plain_us:.3f}")

    flattened = {"metadata": {"region": "us", "timeout": 5, "other": 1}}
    for label, config in [("nested", run), ("flattened", flattened), ("default", None)]:
        us = best(lambda: configured.get_tool_config(config), calls=CALLS * 4)
        print(f"get_tool_config, {label:9}: {us:8.2f} us ({us / plain_us:.3f} of a plain call)")


if __name__ == "__main__":
    main()
