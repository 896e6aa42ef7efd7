"""This module contains the A2A implementation."""

from vesk_agents.a2a.types import (
    ArtifactType as ArtifactType,
    MimeType as MimeType,
    get_extension_from_mime_type as get_extension_from_mime_type,
    get_mime_type_from_filename as get_mime_type_from_filename,
)

__all__ = ['ArtifactType', 'MimeType', 'get_mime_type_from_filename', 'get_extension_from_mime_type']
