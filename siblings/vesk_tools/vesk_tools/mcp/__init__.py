"""Helpers for the Model Context Protocol."""
