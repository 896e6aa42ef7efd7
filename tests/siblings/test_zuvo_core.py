import logging
import subprocess
import sys

import pytest

from zuvo_core.logger.regex_pii_logger_handler import (
    RegexPIIFilter,
    init_regex_pii_logging_handler,
    mask_pii,
)

from bounds import scaled


@pytest.fixture
def logger_name(request):
    """A fresh logger name whose PII filters are removed again after the test."""
    name = f"zuvo.tests.{request.node.name}"
    yield name
    logger = logging.getLogger(name)
    for installed in [f for f in logger.filters if isinstance(f, RegexPIIFilter)]:
        logger.removeFilter(installed)


@pytest.mark.parametrize(
    "text, masked",
    [
        ("mail budi.santoso@example.co.id now", "mail [EMAIL] now"),
        ("to a+b@x.io, c_d@sub.domain.org", "to [EMAIL], [EMAIL]"),
        ("NIK 3171234567890123", "NIK [NIK]"),
        ("NPWP 12.345.678.9-012.345", "NPWP [NPWP]"),
        ("NPWP 123456789012345", "NPWP [NPWP]"),
        ("card 4111 1111 1111 1111", "card [CARD_NUMBER]"),
        ("card 4111-1111-1111-1111.", "card [CARD_NUMBER]."),
        ("card 378282246310005", "card [CARD_NUMBER]"),
        ("call +62 812-3456-7890", "call [PHONE]"),
        ("call +6281234567890", "call [PHONE]"),
        ("hp 0812-9876-5432 or 081298765432", "hp [PHONE] or [PHONE]"),
        ("office 021 555 1234", "office [PHONE]"),
        ("us (555) 123-4567 and 555-123-4567", "us [PHONE] and [PHONE]"),
    ],
)
def test_personal_data_is_masked(text, masked):
    assert mask_pii(text) == masked


@pytest.mark.parametrize(
    "text",
    [
        "at 2024-01-02 12:00:00.123 on port 8000",
        "version 1.36.0, build 42, took 1234 ms",
        "order 12345 of 2024",
        "ip 192.168.10.200",
        "id 550e8400-e29b-41d4-a716-446655440000",
        "id 550e8400-e29b-41d4-a716-446655440006",  # '716446655440006' alone would pass the card checksum
        "hash 4111111111111111abc",
        "total 1234567890123 units",  # 13 digits failing the card checksum
        "no personal data here",
    ],
)
def test_ordinary_text_is_left_alone(text):
    assert mask_pii(text) == text


@pytest.mark.parametrize(
    "run",
    ["A" * 1_000_000, "a." * 500_000, "1" * 1_000_000, "1-" * 500_000, "a@" * 500_000, "10 a " * 200_000,
     "+1 " * 300_000, "x@" + "b." * 400_000 + "1"],
    ids=["letters", "dotted letters", "digits", "dashed digits", "at signs", "spaced numbers", "plus signs",
         "endless domain"],
)
def test_a_megabyte_without_personal_data_is_passed_through(run):
    # Each run is tried from its start only; a pattern retried inside the run took minutes here.
    assert mask_pii(run) == run


def test_uuid_groups_of_digits_are_not_phone_numbers():
    import uuid

    crafted = ["123e4567-e89b-12d3-a456-081234567890", "12345678-1234-1234-1234-123456789012",
               "0812abcd-5555-1234-8555-555123456789", "a1b2c3d4-0812-3456-7890-021555123400"]
    # Random uuid4s with their last group replaced by digits, as thread ids in logs look at times.
    generated = [str(uuid.uuid4())[:24] + f"{n:012d}"[::-1] for n in range(0, 10**12, 10**12 // 2000)]
    for text in crafted + generated:
        assert mask_pii(f"thread {text} done") == f"thread {text} done"
    assert mask_pii("thread 1 phoned 0812-3456-7890") == "thread 1 phoned [PHONE]"


def test_records_of_the_logger_are_masked_after_formatting(logger_name, caplog):
    init_regex_pii_logging_handler(logger_name=logger_name, pii_regex_process_enabled=True)
    logger = logging.getLogger(logger_name)
    with caplog.at_level(logging.INFO, logger=logger_name):
        logger.info("user %s phoned from %s", "budi@example.com", "+62 812-3456-7890")
        logger.info({"email": "budi@example.com"})
    first, second = caplog.records
    assert first.getMessage() == "user [EMAIL] phoned from [PHONE]"
    assert second.getMessage() == "{'email': '[EMAIL]'}"
    assert "budi@example.com" not in caplog.text


def test_installing_is_idempotent_per_logger(logger_name):
    first = init_regex_pii_logging_handler(logger_name)
    again = init_regex_pii_logging_handler(logger_name=logger_name, pii_regex_process_enabled=True)
    assert first is again
    assert [f for f in logging.getLogger(logger_name).filters if isinstance(f, RegexPIIFilter)] == [first]


def test_other_loggers_are_not_touched(logger_name, caplog):
    init_regex_pii_logging_handler(logger_name)
    with caplog.at_level(logging.INFO):
        logging.getLogger(logger_name + "_other").info("mail budi@example.com")
    assert caplog.records[0].getMessage() == "mail budi@example.com"


def test_switching_off_removes_the_masking(logger_name, caplog):
    init_regex_pii_logging_handler(logger_name)
    assert init_regex_pii_logging_handler(logger_name, pii_regex_process_enabled=False) is None
    with caplog.at_level(logging.INFO, logger=logger_name):
        logging.getLogger(logger_name).info("mail budi@example.com")
    assert caplog.records[0].getMessage() == "mail budi@example.com"


def test_a_record_that_cannot_be_formatted_passes_unchanged():
    record = logging.LogRecord("n", logging.INFO, __file__, 1, "%s and %s", ("only one",), None)
    assert RegexPIIFilter().filter(record) is True
    assert (record.msg, record.args) == ("%s and %s", ("only one",))


def test_no_name_means_the_root_logger():
    root = logging.getLogger()
    installed = init_regex_pii_logging_handler(logger_name=None)
    try:
        assert installed in root.filters
        assert init_regex_pii_logging_handler(logger_name="") is installed
    finally:
        root.removeFilter(installed)


def test_the_handler_does_not_load_the_agent_package():
    code = (
        "import sys, logging\n"
        "from zuvo_core.logger.regex_pii_logger_handler import init_regex_pii_logging_handler\n"
        "init_regex_pii_logging_handler(logger_name='x', pii_regex_process_enabled=True)\n"
        "assert not any(m == 'vesk_agents' or m.startswith('vesk_agents.') for m in sys.modules), sorted(sys.modules)\n"
        "assert logging.getLogger().handlers == []\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=scaled(60))
