"""The class builder: C++-defined classes of every kind behave as Python classes."""
import abc
import dataclasses
import enum
import logging
import pickle
import typing

import pydantic
import pytest

from rt_test import classes as c


def test_plain_class_override_and_super():
    class Loud(c.Greeter):
        def name_part(self):
            return self.name.upper()

    assert c.Greeter("ada").greet() == "Hello, ada!"
    # greet (C++) calls name_part through attribute lookup: the override wins.
    assert Loud("ada").greet() == "Hello, ADA!"
    assert c.Child("bo").greet() == "Hello, bo!?"
    assert repr(c.Greeter) == "<class 'rt_test.classes.Greeter'>"
    assert c.Greeter.__doc__ == "Greets by name."
    assert c.Greeter.greet.__qualname__ == "Greeter.greet"
    assert pickle.loads(pickle.dumps(c.Greeter)) is c.Greeter


def test_abstract_class_refuses_until_filled():
    assert isinstance(c.Base, abc.ABCMeta)
    with pytest.raises(TypeError, match="Can't instantiate abstract class Base"):
        c.Base()
    with pytest.raises(TypeError, match="Can't instantiate abstract class Half"):
        c.Half()

    class Full(c.Half):
        async def arun(self, query):
            return "async " + query

    assert Full().run("q") == "ran q"


def test_pydantic_model():
    m = c.Model(name="  ada ", extra_field=1)
    assert m.name == "ada"
    assert m.tags == []
    assert m.shout() == "ADA"
    assert m.model_dump() == {"name": "ada", "tags": [], "extra_field": 1}
    assert list(c.Model.model_json_schema()["properties"]) == ["name", "tags"]
    assert pickle.loads(pickle.dumps(m)) == m
    with pytest.raises(pydantic.ValidationError):
        c.Model()

    class Sub(c.Model):
        level: int = 3

        def shout(self):
            return "sub " + super().shout()

    s = Sub(name="x")
    assert s.level == 3 and s.shout() == "sub X"


def test_enums():
    assert issubclass(c.Color, enum.StrEnum)
    assert c.Color("red") is c.Color.RED
    assert f"{c.Color.GREEN}" == "green"
    assert c.Color.RED.describe() == "color red"
    assert repr(c.Color.RED) == "<Color.RED: 'red'>"
    assert pickle.loads(pickle.dumps(c.Color.RED)) is c.Color.RED
    assert [k.name for k in c.Kind] == ["A", "B"]
    assert c.Kind.A != "a"


def test_typed_dicts_protocols_dataclasses():
    assert c.Event.__module__ == "rt_test.classes"
    assert list(typing.get_type_hints(c.Event)) == ["event_type", "content"]
    assert c.Event.__required_keys__ == {"event_type", "content"}
    assert c.Partial.__optional_keys__ == {"count"}
    assert pydantic.TypeAdapter(c.Event).validate_python({"event_type": "a", "content": "b"})

    class HasRun:
        def run(self):
            pass

    assert isinstance(HasRun(), c.Runner) and not isinstance(object(), c.Runner)

    p = c.Point(1, 2)
    assert dataclasses.is_dataclass(p) and dataclasses.asdict(p) == {"x": 1, "y": 2}
    assert c.Point(1) == c.Point(x=1, y=0)
    assert dataclasses.replace(p, y=5).norm1() == 6
    assert pickle.loads(pickle.dumps(p)) == p


def test_subclasses_of_outside_classes():
    err = c.FixtureError("bad")
    assert isinstance(err, ValueError)
    assert pickle.loads(pickle.dumps(err)).args == ("bad",)

    fmt = c.UpperFormatter("%(levelname)s %(message)s")
    record = logging.LogRecord("n", logging.INFO, __file__, 1, "hello", None, None)
    assert fmt.format(record) == "INFO HELLO"


def test_implicit_static_and_class_methods():
    assert c.Registry().made_by_new is True

    class Sub(c.Registry, tag="x"):
        pass

    assert Sub.subclass_kwargs == {"tag": "x"}
