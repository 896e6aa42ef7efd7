"""Shared platform helpers of zuvo."""
