"""The toolkit's function type, through rt_test.functions.

Each C++ function there has a Python twin below with the same name and
signature that returns its parameters in order; calls are compared with the
twin's, so binding results and TypeError texts must match CPython's exactly.
"""

import abc
import asyncio
import copy
import functools
import gc
import inspect
import os
import pickle
import subprocess
import sys
import typing
import weakref
from unittest import mock

import pytest

import rt_test._runtime as runtime
import rt_test.functions as fn

from bounds import scaled


# ---------------------------------------------------------------- Python twins


def nothing():
    return None


def pos(a, b):
    return (a, b)


def defaults(a, b=10, *args, scale=1, **kwargs):
    return (a, b, args, scale, kwargs)


def many_defaults(a, b, c, d=4, e=5):
    return (a, b, c, d, e)


def wide(a, b, c, d, e, f, g=7, h=8):
    return (a, b, c, d, e, f, g, h)


def posonly(a, b, /, c):
    return (a, b, c)


def posonly_kw(a, /, **kwargs):
    return (a, kwargs)


def kwonly(a, *, k):
    return (a, k)


def kwonly_mixed(*, k=1, m, n):
    return (k, m, n)


def varargs(*args):
    return (args,)


def varkw(**kwargs):
    return (kwargs,)


def everything(a, /, b, c=3, *args, d, e=5, **kw):
    return (a, b, c, args, d, e, kw)


def annotated(x: int, y: str = "s", *rest: float, k: bool = True, **kw: object) -> list:
    return (x, y, rest, k, kw)


async def async_add(a, b=1):
    return a + b


async def count_up(n):
    yield n


class Derived:
    def method(self, x, y=2):
        return (self, x, y)


TWINS = {
    f.__name__: f
    for f in (
        nothing,
        pos,
        defaults,
        many_defaults,
        wide,
        posonly,
        posonly_kw,
        kwonly,
        kwonly_mixed,
        varargs,
        varkw,
        everything,
        annotated,
        async_add,
        count_up,
    )
}


def outcome(f, args, kwargs):
    """What a call gives: ("ok", result) or (exception type, message)."""
    try:
        return ("ok", f(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the exception is the result
        return (type(e), str(e))


# ---------------------------------------------------------------- binding

CALLS = [
    ("nothing", (), {}),
    ("nothing", (1,), {}),
    ("nothing", (), {"x": 1}),
    ("pos", (1, 2), {}),
    ("pos", (), {}),
    ("pos", (1,), {}),
    ("pos", (1, 2, 3), {}),
    ("pos", (1, 2, 3, 4), {}),
    ("pos", (), {"b": 2, "a": 1}),
    ("pos", (1,), {"a": 2}),
    ("pos", (1,), {"b": 2, "c": 3}),
    ("pos", (), {"b": 2}),
    ("pos", (1, 2), {1: 2}),
    ("defaults", (1,), {}),
    ("defaults", (), {}),
    ("defaults", (1, 2, 3, 4), {}),
    ("defaults", (1,), {"scale": 2}),
    ("defaults", (1, 2, 3), {"b": 4}),
    ("defaults", (1,), {"z": 9, "scale": 3}),
    ("defaults", (), {"a": 1, "b": 2, "args": 3, "kwargs": 4}),
    ("many_defaults", (1, 2, 3), {}),
    ("many_defaults", (1, 2, 3, 4, 5, 6), {}),
    ("many_defaults", (1,), {}),
    ("many_defaults", (), {}),
    ("many_defaults", (), {"e": 1}),
    ("many_defaults", (1, 2, 3, 4, 5, 6), {"x": 1}),
    ("wide", (1, 2, 3, 4, 5, 6), {}),
    ("wide", (1, 2, 3, 4, 5, 6, 7, 8), {}),
    ("wide", (1, 2, 3, 4, 5), {"f": 6, "h": 0}),
    ("wide", (1, 2, 3, 4, 5), {}),
    ("wide", tuple(range(9)), {}),
    ("posonly", (1, 2, 3), {}),
    ("posonly", (1, 2), {"c": 3}),
    ("posonly", (1,), {"b": 2, "c": 3}),
    ("posonly", (), {"a": 1, "b": 2, "c": 3}),
    ("posonly", (1, 2), {}),
    ("posonly", (1, 2, 3, 4), {}),
    ("posonly_kw", (1,), {"a": 2}),
    ("posonly_kw", (), {"a": 1}),
    ("kwonly", (1,), {"k": 2}),
    ("kwonly", (1,), {}),
    ("kwonly", (1, 2), {}),
    ("kwonly", (1, 2), {"k": 3}),
    ("kwonly", (), {"a": 1, "k": 2}),
    ("kwonly_mixed", (), {}),
    ("kwonly_mixed", (), {"m": 1}),
    ("kwonly_mixed", (), {"m": 1, "n": 2}),
    ("kwonly_mixed", (1,), {}),
    ("kwonly_mixed", (1,), {"m": 2}),
    ("kwonly_mixed", (1, 2), {"m": 2, "n": 3}),
    ("varargs", (), {}),
    ("varargs", (1, 2, 3), {}),
    ("varargs", (), {"x": 1}),
    ("varargs", (), {"args": 1}),
    ("varkw", (), {}),
    ("varkw", (), {"a": 1, "kwargs": 2}),
    ("varkw", (1,), {}),
    ("everything", (1, 2), {"d": 4}),
    ("everything", (1, 2, 3, 4, 5), {"d": 6, "e": 7, "f": 8, "a": 9}),
    ("everything", (1,), {"b": 2, "d": 3}),
    ("everything", (1,), {}),
    ("everything", (1, 2), {}),
    ("everything", (), {"b": 2}),
    ("everything", (1, 2), {"b": 3, "d": 4}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), CALLS)
def test_binding_matches_python(name, args, kwargs):
    expected = outcome(TWINS[name], args, kwargs)
    assert outcome(getattr(fn, name), args, kwargs) == expected


def test_binding_keeps_argument_objects():
    marker = object()
    a, b = fn.pos(marker, b=marker)
    assert a is marker and b is marker


def test_keyword_names_that_are_not_interned():
    name = "".join(["sca", "le"])  # a str equal to, but not the same object as, the parameter name
    assert fn.defaults(1, **{name: 5}) == (1, 10, (), 5, {})


def test_defaults_are_shared_objects_like_python():
    first = fn.defaults(1)[4]
    second = fn.defaults(1)[4]
    assert first == second == {}
    assert first is not second  # **kwargs is a new dict per call


def _norm(value, instance):
    return tuple("self" if v is instance else v for v in value) if isinstance(value, tuple) else value


METHOD_CALLS = [
    ((1,), {}),
    ((1, 3), {}),
    ((), {}),
    ((1, 2, 3), {}),
    ((), {"x": 1, "y": 5}),
    ((1,), {"x": 2}),
    ((1,), {"self": 2}),
    ((1,), {"z": 2}),
]


@pytest.mark.parametrize(("args", "kwargs"), METHOD_CALLS)
def test_method_binding_matches_python(args, kwargs):
    ours, twin = fn.Derived(), Derived()
    got = outcome(ours.method, args, kwargs)
    expected = outcome(twin.method, args, kwargs)
    assert (got[0], _norm(got[1], ours)) == (expected[0], _norm(expected[1], twin))
    # Called on the class, the instance is the first argument.
    got = outcome(fn.Derived.method, (ours, *args), kwargs)
    expected = outcome(Derived.method, (twin, *args), kwargs)
    assert (got[0], _norm(got[1], ours)) == (expected[0], _norm(expected[1], twin))


def test_unbound_method_call_without_instance_matches_python():
    assert outcome(fn.Derived.method, (), {}) == outcome(Derived.method, (), {})


def test_args_get_reads_slots_by_name():
    assert fn.by_name(1) == (2, 1, {})
    assert fn.by_name(1, z=3, y=4) == (4, 1, {"z": 3})


def test_args_data_is_the_attached_object():
    assert fn.with_data() == "attached"


# ---------------------------------------------------------------- errors


def test_cpp_exceptions_become_python_errors():
    with pytest.raises(ValueError, match="^boom$"):
        fn.fails("boom")
    with pytest.raises(RuntimeError, match="^plain C\\+\\+ failure$"):
        fn.fails_cpp()


def test_recursion_is_guarded():
    # In a fresh process: the first C++ exception of a process may be the one
    # raised at the recursion limit.
    code = (
        "import rt_test.functions as fn\n"
        "try:\n"
        "    fn.recurse()\n"
        "except RecursionError as e:\n"
        "    print(type(e).__name__, e)\n"
        "print(fn.pos(1, 2))\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=scaled(60))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "RecursionError maximum recursion depth exceeded while calling a Python object",
        "(1, 2)",
    ]


@pytest.mark.parametrize(
    ("which", "message"),
    [
        ("default_order", "non-default argument 'b' follows default argument"),
        ("duplicate", "duplicate argument 'a'"),
        ("bare_star", "named arguments must follow bare *"),
        ("after_kwargs", "no parameter may follow **kw"),
        ("two_stars", "* argument may appear only once"),
        ("posonly_first", "at least one argument must precede /"),
        ("posonly_after_star", "'/' must come once, before '*'"),
    ],
)
def test_malformed_signatures_are_refused(which, message):
    with pytest.raises(ValueError) as info:
        fn.bad_signature(which)
    assert str(info.value) == f"bad(): {message}"


# ---------------------------------------------------------------- descriptors


def test_binds_like_a_python_function():
    d = fn.Derived()
    raw = fn.Derived.__dict__["method"]
    assert fn.Derived.method is raw  # no unbound-method wrapper on the class
    assert raw.__get__(None, fn.Derived) is raw
    bound = d.method
    assert bound.__func__ is raw and bound.__self__ is d
    assert bound(5) == (d, 5, 2)
    assert d.method != fn.Derived().method
    assert d.method == d.method


def test_classmethod_staticmethod_property():
    class Sub(fn.Derived):
        pass

    assert fn.Derived.make(3) == (fn.Derived, 3)
    assert fn.Derived().make(3) == (fn.Derived, 3)
    assert Sub.make(1) == (Sub, 1)
    assert fn.Derived.twice(4) == 8
    assert fn.Derived().twice(5) == 10
    assert fn.Derived().answer == 42


def test_binds_in_a_python_class_namespace():
    class Py:
        as_method = fn.pos
        as_class_method = classmethod(fn.pos)
        as_static_method = staticmethod(fn.pos)
        as_property = property(fn.varargs)

    p = Py()
    assert p.as_method(1) == (p, 1)
    assert Py.as_class_method(1) == (Py, 1)
    assert p.as_static_method(1, 2) == (1, 2)
    assert p.as_property == ((p,),)


# ---------------------------------------------------------------- introspection


@pytest.mark.parametrize("name", sorted(TWINS))
def test_signature_matches_python(name):
    ours, twin = getattr(fn, name), TWINS[name]
    assert inspect.signature(ours) == inspect.signature(twin)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))


@pytest.mark.parametrize("name", sorted(TWINS))
def test_defaults_and_annotations_match_python(name):
    ours, twin = getattr(fn, name), TWINS[name]
    assert ours.__defaults__ == twin.__defaults__
    assert ours.__kwdefaults__ == twin.__kwdefaults__
    assert ours.__annotations__ == twin.__annotations__
    assert list(ours.__annotations__) == list(twin.__annotations__)


_CODE_FLAGS = inspect.CO_VARARGS | inspect.CO_VARKEYWORDS | inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR


@pytest.mark.parametrize("name", sorted(TWINS))
def test_stand_in_code_matches_python(name):
    ours, twin = getattr(fn, name).__code__, TWINS[name].__code__
    assert ours.co_name == twin.co_name
    assert ours.co_qualname == twin.co_qualname
    assert ours.co_argcount == twin.co_argcount
    assert ours.co_posonlyargcount == twin.co_posonlyargcount
    assert ours.co_kwonlyargcount == twin.co_kwonlyargcount
    n = twin.co_argcount + twin.co_kwonlyargcount
    n += bool(twin.co_flags & inspect.CO_VARARGS) + bool(twin.co_flags & inspect.CO_VARKEYWORDS)
    assert ours.co_varnames[:n] == twin.co_varnames[:n]
    assert ours.co_flags & _CODE_FLAGS == twin.co_flags & _CODE_FLAGS
    assert getattr(fn, name).__code__ is ours  # built once


@pytest.mark.parametrize("name", sorted(TWINS))
def test_signature_from_code_alone_matches_python(name):
    # Without __signature__, inspect treats the function as function-like
    # (__code__, __defaults__, __kwdefaults__, __annotations__).
    f = getattr(fn, name)
    try:
        f.__signature__ = None
        assert inspect.signature(f) == inspect.signature(TWINS[name])
    finally:
        del f.__signature__


def test_bound_method_signature_drops_self():
    assert inspect.signature(fn.Derived().method) == inspect.signature(Derived().method)
    assert str(inspect.signature(fn.Derived.make)) == "(value)"


def test_signature_is_cached_settable_and_deletable():
    f = fn.fresh()
    assert f.__signature__ is f.__signature__
    replacement = inspect.Signature()
    f.__signature__ = replacement
    assert inspect.signature(f) is replacement
    del f.__signature__
    assert str(inspect.signature(f)) == "(x, y=1)"


def test_names_doc_module_and_globals():
    f = fn.annotated
    assert (f.__name__, f.__qualname__, f.__module__) == ("annotated", "annotated", "rt_test.functions")
    assert f.__doc__ == "An annotated function."
    assert fn.pos.__doc__ is None
    assert f.__globals__ is vars(fn)
    assert typing.get_type_hints(f) == typing.get_type_hints(annotated)
    assert fn.Derived.method.__qualname__ == "Derived.method"
    assert fn.Derived.method.__module__ == "rt_test.functions"
    assert isinstance(f, runtime.compiled_function)
    assert repr(f) == f"<function annotated at {hex(id(f))}>"


def test_attributes_are_writable_like_python():
    f = fn.fresh()
    f.__name__ = "renamed"
    f.__qualname__ = "Outer.renamed"
    f.__module__ = "elsewhere"
    f.__doc__ = "New doc."
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == ("renamed", "Outer.renamed", "elsewhere", "New doc.")
    assert repr(f).startswith("<function Outer.renamed at ")
    f.anything = 1
    assert vars(f) == {"anything": 1}
    # Binding errors use the current __qualname__, as CPython does.
    with pytest.raises(TypeError, match=r"^Outer\.renamed\(\) missing 1 required positional argument: 'x'$"):
        f()
    f.__annotations__ = {"x": int}
    assert f.__annotations__ == {"x": int}


@pytest.mark.parametrize(("attribute", "value"), [("__name__", 1), ("__qualname__", None), ("__annotations__", [])])
def test_attribute_type_errors_match_python(attribute, value):
    with pytest.raises(TypeError) as expected:
        setattr(lambda: None, attribute, value)
    with pytest.raises(TypeError) as got:
        setattr(fn.fresh(), attribute, value)
    assert str(got.value) == str(expected.value)


def test_weakref_and_garbage_collection():
    f = fn.fresh()
    f.cycle = f
    ref = weakref.ref(f)
    del f
    gc.collect()
    assert ref() is None


def test_abstract_methods_in_a_cpp_abc():
    assert fn.Abstract.run.__isabstractmethod__ is True
    assert fn.Abstract.__abstractmethods__ == frozenset({"run", "arun"})

    class PyAbstract(abc.ABC):
        @abc.abstractmethod
        def run(self): ...

        @abc.abstractmethod
        async def arun(self): ...

    class PyHalfDone(PyAbstract):
        def run(self):
            return "run"

    for ours, twin in ((fn.Abstract, PyAbstract), (fn.HalfDone, PyHalfDone)):
        with pytest.raises(TypeError) as expected:
            twin()
        with pytest.raises(TypeError) as got:
            ours()
        assert str(got.value) == str(expected.value).replace("PyAbstract", "Abstract").replace("PyHalfDone", "HalfDone")

    class Done(fn.HalfDone):
        async def arun(self):
            return "done"

    assert Done().run() == "run"
    assert asyncio.run(Done().arun()) == "done"


def test_abstractmethod_on_a_function_in_a_python_abc():
    class Base(abc.ABC):
        run = abc.abstractmethod(fn.fresh())

    with pytest.raises(TypeError, match="abstract method run"):
        Base()

    class Impl(Base):
        def run(self):
            return 1

    assert Impl().run() == 1


def test_functools_wraps_a_cpp_function():
    @functools.wraps(fn.annotated)
    def wrapper(*args, **kwargs):
        return fn.annotated(*args, **kwargs)

    assert wrapper.__name__ == "annotated"
    assert wrapper.__qualname__ == "annotated"
    assert wrapper.__module__ == "rt_test.functions"
    assert wrapper.__doc__ == "An annotated function."
    assert wrapper.__annotations__ == annotated.__annotations__
    assert wrapper.__wrapped__ is fn.annotated
    assert inspect.signature(wrapper) == inspect.signature(annotated)
    assert wrapper(1) == (1, "s", (), True, {})


def test_functools_update_wrapper_onto_a_cpp_function():
    def original(x, y=1):
        """Original doc."""

    original.extra = "copied"
    f = functools.update_wrapper(fn.fresh(), original)
    assert (f.__name__, f.__doc__, f.__wrapped__, f.extra) == ("original", "Original doc.", original, "copied")
    assert f.__qualname__.endswith("<locals>.original")


def test_pickles_by_reference():
    for f in (fn.pos, fn.async_add, fn.Derived.method):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.copy(f) is f and copy.deepcopy(f) is f
    d = fn.Derived()
    restored = pickle.loads(pickle.dumps(d.method))
    assert restored.__func__ is fn.Derived.method and isinstance(restored.__self__, fn.Derived)


def test_pickling_a_function_not_reachable_by_its_name_fails_like_python():
    f = fn.fresh()  # its qualname "fresh" names the factory, not f
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(f)


# ---------------------------------------------------------------- async


def test_coroutine_function_detection():
    d = fn.Derived()
    for f in (fn.async_add, d.arun, fn.Derived.arun):
        assert asyncio.iscoroutinefunction(f)
        assert inspect.iscoroutinefunction(f)
        assert not inspect.isasyncgenfunction(f)
    assert inspect.isasyncgenfunction(fn.count_up)
    assert not inspect.iscoroutinefunction(fn.count_up)
    assert not asyncio.iscoroutinefunction(fn.count_up)
    for f in (fn.pos, d.method):
        assert not asyncio.iscoroutinefunction(f)
        assert not inspect.iscoroutinefunction(f)
    assert not hasattr(fn.pos, "_is_coroutine")
    assert fn.async_add._is_coroutine is asyncio.coroutines._is_coroutine


async def test_async_functions_run():
    assert await fn.async_add(2) == 3
    assert await fn.async_add(2, b=5) == 7
    assert await fn.async_sleep_add(1, 2) == 3
    d = fn.Derived()
    assert await d.arun(4) == (d, 4)
    assert [x async for x in fn.count_up(3)] == [0, 1, 2]
    assert await asyncio.gather(fn.async_add(1), fn.async_sleep_add(2, 2)) == [2, 4]
    wide = [object() for _ in range(7)]
    assert await asyncio.gather(fn.async_sleep_echo(*wide), fn.async_sleep_echo(*range(7))) == [
        tuple(wide),
        tuple(range(7)),
    ]


def test_async_binding_errors_raise_at_call_time():
    with pytest.raises(TypeError, match=r"^async_add\(\) missing 1 required positional argument: 'a'$"):
        fn.async_add()
    with pytest.raises(TypeError, match=r"^count_up\(\) takes 1 positional argument but 2 were given$"):
        fn.count_up(1, 2)


def test_coroutine_names_follow_the_function():
    coro = fn.async_add(1)
    try:
        assert coro.__name__ == "async_add" and coro.__qualname__ == "async_add"
    finally:
        coro.close()
    coro = fn.Derived().arun(1)
    try:
        assert coro.__qualname__ == "Derived.arun"
    finally:
        coro.close()


async def test_create_autospec_sees_an_async_function():
    m = mock.create_autospec(fn.async_add, return_value=5)
    assert isinstance(m, mock.AsyncMock)
    assert inspect.iscoroutinefunction(m)
    assert await m(1) == 5
    m.assert_awaited_once_with(1)


async def test_patch_object_gives_an_async_mock_for_an_async_method():
    with mock.patch.object(fn.Derived, "arun", return_value="mocked") as m:
        assert isinstance(m, mock.AsyncMock)
        assert await fn.Derived().arun(1) == "mocked"
    assert fn.Derived.arun is vars(fn.Derived)["arun"]


# ---------------------------------------------------------------- globals and super


def test_global_is_looked_up_at_call_time():
    assert fn.call_helper() == "real"
    with mock.patch("rt_test.functions.helper", return_value="patched"):
        assert fn.call_helper() == "patched"
    assert fn.call_helper() == "real"


def test_global_falls_back_to_builtins_and_module_shadows_them():
    assert fn.lookup("len") is len
    with mock.patch.object(fn, "len", "shadowed", create=True):
        assert fn.lookup("len") == "shadowed"
    assert fn.lookup("len") is len


def test_missing_global_is_a_name_error():
    with pytest.raises(NameError) as info:
        fn.lookup("no_such_name")
    assert str(info.value) == "name 'no_such_name' is not defined"
    assert info.value.name == "no_such_name"


def test_super_from_an_overriding_method():
    assert fn.Derived().greet() == "base+derived"

    class Sub(fn.Derived):
        def greet(self):
            return super().greet() + "+sub"

    assert Sub().greet() == "base+derived+sub"
    assert Sub().defining() is fn.Derived

    class Mixin(fn.Base):
        def greet(self):
            return "mixin+" + super().greet()

    class Both(fn.Derived, Mixin):
        pass

    # super(Derived, self) follows the instance's MRO: Derived -> Mixin -> Base.
    assert Both().greet() == "mixin+base+derived"


def test_super_and_defining_class_need_a_class_cell():
    with pytest.raises(RuntimeError, match=r"^super\(\): __class__ cell not found$"):
        fn.orphan_super(object())
    with pytest.raises(RuntimeError, match="^__class__ cell not found$"):
        fn.orphan_defining(object())
