"""Masks personal data in log records with regular expressions.

`init_regex_pii_logging_handler(logger_name)` attaches one `RegexPIIFilter` to the named
logger (the root logger for None or ""); every record logged through that logger then has
its message, with the arguments merged in, rewritten with e-mail addresses, card numbers,
national identity and tax numbers and telephone numbers replaced by placeholders.
"""

import logging
import re
from collections.abc import Callable

EMAIL_MASK = "[EMAIL]"
CARD_MASK = "[CARD_NUMBER]"
NIK_MASK = "[NIK]"
NPWP_MASK = "[NPWP]"
PHONE_MASK = "[PHONE]"


def _luhn_valid(digits: str) -> bool:
    total = 0
    for position, char in enumerate(reversed(digits)):
        value = int(char)
        if position % 2:
            value *= 2
            if value > 9:
                value -= 9
        total += value
    return total % 10 == 0


def _mask_card(match: re.Match) -> str:
    digits = re.sub(r"\D", "", match.group())
    # Only numbers that pass the card checksum are card numbers; others are left to later rules.
    return CARD_MASK if 13 <= len(digits) <= 19 and _luhn_valid(digits) else match.group()


def _mask_phone(match: re.Match) -> str:
    digits = re.sub(r"\D", "", match.group())
    return PHONE_MASK if 8 <= len(digits) <= 15 else match.group()


# Applied in order: e-mail first (addresses hold digits), formatted numbers before bare ones.
# Digit runs glued to letters, dots or dashes (ids, hashes, UUIDs, decimals) are not PII.
# Every pattern starts behind a look-behind that refuses the middle of a run its first
# token could extend, so a long run is tried from its start only and masking stays linear.
_ID = r"\w.-"  # the characters of identifiers, hashes, UUIDs and decimals
PII_PATTERNS: list[tuple[re.Pattern, str | Callable[[re.Match], str]]] = [
    (
        re.compile(r"(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}"),
        EMAIL_MASK,
    ),
    # Indonesian tax number (NPWP) as written: 12.345.678.9-012.345
    (re.compile(r"(?<!\d)\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}(?!\d)"), NPWP_MASK),
    # Card numbers: 13 to 19 digits, optionally grouped by spaces or dashes.
    (re.compile(rf"(?<![{_ID}])\d(?:[ -]?\d){{12,18}}(?![\w-])"), _mask_card),
    # Indonesian national identity number (NIK), also the 16-digit NPWP.
    (re.compile(rf"(?<![{_ID}])\d{{16}}(?![\w-])"), NIK_MASK),
    # The 15-digit NPWP written without separators.
    (re.compile(rf"(?<![{_ID}])\d{{15}}(?![\w-])"), NPWP_MASK),
    # International numbers: +62 812-3456-7890, +1 (555) 123-4567
    (re.compile(r"(?<![\w+])\+\d{1,3}(?:[ .-]?\(?\d{1,4}\)?){2,5}(?![\w-])"), _mask_phone),
    # National numbers with a trunk zero: 0812-3456-7890, 021 555 1234
    (re.compile(rf"(?<![{_ID}])0\d{{2,3}}[ .-]?\d{{3,4}}[ .-]?\d{{3,5}}(?![\w-])"), _mask_phone),
    # North-American style: (555) 123-4567, 555-123-4567
    (re.compile(rf"(?<![{_ID}])(?:\(\d{{3}}\)\s?|\d{{3}}[ .-])\d{{3}}[ .-]\d{{4}}(?![\w-])"), PHONE_MASK),
]


def mask_pii(text: str) -> str:
    """The text with every personal-data match replaced by its placeholder."""
    for pattern, replacement in PII_PATTERNS:
        text = pattern.sub(replacement, text)
    return text


class RegexPIIFilter(logging.Filter):
    """Rewrites each record's message with personal data masked; never drops a record."""

    def filter(self, record: logging.LogRecord) -> bool:
        try:
            message = record.getMessage()
        except Exception:
            # A message that cannot be formatted is left for logging's own error report.
            return True
        record.msg = mask_pii(message)
        record.args = ()
        return True


def init_regex_pii_logging_handler(
    logger_name: str | None = None, pii_regex_process_enabled: bool = True
) -> RegexPIIFilter | None:
    """Mask personal data in the records of the named logger (the root logger for None or "").

    Repeated calls for one logger install nothing more and return the installed filter.
    With `pii_regex_process_enabled` false, masking is switched off for that logger and
    None is returned.
    """
    logger = logging.getLogger(logger_name or None)
    installed = next((f for f in logger.filters if isinstance(f, RegexPIIFilter)), None)
    if not pii_regex_process_enabled:
        if installed is not None:
            logger.removeFilter(installed)
        return None
    if installed is None:
        installed = RegexPIIFilter()
        logger.addFilter(installed)
    return installed
