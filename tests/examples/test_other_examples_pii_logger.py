"""The personal-data logging program: one INFO record, masked by zuvo_core's handler
when that package is present and written as it is without it."""

import json
import subprocess
import sys


from bounds import scaled
import harness as h

SAMPLES = ["3171234567890123", "budi.santoso@example.com", "+628123456789", "0812345678901", "12.345.678.9-012.345"]


def run(args):
    done = subprocess.run([sys.executable, *args], env=h.program_env(), capture_output=True, text=True,
                          timeout=scaled(120))
    assert done.returncode == 0, done.stderr
    # The message is wrapped in raw terminal colour codes.
    records = [json.loads(line, strict=False) for line in done.stderr.splitlines() if line.startswith("{")]
    return done.stdout, records


def example_record(records):
    [record] = [r for r in records if "Logging sensitive information for processing: " in r["message"]]
    return record


def test_the_record_is_masked_by_zuvo_core():
    stdout, records = run(["-m", "vesk_agents.examples.hello_world_pii_logger"])
    assert stdout == ""
    record = example_record(records)
    assert record["level"] == "INFO"
    message = record["message"]
    for sample in SAMPLES:
        assert sample not in message
    for mask in ("[NIK]", "[EMAIL]", "[PHONE]", "[NPWP]"):
        assert mask in message
    # One record: the four data lines travel inside it.
    assert message.count("\n") == 4 and "contoh npwp " in message


def test_without_zuvo_core_the_record_is_unmasked_and_the_absence_reported():
    # zuvo_core is installed; a None entry in sys.modules makes importing it fail.
    _, records = run(["-c", "import sys; sys.modules['zuvo_core'] = None\n"
                            "import vesk_agents.examples.hello_world_pii_logger"])
    assert any(r["level"] == "ERROR" and "Zuvo_core is not available" in r["message"] for r in records)
    message = example_record(records)["message"]
    for sample in SAMPLES:
        assert sample in message


def test_importing_writes_the_record_under_the_module_logger_at_debug():
    stdout, records = run([
        "-c",
        "import logging, vesk_agents.examples.hello_world_pii_logger as m\n"
        "print(m.logger.name, m.logger.level, logging.getLogger().level)",
    ])
    assert stdout.split() == ["vesk_agents.examples.hello_world_pii_logger", "10", "20"]
    assert "[EMAIL]" in example_record(records)["message"]
