"""BaseExecutor: an abstract contract of one synchronous and one asynchronous invocation."""

import inspect

import pytest

import vesk_agents.executor as executor_package
from vesk_agents.executor.base import BaseExecutor


class OnlyInvoke(BaseExecutor):
    def invoke(self, inputs, **kwargs):
        return {"output": inputs["input"]}


class Both(BaseExecutor):
    def invoke(self, inputs, **kwargs):
        return super().invoke(inputs, **kwargs)

    async def ainvoke(self, inputs, **kwargs):
        return await super().ainvoke(inputs, **kwargs)


def test_both_operations_are_abstract_and_the_package_exports_nothing():
    assert BaseExecutor.__abstractmethods__ == frozenset({"invoke", "ainvoke"})
    assert inspect.iscoroutinefunction(BaseExecutor.ainvoke)
    assert not [n for n, v in vars(executor_package).items() if not n.startswith("__") and not inspect.ismodule(v)]
    for cls in (BaseExecutor, OnlyInvoke):
        with pytest.raises(TypeError, match="Can't instantiate abstract class"):
            cls()


async def test_inherited_bodies_raise_and_the_async_one_only_when_awaited():
    executor = Both()
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement invoke\(\)$"):
        executor.invoke({"input": "x"})
    pending = BaseExecutor.ainvoke(executor, {"input": "x"})
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement ainvoke\(\)$"):
        await pending
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement ainvoke\(\)$"):
        await executor.ainvoke({"input": "x"})
