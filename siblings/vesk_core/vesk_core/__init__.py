"""Core records, event emitter and logging helpers shared by the vesk packages."""
