from logging import Logger
from typing import Any
from vesk_core.schema import Chunk

logger: Logger

def add_references_chunks(left: list[Chunk], right: list[Chunk]) -> list[Chunk]:
    """Accumulate reference chunks in the graph state.

    Each side counts only when it is a list, and only its Chunk items are kept; nothing is
    de-duplicated here."""

def validate_references(references: list[Any]) -> list[Chunk]:
    """Keep the valid Chunk references, the first one of each content, in their order."""

def serialize_references_for_metadata(references: list[Any]) -> list[Any]:
    """Serialize references for A2A metadata, one entry per item."""

def extract_references_from_agent_response(result: Any) -> list[Chunk] | None:
    """Extract the validated references of an agent's run result, or None when there are none."""
