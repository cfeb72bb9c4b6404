"""Configuration of a whittle run: hyperparameter kinds and the configuration record."""
