"""Resolving $tool_output references in a large argument tree: ToolReferenceResolver (C++) vs a pure-Python
resolver of the same rules, on the same store, in one process run.

Run with the package importable (make bench, or PYTHONPATH=build/dev). Prints the time per resolution of
each and their ratio.
"""

import logging
import re
import timeit

from vesk_agents.utils.langgraph.tool_output_management import (
    StoreOutputParams,
    ToolOutputConfig,
    ToolOutputManager,
    ToolReferenceError,
    ToolReferenceResolver,
)

PREFIX = "$tool_output."
logger = logging.getLogger("benchmark.tool_reference_resolver")


class PyResolver:
    """The resolution rules written in Python: the same walk, pattern, lookups, log line and errors."""

    def __init__(self, config):
        self.config = config
        self._pattern = re.compile(r"^\$tool_output\.([a-zA-Z0-9_-]{1,50})$")

    def resolve_references(self, args, manager, thread_id=None):
        resolved = {}
        for key, value in args.items():
            resolved[key] = self._resolve_value(value, manager, thread_id)
        return resolved

    def _resolve_value(self, value, manager, thread_id=None):
        if isinstance(value, str) and value.startswith(PREFIX):
            logger.debug(f"Resolved reference {value}")
            return self._resolve_single_reference(value, manager, thread_id)
        if isinstance(value, dict):
            return self.resolve_references(value, manager, thread_id)
        if isinstance(value, list):
            return self._resolve_list(value, manager, thread_id)
        return value

    def _resolve_list(self, items, manager, thread_id=None):
        return [self._resolve_value(item, manager, thread_id) for item in items]

    def _resolve_single_reference(self, reference, manager, thread_id=None):
        match = self._pattern.match(reference)
        if not match:
            raise ToolReferenceError(
                f"Invalid reference format: {reference}. Expected: $tool_output.<call_id>", reference=reference
            )
        call_id = match.group(1)
        output = manager.get_output(call_id, thread_id)
        if output is None:
            suffix = f" in thread {thread_id}" if isinstance(thread_id, str) and thread_id else ""
            raise ToolReferenceError(
                f"Tool output not found for call ID: {call_id}{suffix}", reference=reference, call_id=call_id
            )
        return output.data


def store_outputs(manager, thread_id):
    for n in range(20):
        manager.store_output(
            StoreOutputParams(call_id=f"call_{n}", tool_name="t", data={"n": n}, tool_args={}, thread_id=thread_id)
        )


def build_tree(with_references):
    """2,000 rows of nested dictionaries and lists, 200 of them holding a reference when asked for."""
    tree = {}
    for section in range(100):
        rows = []
        for row in range(20):
            rows.append(
                {
                    "id": row,
                    "label": f"row {row} of section {section}",
                    "tags": ["a", "b", 3, 4.5, None],
                    "source": (
                        f"{PREFIX}call_{(section + row) % 20}"
                        if with_references and row % 10 == 0
                        else "plain text value"
                    ),
                    "nested": {"x": [1, 2, {"y": "deep"}], "note": "mentions $tool_output.call_1 in the middle"},
                }
            )
        tree[f"section_{section}"] = {"rows": rows, "title": f"Section {section}", "weight": section / 7}
    return tree


def count_values(value):
    """Every dictionary, list and leaf value of a tree (keys not counted)."""
    if isinstance(value, dict):
        return 1 + sum(count_values(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(count_values(v) for v in value)
    return 1


def per_call_pair(first, second, number, rounds=7):
    """Seconds per call of each, timed in alternation so that both see the same machine load."""
    best_first = best_second = float("inf")
    for _ in range(rounds):
        best_first = min(best_first, timeit.timeit(first, number=number) / number)
        best_second = min(best_second, timeit.timeit(second, number=number) / number)
    return best_first, best_second


def report(label, cpp_s, py_s):
    print(
        f"{label:<52} C++ {cpp_s * 1e3:8.2f} ms   Python {py_s * 1e3:8.2f} ms   "
        f"ratio {cpp_s / py_s:5.2f} (Python/C++ {py_s / cpp_s:5.2f}x)"
    )


def main():
    thread_id = "bench-thread"
    manager = ToolOutputManager(ToolOutputConfig(max_stored_outputs=1000))
    store_outputs(manager, thread_id)
    cpp, py = ToolReferenceResolver(ToolOutputConfig()), PyResolver(ToolOutputConfig())
    with_references, plain = build_tree(True), build_tree(False)
    size = f"{count_values(plain):,}"
    for label, tree in [
        (f"resolve a tree of {size} values, 200 references", with_references),
        ("the same tree without references (walk only)", plain),
    ]:
        assert cpp.resolve_references(tree, manager, thread_id) == py.resolve_references(tree, manager, thread_id)
        cpp_s, py_s = per_call_pair(
            lambda: cpp.resolve_references(tree, manager, thread_id),
            lambda: py.resolve_references(tree, manager, thread_id),
            number=10,
        )
        report(label, cpp_s, py_s)


if __name__ == "__main__":
    main()
