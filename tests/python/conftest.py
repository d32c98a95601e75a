"""Shared test configuration: hypothesis profiles (``make test`` runs the short one) and the
``training`` marker of the tests that need PyTorch.

``training`` tests skip where PyTorch is not installed, unless ``RYN_EXPECT_TRAINING`` is set (as
``make py-test`` sets it, having installed the training stack): there a missing PyTorch fails them.
The sanitizer run (``RYN_EXPECT_SANITIZED``) checks ryn's own code; PyTorch and Ray are not loaded
there at all (their tests run in ``make py-test``, and Ray's worker processes would inherit the
preloaded runtime): ``training`` tests skip, and an import of either fails as if it were not
installed, so that ``pytest.importorskip`` skips the Ray tests too.
"""

from __future__ import annotations

import importlib.util
import os
import sys

import pytest
from hypothesis import settings

SANITIZED = bool(os.environ.get("RYN_EXPECT_SANITIZED"))
EXPECT_TRAINING = bool(os.environ.get("RYN_EXPECT_TRAINING"))
#: Not loaded in the sanitizer run.
UNSANITIZED_MODULES = ("torch", "ray")

if SANITIZED:
    for _name in UNSANITIZED_MODULES:
        sys.modules.setdefault(_name, None)  # type: ignore[assignment]  # `import` now raises ImportError

# Bounded for `make test`; `make fuzz` selects the long profile with --hypothesis-profile=fuzz.
settings.register_profile("default", max_examples=40, deadline=None, derandomize=True)
settings.register_profile("fuzz", max_examples=4000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "training: needs PyTorch (the train extra); skipped without it and in the sanitizer run"
    )


def _training_skip_reason() -> str | None:
    if SANITIZED:
        return "PyTorch is not loaded in the sanitizer run"
    if not EXPECT_TRAINING and importlib.util.find_spec("torch") is None:
        return "needs PyTorch: pip install '.[rl,train]'"
    return None


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    reason = _training_skip_reason()
    if reason is None:
        return
    for item in items:
        if item.get_closest_marker("training") is not None:
            item.add_marker(pytest.mark.skip(reason=reason))
