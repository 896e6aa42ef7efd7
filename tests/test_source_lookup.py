"""Tools that look for the package's Python source are told it is compiled code.

Every module's file is the extension, so inspect answers as for any extension module
("source code not available") and names a file that exists; a function is a
compiled_function, which inspect names in its TypeError. The error types stay inspect's
own, which is what libraries that read a callable's source catch.
"""
import inspect
import os

import pytest
from langchain_core.runnables import RunnableLambda
from langchain_core.runnables.utils import get_function_nonlocals, get_lambda_source

import vesk_agents
from vesk_agents.agent import LangGraphReactAgent, base_agent
from vesk_agents.utils import langgraph as langgraph_utils
from vesk_agents.utils.artifact_helpers import create_error_response


def agent():
    return LangGraphReactAgent(name="a", instruction="b")


CASES = {
    "module": (lambda: base_agent, OSError, "source code not available"),
    "package": (lambda: langgraph_utils, OSError, "source code not available"),
    "class": (lambda: LangGraphReactAgent, OSError, "source code not available"),
    "function": (lambda: create_error_response, TypeError, "got compiled_function"),
    "method": (lambda: LangGraphReactAgent.arun, TypeError, "got compiled_function"),
    "bound method": (lambda: agent().arun_stream, TypeError, "got compiled_function"),
}


@pytest.mark.parametrize("name", CASES)
def test_getsource_says_the_code_is_compiled(name):
    make, error, text = CASES[name]
    obj = make()
    with pytest.raises(error, match=text):
        inspect.getsource(obj)
    if error is OSError:
        assert inspect.getsourcefile(obj) is None
        assert inspect.getfile(obj) == vesk_agents.__file__ and os.path.exists(vesk_agents.__file__)


def test_libraries_that_read_source_carry_on_without_it():
    method = agent().arun
    assert get_function_nonlocals(method) == []
    assert get_lambda_source(create_error_response) == "create_error_response"
    assert RunnableLambda(create_error_response).invoke("boom") == create_error_response("boom")
