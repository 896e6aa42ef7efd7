"""Executors that run agents in a plan-act loop."""
