"""The logger manager and its two formatters.

Formatters are tested in this process against the interpreter's own json.dumps
and re on the same record. The manager takes over the process's root logger
and decides ZUVO_CORE_AVAILABLE when its module loads, so its tests run in
fresh interpreters.
"""

import collections
import datetime
import decimal
import enum
import json
import logging
import random
import re
import subprocess
import sys
import textwrap
import time
import traceback

import pytest
from colorama import Fore, Style

import vesk_agents.utils.logger_manager as lm
from vesk_agents.utils.logger_manager import ColoredFormatter, StandardizedFormatter

from bounds import scaled

RESET = Style.RESET_ALL
LIMIT = 499976
STANDARD_ATTRIBUTES = [
    "name", "msg", "args", "levelname", "levelno", "pathname", "filename", "module", "lineno", "funcName",
    "created", "msecs", "relativeCreated", "thread", "threadName", "processName", "process", "getMessage",
    "exc_info", "exc_text", "stack_info",
]  # fmt: skip
MESSAGE_PATTERN = re.compile(r'"message":\s*"((?:[^"\\]|\\.)*)"')
ANSI_CODE = re.compile(r"\x1b\[[0-9;]*m")
COLOURS = {10: RESET, 20: Fore.GREEN, 30: Fore.YELLOW, 40: Fore.RED, 50: Fore.MAGENTA}


# ---------------------------------------------------------------- the oracle


def oracle_error(record):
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


def oracle_line(record) -> str:
    """The line the formatter must write, made with json.dumps and re."""
    message = str(record.getMessage())
    if len(message) > LIMIT:
        message = message[:LIMIT] + "... [TRUNCATED]"
    timestamp = datetime.datetime.fromtimestamp(record.created, tz=datetime.timezone.utc).isoformat()
    entry = {"level": record.levelname, "timestamp": timestamp, "message": message}
    if record.levelno >= logging.ERROR:
        error = oracle_error(record)
        if error:
            entry["error"] = error
    for key, value in record.__dict__.items():
        if key not in STANDARD_ATTRIBUTES:
            entry[key] = value
    text = json.dumps(entry, ensure_ascii=False, default=str)
    colour = COLOURS.get(record.levelno, Fore.WHITE)
    return MESSAGE_PATTERN.sub(lambda m: f'"message": "{colour}{m.group(1)}{RESET}"', text)


def make_record(level=logging.INFO, msg="Agent ready", *args, exc_info=None, extra=None, name="vesk_agents.test"):
    return logging.Logger(name).makeRecord(name, level, __file__, 1, msg, args, exc_info, extra=extra)


def raised(exc: BaseException):
    try:
        raise exc
    except BaseException:
        return sys.exc_info()


def fields(line: str) -> dict:
    """The JSON object of a line, with the colour codes taken out."""
    return json.loads(ANSI_CODE.sub("", line))


@pytest.fixture
def fmt():
    return StandardizedFormatter()


# ---------------------------------------------------------------- module constants


def test_constants():
    assert lm.DEFAULT_LOG_FORMAT == f"{Fore.LIGHTBLACK_EX}[%(asctime)s.%(msecs)03d %(name)s %(levelname)s]{RESET} %(message)s"
    assert lm.DEFAULT_DATE_FORMAT == "%d/%m/%Y %H:%M:%S"
    assert list(lm.LOG_COLORS.items()) == list(COLOURS.items())
    assert lm.MAX_LOG_COLORS_LENGTH == 5
    assert lm.TRUNCATED_MESSAGE == "... [TRUNCATED]"
    assert lm.MAX_MESSAGE_LENGTH == 499976
    assert isinstance(lm.ZUVO_CORE_AVAILABLE, bool)


def test_formatter_classes():
    assert StandardizedFormatter.__bases__ == (logging.Formatter,)
    assert ColoredFormatter.__bases__ == (logging.Formatter,)
    assert StandardizedFormatter.__doc__ == "Custom formatter that outputs logs in standardized JSON format with colors."
    assert ColoredFormatter.__doc__ == "Custom formatter to add colors based on log level."
    assert StandardizedFormatter.format.__doc__ == "Format the log record in standardized JSON format with colors."
    assert StandardizedFormatter._extract_error_info.__doc__ == "Extract error information from the log record."
    assert isinstance(vars(StandardizedFormatter)["_extract_error_info"], staticmethod)
    assert ColoredFormatter.format.__doc__ == "Format the log record with colors based on log level."


# ---------------------------------------------------------------- StandardizedFormatter


def test_the_two_records_of_the_example(fmt):
    created = datetime.datetime(2025, 7, 23, 0, 29, 5, 91234, tzinfo=datetime.timezone.utc).timestamp()
    info = make_record(logging.INFO, "Agent ready")
    info.created = created
    assert fmt.format(info) == (
        '{"level": "INFO", "timestamp": "2025-07-23T00:29:05.091234+00:00", '
        f'"message": "{Fore.GREEN}Agent ready{RESET}"}}'
    )
    error = make_record(logging.ERROR, "Failed to load configuration", exc_info=raised(ValueError("missing key")),
                        extra={"step_id": "s1"})
    error.created = created
    line = fmt.format(error)
    assert line == oracle_line(error)
    assert line.startswith(
        '{"level": "ERROR", "timestamp": "2025-07-23T00:29:05.091234+00:00", '
        f'"message": "{Fore.RED}Failed to load configuration{RESET}", '
        f'"error": {{"message": "{Fore.RED}missing key{RESET}", "code": "EXCEPTION", "stacktrace": "Traceback'
    )
    assert line.endswith('ValueError: missing key\\n"}, "step_id": "s1"}')
    assert "\n" not in line


@pytest.mark.parametrize(
    "length, written",
    [(LIMIT - 1, LIMIT - 1), (LIMIT, LIMIT), (LIMIT + 1, LIMIT + 15), (LIMIT + 1000, LIMIT + 15)],
)
@pytest.mark.parametrize("char", ["a", "é", "😀"])
def test_message_cut_after_the_limit_in_characters(fmt, length, written, char):
    record = make_record(logging.INFO, char * length)
    line = fmt.format(record)
    assert line == oracle_line(record)
    message = fields(line)["message"]
    assert len(message) == written
    if length > LIMIT:
        assert message == char * LIMIT + "... [TRUNCATED]"
    assert char in line  # written as it is, not escaped


def test_the_message_member_stays_within_its_maximum(fmt):
    line = fmt.format(make_record(logging.INFO, "x" * 600000))
    start = line.index('"message": "') + len('"message": "')
    value = line[start : line.index('"', start)]
    assert len(value) == 500000


def test_message_arguments_are_applied(fmt):
    record = make_record(logging.WARNING, "Agent '%s': %d tools", "a", 3)
    assert fields(fmt.format(record))["message"] == "Agent 'a': 3 tools"
    assert fmt.format(record) == oracle_line(record)


def test_non_text_messages_are_written_as_their_string_form(fmt):
    record = make_record(logging.INFO, {"not": "text"})
    assert fields(fmt.format(record))["message"] == "{'not': 'text'}"


@pytest.mark.parametrize(
    "level, exc_info, extra, error_member",
    [
        (logging.WARNING, raised(ValueError("boom")), None, "absent"),
        (logging.ERROR, (None, None, None), None, "absent"),
        (logging.ERROR, None, None, "absent"),
        (logging.ERROR, raised(ValueError("boom")), None, "from exception"),
        (logging.CRITICAL, raised(KeyError("k")), None, "from exception"),
        (logging.ERROR, None, {"error": {"code": "E1", "message": "custom"}}, "fourth"),
        (logging.ERROR, raised(ValueError("boom")), {"error": {"code": "E1"}}, "fourth"),
        (logging.ERROR, raised(ValueError("boom")), {"error": "plain text"}, "fourth"),
        (logging.ERROR, raised(ValueError("boom")), {"step_id": "s", "error": {}}, "extra"),
        (logging.ERROR, None, {"step_id": "s", "error": "plain text"}, "extra"),
        (logging.WARNING, None, {"step_id": "s", "error": {"code": "E1"}}, "extra"),
        (logging.INFO, raised(ValueError("boom")), {"step_id": "s", "error": "x"}, "extra"),
    ],
)
def test_error_member(fmt, level, exc_info, extra, error_member):
    record = make_record(level, "Failed", exc_info=exc_info, extra=extra)
    line = fmt.format(record)
    assert line == oracle_line(record)
    keys = list(fields(line))
    if error_member == "absent":
        assert "error" not in keys
        assert "boom" not in line and "Traceback" not in line
    elif error_member == "from exception":
        assert keys == ["level", "timestamp", "message", "error"]
        assert list(fields(line)["error"]) == ["message", "code", "stacktrace"]
        assert fields(line)["error"]["code"] == "EXCEPTION"
    elif error_member == "fourth":
        assert keys.index("error") == 3
        assert fields(line)["error"] == extra["error"]
    else:
        assert keys == ["level", "timestamp", "message", "step_id", "error"]
        assert fields(line)["error"] == extra["error"]


def test_extract_error_info():
    assert StandardizedFormatter._extract_error_info(make_record()) is None
    assert StandardizedFormatter._extract_error_info(make_record(exc_info=(None, None, None))) is None
    own = {"code": "E"}
    assert StandardizedFormatter._extract_error_info(make_record(extra={"error": own})) is own
    exc_info = raised(ValueError("missing key"))
    info = StandardizedFormatter._extract_error_info(make_record(exc_info=exc_info))
    assert info == {
        "message": "missing key",
        "code": "EXCEPTION",
        "stacktrace": "".join(traceback.format_exception(*exc_info)),
    }


def test_subclass_error_extraction_is_used(fmt):
    class Custom(StandardizedFormatter):
        @staticmethod
        def _extract_error_info(record):
            return {"code": "CUSTOM"}

    assert fields(Custom().format(make_record(logging.ERROR)))["error"] == {"code": "CUSTOM"}


def test_extra_values_replace_members_in_place(fmt):
    record = make_record(logging.INFO, "short", extra={"level": "CUSTOM", "step_id": "s1"})
    record.message = "x" * (LIMIT + 10)  # set directly: logging refuses it as an extra
    line = fmt.format(record)
    assert line == oracle_line(record)
    assert list(fields(line)) == ["level", "timestamp", "message", "step_id"]
    assert fields(line)["level"] == "CUSTOM"
    assert fields(line)["message"] == "x" * (LIMIT + 10)  # a replaced message is not cut


def test_attributes_added_by_another_formatter_are_copied(fmt):
    record = make_record(logging.INFO, "hello %s", "world")
    logging.Formatter("%(asctime)s %(message)s").format(record)
    line = fmt.format(record)
    assert line == oracle_line(record)
    assert list(fields(line)) == ["level", "timestamp", "message", "asctime"]


class Shout(str):
    def __str__(self):
        return "SHOUT"


class Number(int):
    def __repr__(self):
        return "Number()"


class Colour(enum.StrEnum):
    RED = "red"


class Size(enum.IntEnum):
    BIG = 3


class Stringy:
    def __str__(self):
        return 'stringy "quoted" é'


class ItemsDict(dict):
    def items(self):
        return [("from", "items")]


Point = collections.namedtuple("Point", "x y")

VALUES = {
    "text": "plain",
    "escapes": 'quote" back\\slash / slash',
    "controls": "\n\r\t\b\f\x00\x01\x1f\x7f\x80\x9f",
    "unicode": "é ü 中文 😀 \u2028\u2029 \ufeff",
    "surrogate": "lone \ud800 and \udfff",
    "embedded_member": '"message": "not a member"',
    "ints": [0, -1, 2**63, -(2**64), 2**200],
    "floats": [0.0, -0.0, 1.5, 0.1, 1e300, 1e-7, 123456789.123456789, 1e16, float("nan"), float("inf"), float("-inf")],
    "constants": [True, False, None],
    "containers": [[], (), {}, [1, [2, (3,)]], {"a": {"b": []}}],
    "keys": {1: "i", 2.5: "f", True: "t", False: "f", None: "n", float("nan"): "x", float("inf"): "y", -7: "z"},
    "nested_messages": {"message": "inner", "list": [{"message": "in list"}], "number": {"message": 3}},
    "quoted_key": {'a"message': "value", "message\\": "x", 'b\\"message': "y"},
    "others": [
        {1, 2},
        frozenset(),
        datetime.date(2025, 7, 23),
        datetime.datetime(2025, 7, 23, 1, 2, 3),
        decimal.Decimal("1.10"),
        b"bytes",
        Stringy(),
        Exception("e"),
        range(3),
    ],
    "subclasses": [Shout("raw text"), Number(5), Colour.RED, Size.BIG, Point(1, 2), 2.5, True],
    "ordered": collections.OrderedDict([("b", 1), ("a", 2)]),
    "defaulted": collections.defaultdict(list, {"k": [1]}),
    "items_dict": ItemsDict(real="value"),
    "deep": json.loads("[" * 50 + "]" * 50),
    "same_list_twice": [[1, 2]] * 3,
}


@pytest.mark.parametrize("name", list(VALUES))
@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO, logging.ERROR, 25, 5, 60])
def test_extra_values_are_written_as_json_dumps_writes_them(fmt, name, level):
    record = make_record(level, f"value {name}", extra={name: VALUES[name]})
    assert fmt.format(record) == oracle_line(record)


def test_all_values_in_one_record(fmt):
    record = make_record(logging.CRITICAL, "everything", exc_info=raised(RuntimeError("bad\n\"x\"")), extra=VALUES)
    assert fmt.format(record) == oracle_line(record)


@pytest.mark.parametrize(
    "level, colour",
    [(logging.DEBUG, RESET), (logging.INFO, Fore.GREEN), (logging.WARNING, Fore.YELLOW), (logging.ERROR, Fore.RED),
     (logging.CRITICAL, Fore.MAGENTA), (25, Fore.WHITE), (1, Fore.WHITE)],
)  # fmt: skip
def test_level_colours(fmt, level, colour):
    line = fmt.format(make_record(level, "coloured", extra={"detail": {"message": "inner", "n": {"message": 1}}}))
    assert f'"message": "{colour}coloured{RESET}"' in line
    assert f'"message": "{colour}inner{RESET}"' in line
    assert '"message": 1' in line


def test_debug_message_is_enclosed_in_two_resets(fmt):
    assert f'"message": "{RESET}quiet{RESET}"' in fmt.format(make_record(logging.DEBUG, "quiet"))


def test_error_object_message_has_the_record_colour(fmt):
    line = fmt.format(make_record(logging.ERROR, "outer", exc_info=raised(ValueError("inner"))))
    assert line.count(Fore.RED) == 2
    assert f'"error": {{"message": "{Fore.RED}inner{RESET}"' in line


def test_multiline_messages_stay_one_line(fmt):
    record = make_record(logging.INFO, "first\nsecond")
    line = fmt.format(record)
    assert "\n" not in line
    assert '"message": "' + Fore.GREEN + "first\\nsecond" + RESET + '"' in line


@pytest.mark.parametrize(
    "extra, error",
    [
        ({"bad_key": {(1, 2): "tuple key"}}, TypeError),
        ({"bad_key": {object(): 1}}, TypeError),
    ],
)
def test_unwritable_values_raise_as_json_dumps_does(fmt, extra, error):
    record = make_record(logging.INFO, "x", extra=extra)
    with pytest.raises(error) as ours:
        fmt.format(record)
    with pytest.raises(error) as theirs:
        oracle_line(record)
    assert str(ours.value) == str(theirs.value)


def test_values_that_contain_themselves_raise(fmt):
    looped_list = []
    looped_list.append(looped_list)
    looped_dict = {}
    looped_dict["self"] = looped_dict
    for value in (looped_list, looped_dict, [{"a": looped_list}]):
        record = make_record(logging.INFO, "x", extra={"loop": value})
        with pytest.raises(ValueError, match="^Circular reference detected$"):
            fmt.format(record)


def test_too_deep_values_raise_recursion_error(fmt):
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        fmt.format(make_record(logging.INFO, "x", extra={"deep": deep}))


def test_errors_of_string_forms_reach_the_caller(fmt):
    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        fmt.format(make_record(logging.INFO, "x", extra={"odd": Unprintable()}))
    with pytest.raises(TypeError):
        fmt.format(make_record(logging.INFO, "%d", "not a number"))


def test_a_failing_record_is_reported_by_the_handler_and_logging_goes_on(fmt, capsys):
    logger = logging.Logger("vesk_agents.test.handler")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(fmt)
    logger.addHandler(handler)
    logger.info("%d", "not a number")
    logger.info("after")
    captured = capsys.readouterr()
    assert "--- Logging error ---" in captured.err
    assert captured.out.count("\n") == 1 and "after" in captured.out


@pytest.mark.parametrize(
    "created, text",
    [
        (1753230545.091234, "2025-07-23T00:29:05.091234+00:00"),
        (1753230545.0, "2025-07-23T00:29:05+00:00"),
        (0.0, "1970-01-01T00:00:00+00:00"),
        (-1.5, "1969-12-31T23:59:58.500000+00:00"),
        (1753230545.9999996, "2025-07-23T00:29:06+00:00"),
        (253402300799.0, "9999-12-31T23:59:59+00:00"),
        (1753230545, "2025-07-23T00:29:05+00:00"),
    ],
)
def test_timestamps(fmt, created, text):
    record = make_record()
    record.created = created
    assert fields(fmt.format(record))["timestamp"] == text


def test_timestamps_round_as_datetime_does(fmt):
    rng = random.Random(7)
    values = [rng.uniform(-2e9, 4e9) for _ in range(3000)]
    values += [round(rng.uniform(0, 2e9)) + k / 2e6 for k in range(-5, 6) for _ in range(50)]  # near ties
    values += [time.time() + rng.random() for _ in range(200)]
    record = make_record()
    for value in values:
        record.created = value
        expected = datetime.datetime.fromtimestamp(value, tz=datetime.timezone.utc).isoformat()
        assert fields(fmt.format(record))["timestamp"] == expected, value


@pytest.mark.parametrize("created", [1e20, float("nan"), float("inf"), "soon"])
def test_unusable_creation_times_raise_as_datetime_does(fmt, created):
    record = make_record()
    record.created = created
    with pytest.raises(Exception) as ours:
        fmt.format(record)
    with pytest.raises(Exception) as theirs:
        datetime.datetime.fromtimestamp(created, tz=datetime.timezone.utc)
    assert type(ours.value) is type(theirs.value)


def test_the_record_is_left_unchanged(fmt):
    record = make_record(logging.ERROR, "hello %s", "x", exc_info=raised(ValueError("v")), extra={"k": [1]})
    before = dict(vars(record))
    fmt.format(record)
    assert vars(record) == before


# ---------------------------------------------------------------- ColoredFormatter


def test_coloured_text_with_the_defaults():
    formatter = ColoredFormatter(lm.DEFAULT_LOG_FORMAT, lm.DEFAULT_DATE_FORMAT)
    record = make_record(logging.INFO, "Agent ready", name="vesk_agents.agent.base_agent")
    record.created = time.mktime((2025, 7, 23, 7, 29, 5, 0, 0, -1)) + 0.091
    record.msecs = 91.0
    assert formatter.format(record) == (
        f"{Fore.LIGHTBLACK_EX}[23/07/2025 07:29:05.091 vesk_agents.agent.base_agent INFO]{RESET} "
        f"{Fore.GREEN}Agent ready{RESET}"
    )


@pytest.mark.parametrize("level, colour", [(logging.DEBUG, RESET), (logging.ERROR, Fore.RED), (25, Fore.WHITE)])
def test_coloured_text_colours_by_level(level, colour):
    formatter = ColoredFormatter("%(message)s", None)
    assert formatter.format(make_record(level, "n=%d", 3)) == f"{colour}n=3{RESET}"


def test_coloured_text_formats_a_copy_and_leaves_the_record_unchanged():
    formatter = ColoredFormatter("%(levelname)s %(message)s", None)
    record = make_record(logging.WARNING, "careful %s", "now")
    first = formatter.format(record)
    assert record.msg == "careful %s"
    assert not hasattr(record, "message")
    # A second handler sharing the formatter writes the same text again.
    assert formatter.format(record) == first == f"WARNING {Fore.YELLOW}careful now{RESET}"


def test_coloured_text_through_two_handlers_is_not_doubled(capsys):
    formatter = ColoredFormatter("%(message)s", None)
    logger = logging.Logger("vesk_agents.test.twice")
    for _ in range(2):
        handler = logging.StreamHandler(sys.stdout)
        handler.setFormatter(formatter)
        logger.addHandler(handler)
    json_handler = logging.StreamHandler(sys.stdout)
    json_handler.setFormatter(StandardizedFormatter())
    logger.addHandler(json_handler)
    logger.info("once")
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == [f"{Fore.GREEN}once{RESET}"] * 2
    assert f'"message": "{Fore.GREEN}once{RESET}"' in lines[2]


def test_coloured_text_traceback_follows_without_colour():
    formatter = ColoredFormatter("%(message)s", None)
    exc_info = raised(ValueError("broken"))
    text = formatter.format(make_record(logging.ERROR, "failed", exc_info=exc_info))
    first, rest = text.split("\n", 1)
    assert first == f"{Fore.RED}failed{RESET}"
    assert rest == "".join(traceback.format_exception(*exc_info)).rstrip("\n")
    assert Fore.RED not in rest and RESET not in rest


def test_coloured_text_uses_the_date_format():
    formatter = ColoredFormatter("%(asctime)s|%(message)s", "%Y")
    record = make_record(logging.INFO, "m")
    assert formatter.format(record) == time.strftime("%Y", time.localtime(record.created)) + f"|{Fore.GREEN}m{RESET}"


# ---------------------------------------------------------------- LoggerManager (fresh interpreters)


# Run before every script below: a handler that collects the records that reach it. Nothing of the
# package is imported yet, so a script can prepare the root logger before the manager exists.
COLLECT = """
import logging

class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []
    def emit(self, record):
        self.records.append(record)
"""


def run_python(script: str, *, block_zuvo: bool = False) -> subprocess.CompletedProcess:
    prelude = "import sys\n"
    if block_zuvo:
        prelude += "sys.modules['zuvo_core'] = None  # the PII package is not installed\n"
    source = prelude + COLLECT + textwrap.dedent(script)
    result = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    return result


def test_import_does_not_touch_the_root_logger():
    run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        import logging
        root = logging.getLogger()
        marker = logging.NullHandler()
        root.addHandler(marker)
        import vesk_agents.utils.logger_manager as lm
        # Only a construction takes the root logger over (modules imported
        # with this one may construct the manager for their own loggers).
        assert (lm.LoggerManager._instance is None) == (marker in root.handlers)
        """
    )


def test_first_construction_takes_over_the_root_logger():
    result = run_python(
        """
        logging.basicConfig(level=logging.DEBUG)
        root = logging.getLogger()
        earlier = list(root.handlers)
        from vesk_agents.utils.logger_manager import LoggerManager, StandardizedFormatter
        manager = LoggerManager()
        assert all(h not in root.handlers for h in earlier)
        [handler] = root.handlers
        assert type(handler) is logging.StreamHandler and handler.stream is sys.stderr
        assert type(handler.formatter) is StandardizedFormatter
        assert handler.level == logging.NOTSET
        assert LoggerManager._handlers == [handler]
        assert LoggerManager._formatter is handler.formatter
        assert LoggerManager._root_logger is root
        assert LoggerManager._output_format == "standardized"
        assert root.level == logging.INFO and root.propagate is False
        between = logging.NullHandler()
        root.addHandler(between)
        assert LoggerManager() is manager and LoggerManager._instance is manager
        assert between in root.handlers
        logging.getLogger("vesk_agents.some.module").info("written once")
        """
    )
    [line] = [line for line in result.stderr.splitlines() if "written once" in line]
    assert fields(line)["level"] == "INFO"


def test_every_earlier_root_handler_is_removed():
    # An application's basicConfig, a file handler and more: the manager's
    # handler is the only one left, so each record is written once.
    result = run_python(
        """
        import tempfile
        logging.basicConfig()
        root = logging.getLogger()
        path = tempfile.mktemp()
        earlier = [*root.handlers, logging.FileHandler(path, delay=True), Collect(), logging.NullHandler(), Collect()]
        for h in earlier[1:]:
            root.addHandler(h)
        assert len(root.handlers) == 5
        from vesk_agents.utils.logger_manager import LoggerManager
        LoggerManager()
        assert root.handlers == LoggerManager._handlers and len(root.handlers) == 1
        logging.getLogger("vesk_agents.test").warning("written once")
        assert not any(h.records for h in earlier if isinstance(h, Collect))
        """
    )
    assert sum("written once" in line for line in result.stderr.splitlines()) == 1


def test_construction_takes_no_arguments():
    run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        try:
            LoggerManager("x")
        except TypeError:
            pass
        else:
            raise AssertionError("accepted an argument")
        """
    )


def test_concurrent_constructions_make_one_instance_and_one_takeover():
    result = run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        import threading
        calls = []
        original = LoggerManager.__dict__["_initialize_root_logger"].__func__
        def counting(cls):
            calls.append(1)
            original(cls)
        LoggerManager._initialize_root_logger = classmethod(counting)
        barrier = threading.Barrier(8)
        made = []
        def construct():
            barrier.wait()
            made.append(LoggerManager())
        threads = [threading.Thread(target=construct) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(calls), len({id(m) for m in made}), len(logging.getLogger().handlers))
        """
    )
    assert result.stdout.split() == ["1", "1", "1"]


def test_get_logger_names_and_the_pii_hook():
    result = run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        import vesk_agents.utils.logger_manager as lm
        seen = []
        lm.init_regex_pii_logging_handler = lambda **kw: seen.append(kw)
        manager = LoggerManager()
        root = logging.getLogger()
        assert manager.get_logger() is root
        assert manager.get_logger(None) is root
        assert manager.get_logger("") is root
        first = manager.get_logger("vesk_agents.agent.base_agent")
        assert manager.get_logger("vesk_agents.agent.base_agent") is first
        assert first is logging.getLogger("vesk_agents.agent.base_agent")
        assert first.level == logging.NOTSET and first.propagate and first.handlers == []
        assert manager.get_logger("vesk_agents.agent") is first.parent  # dotted prefixes are ancestors
        for call in seen: print(call)
        """
    )
    expected = [None, None, "", "vesk_agents.agent.base_agent", "vesk_agents.agent.base_agent", "vesk_agents.agent"]
    calls = [eval(line) for line in result.stdout.splitlines()]
    assert calls == [{"logger_name": name, "pii_regex_process_enabled": True} for name in expected]


def test_pii_handler_masks_records_of_requested_loggers():
    result = run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        assert __import__("vesk_agents.utils.logger_manager").utils.logger_manager.ZUVO_CORE_AVAILABLE
        logger = LoggerManager().get_logger("vesk_agents.demo")
        logger.info("write to jane.doe@example.com or +62 812-3456-7890")
        """
    )
    [line] = [line for line in result.stderr.splitlines() if "write to" in line]
    assert "jane.doe@example.com" not in line and "[EMAIL]" in line and "[PHONE]" in line


def test_without_zuvo_core_every_request_writes_one_error_record():
    result = run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        import vesk_agents.utils.logger_manager as lm
        assert lm.ZUVO_CORE_AVAILABLE is False
        assert not hasattr(lm, "init_regex_pii_logging_handler")
        manager = LoggerManager()
        collect = Collect()
        manager.add_handler(collect)
        for name in ("a", "a", None):
            before = len(collect.records)
            manager.get_logger(name)
            [record] = collect.records[before:]
            assert (record.name, record.levelname, record.getMessage()) == ("root", "ERROR", "Zuvo_core is not available")
            assert record.exc_info is None
        # Decided at load: installing the package later changes nothing.
        del sys.modules["zuvo_core"]
        manager.get_logger("b")
        assert collect.records[-1].getMessage() == "Zuvo_core is not available"
        """,
        block_zuvo=True,
    )
    lines = [line for line in result.stderr.splitlines() if "Zuvo_core is not available" in line]
    assert lines
    entry = fields(lines[-1])
    assert list(entry) == ["level", "timestamp", "message"]
    assert entry["level"] == "ERROR"


def test_a_failing_pii_hook_is_logged_and_the_logger_returned():
    run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        import vesk_agents.utils.logger_manager as lm
        def failing(**kw):
            raise RuntimeError("regex engine down")
        lm.init_regex_pii_logging_handler = failing
        manager = LoggerManager()
        collect = Collect()
        manager.add_handler(collect)
        assert manager.get_logger("x") is logging.getLogger("x")
        [record] = collect.records
        assert record.getMessage() == "Failed to initialize Regex PII logging handler: regex engine down"
        assert (record.name, record.levelno, record.exc_info) == ("root", logging.ERROR, None)
        def interrupted(**kw):
            raise KeyboardInterrupt
        lm.init_regex_pii_logging_handler = interrupted
        try:
            manager.get_logger("y")
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("KeyboardInterrupt was swallowed")
        """
    )


def test_a_broken_pii_package_fails_the_import():
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
                import sys, types
                broken = types.ModuleType("zuvo_core.logger.regex_pii_logger_handler")
                def __getattr__(name):
                    raise RuntimeError("broken PII package")
                broken.__getattr__ = __getattr__
                sys.modules["zuvo_core.logger.regex_pii_logger_handler"] = broken
                import vesk_agents.utils.logger_manager
                """
            ),
        ],
        capture_output=True,
        text=True,
        timeout=scaled(120),
    )
    assert result.returncode != 0
    assert "RuntimeError: broken PII package" in result.stderr


def test_levels():
    result = run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        manager = LoggerManager()
        logger = manager.get_logger("vesk_agents.levels")
        logger.debug("hidden debug")
        manager.set_level(10)
        logger.debug("shown debug")
        own = manager.get_logger("vesk_agents.own")
        own.setLevel(logging.ERROR)
        own.warning("own level keeps this out")
        try:
            manager.set_level("LOUD")
        except ValueError:
            print("refused")
        """
    )
    assert "hidden debug" not in result.stderr
    assert "shown debug" in result.stderr
    assert "own level keeps this out" not in result.stderr
    assert result.stdout.strip() == "refused"


def test_output_formats():
    run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        import vesk_agents.utils.logger_manager as lm
        manager = LoggerManager()
        [default] = LoggerManager._handlers
        for bad in ("json", "Traditional", "STANDARDIZED", None, ""):
            try:
                manager.set_output_format(bad)
            except ValueError as e:
                assert str(e) == "output_format must be either 'standardized' or 'traditional'"
            else:
                raise AssertionError(bad)
            assert manager._output_format == "standardized"
            assert type(default.formatter) is lm.StandardizedFormatter
        for setter, text in ((manager.set_log_format, "set_log_format"), (manager.set_date_format, "set_date_format")):
            try:
                setter("%(message)s")
            except ValueError as e:
                assert str(e) == f"{text} is only available in traditional mode. Use set_output_format('traditional') first."
            else:
                raise AssertionError(text)
        assert type(default.formatter) is lm.StandardizedFormatter

        manager.set_output_format("traditional")
        assert manager._output_format == "traditional" and LoggerManager._output_format == "traditional"
        assert type(default.formatter) is lm.ColoredFormatter
        assert default.formatter._fmt == lm.DEFAULT_LOG_FORMAT and default.formatter.datefmt == lm.DEFAULT_DATE_FORMAT
        manager.set_log_format("%(levelname)s %(message)s")
        assert default.formatter._fmt == "%(levelname)s %(message)s"
        assert default.formatter.datefmt == lm.DEFAULT_DATE_FORMAT
        manager.set_date_format("%H:%M")
        assert (default.formatter._fmt, default.formatter.datefmt) == ("%(levelname)s %(message)s", "%H:%M")
        manager.set_log_format("%(message)s")
        assert (default.formatter._fmt, default.formatter.datefmt) == ("%(message)s", "%H:%M")
        assert LoggerManager._formatter is default.formatter

        previous = default.formatter
        manager.set_output_format("traditional")
        assert default.formatter is not previous
        assert (default.formatter._fmt, default.formatter.datefmt) == (lm.DEFAULT_LOG_FORMAT, lm.DEFAULT_DATE_FORMAT)

        manager.set_output_format("standardized")
        assert type(default.formatter) is lm.StandardizedFormatter
        try:
            manager.set_log_format("%(message)s")
        except ValueError:
            pass
        else:
            raise AssertionError("set_log_format outside traditional mode")
        """
    )


def test_added_handlers_follow_every_switch():
    result = run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        import io
        import vesk_agents.utils.logger_manager as lm
        manager = LoggerManager()
        root = logging.getLogger()
        added = logging.StreamHandler(io.StringIO())
        manager.add_handler(added)
        assert type(added.formatter) is lm.StandardizedFormatter and added in root.handlers
        direct = logging.StreamHandler(io.StringIO())
        own = logging.Formatter("%(message)s")
        direct.setFormatter(own)
        root.addHandler(direct)
        manager.set_output_format("traditional")
        assert type(added.formatter) is lm.ColoredFormatter
        manager.set_log_format("%(message)s")
        assert added.formatter._fmt == "%(message)s"
        assert direct.formatter is own

        twice = logging.StreamHandler(io.StringIO())
        manager.add_handler(twice)
        manager.add_handler(twice)
        assert root.handlers.count(twice) == 1
        assert LoggerManager._handlers.count(twice) == 2
        manager.get_logger("vesk_agents.twice").warning("once only")
        print(repr(twice.stream.getvalue()))
        print(repr(direct.stream.getvalue()))
        """
    )
    twice_output, direct_output = [eval(line) for line in result.stdout.splitlines()]
    assert twice_output == f"{Fore.YELLOW}once only{RESET}\n"
    assert direct_output == "once only\n"


def test_add_handler_needs_a_handler():
    run_python(
        """
        from vesk_agents.utils.logger_manager import LoggerManager
        manager = LoggerManager()
        try:
            manager.add_handler(object())
        except AttributeError:
            pass
        else:
            raise AssertionError("accepted a non-handler")
        assert len(LoggerManager._handlers) == 1
        """
    )
