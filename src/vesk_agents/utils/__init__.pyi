"""Utilities of vesk_agents: logging, artifacts, references, metadata and more."""

from vesk_agents.utils.artifact_helpers import (
    create_artifact_command as create_artifact_command,
    create_artifact_response as create_artifact_response,
    create_error_response as create_error_response,
    create_multiple_artifacts_command as create_multiple_artifacts_command,
    create_text_artifact_response as create_text_artifact_response,
)
from vesk_agents.utils.logger_manager import LoggerManager as LoggerManager
from vesk_agents.utils.reference_helper import (
    add_references_chunks as add_references_chunks,
    serialize_references_for_metadata as serialize_references_for_metadata,
    validate_references as validate_references,
)

__all__ = [
    'LoggerManager',
    'create_artifact_response',
    'create_error_response',
    'create_artifact_command',
    'create_multiple_artifacts_command',
    'create_text_artifact_response',
    'validate_references',
    'serialize_references_for_metadata',
    'add_references_chunks',
]
