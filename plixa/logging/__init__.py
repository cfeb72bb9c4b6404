"""The framework's logger and its scoped verbosity."""

from plixa.logging.logger import PlixaLoggerContext, plixa_logger  # noqa: F401
