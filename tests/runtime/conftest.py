import os
import pathlib
import sys

# The toolkit's test-only extension (rt_test) is built into build/test-ext by
# `make test-ext` (or into the developer build named by RT_TEST_EXT_DIR); it
# is never installed.
_EXT_DIR = os.environ.get("RT_TEST_EXT_DIR") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "test-ext"
)
if _EXT_DIR not in sys.path:
    sys.path.insert(0, _EXT_DIR)
