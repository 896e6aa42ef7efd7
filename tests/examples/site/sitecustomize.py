"""Test-only start-up of example programs run by tests/examples/harness.py.

Python imports this module at start-up because the harness puts its folder on
the program's PYTHONPATH. It does nothing unless the harness asks:

- VESK_TEST_ADK_SCRIPT names a JSON file {"model", "replies", "log"}: the
  scripted ADK model answers for that model id with those replies, and what it
  was sent is written to the "log" file when the program ends.
- VESK_TEST_MCP_INHERIT_PYTHONPATH: MCP servers that a program starts over stdio
  inherit PYTHONPATH, so they import the developer build as the program does
  (the MCP SDK passes a child only a few variables, PYTHONPATH not among them;
  an installed package needs none), and a sanitized run's settings
  (tests/sanitizer_env.py).
"""

import json
import os


def _inherit_pythonpath_in_mcp_servers() -> None:
    from mcp.client import stdio

    import sanitizer_env

    # With the path, a sanitized run's settings, without which the child
    # cannot load the sanitized build.
    for name in ("PYTHONPATH", *sanitizer_env.VARIABLES):
        if name not in stdio.DEFAULT_INHERITED_ENV_VARS:
            stdio.DEFAULT_INHERITED_ENV_VARS.append(name)


def _reply(entry, script_holder):
    from google.genai import types

    import scripted_adk_models as sam

    if isinstance(entry, str):
        return entry
    if isinstance(entry, list):
        return [_reply(item, script_holder) for item in entry]
    if "call" in entry:
        return sam.call(entry["call"], entry.get("args") or {})
    if "call_first_tool" in entry:
        args = entry["call_first_tool"]
        return lambda request: sam.call(script_holder[0].tool_names()[0], args)
    if "stream" in entry:
        return sam.stream(*entry["stream"])
    if "error" in entry:
        return RuntimeError(entry["error"])
    if "from_tool" in entry:
        template = entry["from_tool"]

        def from_tool(request):
            responses = script_holder[0].function_responses()
            result = responses[-1].response if responses else ""
            # A function tool answers {"result": ...}; an MCP tool also has "status".
            if isinstance(result, dict) and "result" in result:
                result = result["result"]
            return types.Part(text=template.format(result=result))

        return from_tool
    raise ValueError(f"unknown scripted ADK reply {entry!r}")


def _summary(request):
    from google.genai import types  # noqa: F401  (loaded with the request types)

    tools = []
    for tool in (request.config.tools or []) if request.config else []:
        tools.extend(d.name for d in (tool.function_declarations or []))
    responses = []
    for content in request.contents or []:
        for part in content.parts or []:
            if part.function_response is not None:
                responses.append({"name": part.function_response.name, "response": part.function_response.response})
    return {"tools": tools, "function_responses": responses}


def _serve_adk_script(path: str) -> None:
    import atexit

    import scripted_adk_models as sam

    with open(path, encoding="utf-8") as file:
        spec = json.load(file)
    holder = []
    sam.serve_model_name(spec["model"])
    script = sam.use_script([_reply(entry, holder) for entry in spec["replies"]], model=spec["model"])
    holder.append(script)

    def write_log():
        with open(spec["log"], "w", encoding="utf-8") as file:
            json.dump([_summary(r) for r in script.requests], file, default=str)

    atexit.register(write_log)


if os.environ.get("VESK_TEST_MCP_INHERIT_PYTHONPATH"):
    _inherit_pythonpath_in_mcp_servers()
if os.environ.get("VESK_TEST_ADK_SCRIPT"):
    _serve_adk_script(os.environ["VESK_TEST_ADK_SCRIPT"])
