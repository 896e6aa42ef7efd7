"""Builds the invoker for a model id."""

import json
import os
from typing import Any

from vesk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vesk_inference.lm_invoker.openai_lm_invoker import OPENAI_PROTOCOL_PROVIDERS, OpenAILMInvoker
from vesk_inference.lm_invoker.unsupported_lm_invoker import UnsupportedLMInvoker
from vesk_inference.schema import ModelId

# Keys a credentials mapping (or a JSON credentials file) may hold for OpenAI-protocol providers.
_CREDENTIAL_KEYS = frozenset({"api_key", "api_version"})


def build_lm_invoker(
    model_id: ModelId | str,
    credentials: str | dict[str, Any] | None = None,
    config: dict[str, Any] | None = None,
) -> BaseLMInvoker:
    """Build the invoker of a model.

    `credentials` is an API key, the path of a file holding the key (or a JSON object with
    "api_key" and, for Azure OpenAI, "api_version"), such a mapping, or None.
    `config` may hold `default_hyperparameters`, `retry_config` (a `RetryConfig` or a
    mapping of its fields), `tools` and `output_analytics`; other keys are not invoker
    settings and are left alone.
    Raises ValueError or TypeError when the model cannot be built.
    """
    if isinstance(model_id, str):
        model_id = ModelId.from_string(model_id)
    if not isinstance(model_id, ModelId):
        raise TypeError(f"model_id must be a ModelId or a model-id text, got {type(model_id).__name__}")
    if config is None:
        config = {}
    if not isinstance(config, dict):
        raise TypeError(f"config must be a dictionary, got {type(config).__name__}")
    settings = {
        "default_hyperparameters": config.get("default_hyperparameters"),
        "retry_config": config.get("retry_config"),
        "tools": config.get("tools"),
        "output_analytics": config.get("output_analytics", True),
    }
    if model_id.provider not in OPENAI_PROTOCOL_PROVIDERS:
        return UnsupportedLMInvoker(model_id, credentials=credentials, **settings)
    values = _read_credentials(credentials)
    return OpenAILMInvoker(model_id, api_key=values.get("api_key"), api_version=values.get("api_version"), **settings)


def _read_credentials(credentials: str | dict[str, Any] | None) -> dict[str, Any]:
    if credentials is None:
        return {}
    if isinstance(credentials, dict):
        unknown = set(credentials) - _CREDENTIAL_KEYS
        if unknown:
            raise ValueError(f"Unknown credential keys: {', '.join(sorted(map(str, unknown)))}")
        return credentials
    if not isinstance(credentials, str):
        raise TypeError(f"credentials must be a text, a dictionary or None, got {type(credentials).__name__}")
    if _is_file(credentials):
        with open(credentials, encoding="utf-8") as file:
            text = file.read()
        try:
            data = json.loads(text)
        except json.JSONDecodeError:
            return {"api_key": text.strip()}
        if isinstance(data, dict):
            return _read_credentials(data)
        if isinstance(data, str):
            return {"api_key": data}
        raise ValueError(f"The credentials file '{credentials}' holds neither a key nor a JSON object")
    return {"api_key": credentials}


def _is_file(text: str) -> bool:
    try:
        return bool(text.strip()) and os.path.isfile(text)
    except (ValueError, OSError):
        return False
