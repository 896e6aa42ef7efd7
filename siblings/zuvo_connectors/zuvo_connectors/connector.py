"""The HTTP client of the connector platform.

The platform's API, as this client speaks it:

- ``GET  {base}/connectors``                        the app names: ``{"modules": [...]}``
- ``GET  {base}/connectors/{app}/tools``            the app's tool listings: ``{"tools": [...]}``
- ``POST {base}/connectors/{app}/{endpoint}``       run one endpoint; the JSON body holds its parameters and
                                                    the answer is the endpoint's response mapping

Every request carries the key as ``Authorization: Bearer <key>``. Failures of the network and answers
429 and 5xx are retried, up to ``max_attempts`` requests in all, with a short pause that grows per
attempt; any other error answer fails at once.
"""

from __future__ import annotations

import time
from typing import Any
from urllib.parse import quote

import httpx

DEFAULT_MAX_ATTEMPTS = 3
DEFAULT_TIMEOUT = 30.0
RETRY_PAUSE = 0.05
_RETRIED_STATUS = frozenset({429, 500, 502, 503, 504})


class ZuvoConnectorError(Exception):
    """A request to the connector platform failed; ``status_code`` is None when no answer came."""

    def __init__(self, message: str, status_code: int | None = None) -> None:
        super().__init__(message)
        self.status_code = status_code


class ZuvoConnector:
    """Runs endpoints of the platform's connector apps and lists the apps it offers."""

    def __init__(self, api_base_url: str, api_key: str, timeout: float = DEFAULT_TIMEOUT) -> None:
        if not api_base_url or not api_key:
            raise ValueError("api_base_url and api_key are required")
        self.api_base_url = api_base_url.rstrip("/")
        self._api_key = api_key
        self.timeout = timeout

    def __repr__(self) -> str:
        # The key stays out of reprs and logs.
        return f"ZuvoConnector(api_base_url={self.api_base_url!r})"

    def execute(
        self,
        action: str,
        endpoint: str,
        max_attempts: int = DEFAULT_MAX_ATTEMPTS,
        input_: dict[str, Any] | None = None,
    ) -> tuple[dict[str, Any], int]:
        """Run ``endpoint`` of app ``action`` with the parameters ``input_``.

        Returns the platform's response mapping and the HTTP status of the answer.
        """
        path = f"/connectors/{quote(action, safe='')}/{quote(endpoint, safe='')}"
        response = self._request("POST", path, max_attempts, json=dict(input_ or {}))
        return _json_mapping(response), response.status_code

    def get_available_modules(self, max_attempts: int = DEFAULT_MAX_ATTEMPTS) -> list[str]:
        """The names of the connector apps the platform offers."""
        body = _json_mapping(self._request("GET", "/connectors", max_attempts))
        modules = body.get("modules", [])
        if not isinstance(modules, list) or not all(isinstance(name, str) for name in modules):
            raise ZuvoConnectorError("the platform's app list is not a list of names")
        return modules

    def get_tool_specs(self, app_name: str, max_attempts: int = DEFAULT_MAX_ATTEMPTS) -> list[dict[str, Any]]:
        """The listings of the tools of one app (name, description, endpoint, input schema)."""
        body = _json_mapping(self._request("GET", f"/connectors/{quote(app_name, safe='')}/tools", max_attempts))
        specs = body.get("tools", [])
        if not isinstance(specs, list):
            raise ZuvoConnectorError(f"the tool list of app '{app_name}' is not a list")
        return specs

    def _request(self, method: str, path: str, max_attempts: int, **kwargs: Any) -> httpx.Response:
        attempts = max(1, int(max_attempts))
        headers = {"Authorization": f"Bearer {self._api_key}", "Accept": "application/json"}
        url = self.api_base_url + path
        failure = ""
        status: int | None = None
        with httpx.Client(timeout=self.timeout) as client:
            for attempt in range(1, attempts + 1):
                try:
                    response = client.request(method, url, headers=headers, **kwargs)
                except httpx.HTTPError as error:
                    failure, status = f"{type(error).__name__}: {error}", None
                else:
                    if response.status_code < 400:
                        return response
                    failure, status = f"HTTP {response.status_code}: {_error_text(response)}", response.status_code
                    if response.status_code not in _RETRIED_STATUS:
                        break
                if attempt < attempts:
                    time.sleep(RETRY_PAUSE * attempt)
        raise ZuvoConnectorError(f"{method} {path} failed: {failure}", status)


def _error_text(response: httpx.Response) -> str:
    try:
        body = response.json()
    except ValueError:
        return response.text[:200]
    if isinstance(body, dict) and isinstance(body.get("error"), str):
        return body["error"]
    return str(body)[:200]


def _json_mapping(response: httpx.Response) -> dict[str, Any]:
    try:
        body = response.json()
    except ValueError as error:
        raise ZuvoConnectorError(f"the platform answered with no JSON: {error}", response.status_code) from error
    if not isinstance(body, dict):
        raise ZuvoConnectorError("the platform's answer is not a JSON object", response.status_code)
    return body
