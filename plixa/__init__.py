"""Stand-in for the base optimization framework that plixa_pro plugs into."""

import torch  # noqa: F401

from plixa.logging import plixa_logger  # noqa: F401
