"""Algorithm bases of the framework and the registry of algorithms by group and name."""
