"""The framework logger's scoped verbosity."""

import logging

import pytest

import plixa
from plixa.logging.logger import PlixaLoggerContext, plixa_logger


@pytest.fixture(autouse=True)
def keep_level():
    level = plixa_logger.level
    plixa_logger.setLevel(logging.INFO)
    yield
    plixa_logger.setLevel(level)


@pytest.mark.parametrize("args, kwargs, inside", [
    ((False,), {}, logging.WARNING),
    ((False,), {"logging_level": logging.CRITICAL}, logging.CRITICAL),
    ((False,), {"logging_level": "ERROR"}, logging.ERROR),
    ((True,), {"logging_level": logging.CRITICAL}, logging.INFO),
])
def test_level_inside_and_restored_after_an_error(args, kwargs, inside):
    context = PlixaLoggerContext(*args, **kwargs)
    with pytest.raises(KeyError):
        with context as entered:
            assert entered is context and plixa_logger.level == inside
            raise KeyError("passes")
    assert plixa_logger.level == logging.INFO
    # Re-entering the same context nests.
    with context:
        with context:
            pass
        assert plixa_logger.level == inside
    assert plixa_logger.level == logging.INFO


def test_held_back_messages_and_bad_levels(caplog):
    with caplog.at_level(logging.INFO, logger="plixa"):
        with PlixaLoggerContext(False, logging_level=logging.CRITICAL):
            plixa_logger.error("hidden")
        plixa_logger.info("shown")
    assert "hidden" not in caplog.text and "shown" in caplog.text
    for level, error in [("LOUD", ValueError), (True, TypeError), (1.5, TypeError)]:
        with pytest.raises(error, match="logging_level"):
            PlixaLoggerContext(False, logging_level=level)
    with pytest.raises(ValueError, match="without being entered"):
        PlixaLoggerContext(False).__exit__(None, None, None)
    assert plixa.plixa_logger is plixa_logger and plixa.logging.plixa_logger is plixa_logger
