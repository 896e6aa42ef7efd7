"""Type definitions and constants for A2A artifact generation."""

from enum import StrEnum
from pydantic.main import BaseModel
from typing import Any

class ArtifactType(StrEnum):
    """Common artifact types for A2A artifacts."""
    FILE = 'file'
    DATA = 'data'
    TEXT = 'text'

class MimeType(StrEnum):
    """Common MIME types for A2A artifacts."""
    TEXT_PLAIN = 'text/plain'
    TEXT_HTML = 'text/html'
    TEXT_CSS = 'text/css'
    TEXT_JAVASCRIPT = 'text/javascript'
    TEXT_CSV = 'text/csv'
    TEXT_XML = 'text/xml'
    TEXT_MARKDOWN = 'text/markdown'
    APPLICATION_JSON = 'application/json'
    APPLICATION_XML = 'application/xml'
    APPLICATION_PDF = 'application/pdf'
    APPLICATION_ZIP = 'application/zip'
    APPLICATION_GZIP = 'application/gzip'
    APPLICATION_TAR = 'application/x-tar'
    APPLICATION_OCTET_STREAM = 'application/octet-stream'
    APPLICATION_MSWORD = 'application/msword'
    APPLICATION_EXCEL = 'application/vnd.ms-excel'
    APPLICATION_POWERPOINT = 'application/vnd.ms-powerpoint'
    APPLICATION_DOCX = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document'
    APPLICATION_XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'
    APPLICATION_PPTX = 'application/vnd.openxmlformats-officedocument.presentationml.presentation'
    IMAGE_JPEG = 'image/jpeg'
    IMAGE_PNG = 'image/png'
    IMAGE_GIF = 'image/gif'
    IMAGE_WEBP = 'image/webp'
    IMAGE_SVG = 'image/svg+xml'
    IMAGE_BMP = 'image/bmp'
    IMAGE_TIFF = 'image/tiff'
    IMAGE_ICO = 'image/x-icon'
    AUDIO_MP3 = 'audio/mpeg'
    AUDIO_WAV = 'audio/wav'
    AUDIO_OGG = 'audio/ogg'
    AUDIO_AAC = 'audio/aac'
    AUDIO_FLAC = 'audio/flac'
    VIDEO_MP4 = 'video/mp4'
    VIDEO_AVI = 'video/x-msvideo'
    VIDEO_MOV = 'video/quicktime'
    VIDEO_WMV = 'video/x-ms-wmv'
    VIDEO_WEBM = 'video/webm'
    VIDEO_MKV = 'video/x-matroska'
    FONT_TTF = 'font/ttf'
    FONT_OTF = 'font/otf'
    FONT_WOFF = 'font/woff'
    FONT_WOFF2 = 'font/woff2'

EXTENSION_TO_MIME_TYPE: dict[str, Any]
MIME_TYPE_TO_EXTENSION: dict[str, Any]

class Artifact(BaseModel):
    """Represents an artifact payload used by A2A helpers and executors."""
    artifact_type: ArtifactType = ...
    data: str
    name: str
    description: str = ...
    mime_type: str
    metadata: dict[str, Any] | None = ...

    @classmethod
    def validate_base64(cls, v: str) -> str:
        """Validate that 'data' is a valid base64 string."""

def get_mime_type_from_filename(filename: str) -> str:
    """Get MIME type from filename extension."""

def get_extension_from_mime_type(mime_type: str) -> str | None:
    """Get file extension from MIME type."""
