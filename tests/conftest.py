import logging

import pytest


@pytest.fixture(autouse=True)
def _fresh_sse_exit_event():
    """sse-starlette keeps one process-wide exit event, bound to the first event
    loop that waits on it; a server on another loop then fails. Tests start
    servers on several loops, so each test begins without one."""
    try:
        from sse_starlette.sse import AppStatus
    except ImportError:  # pragma: no cover - the package is pinned
        yield
        return
    AppStatus.should_exit_event = None
    yield
    AppStatus.should_exit_event = None


class _EscapeLoneSurrogates(logging.Filter):
    """Writes a record's lone surrogates as backslashreplace does, as a stream handler writing
    UTF-8 with errors="backslashreplace" shows them."""

    @staticmethod
    def _escaped(text):
        return text.encode("utf-8", "backslashreplace").decode("utf-8")

    def filter(self, record):
        record.msg, record.args = self._escaped(record.getMessage()), None
        if record.exc_info and not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = self._escaped(record.exc_text)
        return True


@pytest.fixture
def lone_surrogates_in_logs():
    """For tests that hand the package texts holding lone surrogates: the captured log lines go into
    pytest's reports, which pytest-xdist sends between processes only as UTF-8, so the lines are
    captured with their surrogates escaped."""
    escape = _EscapeLoneSurrogates()
    handlers = list(logging.getLogger().handlers)
    for handler in handlers:
        handler.addFilter(escape)
    yield
    for handler in handlers:
        handler.removeFilter(escape)
