"""A scripted ADK model, so real ADK agents and runners run offline in tests.

`ScriptedAdkModel` is a `google.adk.models.BaseLlm` registered in ADK's
`LLMRegistry` for every model name matching "scripted-.*". An `LlmAgent` built
with such a name (directly or through `GoogleADKAgent(model=...)`) runs with a
real `Runner`, real sessions and real tools; only the model's replies come
from a script.

    import scripted_adk_models as sam

    script = sam.use_script([
        sam.call("add", {"a": 1, "b": 2}),   # the model calls the tool `add`
        "The sum is 3.",                      # then answers with this text
    ])                                        # for model "scripted-model"
    agent = GoogleADKAgent(name="A", instruction="...", model="scripted-model", tools=[add])
    ...
    script.requests                # every LlmRequest the model received, in order
    script.tool_names()            # tool declarations of the last request
    script.function_responses()    # the tool results the model was sent last

One reply per model call, taken in order. A reply is:

- a text: the model answers with one text part;
- a `google.genai.types.Part` (e.g. `call(...)`, `text_part(...)`), or a list of
  texts and parts: one response holding those parts in that order (several
  `call(...)` entries are parallel function calls);
- an exception instance: the model call raises it;
- `stream("a", "b", ...)`: partial text responses, then the whole text as one
  final response (as ADK's Gemini model streams); an exception instance among
  the chunks is raised at that point, ending the stream mid-way;
- an `LlmResponse`: yielded unchanged;
- a callable taking the `LlmRequest`: its result is used as the reply (for
  answers that depend on what the model was sent).

Scripts are kept per model name (`use_script(replies, model="scripted-x")`),
so a tree of agents can give each model its own script. A model call after the
script has run out raises `ScriptExhausted`, naming the model, so a test that
expected fewer calls fails loudly instead of hanging or looping.
"""

from __future__ import annotations

from typing import Any, AsyncGenerator

from google.adk.models import BaseLlm, LlmRequest, LlmResponse
from google.adk.models.registry import LLMRegistry
from google.genai import types

__all__ = [
    "DEFAULT_MODEL",
    "Script",
    "ScriptExhausted",
    "ScriptedAdkModel",
    "Stream",
    "call",
    "clear_scripts",
    "serve_model_name",
    "stream",
    "text_part",
    "use_script",
]

DEFAULT_MODEL = "scripted-model"


class ScriptExhausted(AssertionError):
    """The model was called more often than its script has replies."""


class Stream:
    """A reply streamed as partial texts, then sent whole as the final response."""

    def __init__(self, *chunks: str | BaseException):
        self.chunks = list(chunks)


def stream(*chunks: str | BaseException) -> Stream:
    return Stream(*chunks)


def call(name: str, args: dict[str, Any] | None = None, *, id: str | None = None) -> types.Part:
    """A function-call part; ADK gives it an id when none is set."""
    return types.Part(function_call=types.FunctionCall(name=name, args=args, id=id))


def text_part(text: str) -> types.Part:
    return types.Part(text=text)


class Script:
    """The replies of one model name and the requests it received."""

    def __init__(self, model: str, replies: list[Any]):
        self.model = model
        self.replies = list(replies)
        self.requests: list[LlmRequest] = []

    def next_reply(self, request: LlmRequest) -> Any:
        self.requests.append(request)
        if not self.replies:
            raise ScriptExhausted(
                f"scripted model {self.model!r} was called {len(self.requests)} times; "
                "its script has no reply left"
            )
        reply = self.replies.pop(0)
        return reply(request) if callable(reply) else reply

    # Readers of what the model was sent ------------------------------------

    def tool_names(self, index: int = -1) -> list[str]:
        """Names of the function declarations in the request at `index`."""
        config = self.requests[index].config
        names: list[str] = []
        for tool in (config.tools or []) if config else []:
            names.extend(d.name for d in (tool.function_declarations or []))
        return names

    def function_responses(self, index: int = -1) -> list[types.FunctionResponse]:
        """Function responses in the last content of the request at `index`."""
        contents = self.requests[index].contents
        if not contents or not contents[-1].parts:
            return []
        return [p.function_response for p in contents[-1].parts if p.function_response]

    def user_texts(self, index: int = -1) -> list[str]:
        """Texts of the user contents of the request at `index`, in order."""
        return [
            p.text
            for c in self.requests[index].contents
            if c.role == "user"
            for p in (c.parts or [])
            if p.text is not None
        ]


_scripts: dict[str, Script] = {}


def use_script(replies: list[Any], model: str = DEFAULT_MODEL) -> Script:
    """Sets (replacing any earlier one) and returns the script of `model`."""
    if not model.startswith("scripted-") and model not in _served_names:
        raise ValueError(f"scripted model names start with 'scripted-', got {model!r}")
    script = _scripts[model] = Script(model, replies)
    return script


def clear_scripts() -> None:
    _scripts.clear()


def _parts(reply: Any) -> list[types.Part]:
    items = reply if isinstance(reply, list) else [reply]
    parts = []
    for item in items:
        if isinstance(item, str):
            parts.append(types.Part(text=item))
        elif isinstance(item, types.Part):
            parts.append(item)
        else:
            raise TypeError(f"unsupported scripted reply item: {item!r}")
    return parts


def _model_response(parts: list[types.Part], **fields: Any) -> LlmResponse:
    return LlmResponse(content=types.Content(role="model", parts=parts), **fields)


class ScriptedAdkModel(BaseLlm):
    """ADK model whose replies come from the script of its model name."""

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"scripted-.*"]

    async def generate_content_async(
        self, llm_request: LlmRequest, stream: bool = False
    ) -> AsyncGenerator[LlmResponse, None]:
        script = _scripts.get(self.model)
        if script is None:
            raise ScriptExhausted(f"no script set for scripted model {self.model!r}")
        reply = script.next_reply(llm_request)
        if isinstance(reply, BaseException):
            raise reply
        if isinstance(reply, LlmResponse):
            yield reply
        elif isinstance(reply, Stream):
            for chunk in reply.chunks:
                if isinstance(chunk, BaseException):
                    raise chunk
                yield _model_response([types.Part(text=chunk)], partial=True)
            yield _model_response([types.Part(text="".join(reply.chunks))])
        else:
            yield _model_response(_parts(reply))


LLMRegistry.register(ScriptedAdkModel)
# `resolve` is cached; a name resolved before registration would stay unknown.
LLMRegistry.resolve.cache_clear()

_served_names: set[str] = set()


def serve_model_name(model: str) -> None:
    """Makes the scripted model answer for `model` too, a real model id such as
    "gemini-2.0-flash" (for programs that name their model themselves); its
    script is then set with `use_script(replies, model=model)`."""
    import re

    class NamedScriptedAdkModel(ScriptedAdkModel):
        @classmethod
        def supported_models(cls) -> list[str]:
            return [re.escape(model)]

    from google.adk.models import registry

    # The registry takes the first pattern that matches, and ADK's own "gemini-.*"
    # comes first: put this exact name before it.
    others = dict(registry._llm_registry_dict)
    registry._llm_registry_dict.clear()
    LLMRegistry.register(NamedScriptedAdkModel)
    registry._llm_registry_dict.update({k: v for k, v in others.items() if k not in registry._llm_registry_dict})
    LLMRegistry.resolve.cache_clear()
    _served_names.add(model)
