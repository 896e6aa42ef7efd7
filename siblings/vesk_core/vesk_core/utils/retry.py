"""Retry settings of model calls."""

from pydantic import BaseModel, ConfigDict, Field


class RetryConfig(BaseModel):
    """How often a failed model call is retried and how long one attempt may take.

    ``timeout`` is in seconds per attempt; None leaves the client's own default.
    """

    model_config = ConfigDict(extra="forbid")

    max_retries: int = Field(default=3, ge=0)
    timeout: float | None = Field(default=None, gt=0)
