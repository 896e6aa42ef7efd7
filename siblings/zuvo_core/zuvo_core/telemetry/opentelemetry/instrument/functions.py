"""`ZUVOFunctionsInstrumentor`: OpenTelemetry spans around calls of given functions and methods.

    ZUVOFunctionsInstrumentor().instrument(methods=[Agent.run, Agent.arun, Agent.from_config])

Each callable is replaced where it is defined (its class or module) by a wrapper that runs it in
a span named after its qualified name; coroutine functions and async generators stay what they
are (the span of an async generator covers its whole iteration). A callable listed again, or
listed through a subclass that inherits it, is wrapped once. `uninstrument` puts the originals
back.
"""

from __future__ import annotations

import functools
import importlib
import inspect
from collections.abc import Callable, Iterable
from typing import Any

from opentelemetry import trace

TRACER_NAME = "zuvo_core.telemetry.functions"


def _owner_of(function: Callable[..., Any]) -> Any:
    """The class or module whose namespace holds a function, found from its qualified name."""
    qualname = getattr(function, "__qualname__", "")
    module_name = getattr(function, "__module__", None)
    if not module_name or "<locals>" in qualname:
        return None
    try:
        owner: Any = importlib.import_module(module_name)
        for part in qualname.split(".")[:-1]:
            owner = getattr(owner, part)
    except (ImportError, AttributeError):
        return None
    return owner


def _locate(target: Callable[..., Any]) -> tuple[Any, str, Any, Callable[..., Any]] | None:
    """(owner, attribute name, the stored attribute, the function) of a callable to instrument."""
    if inspect.ismethod(target) and inspect.isclass(target.__self__):
        # A class-level method read from its class: find the class that defines it.
        function = target.__func__
        for klass in target.__self__.__mro__:
            stored = klass.__dict__.get(function.__name__)
            if isinstance(stored, classmethod) and stored.__func__ is function:
                return klass, function.__name__, stored, function
        return None
    owner = _owner_of(target)
    name = getattr(target, "__name__", None)
    if owner is None or name is None:
        return None
    stored = vars(owner).get(name)
    inner = stored.__func__ if isinstance(stored, (classmethod, staticmethod)) else stored
    if inner is not target:
        return None
    return owner, name, stored, target


def _traced(function: Callable[..., Any], tracer: trace.Tracer) -> Callable[..., Any]:
    name = getattr(function, "__qualname__", getattr(function, "__name__", "function"))
    attributes = {"code.function": getattr(function, "__name__", name), "code.namespace": function.__module__ or ""}

    if inspect.isasyncgenfunction(function):

        @functools.wraps(function)
        async def traced_agen(*args: Any, **kwargs: Any) -> Any:
            span = tracer.start_span(name, attributes=attributes)
            iterator = function(*args, **kwargs).__aiter__()
            try:
                while True:
                    # The span is current only while the generator runs, not while its consumer does.
                    with trace.use_span(span, end_on_exit=False, record_exception=True, set_status_on_exception=True):
                        try:
                            item = await iterator.__anext__()
                        except StopAsyncIteration:
                            return
                    yield item
            finally:
                aclose = getattr(iterator, "aclose", None)
                if aclose is not None:
                    await aclose()
                span.end()

        wrapper: Callable[..., Any] = traced_agen
    elif inspect.iscoroutinefunction(function):

        @functools.wraps(function)
        async def traced_coroutine(*args: Any, **kwargs: Any) -> Any:
            with tracer.start_as_current_span(name, attributes=attributes):
                return await function(*args, **kwargs)

        wrapper = traced_coroutine
    else:

        @functools.wraps(function)
        def traced_function(*args: Any, **kwargs: Any) -> Any:
            with tracer.start_as_current_span(name, attributes=attributes):
                return function(*args, **kwargs)

        wrapper = traced_function
    wrapper.__zuvo_traced__ = function  # type: ignore[attr-defined]
    return wrapper


class ZUVOFunctionsInstrumentor:
    """Traces the calls of the functions and methods given to `instrument`."""

    # (owner, attribute name) -> the attribute as it was, shared by every instrumentor.
    _originals: dict[tuple[Any, str], Any] = {}

    def __init__(self, tracer_provider: Any = None) -> None:
        self._tracer_provider = tracer_provider

    def instrument(self, methods: Iterable[Callable[..., Any]] = (), **kwargs: Any) -> list[Callable[..., Any]]:
        """Wrap each callable in place; returns the callables wrapped by this call.

        Callables whose home cannot be found (lambdas, nested functions, builtins) are skipped, and
        so are those already traced.
        """
        tracer = trace.get_tracer(TRACER_NAME, tracer_provider=self._tracer_provider)
        wrapped = []
        for target in methods:
            if getattr(target, "__zuvo_traced__", None) is not None:
                continue
            found = _locate(target)
            if found is None:
                continue
            owner, name, stored, function = found
            if (owner, name) in self._originals:
                continue
            traced = _traced(function, tracer)
            if isinstance(stored, classmethod):
                replacement: Any = classmethod(traced)
            elif isinstance(stored, staticmethod):
                replacement = staticmethod(traced)
            else:
                replacement = traced
            self._originals[(owner, name)] = stored
            setattr(owner, name, replacement)
            wrapped.append(function)
        return wrapped

    def uninstrument(self, **kwargs: Any) -> None:
        """Put every instrumented callable back as it was."""
        originals = type(self)._originals
        for (owner, name), stored in list(originals.items()):
            setattr(owner, name, stored)
            del originals[(owner, name)]
