"""The importer: C++ bodies behave as Python modules do."""
import importlib
import importlib.util
import inspect
import os
import subprocess
import sys
import threading

import pytest

import rt_test

from bounds import scaled


def _runs():
    return getattr(sys, "_rt_test_runs", [])


def test_package_shape():
    import rt_test.pkg as pkg

    assert rt_test.__package__ == "rt_test"
    assert rt_test.__spec__.submodule_search_locations
    assert pkg.__spec__.parent == "rt_test.pkg"  # a package is its own parent
    pkg_dir = rt_test.__path__[0]
    assert pkg.__path__ == [os.path.join(pkg_dir, "pkg")]
    # The code of every module is in the extension file.
    assert pkg.__file__ == pkg.__spec__.origin == rt_test.__file__
    assert getattr(pkg, "__cached__", None) is None  # and no .pyc named for it


def test_import_forms_give_one_module_and_run_the_body_once():
    import rt_test.pkg.sub
    from rt_test.pkg import sub

    assert importlib.import_module("rt_test.pkg.sub") is sub is rt_test.pkg.sub
    assert sub.SUB_VALUE == 2 and rt_test.pkg.PKG_VALUE == 1
    assert sub.__file__ == rt_test.__file__
    assert sub.__spec__.name == "rt_test.pkg.sub" and sub.__spec__.parent == "rt_test.pkg"
    assert sub.where() == "rt_test.pkg.sub"
    assert _runs().count("rt_test.pkg.sub") == 1
    assert importlib.util.find_spec("rt_test.pkg.sub") is not None


def test_concurrent_importers_run_a_body_once():
    sys.modules.pop("rt_test.failing", None)
    sys._rt_test_fail = False
    errors = []

    def worker():
        try:
            importlib.import_module("rt_test.failing")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert _runs().count("rt_test.failing") == 1


def test_implied_package_without_body():
    from rt_test.implied import leaf

    assert leaf.SUB_VALUE == 2
    assert sys.modules["rt_test.implied"].__path__


def test_missing_modules_raise_the_standard_errors():
    with pytest.raises(ModuleNotFoundError, match="No module named 'rt_test.nope'"):
        importlib.import_module("rt_test.nope")
    # A name without a UTF-8 form is a name like any other to the finder.
    with pytest.raises(ModuleNotFoundError) as missing:
        importlib.import_module("rt_test.\ud800")
    assert missing.value.name == "rt_test.\ud800"
    with pytest.raises(ImportError, match="cannot import name 'NOPE' from 'rt_test.pkg'"):
        from rt_test.pkg import NOPE  # noqa: F401


def test_circular_imports_see_partial_module():
    import rt_test.circ_a as a

    assert a.B.SEEN_EARLY == "early"
    assert "cannot import name 'LATE' from partially initialized module 'rt_test.circ_a'" in a.B.LATE_ERROR
    assert "(most likely due to a circular import)" in a.B.LATE_ERROR
    assert a.LATE == "late"


def test_failed_body_leaves_nothing_and_retries():
    sys.modules.pop("rt_test.failing", None)
    sys._rt_test_fail = True
    with pytest.raises(RuntimeError, match="body failed on purpose"):
        importlib.import_module("rt_test.failing")
    assert "rt_test.failing" not in sys.modules
    sys._rt_test_fail = False
    assert importlib.import_module("rt_test.failing").OK is True


def test_lazy_exports_load_their_module_on_first_read():
    import os.path

    import rt_test.lazy as lazy

    assert "rt_test.lazy.source" not in sys.modules
    assert {"EAGER", "HEAVY", "heavy_fn", "join"} <= set(dir(lazy))
    assert "HEAVY" not in vars(lazy)

    heavy = lazy.HEAVY
    source = sys.modules["rt_test.lazy.source"]
    assert heavy is source.HEAVY and lazy.HEAVY is heavy and vars(lazy)["HEAVY"] is heavy
    from rt_test.lazy import heavy_fn, join

    assert heavy_fn is source.heavy_fn and heavy_fn() == "heavy"
    assert join is os.path.join
    assert _runs().count("rt_test.lazy.source") == 1
    namespace = {}
    exec("from rt_test.lazy import *", namespace)
    assert [namespace[n] for n in lazy.__all__] == [1, heavy, heavy_fn, join]

    with pytest.raises(AttributeError, match=r"^module 'rt_test.lazy' has no attribute 'missing'$") as caught:
        lazy.missing
    assert caught.value.name == "missing"
    assert not hasattr(lazy, "missing")


def test_a_reloaded_module_declares_its_lazy_exports_anew():
    import rt_test.lazy as lazy
    import rt_test.lazy.source as source

    lazy.HEAVY
    old_heavy = source.HEAVY
    runs = _runs().count("rt_test.lazy")
    assert importlib.reload(source) is source and source.HEAVY is not old_heavy
    assert importlib.reload(lazy) is lazy
    assert _runs().count("rt_test.lazy") == runs + 1
    assert "HEAVY" not in vars(lazy) and "HEAVY" in dir(lazy)
    assert lazy.HEAVY is source.HEAVY

    # Declaring them twice in one run of a body stays a mistake.
    with pytest.raises(RuntimeError, match="^rt_test.lazy_twice: lazy exports are declared once per module$"):
        importlib.import_module("rt_test.lazy_twice")
    assert "rt_test.lazy_twice" not in sys.modules


def test_module_list():
    names = rt_test._runtime.modules()
    assert "rt_test.pkg.sub" in names and "rt_test.implied" in names


def test_python_dash_m_runs_the_body_as_main():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-m", "rt_test.mainmod", "arg1"],
        capture_output=True, text=True, env=env, timeout=scaled(60),
    )
    assert out.returncode == 0, out.stderr
    line = out.stdout.strip()
    assert line.startswith("running as __main__ __main__")
    assert line.endswith("'arg1']")
    assert repr(rt_test.__file__) in line  # sys.argv[0] is the module's origin


@pytest.mark.parametrize("name", ["module", "class", "function", "method", "bound method"])
def test_source_tools_say_the_code_is_compiled(name):
    from rt_test import classes
    from rt_test.pkg import sub

    obj = {"module": classes, "class": classes.Greeter, "function": sub.where,
           "method": classes.Greeter.greet, "bound method": classes.Greeter("Ada").greet}[name]
    compiled_file = name in ("module", "class")
    error, text = (OSError, "source code not available") if compiled_file else (TypeError, "got compiled_function")
    for look in (inspect.getsource, inspect.getsourcelines, inspect.findsource):
        with pytest.raises(error, match=text):
            look(obj)
    if compiled_file:
        # inspect's own reading of an extension module: no source file, and
        # the file it names is the one that exists.
        assert inspect.getsourcefile(obj) is None and inspect.getfile(obj) == rt_test.__file__
        assert os.path.exists(inspect.getfile(obj))


def test_only_the_runtime_runs_at_package_import():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = "import sys, rt_test; print(sorted(m for m in sys.modules if m.startswith('rt_test')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=scaled(60))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['rt_test', 'rt_test._runtime']"


def test_from_import_and_all():
    import os.path

    import rt_test.pkg as pkg

    assert pkg.join is os.path.join and pkg.dirname is os.path.dirname
    assert pkg.__all__ == ["PKG_VALUE", "join"]
