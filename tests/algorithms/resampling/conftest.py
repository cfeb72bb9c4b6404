import pytest

# The shared checks are plain functions outside the test modules: have pytest rewrite their asserts
# so that a failing comparison reports its values as a test's own assert does.
pytest.register_assert_rewrite("tests.algorithms.resampling.resampling_checks")
