"""Support for the tests of GoogleADKAgent's runs: agents over the scripted ADK
model, ADK events built by hand, and a runner that replays them.

Real runs use a real `Runner` over `scripted_adk_models`; `EventRunner` stands
in for the Runner only where a test needs event sequences that ADK itself
would never produce (events after a final one, calls with null arguments).
"""

from google.adk.events import Event
from google.genai.types import Content, FunctionCall, FunctionResponse, Part

from vesk_agents.agent import google_adk_agent as gaa

LOGGER = gaa.logger.name
MODEL = "scripted-model"


def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


def make_agent(**kwargs):
    """A GoogleADKAgent named "calc" on the scripted model, with the tool `add` unless told otherwise."""
    kwargs.setdefault("name", "calc")
    kwargs.setdefault("instruction", "Add numbers.")
    kwargs.setdefault("model", MODEL)
    kwargs.setdefault("tools", [add])
    return gaa.GoogleADKAgent(**kwargs)


def log_messages(caplog, level):
    """Messages the agent module logged at `level` (caplog must capture DEBUG for that logger)."""
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def stored_session(agent, session_id, user_id="default_user", app_name="vesk_agents_app"):
    return agent.session_service.get_session(app_name=app_name, user_id=user_id, session_id=session_id)


# ADK events built by hand --------------------------------------------------


def text(value):
    return Part(text=value)


def function_call(name, args=None):
    return Part(function_call=FunctionCall(name=name, args=args))


def function_response(name, response):
    return Part(function_response=FunctionResponse(name=name, response=response))


def event(*parts, partial=None, no_parts=False):
    """An event by "calc" holding `parts`; no parts at all gives content None, `no_parts` content whose parts are None."""
    if no_parts:
        return Event(author="calc", content=Content(role="model", parts=None), partial=partial)
    if not parts:
        return Event(author="calc", content=None, partial=partial)
    return Event(author="calc", content=Content(role="model", parts=list(parts)), partial=partial)


class EventRunner:
    """Stands for ADK's Runner class: `run_async` replays `items` (raising an
    exception instance among them) and records how far it was read and whether
    it was closed."""

    def __init__(self, items):
        self.items = list(items)
        self.made_with = None
        self.run_with = None
        self.read = 0
        self.closed = False

    def __call__(self, **kwargs):  # used in place of the class: Runner(agent=..., ...)
        self.made_with = kwargs
        return self

    async def run_async(self, **kwargs):
        self.run_with = kwargs
        try:
            for item in self.items:
                if isinstance(item, BaseException):
                    raise item
                self.read += 1
                yield item
        finally:
            self.closed = True
