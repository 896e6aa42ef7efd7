"""Language-model invokers, model ids and the message schema of the vesk packages."""
