"""Utility functions for artifact handling in agent tools."""

from langgraph.types import Command
from typing import Any
from vesk_agents.a2a.types import Artifact

class ArtifactHandler:
    """Handler class for creating and managing artifacts in agent tools."""
    def __init__(self):
        """Initialize the ArtifactHandler."""

    def create_file_artifact(
        self,
        result: str,
        artifact_data: bytes | str,
        artifact_name: str,
        artifact_description: str = '',
        mime_type: str | None = None,
        enable_deduplication: bool = True,
    ) -> dict[str, Any]:
        """Deprecated. Use create_artifact instead."""

    def create_text_artifact(
        self,
        result: str,
        artifact_text: str,
        artifact_name: str,
        artifact_description: str = '',
        mime_type: str | None = None,
        enable_deduplication: bool = True,
    ) -> dict[str, Any]:
        """Deprecated. Use create_artifact instead."""

    def create_artifact(
        self,
        result: str,
        data: bytes | str,
        artifact_name: str,
        artifact_description: str = '',
        mime_type: str | None = None,
        enable_deduplication: bool = True,
    ) -> dict[str, Any]:
        """Create an artifact with automatic text/binary handling.

        Args:
            result: The message shown to the agent.
            data: Bytes for binary; str for text or base64.
            artifact_name: The file name presented to users; the MIME type follows from it when none is given.
            artifact_description: The description stored in the artifact.
            mime_type: If None, inferred from filename.
            enable_deduplication: Whether to deduplicate by content hash.

        Returns:
            A dictionary with the agent's text under "result" and the artifact payload under "artifact"."""

    def create_error_response(self, error_message: str) -> str:
        """Create a standardized error response for tools."""

    def clear_cache(self) -> None:
        """Clear the artifact cache."""

    def get_cache_size(self) -> int:
        """Get the number of cached artifacts."""

    @staticmethod
    def generate_artifact_hash(artifact_data: str, name: str, mime_type: str) -> str:
        """Generate a hash for artifact deduplication."""

def create_artifact_response(
    result: str,
    artifact_data: bytes | str,
    artifact_name: str,
    artifact_description: str = '',
    mime_type: str | None = None,
) -> dict[str, Any]:
    """Create a standardized artifact response for tools.

    Args:
        result: The message/result to show to the agent (clean, no file data).
        artifact_data: The binary data or base64 string for the artifact.
        artifact_name: The name for the artifact file.
        artifact_description: The description of the artifact.
        mime_type: The MIME type of the artifact; detected from the file name when None.

    Returns:
        A dictionary with "result" and "artifacts"."""

def create_text_artifact_response(
    result: str,
    artifact_text: str,
    artifact_name: str,
    artifact_description: str = '',
    mime_type: str | None = None,
) -> dict[str, Any]:
    """Create a standardized artifact response for tools.

    Args:
        result: The message/result to show to the agent (clean, no file data).
        artifact_text: The text content of the artifact.
        artifact_name: The name for the artifact file.
        artifact_description: The description of the artifact.
        mime_type: The MIME type of the artifact; detected from the file name when None.

    Returns:
        A dictionary with "result" and "artifacts"."""

def create_multiple_artifacts_response(result: str, artifacts: list[dict[str, Any]]) -> dict[str, Any]:
    """Create a standardized response for multiple artifacts.

    Args:
        result: The message/result to show to the agent (clean, no file data).
        artifacts: The artifact payloads.

    Returns:
        A dictionary with "result" and "artifacts"."""

def create_artifact_command(
    result: str,
    artifact_data: bytes | str,
    artifact_name: str,
    artifact_description: str = '',
    mime_type: str | None = None,
    metadata_update: dict[str, Any] | None = None,
) -> Command:
    """Create a Command that updates artifacts (and optional metadata).

    Args:
        result: The message/result to show to the agent (for ToolMessage content).
        artifact_data: The binary data or base64 string for the artifact.
        artifact_name: The name for the artifact file.
        artifact_description: The description of the artifact.
        mime_type: The MIME type of the artifact; detected from the file name when None.
        metadata_update: Optional metadata delta to merge into state metadata.

    Returns:
        A Command whose update holds "result", "artifacts" and, when given, "metadata"."""

def create_multiple_artifacts_command(
    result: str,
    artifacts: list[Artifact | dict[str, Any]] | None = None,
    metadata_update: dict[str, Any] | None = None,
) -> Command:
    """Create a Command that updates multiple artifacts (and optional metadata).

    Args:
        result: The message/result to show to the agent (for ToolMessage content).
        artifacts: Artifact records or complete artifact payload dictionaries.
        metadata_update: Optional metadata delta to merge into state metadata.

    Returns:
        A Command whose update holds "result", "artifacts" and, when given, "metadata"."""

def create_error_response(error_message: str) -> str:
    """Create a standardized error response for tools."""

def extract_artifacts_from_agent_response(result: Any) -> tuple[str, list[dict[str, Any]]]:
    """Extract artifacts from agent response for delegation tools."""

def create_delegation_response_with_artifacts(
    result: str,
    artifacts: list[dict[str, Any]],
    agent_name: str = '',
) -> Command:
    """Create a delegation response that includes artifacts only when needed."""
