"""Credentials of language models from explicit values or provider environment variables."""

from logging import Logger
from vesk_core.utils.logger_manager import LoggerManager
from vesk_inference.schema import ModelId

manager: LoggerManager
logger: Logger

class CredentialsManager:
    """Finds the credentials of a language model: explicit ones first, then the API-key environment variable of the model's provider."""
    @classmethod
    def get_credentials(cls, model: str | ModelId, explicit_credentials: str | None = None) -> str | None:
        """Return the explicit credentials when given, else those of the provider's environment variable, else None."""
