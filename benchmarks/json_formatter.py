"""JSON log formatter: the package's StandardizedFormatter against a pure-Python
formatter that writes the same lines (json.dumps with the same options, re for
the message colours). Prints the time per record of each and their ratio."""

import datetime
import json
import logging
import re
import sys
import timeit
import traceback

from colorama import Fore, Style

from vesk_agents.utils.logger_manager import (
    LOG_COLORS,
    MAX_MESSAGE_LENGTH,
    TRUNCATED_MESSAGE,
    StandardizedFormatter,
)

STANDARD_ATTRIBUTES = {
    "name", "msg", "args", "levelname", "levelno", "pathname", "filename", "module", "lineno", "funcName",
    "created", "msecs", "relativeCreated", "thread", "threadName", "processName", "process", "getMessage",
    "exc_info", "exc_text", "stack_info",
}  # fmt: skip
MESSAGE_PATTERN = re.compile(r'"message":\s*"((?:[^"\\]|\\.)*)"')


class PythonStandardizedFormatter(logging.Formatter):
    """The same output, written in Python."""

    def format(self, record):
        message = str(record.getMessage())
        if len(message) > MAX_MESSAGE_LENGTH:
            message = message[:MAX_MESSAGE_LENGTH] + TRUNCATED_MESSAGE
        entry = {
            "level": record.levelname,
            "timestamp": datetime.datetime.fromtimestamp(record.created, tz=datetime.timezone.utc).isoformat(),
            "message": message,
        }
        if record.levelno >= logging.ERROR:
            error = self._extract_error_info(record)
            if error:
                entry["error"] = error
        for key, value in record.__dict__.items():
            if key not in STANDARD_ATTRIBUTES:
                entry[key] = value
        text = json.dumps(entry, ensure_ascii=False, default=str)
        colour = LOG_COLORS.get(record.levelno, Fore.WHITE)
        return MESSAGE_PATTERN.sub(lambda m: f'"message": "{colour}{m.group(1)}{Style.RESET_ALL}"', text)

    @staticmethod
    def _extract_error_info(record):
        error = getattr(record, "error", None)
        if isinstance(error, dict):
            return error
        if not record.exc_info:
            return None
        exc_type, exc_value, exc_tb = record.exc_info
        if exc_value is None:
            return None
        return {
            "message": str(exc_value),
            "code": "EXCEPTION",
            "stacktrace": "".join(traceback.format_exception(exc_type, exc_value, exc_tb)),
        }


def records():
    logger = logging.Logger("vesk_agents.agent.base_agent")
    make = logger.makeRecord
    try:
        raise ValueError("missing key")
    except ValueError:
        exc_info = sys.exc_info()
    metadata = {"kind": "agent_step", "status": "running", "step_id": "s1", "previous_step_ids": ["s0"], "time": 0.25}
    return {
        "plain INFO": make(logger.name, logging.INFO, __file__, 1, "Agent 'planner': ready", (), None),
        "INFO with extras": make(
            logger.name, logging.INFO, __file__, 1, "Agent '%s': tool %s done", ("planner", "search"), None,
            extra={"step_id": "s1", "metadata": metadata, "tool_info": {"message": "done", "args": {"q": "weather"}}},
        ),
        "ERROR with traceback": make(logger.name, logging.ERROR, __file__, 1, "Failed to load configuration", (),
                                     exc_info, extra={"step_id": "s1"}),
        "10 kB non-ASCII message": make(logger.name, logging.WARNING, __file__, 1, "Résumé — ünïcode " * 600, (), None),
    }  # fmt: skip


def per_record(formatters, record, number=1000, rounds=9):
    """Best time per record of each formatter; the two are timed in turns so
    that load on the machine falls on both alike."""
    best = [float("inf")] * len(formatters)
    for _ in range(rounds):
        for i, formatter in enumerate(formatters):
            best[i] = min(best[i], timeit.timeit(lambda: formatter.format(record), number=number) / number)
    return best


def main():
    native, python = StandardizedFormatter(), PythonStandardizedFormatter()
    print(f"{'record':26} {'C++ µs':>9} {'Python µs':>10} {'ratio':>7}")
    ratios = []
    for label, record in records().items():
        if native.format(record) != python.format(record):
            raise SystemExit(f"outputs differ for {label!r}")
        cpp, py = per_record([native, python], record)
        ratios.append(py / cpp)
        print(f"{label:26} {cpp * 1e6:9.2f} {py * 1e6:10.2f} {py / cpp:6.2f}x")
    geometric = 1.0
    for r in ratios:
        geometric *= r
    print(f"Python / C++ time, geometric mean: {geometric ** (1 / len(ratios)):.2f}x")


if __name__ == "__main__":
    main()
