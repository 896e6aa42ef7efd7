"""Tool helpers of the vesk packages."""
