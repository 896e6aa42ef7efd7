"""Fixtures of the tool tests: the scripted connector platform."""

from zuvo_platform import zuvo_platform, zuvo_platform_server  # noqa: F401
