"""Writes the package's type stubs from the built package.

The package is one compiled extension, so type checkers and editors read its
modules from the `.pyi` files beside the sources (src/vesk_agents/**/*.pyi,
installed with the package together with py.typed). This script builds them
from what the modules carry at run time (signatures with their annotations,
docstrings, class bases, pydantic and TypedDict fields, enum members, the
re-exports of each package), so they say what the code says:

    PYTHONPATH=build/dev:<each siblings/ folder> python tools/gen_stubs.py          # rewrite them
    PYTHONPATH=build/dev:<each siblings/ folder> python tools/gen_stubs.py --check  # list stale ones

The suite runs mypy's stubtest against the built package and the --check
form, so a changed signature or docstring fails until the stubs are rewritten.
"""

from __future__ import annotations

import abc
import argparse
import collections.abc
import dataclasses
import enum
import importlib
import inspect
import sys
import types
import typing
import warnings
from pathlib import Path

import typing_extensions

LINE_LENGTH = 120
SRC = Path(__file__).resolve().parent.parent / "src"
PACKAGE = "vesk_agents"
# Modules that are programs to run, not an interface to import.
SKIPPED_PREFIXES = ("vesk_agents.examples",)
# The toolkit's function type, once the package is imported (generate()).
TOOLKIT_FUNCTION_TYPES: tuple[type, ...] = ()

# Class attributes that describe how Python built the class, not what a user calls.
CLASS_INTERNALS = {
    "__module__", "__doc__", "__dict__", "__weakref__", "__annotations__", "__orig_bases__", "__parameters__",
    "__abstractmethods__", "_abc_impl", "__slots__", "__qualname__", "__signature__", "__match_args__",
    "__dataclass_fields__", "__dataclass_params__", "__protocol_attrs__", "__non_callable_proto_members__",
    "_is_protocol", "_is_runtime_protocol", "__subclasshook__", "__init_subclass__", "__class_getitem__",
    "__required_keys__", "__optional_keys__", "__readonly_keys__", "__mutable_keys__", "__total__",
    "__closed__", "__extra_items__", "__hash__", "__eq__", "__repr__", "model_config", "model_fields",
    "model_computed_fields", "__firstlineno__", "__static_attributes__",
}
# Dunder methods that stay in a stub when a class defines them.
KEPT_DUNDERS = {
    "__init__", "__call__", "__aenter__", "__aexit__", "__enter__", "__exit__", "__aiter__", "__anext__",
    "__iter__", "__next__", "__len__", "__getitem__", "__setitem__", "__contains__", "__bool__", "__str__",
    "__await__", "__getattr__", "__missing__",
}


# Module functions that stay in a stub (a lazily loading module's listing; never its __getattr__,
# which would make every name valid to a type checker).
MODULE_DUNDERS = {"__dir__"}


class Imports:
    """The names a stub imports: `from module import Name`, qualified where two modules give one name."""

    def __init__(self, module: str, local_names: set[str]) -> None:
        self.module = module
        self.local_names = local_names
        self.from_imports: dict[str, set[str]] = {}
        self.bound: dict[str, str] = {}
        self.plain: set[str] = set()
        # Names the stub already imports as re-exports: annotations use them as they are.
        self.reexported: set[str] = set()

    def reexport(self, module: str, name: str) -> None:
        self.bound[name] = module
        self.reexported.add(name)

    def name(self, module: str, qualname: str) -> str:
        if module == self.module:
            return qualname
        if module == "builtins":
            return qualname
        head = qualname.split(".")[0]
        owner = self.bound.get(head)
        if owner is None and head not in self.local_names:
            self.bound[head] = module
            self.from_imports.setdefault(module, set()).add(head)
            return qualname
        if owner == module:
            return qualname
        self.plain.add(module)
        return f"{module}.{qualname}"

    def lines(self) -> list[str]:
        out = [f"import {m}" for m in sorted(self.plain)]
        for module in sorted(self.from_imports):
            names = sorted(set(self.from_imports[module]) - self.reexported)
            if names:
                out += wrapped(f"from {module} import ", names)
        return out


def public_module(obj_module: str | None) -> str | None:
    """Where a type checker finds a class: private modules of the standard library map to their public home."""
    if obj_module is None:
        return None
    return {"_abc": "abc", "_collections_abc": "collections.abc", "_io": "io", "_thread": "threading"}.get(
        obj_module, obj_module)


class Annotations:
    """Writes an annotation object as stub source."""

    def __init__(self, imports: Imports) -> None:
        self.imports = imports

    def typing_name(self, name: str) -> str:
        return self.imports.name("typing", name)

    def __call__(self, a: object) -> str:
        if a is None or a is type(None):
            return "None"
        if isinstance(a, str):
            return a
        if isinstance(a, typing.ForwardRef):
            return a.__forward_arg__
        if a is typing.Any:
            return self.typing_name("Any")
        if a is Ellipsis:
            return "..."
        if isinstance(a, typing.TypeVar):
            return a.__name__
        if isinstance(a, list):
            return "[" + ", ".join(self(x) for x in a) + "]"
        origin = typing.get_origin(a)
        args = typing.get_args(a)
        if origin is typing.Union or origin is types.UnionType:
            return " | ".join(self(x) for x in args)
        if origin is typing.Literal or origin is typing_extensions.Literal:
            return f"{self.typing_name('Literal')}[{', '.join(repr(x) for x in args)}]"
        if origin is typing.ClassVar:
            return f"{self.typing_name('ClassVar')}[{self(args[0])}]"
        if origin is collections.abc.Callable:
            if not args:
                return self.imports.name("collections.abc", "Callable")
            params, ret = args[0], args[-1]
            params_text = "..." if params is Ellipsis else self(params)
            return f"{self.imports.name('collections.abc', 'Callable')}[{params_text}, {self(ret)}]"
        if origin is typing.Annotated or origin is typing_extensions.Annotated:
            return self(args[0])
        if origin is not None:
            head = self(origin)
            if not args:
                return head
            return f"{head}[{', '.join(self(x) for x in args)}]"
        if isinstance(a, type):
            return self.imports.name(public_module(a.__module__) or "builtins", a.__qualname__)
        if getattr(a, "__module__", None) in ("typing", "typing_extensions") and hasattr(a, "_name"):
            return self.typing_name(a._name)
        return self.typing_name("Any")


def wrapped(head: str, items: list[str], brackets: str = "()", *, bracketed: bool = False) -> list[str]:
    """`head items` on one line, or one item a line in brackets when that is longer than LINE_LENGTH.

    `bracketed` keeps the brackets on one line too (a list); imports go without."""
    opening, closing = brackets
    line = f"{head}{opening}{', '.join(items)}{closing}" if bracketed else f"{head}{', '.join(items)}"
    if len(line) <= LINE_LENGTH:
        return [line]
    return [f"{head}{opening}"] + [f"    {item}," for item in items] + [closing]


def default_text(value: object, ann: Annotations) -> str:
    """A default shown as itself when it is a plain literal or an enum member, else as `...`."""
    if value is None or type(value) in (bool, int, float):
        return repr(value)
    if type(value) is str and len(value) <= 120 and "\n" not in value:
        return repr(value)
    if isinstance(value, enum.Enum):
        return f"{ann(type(value))}.{value.name}"
    return "..."


def docstring_lines(doc: str | None, indent: str) -> list[str]:
    if not doc:
        return []
    doc = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = doc.split("\n")
    out = [f'{indent}"""{lines[0]}']
    out += [f"{indent}{line}" if line else "" for line in lines[1:]]
    if doc.endswith('"'):
        out[-1] += " "
    out[-1] += '"""'
    return out


def is_function(obj: object) -> bool:
    """A Python function, or one of the toolkit's function objects (what every C++ function is)."""
    return inspect.isfunction(obj) or isinstance(obj, TOOLKIT_FUNCTION_TYPES)


class ModuleStub:
    """The stub of one module: what it defines, what it re-exports, and the imports these need."""

    def __init__(self, module: types.ModuleType) -> None:
        self.module = module
        self.name = module.__name__
        self.all = list(getattr(module, "__all__", []) or [])
        self.is_package = hasattr(module, "__path__")
        self.defined: dict[str, object] = {}
        self.reexported: dict[str, tuple[str, str]] = {}
        self._collect()
        self.imports = Imports(self.name, set(self.defined))
        for name, (home, qualname) in self.reexported.items():
            if qualname == name:
                self.imports.reexport(home, name)
        self.ann = Annotations(self.imports)

    def _collect(self) -> None:
        names = list(vars(self.module))
        names += [n for n in self.all if n not in names]
        for name in names:
            if name.startswith("_") and name not in MODULE_DUNDERS:
                continue
            value = getattr(self.module, name)
            if isinstance(value, types.ModuleType):
                # Submodules are bound here once imported, in whatever order the run imported them:
                # type checkers find them by their own stubs (`from package import module`).
                continue
            home = getattr(value, "__module__", None)
            if (inspect.isclass(value) or is_function(value) or inspect.isbuiltin(value)) and home != self.name:
                # Imported: re-exported when the module lists it, or when a package gathers it from its modules.
                if name in self.all or self.is_package and (home or "").startswith(PACKAGE + "."):
                    self.reexported[name] = (home, getattr(value, "__qualname__", name))
                continue
            if is_typing_name(value, self.name):
                continue
            self.defined[name] = value

    # -- writing -----------------------------------------------------------------------------------------

    def render(self) -> str:
        body: list[str] = []
        for name, value in self.defined.items():
            if inspect.isclass(value):
                body += [""] + self.class_stub(value, name)
            elif is_function(value):
                body += [""] + self.function_stub(name, value, indent="")
            elif isinstance(value, typing.TypeVar):
                bound = f", bound={self.ann(value.__bound__)}" if value.__bound__ is not None else ""
                body += self.after_block(body) + [f"{name} = {self.typing_name('TypeVar')}({name!r}{bound})"]
            elif is_type_alias(value):
                alias = self.imports.name("typing_extensions", "TypeAlias")
                body += self.after_block(body) + [f"{name}: {alias} = {self.ann(value)}"]
            else:
                body += self.after_block(body) + [f"{name}: {self.value_type(value)}"]
        head = docstring_lines(self.module.__doc__, "")
        reexports = []
        by_module: dict[str, list[str]] = {}
        for name, (home, qualname) in self.reexported.items():
            by_module.setdefault(home, []).append(f"{qualname} as {name}" if qualname != name else f"{name} as {name}")
        for home in sorted(by_module):
            reexports += wrapped(f"from {home} import ", sorted(by_module[home]))
        out = head + ([""] if head else [])
        imports = self.imports.lines()
        out += imports + reexports
        if (imports or reexports) and body and body[0] != "":
            out.append("")
        if self.all:
            out += [""] + wrapped("__all__ = ", [repr(n) for n in self.all], "[]", bracketed=True)
        out += body
        while out and out[0] == "":
            out.pop(0)
        return "\n".join(out).rstrip() + "\n"

    def typing_name(self, name: str) -> str:
        return self.imports.name("typing", name)

    @staticmethod
    def after_block(body: list[str]) -> list[str]:
        """A blank line between a class or function and the plain names after it."""
        block_end = body and (body[-1].startswith((" ", "@")) or body[-1].endswith(('"""', ": ...")))
        return [""] if block_end else []

    def value_type(self, value: object) -> str:
        t = type(value)
        if isinstance(value, dict) and t is dict:
            key = "str" if all(isinstance(k, str) for k in value) else self.typing_name("Any")
            return f"dict[{key}, {self.typing_name('Any')}]"
        if isinstance(value, list | tuple | set | frozenset) and not hasattr(value, "_fields"):
            return f"{t.__name__}[{self.typing_name('Any')}]" if t.__module__ == "builtins" else self.ann(t)
        return self.ann(t)

    def signature_parts(self, func: object, *, force_self: str | None = None) -> tuple[list[str], str]:
        """The parameters of the function as stub source, and its return annotation (` -> T` or "")."""
        sig = inspect.signature(func)
        params = list(sig.parameters.values())
        parts: list[str] = []
        seen_kwonly_marker = False
        last_posonly = max((i for i, p in enumerate(params) if p.kind is p.POSITIONAL_ONLY), default=-1)
        if force_self and (not params or params[0].name != force_self):
            parts.append(force_self)
        for i, p in enumerate(params):
            text = p.name
            if p.kind is p.VAR_POSITIONAL:
                text = "*" + text
                seen_kwonly_marker = True
            elif p.kind is p.VAR_KEYWORD:
                text = "**" + text
            elif p.kind is p.KEYWORD_ONLY and not seen_kwonly_marker:
                parts.append("*")
                seen_kwonly_marker = True
            if p.annotation is not p.empty:
                text += f": {self.ann(p.annotation)}"
            if p.default is not p.empty:
                text += (" = " if p.annotation is not p.empty else "=") + default_text(p.default, self.ann)
            parts.append(text)
            if i == last_posonly:
                parts.append("/")
        ret = ""
        if sig.return_annotation is not sig.empty:
            ret = f" -> {self.ann(sig.return_annotation)}"
        return parts, ret

    def function_stub(self, name: str, func: object, *, indent: str, decorators: tuple[str, ...] = (),
                      self_name: str | None = None) -> list[str]:
        is_async = inspect.iscoroutinefunction(func) and not inspect.isasyncgenfunction(func)
        try:
            parts, ret = self.signature_parts(func, force_self=self_name)
        except (TypeError, ValueError):
            any_ = self.typing_name("Any")
            parts, ret = [*([self_name] if self_name else []), f"*args: {any_}", f"**kwargs: {any_}"], f" -> {any_}"
        head = [f"{indent}@{d}" for d in decorators]
        start = f"{indent}{'async ' if is_async else ''}def {name}("
        one_line = f"{start}{', '.join(parts)}){ret}:"
        if len(one_line) <= LINE_LENGTH:
            head.append(one_line)
        else:
            head += [start] + [f"{indent}    {part}," for part in parts] + [f"{indent}){ret}:"]
        doc = docstring_lines(getattr(func, "__doc__", None), indent + "    ")
        if not doc:
            head[-1] += " ..."
            return head
        return head + doc

    def class_stub(self, cls: type, name: str) -> list[str]:
        bases = self.bases(cls)
        keywords = ""
        if typing_extensions.is_typeddict(cls) and not cls.__total__:
            keywords = ", total=False"
        decorators = []
        if dataclasses.is_dataclass(cls) and "__dataclass_fields__" in cls.__dict__:
            decorators.append(f"@{self.imports.name('dataclasses', 'dataclass')}")
        out = decorators + [f"class {name}({', '.join(bases)}{keywords}):" if bases or keywords else
                            f"class {name}:"]
        inner: list[str] = docstring_lines(cls.__doc__ if "__doc__" in cls.__dict__ else None, "    ")
        inner += self.class_body(cls)
        if not inner:
            inner = ["    ..."]
        return out + inner

    def bases(self, cls: type) -> list[str]:
        if typing_extensions.is_typeddict(cls):
            typed_bases = [b for b in cls.__dict__.get("__orig_bases__", ()) if typing_extensions.is_typeddict(b)]
            return [self.ann(b) for b in typed_bases] or [self.imports.name("typing_extensions", "TypedDict")]
        bases = cls.__dict__.get("__orig_bases__") or cls.__bases__
        out = []
        for b in bases:
            if b is object:
                continue
            if b is typing.Generic or typing.get_origin(b) is typing.Generic:
                out.append(self.ann(b) if b is not typing.Generic else self.typing_name("Generic"))
                continue
            if b is typing.Protocol or typing.get_origin(b) is typing.Protocol:
                out.append(self.typing_name("Protocol") if b is typing.Protocol else self.ann(b))
                continue
            out.append(self.ann(b))
        # A stub class that inherits abstract methods and defines none names its metaclass, or
        # mypy takes it for a class that forgot to implement them.
        abstract = cls.__dict__.get("__abstractmethods__")
        if abstract and not any(getattr(cls.__dict__.get(n), "__isabstractmethod__", False) for n in abstract) \
                and isinstance(cls, abc.ABCMeta):
            out.append(f"metaclass={self.ann(type(cls))}")
        return out

    def class_body(self, cls: type) -> list[str]:
        out: list[str] = []
        own = cls.__dict__
        annotations = own.get("__annotations__", {}) if not isinstance(cls, enum.EnumMeta) else {}
        pydantic_fields = own.get("__pydantic_fields__") if is_pydantic(cls) else None
        if isinstance(cls, enum.EnumMeta):
            for member in cls.__members__.values():
                if member.name in own or member.name in cls._member_names_:
                    out.append(f"    {member.name} = {member.value!r}")
        for field, annotation in annotations.items():
            if field.startswith("_") and not field.startswith("__"):
                continue
            text = f"    {field}: {self.ann(annotation)}"
            if pydantic_fields is not None:
                info = pydantic_fields.get(field)
                if info is not None and not info.is_required():
                    text += " = ..."
            elif dataclasses.is_dataclass(cls):
                f = cls.__dataclass_fields__.get(field)
                if f is not None and (f.default is not dataclasses.MISSING or
                                      f.default_factory is not dataclasses.MISSING):
                    text += " = ..."
            out.append(text)
        for attr, value in own.items():
            if attr in CLASS_INTERNALS or attr in annotations:
                continue
            # What pydantic adds to a model class (model_post_init for private attributes).
            if (getattr(value, "__module__", None) or "").startswith("pydantic"):
                continue
            if attr.startswith("__pydantic") or attr in ("__class_vars__", "__private_attributes__"):
                continue
            if isinstance(cls, enum.EnumMeta) and (attr in cls.__members__ or attr.startswith("_")):
                continue
            if attr.startswith("__") and attr.endswith("__"):
                if attr not in KEPT_DUNDERS:
                    continue
            elif attr.startswith("_") and not implements_abstract(cls, attr):
                continue
            if dataclasses.is_dataclass(cls) and attr == "__init__" and "__dataclass_fields__" in own:
                continue
            if typing_extensions.is_typeddict(cls):
                continue
            out += [""] + self.member_stub(cls, attr, value) if out and self.is_routine(value) else \
                self.member_stub(cls, attr, value)
        return out

    @staticmethod
    def is_routine(value: object) -> bool:
        return is_function(value) or isinstance(value, staticmethod | classmethod | property)

    def member_stub(self, cls: type, attr: str, value: object) -> list[str]:
        abstract = getattr(value, "__isabstractmethod__", False)
        deco: tuple[str, ...] = (self.imports.name("abc", "abstractmethod"),) if abstract else ()
        if isinstance(value, staticmethod):
            return self.function_stub(attr, value.__func__, indent="    ", decorators=("staticmethod",) + deco)
        if isinstance(value, classmethod):
            return self.function_stub(attr, value.__func__, indent="    ", decorators=("classmethod",) + deco,
                                      self_name="cls")
        if isinstance(value, property):
            out = self.function_stub(attr, value.fget, indent="    ", decorators=("property",) + deco,
                                     self_name="self") if value.fget else []
            if value.fset is not None:
                out += self.function_stub(attr, value.fset, indent="    ", decorators=(f"{attr}.setter",),
                                          self_name="self")
            return out
        if is_function(value):
            return self.function_stub(attr, value, indent="    ", decorators=deco, self_name="self")
        if isinstance(value, type):
            return ["    " + line for line in self.class_stub(value, attr)]
        return [f"    {attr}: {self.typing_name('ClassVar')}[{self.value_type(value)}]"]


TYPING_NAMES = {id(getattr(m, n)) for m in (typing, typing_extensions, collections.abc) for n in dir(m)}


def is_typing_name(value: object, module: str) -> bool:
    """A name of typing itself (Optional, Any, Sequence) or a type variable of another module."""
    if isinstance(value, typing.TypeVar | typing.ParamSpec):
        return value.__module__ != module
    if value is None or isinstance(value, str | int | float | bytes):
        return False
    if isinstance(value, typing._SpecialForm) or id(value) in TYPING_NAMES:
        return True
    # An alias imported from another library (langgraph's IsLastStep): that library's own name.
    return is_type_alias(value) and id(value) in foreign_names()


_FOREIGN: set[int] | None = None


def foreign_names() -> set[int]:
    """The objects that modules other than the package's bind to names."""
    global _FOREIGN
    if _FOREIGN is None:
        _FOREIGN = {id(v) for name, m in list(sys.modules.items()) if m is not None
                    and not name.startswith(PACKAGE) for v in list(vars(m).values())}
    return _FOREIGN


def is_type_alias(value: object) -> bool:
    return typing.get_origin(value) is not None and not inspect.isclass(value) or isinstance(value, types.UnionType)


def implements_abstract(cls: type, name: str) -> bool:
    """Whether the class defines a method that a base declares abstract (kept in the stub, even private)."""
    return any(getattr(base.__dict__.get(name), "__isabstractmethod__", False) for base in cls.__mro__[1:])


def is_pydantic(cls: type) -> bool:
    return hasattr(cls, "__pydantic_fields__")


def stub_path(name: str, is_package: bool) -> Path:
    parts = name.split(".")
    if is_package:
        return SRC.joinpath(*parts, "__init__.pyi")
    return SRC.joinpath(*parts[:-1], parts[-1] + ".pyi")


def public_modules() -> list[str]:
    runtime = importlib.import_module(f"{PACKAGE}._runtime")
    names = [PACKAGE] + [m for m in runtime.modules() if not m.startswith(SKIPPED_PREFIXES)]
    return names


def generate() -> dict[Path, str]:
    global TOOLKIT_FUNCTION_TYPES
    runtime = importlib.import_module(f"{PACKAGE}._runtime")
    TOOLKIT_FUNCTION_TYPES = (runtime.compiled_function,)
    modules = public_modules()
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # Everything imported before the first stub, so that what a stub says never depends on the
        # order of the modules.
        imported = [importlib.import_module(name) for name in modules]
        for module in imported:
            is_package = hasattr(module, "__path__")
            out[stub_path(module.__name__, is_package)] = ModuleStub(module).render()
    out[SRC / PACKAGE / "py.typed"] = ""
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="list the stubs that differ, write nothing")
    args = parser.parse_args()
    stubs = generate()
    existing = {p for p in (SRC / PACKAGE).rglob("*.pyi")}
    stale = sorted(str(p.relative_to(SRC.parent)) for p, text in stubs.items()
                   if not p.exists() or p.read_text() != text)
    extra = sorted(str(p.relative_to(SRC.parent)) for p in existing - set(stubs))
    if args.check:
        for p in stale:
            print(f"stale: {p}")
        for p in extra:
            print(f"no such module: {p}")
        return 1 if stale or extra else 0
    for path, text in stubs.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for p in extra:
        (SRC.parent / p).unlink()
    print(f"{len(stubs) - 1} stubs written, {len(stale)} changed, {len(extra)} removed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
