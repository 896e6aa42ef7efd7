"""MetadataTimeTracker: a final answer without a usable time of its own gets the last positive
time seen, else the sum of the finished agent steps."""

import logging
import math

import pytest

from vesk_agents.utils.metadata_helper import Kind, MetadataTimeTracker, Status

LOGGER = "vesk_agents.utils.metadata_helper"


def update(time=None, kind="agent_default", status="running", final=False, with_time=True):
    metadata = {"kind": kind, "status": status}
    if with_time:
        metadata["time"] = time
    return {"final": final, "metadata": metadata}


def final(**kw):
    return update(kind="final_response", status="finished", final=True, **kw)


def run(tracker, *responses):
    for response in responses:
        assert tracker.update_response_metadata(response) is response
    return responses[-1]["metadata"]


@pytest.fixture
def tracker():
    return MetadataTimeTracker()


def test_class_shape(tracker):
    assert MetadataTimeTracker.__doc__ == (
        "Tracks cumulative execution time across agent steps for final response metadata."
    )
    assert MetadataTimeTracker.FLOAT_EPSILON == 1e-10
    assert (tracker._total_agent_step_time, tracker._last_seen_time) == (0.0, 0.0)
    assert type(tracker._last_seen_time) is float


def test_none_and_responses_without_metadata_pass_through(tracker):
    assert tracker.update_response_metadata(None) is None
    response = {"final": True, "content": "x"}
    assert tracker.update_response_metadata(response) is response
    assert response == {"final": True, "content": "x"}
    assert (tracker._total_agent_step_time, tracker._last_seen_time) == (0.0, 0.0)


def test_final_answer_without_time_gets_the_last_seen_time(tracker):
    metadata = run(tracker, update(1.5), update(2.5), final(with_time=False))
    assert metadata["time"] == 2.5


def test_last_seen_time_moves_down_as_well(tracker):
    assert run(tracker, update(4.0), update(1.0), final(time=0))["time"] == 1.0


@pytest.mark.parametrize("time", [0, 0.0, -5e-11, None, "3", []])
def test_unusable_final_time_is_replaced(tracker, time):
    metadata = run(tracker, update(7.0), final(time=time))
    assert metadata["time"] == 7.0


@pytest.mark.parametrize("time", [-3.0, 1e-10, 4.2, 3])
def test_usable_final_time_stays(tracker, time):
    metadata = run(tracker, update(7.0), final(time=time))
    assert metadata["time"] == time
    assert type(metadata["time"]) is type(time)


def test_nan_final_time_stays_and_is_not_tracked(tracker):
    metadata = run(tracker, update(7.0), final(time=math.nan))
    assert math.isnan(metadata["time"])
    assert tracker._last_seen_time == 7.0


def test_tiny_positive_final_time_becomes_the_last_seen_time_and_is_written_back(tracker):
    metadata = run(tracker, update(7.0), final(time=5e-11))
    assert metadata["time"] == 5e-11
    assert tracker._last_seen_time == 5e-11


def test_boolean_time_counts_as_a_number(tracker):
    run(tracker, update(True))
    assert tracker._last_seen_time == 1.0 and type(tracker._last_seen_time) is float


def test_last_seen_time_wins_over_the_step_sum(tracker):
    steps = [update(1.0, kind="agent_step", status="finished"), update(2.0, kind="agent_step", status="finished")]
    assert run(tracker, *steps, final(with_time=False))["time"] == 2.0
    assert tracker._total_agent_step_time == 3.0


def test_step_sum_is_used_when_no_positive_number_was_seen(tracker):
    steps = [
        update("1.0", kind=Kind.AGENT_STEP, status=Status.FINISHED),
        update(" 2.0 ", kind="agent_step", status="finished"),
    ]
    assert run(tracker, *steps, final(with_time=False))["time"] == 3.0


def test_no_times_at_all_write_zero(tracker):
    metadata = run(tracker, update(with_time=False), final(with_time=False))
    assert metadata["time"] == 0.0 and type(metadata["time"]) is float


def test_negative_step_time_lowers_the_total(tracker):
    run(tracker, update(5.0, kind="agent_step", status="finished"), update(-2.0, kind="agent_step", status="finished"))
    assert tracker._total_agent_step_time == 3.0
    assert tracker._last_seen_time == 5.0


@pytest.mark.parametrize(
    "response",
    [
        update(2.0, kind="agent_step", status="running"),
        update(2.0, kind="agent_default", status="finished"),
        update(None, kind="agent_step", status="finished"),
        update([1], kind="agent_step", status="finished"),
        update("abc", kind="agent_step", status="finished"),
    ],
)
def test_steps_that_add_nothing(tracker, response):
    run(tracker, response)
    assert tracker._total_agent_step_time == 0.0


def test_step_without_time_adds_zero(tracker):
    run(tracker, update(kind="agent_step", status="finished", with_time=False))
    assert tracker._total_agent_step_time == 0.0


@pytest.mark.parametrize(
    "response", [update(0, kind="final_response", final=False), update(0, kind="agent_default", final=True)]
)
def test_non_final_responses_keep_their_time(tracker, response):
    assert run(tracker, update(7.0), response)["time"] == 0


def test_final_response_with_none_metadata_logs_a_warning(tracker, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    response = {"final": True, "metadata": None}
    assert tracker.update_response_metadata(response) is response
    assert response == {"final": True, "metadata": None}
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        "Failed to update response metadata with time tracking: 'NoneType' object has no attribute 'get'"
    )


def test_non_final_response_with_none_metadata_passes_silently(tracker, caplog):
    caplog.set_level(logging.DEBUG)
    response = {"final": False, "metadata": None}
    assert tracker.update_response_metadata(response) is response
    assert caplog.records == []


def test_final_response_whose_metadata_cannot_take_a_time(tracker, caplog):
    class Frozen(dict):
        def __setitem__(self, key, value):
            raise RuntimeError("read-only metadata")

    caplog.set_level(logging.WARNING, logger=LOGGER)
    response = {"final": True, "metadata": Frozen(kind="final_response")}
    assert tracker.update_response_metadata(response) is response
    assert [r.getMessage() for r in caplog.records] == [
        "Failed to update response metadata with time tracking: read-only metadata"
    ]


def test_interruptions_are_not_caught(tracker):
    class Interrupting(dict):
        def get(self, key, default=None):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tracker.update_response_metadata({"final": True, "metadata": Interrupting()})


def test_final_time_written_under_the_time_key(tracker):
    metadata = run(tracker, update(3.0), final(with_time=False))
    assert list(metadata) == ["kind", "status", "time"]


def test_steps_are_overridable_methods():
    class Fixed(MetadataTimeTracker):
        def _get_total_time(self):
            return 99.0

    metadata = run(Fixed(), final(with_time=False))
    assert metadata["time"] == 99.0


def test_final_answer_steps_run_before_the_check(tracker):
    # The final answer's own positive time is tracked and kept.
    assert run(tracker, update(1.0), final(time=8.0))["time"] == 8.0
    assert tracker._last_seen_time == 8.0
