from typing import ClassVar

class MemoryMethod:
    """Names of the optional operations a memory adapter may offer."""
    SEARCH: ClassVar[str]
    SAVE_INTERACTION: ClassVar[str]
    FORMAT_HITS: ClassVar[str]

class MemoryDefaults:
    """Default values of memory settings."""
    MAX_ITEMS: ClassVar[int]
    RETRIEVAL_LIMIT: ClassVar[int]
    MAX_CHARS: ClassVar[int]
    LOG_PREVIEW_LENGTH: ClassVar[int]
    AGENT_ID_PREFIX: ClassVar[str]
    MEMORY_TAG_OPEN: ClassVar[str]
    MEMORY_TAG_CLOSE: ClassVar[str]
    DEFAULT_USER_ID: ClassVar[str]
