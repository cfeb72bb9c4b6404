"""Model checks and the wrapper that whittle returns."""
