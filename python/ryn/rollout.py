"""Rollout engine: play episodes of two policies and summarise them, with each episode's traces.

Settings overrides are applied and validated once; episode ``k`` is the first episode of an
environment seeded ``seed + k``, so every episode can be reproduced on its own from its seed. The
episodes are played by the one episode loop (:func:`ryn.episodes.play_episodes`), a batch of them
at a time, recording red's position in blue's LVLH frame at every step. A side is a built-in name
(run in C++), a trained policy's ``.npz`` or ``.zip``, a ``module:callable`` or any policy of
:mod:`ryn.policy`. The time spent inside the core's step calls is measured on its own, so a
summary reports both the simulator's own speed and the end-to-end speed with the policies.

Every episode ends in exactly one of three outcomes: captured (blue within the capture distance),
fuel-out (terminal without capture: red used up its budget) or time-out (truncated without capture).
"""

from __future__ import annotations

import math
import statistics
import time
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from _ryn_py import RYNInterface

from .episodes import Outcomes, play_episodes
from .loading import resolve_policy as _resolve
from .policy import Policy
from .scenarios import scenario_dynamics, scenario_settings
from .settings import (
    INT_SETTINGS,
    Sensing,
    SettingsError,
    apply_settings,
    check_setting_key,
    parse_setting_value,
    sensing_dict,
)

__all__ = [
    "INT_KEYS",
    "SettingsError",
    "RolloutInterrupted",
    "EpisodeResult",
    "RolloutSummary",
    "RolloutPlan",
    "parse_setting_value",
    "make_interface",
    "run_episode",
    "plan_rollout",
    "rollout",
    "format_summary",
]

#: Settings keys of integer type; every other registered key holds a float.
INT_KEYS = INT_SETTINGS

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


class RolloutInterrupted(KeyboardInterrupt):
    """Ctrl-C during the episode loop; :attr:`summary` holds the episodes finished before it.

    A subclass of :class:`KeyboardInterrupt`, so code that does not look for it still stops as on
    any Ctrl-C.
    """

    def __init__(self, summary: RolloutSummary) -> None:
        super().__init__(f"interrupted after {summary.episodes} of {summary.episodes_requested} episodes")
        self.summary = summary


@dataclass
class EpisodeResult:
    """Outcome and traces of one episode.

    ``times`` (simulated seconds since the reset), ``distances`` (km) and ``relative_trajectory``
    have one entry per step plus the initial state; ``relative_trajectory`` is red's position in
    blue's LVLH frame (radial, along-track, normal; km), i.e. blue's observation columns 6..8.
    ``core_time_s`` is the wall time spent inside the simulator's step calls (``act``,
    ``get_rewards``, ``get_observations``, the clock and the flags), without the policies.
    ``dv_remain`` (one row per entry of ``times``; columns blue, red; km/s) is each satellite's
    budget left.
    """

    seed: int
    captured: bool
    fuel_out: bool
    time_out: bool
    steps: int
    end_time_s: float
    time_to_capture_s: float | None
    red_dv_used_kms: float
    blue_dv_used_kms: float
    min_distance_km: float
    final_distance_km: float
    red_return: float
    times: NDArray[np.float64] = field(repr=False)
    distances: NDArray[np.float64] = field(repr=False)
    relative_trajectory: NDArray[np.float64] = field(repr=False)
    core_time_s: float = field(default=0.0, compare=False)
    dv_remain: NDArray[np.float64] = field(default_factory=lambda: np.zeros((0, 2)), repr=False)

    @property
    def end_reason(self) -> str:
        """``"captured"``, ``"fuel_out"`` or ``"time_limit"``, the names of the environments' infos."""
        return "captured" if self.captured else "fuel_out" if self.fuel_out else "time_limit"

    def to_dict(self) -> dict[str, Any]:
        """The outcome fields, JSON-ready (the traces and the wall-clock timing are left out)."""
        return {
            "seed": self.seed,
            "captured": self.captured,
            "fuel_out": self.fuel_out,
            "time_out": self.time_out,
            "steps": self.steps,
            "end_time_s": self.end_time_s,
            "time_to_capture_s": self.time_to_capture_s,
            "red_dv_used_kms": self.red_dv_used_kms,
            "blue_dv_used_kms": self.blue_dv_used_kms,
            "min_distance_km": self.min_distance_km,
            "final_distance_km": self.final_distance_km,
            "red_return": self.red_return,
        }


@dataclass
class RolloutSummary:
    """Aggregate of a rollout; :meth:`to_dict` is the content of ``summary.json``.

    Times are seconds throughout: simulated seconds for the episode times, wall-clock seconds for
    ``wall_time_s`` (the whole episode loop, policies included) and ``core_time_s`` (inside the
    simulator's step calls only). ``interrupted`` is true when Ctrl-C stopped the loop before
    ``episodes_requested`` episodes were played; ``results`` then holds the finished ones.
    """

    pursuer: str
    evader: str
    seed: int
    settings: dict[str, int | float]
    capture_distance_km: float
    red_budget_kms: float
    wall_time_s: float
    results: list[EpisodeResult]
    episodes_requested: int = 0
    interrupted: bool = False

    def __post_init__(self) -> None:
        if not self.episodes_requested:
            self.episodes_requested = len(self.results)

    @property
    def episodes(self) -> int:
        return len(self.results)

    @property
    def captures(self) -> int:
        return sum(r.captured for r in self.results)

    @property
    def fuel_outs(self) -> int:
        return sum(r.fuel_out for r in self.results)

    @property
    def time_outs(self) -> int:
        return sum(r.time_out for r in self.results)

    @property
    def steps(self) -> int:
        return sum(r.steps for r in self.results)

    @property
    def capture_rate(self) -> float:
        return self.captures / self.episodes if self.results else 0.0

    @property
    def capture_times(self) -> list[float]:
        return [r.time_to_capture_s for r in self.results if r.time_to_capture_s is not None]

    @property
    def mean_time_to_capture_s(self) -> float | None:
        times = self.capture_times
        return statistics.fmean(times) if times else None

    @property
    def median_time_to_capture_s(self) -> float | None:
        times = self.capture_times
        return statistics.median(times) if times else None

    @property
    def mean_red_dv_used_kms(self) -> float | None:
        return statistics.fmean(r.red_dv_used_kms for r in self.results) if self.results else None

    @property
    def core_time_s(self) -> float:
        """Wall time spent inside the simulator's step calls, summed over the episodes."""
        return math.fsum(r.core_time_s for r in self.results)

    @property
    def sim_steps_per_second(self) -> float:
        """The simulator's own speed: steps per second of time spent inside its step calls."""
        core = self.core_time_s
        return self.steps / core if core > 0 else 0.0

    @property
    def end_to_end_steps_per_second(self) -> float:
        """Steps per second of the whole episode loop: simulator, policies and bookkeeping."""
        return self.steps / self.wall_time_s if self.wall_time_s > 0 else 0.0

    @property
    def steps_per_second(self) -> float:
        """Former name of :attr:`end_to_end_steps_per_second`, kept for existing callers."""
        return self.end_to_end_steps_per_second

    def to_dict(self) -> dict[str, Any]:
        """JSON-ready summary; see the README for the meaning of each field."""
        return {
            "episodes": self.episodes,
            "captures": self.captures,
            "capture_rate": self.capture_rate,
            "mean_time_to_capture_s": self.mean_time_to_capture_s,
            "median_time_to_capture_s": self.median_time_to_capture_s,
            "mean_red_dv_used_kms": self.mean_red_dv_used_kms,
            "fuel_outs": self.fuel_outs,
            "time_outs": self.time_outs,
            "steps": self.steps,
            "wall_time_s": self.wall_time_s,
            "core_time_s": self.core_time_s,
            "sim_steps_per_second": self.sim_steps_per_second,
            "end_to_end_steps_per_second": self.end_to_end_steps_per_second,
            "steps_per_second": self.steps_per_second,
            "interrupted": self.interrupted,
            "episodes_requested": self.episodes_requested,
            "pursuer": self.pursuer,
            "evader": self.evader,
            "seed": self.seed,
            "settings": dict(self.settings),
            "capture_distance_km": self.capture_distance_km,
            "red_budget_kms": self.red_budget_kms,
            "per_episode": [r.to_dict() for r in self.results],
        }


def make_interface(overrides: Mapping[str, int | float | str] | None = None) -> tuple[RYNInterface, dict[str, int | float]]:
    """Create an interface, apply typed overrides and validate the settings (no ``init`` yet).

    Returns the interface and the overrides as applied (typed). Raises :class:`SettingsError` for an
    unknown key, a value that does not parse or a value that validation refuses.
    """
    iface = RYNInterface()
    applied: dict[str, int | float] = {}
    for key, raw in (overrides or {}).items():
        value = parse_setting_value(check_setting_key(key), raw)
        apply_settings(iface, {key: value})
        applied[key] = value
    try:
        iface.get_settings().validate()
    except ValueError as exc:
        raise SettingsError(str(exc).strip()) from None
    return iface, applied


#: Episodes played per call of the episode loop (the progress bar and Ctrl-C act between calls).
CHUNK = 100


def _episode_results(outcomes: Outcomes) -> list[EpisodeResult]:
    """One :class:`EpisodeResult` per game of a recorded call of the episode loop."""
    assert outcomes.trajectories is not None
    total_steps = max(1, outcomes.total_steps)
    results = []
    for k in range(outcomes.episodes):
        times, trajectory = outcomes.trajectories.episode(k)
        distances = np.linalg.norm(trajectory, axis=1)
        captured, fuel_out = bool(outcomes.captured[k]), bool(outcomes.fuel_out[k])
        steps = int(outcomes.steps[k])
        results.append(EpisodeResult(
            seed=int(outcomes.seeds[k]), captured=captured, fuel_out=fuel_out, time_out=bool(outcomes.time_out[k]),
            steps=steps, end_time_s=float(times[-1]), time_to_capture_s=float(times[-1]) if captured else None,
            red_dv_used_kms=float(outcomes.dv_spent[k, 1]), blue_dv_used_kms=float(outcomes.dv_spent[k, 0]),
            min_distance_km=float(distances.min()), final_distance_km=float(distances[-1]),
            red_return=float(outcomes.red_return[k]), times=np.array(times), distances=distances,
            relative_trajectory=np.array(trajectory), core_time_s=outcomes.core_time_s * steps / total_steps,
            dv_remain=np.array(outcomes.trajectories.budgets(k))))
    return results


def run_episodes(iface: RYNInterface, seed: int, episodes: int, pursuer: Policy | str, evader: Policy | str,
                 threads: int = 1) -> list[EpisodeResult]:
    """Play ``episodes`` episodes from ``random_seed = seed, seed + 1, ...`` in the settings, the force
    model (``iface.dynamics``) and the sensing (``iface.sensing``) of ``iface``."""
    settings = {info.key: _setting(iface, info) for info in iface.get_settings().table()}
    outcomes = play_episodes(pursuer, evader, episodes, seed, settings, threads=threads, record=True,
                             dynamics=iface.dynamics, sensing=iface.sensing)
    return _episode_results(outcomes)


def _setting(iface: RYNInterface, info: Any) -> int | float:
    return iface.getInt(info.key) if info.type == "int" else iface.getFloat(info.key)


def run_episode(iface: RYNInterface, seed: int, pursuer: Policy | str, evader: Policy | str) -> EpisodeResult:
    """Play one episode from ``random_seed = seed`` in the settings of ``iface``."""
    return run_episodes(iface, seed, 1, pursuer, evader)[0]


def rollout_policy(name: str, dv_cap: float, side: str = "red", settings: Mapping[str, Any] | None = None) -> Policy:
    """What a rollout plays for the policy ``name`` (:func:`ryn.loading.resolve_policy`), with a
    failure reported as a :class:`SettingsError` of one line."""
    try:
        return _resolve(name, side, settings)
    except (ValueError, OSError) as exc:
        raise SettingsError(" ".join(str(exc).split())) from None


def _progress(iterable: Iterable[int], total: int, enabled: bool) -> Any:
    if enabled:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            return iterable
        return tqdm(iterable, total=total, unit=f"{CHUNK} ep", desc="rollout", dynamic_ncols=True)
    return iterable


@dataclass
class RolloutPlan:
    """A checked rollout, ready to run: settings applied and validated, seeds and policies fixed.

    :func:`plan_rollout` makes one; :meth:`run` plays the episodes. Splitting the two lets a caller
    do its own preparation (such as checking an output directory) after every input was accepted
    and before the first episode.
    """

    episodes: int
    pursuer: str
    evader: str
    seed: int
    settings: dict[str, int | float]
    iface: RYNInterface = field(repr=False)
    red_policy: Policy | str = field(repr=False)
    blue_policy: Policy | str = field(repr=False)

    def run(self, progress: bool = False) -> RolloutSummary:
        """Play the episodes; episode ``k`` uses ``random_seed = seed + k``.

        ``progress`` shows a tqdm bar over episodes. Ctrl-C during the loop raises
        :class:`RolloutInterrupted` carrying the summary of the episodes finished so far.
        """
        results: list[EpisodeResult] = []
        bar = _progress(range(0, self.episodes, CHUNK), -(-self.episodes // CHUNK), progress)
        started = time.perf_counter()
        interrupted = False
        try:
            for first in bar:
                count = min(CHUNK, self.episodes - first)
                results += run_episodes(self.iface, self.seed + first, count, self.red_policy, self.blue_policy)
                if hasattr(bar, "set_postfix"):
                    bar.set_postfix(captured=f"{sum(r.captured for r in results)}/{len(results)}", refresh=False)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            wall = time.perf_counter() - started
            if hasattr(bar, "close"):
                bar.close()
        summary = RolloutSummary(
            pursuer=self.pursuer,
            evader=self.evader,
            seed=self.seed,
            settings=dict(self.settings),
            capture_distance_km=float(self.iface.getFloat("capture_distance")),
            red_budget_kms=float(self.iface.getFloat("dv_init_red")),
            wall_time_s=wall,
            results=results,
            episodes_requested=self.episodes,
            interrupted=interrupted,
        )
        if interrupted:
            raise RolloutInterrupted(summary)
        return summary


def plan_rollout(
    episodes: int,
    pursuer: str = "hill",
    evader: str = "passive",
    seed: int | None = None,
    overrides: Mapping[str, int | float | str] | None = None,
    scenario: str | None = None,
    sensing: Sensing | Mapping[str, Any] | None = None,
) -> RolloutPlan:
    """Check the inputs of a rollout and prepare it; see :func:`rollout` for the parameters.

    ``scenario`` names a settings bundle of :mod:`ryn.scenarios`, written before ``overrides``;
    ``sensing`` the game's imperfect sensing (:class:`ryn.settings.Sensing`, a dict of its fields, or None).
    Raises :class:`SettingsError` for a bad episode count, policy name, scenario, override or seed range.
    """
    try:
        overrides = scenario_settings(scenario, overrides)  # type: ignore[arg-type]
    except ValueError as exc:
        raise SettingsError(str(exc)) from None
    if episodes < 1:
        raise SettingsError("the number of episodes must be at least 1")
    iface, applied = make_interface(overrides)
    iface.configure(dynamics=scenario_dynamics(scenario), sensing=sensing_dict(sensing))
    base = int(iface.getInt("random_seed")) if seed is None else seed
    if not (_INT32_MIN <= base and base + episodes - 1 <= _INT32_MAX):
        raise SettingsError(f"seeds {base}..{base + episodes - 1} do not fit a 32-bit integer")
    return RolloutPlan(
        episodes=episodes,
        pursuer=pursuer,
        evader=evader,
        seed=base,
        settings=applied,
        iface=iface,
        red_policy=rollout_policy(pursuer, float(iface.getFloat("dv_max_per_step_red")), "red", overrides),
        blue_policy=rollout_policy(evader, float(iface.getFloat("dv_max_per_step_blue")), "blue", overrides),
    )


def rollout(
    episodes: int,
    pursuer: str = "hill",
    evader: str = "passive",
    seed: int | None = None,
    overrides: Mapping[str, int | float | str] | None = None,
    progress: bool = False,
    sensing: Sensing | Mapping[str, Any] | None = None,
) -> RolloutSummary:
    """Run ``episodes`` episodes; episode ``k`` uses ``random_seed = seed + k``.

    ``seed`` defaults to the ``random_seed`` setting (42 unless overridden). ``pursuer`` is one of
    ``hill``, ``passive``, ``random``; ``evader`` one of ``passive``, ``random``. ``progress`` shows a
    tqdm bar over episodes. Returns a :class:`RolloutSummary` (a dataclass; ``to_dict()`` gives the
    JSON form). Raises :class:`SettingsError` for bad overrides or seeds, and
    :class:`RolloutInterrupted` (a :class:`KeyboardInterrupt`) with the partial summary on Ctrl-C.
    ``sensing``: the game's imperfect sensing, as :func:`plan_rollout` takes it.
    """
    return plan_rollout(episodes, pursuer, evader, seed, overrides, sensing=sensing).run(progress)


def _fmt_seconds(value: float | None) -> str:
    return "-" if value is None else f"{value:.0f} s"


def format_summary(summary: RolloutSummary) -> str:
    """A small two-column text table of the headline figures."""
    mean_dv = summary.mean_red_dv_used_kms
    if summary.episodes == 0:
        played = "0"
    else:
        played = f"{summary.episodes}  (seeds {summary.seed}..{summary.seed + summary.episodes - 1})"
    if summary.interrupted:
        played += f", interrupted: {summary.episodes} of {summary.episodes_requested} played"
    rows = [
        ("episodes", played),
        ("pursuer / evader", f"{summary.pursuer} / {summary.evader}"),
        ("capture rate", f"{100.0 * summary.capture_rate:.1f} %  ({summary.captures}/{summary.episodes})"),
        ("time to capture, mean", _fmt_seconds(summary.mean_time_to_capture_s)),
        ("time to capture, median", _fmt_seconds(summary.median_time_to_capture_s)),
        (
            "red delta-v used, mean",
            "-" if mean_dv is None else f"{mean_dv:.4f} km/s of {summary.red_budget_kms:.4g}",
        ),
        ("fuel-outs", str(summary.fuel_outs)),
        ("time-outs", str(summary.time_outs)),
        ("steps", str(summary.steps)),
        ("simulator steps per second", f"{summary.sim_steps_per_second:,.0f}  (inside the core calls)"),
        ("end-to-end steps per second", f"{summary.end_to_end_steps_per_second:,.0f}  (with the policies)"),
    ]
    width = max(len(name) for name, _ in rows)
    return "\n".join(f"{name:<{width}}  {value}" for name, value in rows)
