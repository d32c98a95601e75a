"""Domain randomisation: every episode of every copy of a vector environment plays values drawn afresh.

``randomize=`` of :mod:`ryn.vector`'s environments, :func:`ryn.episodes.play_episodes` and
:func:`ryn.league.play_pair` takes a dict of ranges ``(low, high)`` by key and an optional
``"scenarios"`` list of names of :data:`ryn.scenarios.SCENARIOS`, or ``"default"`` for
:data:`DEFAULT_RANDOMIZATION`:

======================  =====  ===========================================================
key                     unit   what it draws, uniformly per episode
======================  =====  ===========================================================
dv_init_red             km/s   red's budget
dv_init_blue            km/s   blue's budget
dv_max_per_step_red     km/s   red's per-step cap
dv_max_per_step_blue    km/s   blue's per-step cap
capture_distance        km     the capture distance
dist_init_offset_min    km     the least initial separation beyond the capture distance
dist_init_offset_max    km     the greatest initial separation beyond the capture distance
scenarios               names  the scenario (its settings and force model), one of the list
======================  =====  ===========================================================

A scenario is chosen first, then each value with a range; a value without one is the chosen
scenario's. The environment's ``settings=`` are written over every scenario of the list (and its
``dynamics=``, when given, replaces theirs); without a list the environment's own scenario and
settings are the base. Drawn values are settings values (32-bit floats of 6 significant digits), so
an episode is exactly the episode of an environment built with the drawn settings. Each copy draws
from a stream of its own seeded from its seed, so results do not depend on the number of threads.

The core checks the ranges when the batch is built (``ValueError``): finite, ``low <= high``, both
ends above 0, and ``dist_init_offset_min`` below ``dist_init_offset_max`` in every draw.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from types import MappingProxyType
from typing import Any

from .scenarios import SCENARIOS, scenario_dynamics, scenario_settings
from .settings import SettingValue, settings_interface

__all__ = ["DEFAULT_RANDOMIZATION", "RANGE_KEYS", "Randomize", "check_randomize", "core_randomize"]

#: The values a range may randomise, in the core's draw order.
RANGE_KEYS: tuple[str, ...] = (
    "dv_init_red",
    "dv_init_blue",
    "dv_max_per_step_red",
    "dv_max_per_step_blue",
    "capture_distance",
    "dist_init_offset_min",
    "dist_init_offset_max",
)

#: Ranges around ``balanced``: red's budget from 0.98 to 1.12 times blue's 0.2 km/s (from no
#: scripted capture to nearly all in the value curves of docs/game/scenarios.md), both caps and the
#: capture distance 20 % either side of their defaults, the start 0.5-2 to 15-25 km beyond capture,
#: and the three GEO scenarios whose scripted values agree (``balanced``, ``inclined``,
#: ``eccentric``; red's budget is drawn, so ``balanced`` plays as ``default``).
DEFAULT_RANDOMIZATION: Mapping[str, Any] = MappingProxyType(
    {
        "dv_init_red": (0.196, 0.224),
        "dv_max_per_step_red": (0.008, 0.012),
        "dv_max_per_step_blue": (0.008, 0.012),
        "capture_distance": (4.0, 6.0),
        "dist_init_offset_min": (0.5, 2.0),
        "dist_init_offset_max": (15.0, 25.0),
        "scenarios": ("balanced", "inclined", "eccentric"),
    }
)

#: An environment's ``randomize=``: ranges and scenarios by key, ``"default"``, or None (off).
Randomize = Mapping[str, Any] | str | None


def check_randomize(randomize: Randomize) -> dict[str, Any] | None:
    """``randomize`` checked and in one form: ``{key: (low, high), "scenarios": (names...)}`` or None.

    ``ValueError`` names an unknown key or scenario, or a range that is not two numbers; the
    ranges' values are the core's to check.
    """
    if randomize is None:
        return None
    if isinstance(randomize, str):
        if randomize != "default":
            raise ValueError(f'randomize must be a dict, "default" or None, got {randomize!r}')
        randomize = DEFAULT_RANDOMIZATION
    if not isinstance(randomize, Mapping):
        raise ValueError(f'randomize must be a dict, "default" or None, got {type(randomize).__name__}')
    out: dict[str, Any] = {}
    for key, value in randomize.items():
        if key == "scenarios":
            out[key] = _scenario_names(value)
        elif key in RANGE_KEYS:
            out[key] = _range(key, value)
        else:
            raise ValueError(f"randomize: unknown key {key!r}; the keys are {', '.join(RANGE_KEYS)} and scenarios")
    return out


def _range(key: str, value: object) -> tuple[float, float]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or len(value) != 2:
        raise ValueError(f"randomize[{key!r}] must be a (low, high) pair, got {value!r}")
    try:
        return float(value[0]), float(value[1])
    except (TypeError, ValueError):
        raise ValueError(f"randomize[{key!r}] must be a (low, high) pair of numbers, got {value!r}") from None


def _scenario_names(value: object) -> tuple[str, ...]:
    names = (value,) if isinstance(value, str) else value
    if not isinstance(names, Sequence) or not names or not all(isinstance(n, str) for n in names):
        raise ValueError(f'randomize["scenarios"] must be a non-empty list of scenario names, got {value!r}')
    for name in names:
        if name not in SCENARIOS:
            raise ValueError(f"randomize: unknown scenario {name!r}; choose among {', '.join(SCENARIOS)}")
    return tuple(names)


def core_randomize(
    randomize: Mapping[str, Any] | None, settings: Mapping[str, SettingValue] | None, dynamics: str | None
) -> dict[str, Any] | None:
    """The core's form (``RYNBatch``'s ``randomize=``) of a checked ``randomize``: each scenario of the
    list as (name, its settings with ``settings`` over them, ``dynamics`` or its own force model)."""
    if randomize is None:
        return None
    out = {key: value for key, value in randomize.items() if key != "scenarios"}
    if "scenarios" in randomize:
        out["scenarios"] = [
            (name, settings_interface(scenario_settings(name, settings)).get_settings(),
             scenario_dynamics(name, dynamics))
            for name in randomize["scenarios"]
        ]
    return out
