"""Instrumentation: web applications, LangChain runs and plain functions get OpenTelemetry spans."""
