"""Shared test configuration: hypothesis profiles (``make test`` runs the short one)."""

from __future__ import annotations

import os

from hypothesis import settings

# Bounded for `make test`; `make fuzz` selects the long profile with --hypothesis-profile=fuzz.
settings.register_profile("default", max_examples=40, deadline=None, derandomize=True)
settings.register_profile("fuzz", max_examples=4000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))
