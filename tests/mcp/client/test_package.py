"""vesk_agents.mcp.client and its ADK subpackage: exported names and the import guard."""

import os
import subprocess
import sys
import textwrap

import pytest
from mcp.types import EmbeddedResource, ImageContent

import vesk_agents.mcp.client as package
from vesk_agents.mcp.client import google_adk
from vesk_agents.mcp.client.google_adk import client as client_module
from vesk_agents.mcp.client.langchain import client as langchain_module

from bounds import scaled

GUARD_MESSAGE = "Google ADK is required to use GoogleADKMCPClient."


def test_package_exports_both_clients_in_order():
    assert package.__all__ == ["GoogleADKMCPClient", "LangchainMCPClient"]
    namespace = {}
    exec("from vesk_agents.mcp.client import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == package.__all__
    assert package.GoogleADKMCPClient is google_adk.GoogleADKMCPClient is client_module.GoogleADKMCPClient
    assert package.LangchainMCPClient is langchain_module.LangchainMCPClient


def test_adk_subpackage_exports_only_the_client():
    assert google_adk.__all__ == ["GoogleADKMCPClient"]
    assert client_module.GoogleADKMCPClient.__module__ == "vesk_agents.mcp.client.google_adk.client"


def test_client_module_defines_the_non_text_content_alias_and_no_logger():
    assert client_module.NonTextContent == ImageContent | EmbeddedResource
    assert not hasattr(client_module, "logger")


def _import_with_blocked(blocked: str, target: str, read: str = "") -> subprocess.CompletedProcess:
    # A None entry in sys.modules makes importing that module fail with ImportError.
    script = textwrap.dedent(
        f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import {target}
            {f"{target}.{read}" if read else "pass"}
        except ImportError as error:
            cause = error.__cause__
            print(type(error).__name__)
            print(error)
            print(type(cause).__name__ if cause is not None else "no cause")
            print({blocked!r} in str(cause))
        else:
            print("imported")
        """
    )
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                          timeout=scaled(120))


@pytest.mark.parametrize("blocked", ["google.adk.tools", "google.genai.types"])
@pytest.mark.parametrize(
    ("target", "read"),
    [("vesk_agents.mcp.client.google_adk.client", ""), ("vesk_agents.mcp.client", "GoogleADKMCPClient")],
)
def test_missing_adk_raises_the_guard_error_chained_to_the_failed_import(blocked, target, read):
    result = _import_with_blocked(blocked, target, read)

    kind, message, cause, names_blocked = result.stdout.splitlines()[-4:]
    assert kind == "ImportError"
    assert message.startswith(GUARD_MESSAGE + " ")
    assert "pip install google-adk" in message
    assert (cause, names_blocked) == ("ModuleNotFoundError", "True")


@pytest.mark.parametrize("target", ["vesk_agents.mcp.client", "vesk_agents.mcp.client.langchain"])
def test_the_langchain_client_needs_no_adk(target):
    # The ADK client is exported lazily: graph agents never import Google ADK.
    assert _import_with_blocked("google.adk.tools", target).stdout.splitlines()[-1] == "imported"


def test_missing_sibling_module_fails_with_its_own_import_error():
    result = _import_with_blocked("vesk_tools.mcp.client.client", "vesk_agents.mcp.client.google_adk.client")

    kind, message = result.stdout.splitlines()[-4:-2]
    assert kind == "ModuleNotFoundError", result.stdout + result.stderr
    assert "vesk_tools.mcp.client.client" in message
    assert GUARD_MESSAGE not in message


def test_langchain_client_is_the_sibling_class_on_every_path():
    import vesk_agents.mcp.client.langchain as langchain_package
    from vesk_tools.mcp.client.langchain.client import LangchainMCPClient

    assert langchain_package.__all__ == langchain_module.__all__ == ["LangchainMCPClient"]
    assert package.LangchainMCPClient is langchain_package.LangchainMCPClient is LangchainMCPClient
    assert langchain_module.LangchainMCPClient is LangchainMCPClient
    namespace = {}
    exec("from vesk_agents.mcp.client.langchain import *", namespace)
    assert [name for name in namespace if name != "__builtins__"] == ["LangchainMCPClient"]


async def test_configured_servers_without_tools_give_an_empty_list(tmp_path):
    from vesk_agents.mcp.client.langchain import LangchainMCPClient

    script = tmp_path / "no_tools.py"
    script.write_text("from mcp.server.fastmcp import FastMCP\nFastMCP('empty').run('stdio')\n")
    config = {"empty": {"transport": "stdio", "command": sys.executable, "args": [str(script)]}}

    assert await LangchainMCPClient(config).get_tools() == []
