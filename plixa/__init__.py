"""Stand-in for the base optimization framework that plixa_pro plugs into."""

import torch  # noqa: F401
