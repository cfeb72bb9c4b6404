"""Support of the distributers: the ring-attention context."""
