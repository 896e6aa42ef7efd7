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
