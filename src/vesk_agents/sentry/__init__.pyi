from vesk_agents.sentry.sentry import setup_telemetry as setup_telemetry

__all__ = ['setup_telemetry']
