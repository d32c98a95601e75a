"""The league: every pursuer against every evader, on the C++ batch, over a fixed set of seeds.

Evaluation protocol
    A league of ``E`` episodes per pair with seed ``s`` plays, for every pair, the episodes whose
    ``random_seed`` is ``s, s + 1, ..., s + E - 1`` (each the first episode of an environment built
    with that seed, so every pair meets the same starting geometries). The default seed is 0 and the
    default ``E`` 1000. Seeds 0 to 99 999 are kept for evaluation: tune and train on seeds from
    1 000 000 on, so that league numbers are measured on held-out episodes.

Policies
    Every entry is a policy (:mod:`ryn.policy`) or a name that :func:`ryn.loading.resolve_policy`
    turns into one: a built-in name (:data:`ryn.policies.PURSUERS`, :data:`ryn.policies.EVADERS`),
    run in C++ inside the batch; a ``.npz`` checkpoint of :mod:`ryn.checkpoint` (numpy only) or a
    Stable-Baselines3 ``.zip``; or ``"module:callable"``, a factory called once per pair with no
    arguments. The games are played by the one episode loop, :func:`ryn.episodes.play_episodes`.
    Every policy is loaded and checked before the first pair is played.

Per pair the league reports captures, fuel-outs (red's budget used up), time-outs, the capture
rate with its 95 % Wilson interval, the median closest approach (km, over the step instants), the
mean time to capture (s), the mean delta-v each side spent (km/s) and red's mean return. The
``value`` block summarises the table as a zero-sum game over capture rate: ``pursuer_guarantee``
(the best pursuer's worst capture rate) and ``evader_guarantee`` (the best evader's worst
conceded rate).
"""

from __future__ import annotations

import json
import math
import time
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from statistics import NormalDist
from typing import Any

import numpy as np

from _ryn_py import RYNBatch, policy_names

from .episodes import Outcomes, play_episodes
from .loading import resolve_policy, sb3_policy
from .meta_game import solve_matrix_game, value_interval
from .policy import Policy, core_script
from .randomization import Randomize, check_randomize, core_randomize
from .scenarios import scenario_dynamics, scenario_settings
from .settings import Sensing, SettingValue, sensing_dict, settings_interface

__all__ = [
    "DEFAULT_EPISODES",
    "DEFAULT_SEED",
    "LeagueResult",
    "PairResult",
    "check_ranges",
    "check_settings",
    "resolve_policy",
    "play",
    "play_pair",
    "sb3_policy",
    "wilson_interval",
]

DEFAULT_EPISODES = 1000
DEFAULT_SEED = 0
#: Games played per call of the episode loop: a pair of any size runs in bounded memory.
CHUNK = 100_000
#: Confidence of the interval of the table's mixed value (all cells' intervals at once).
VALUE_CONFIDENCE = 0.95
#: Decimals of the optimal mixtures' weights in the league's value.
WEIGHT_DECIMALS = 4


def wilson_interval(successes: int, trials: int, z: float = 1.959963984540054) -> tuple[float, float]:
    """The Wilson score interval of a binomial proportion (95 % by default); (0, 1) for no trials.

    The bounds at the edges are exact: 0 successes give a lower bound of 0, all successes an upper
    bound of 1 (rounding would otherwise leave them a hair inside, above or below the rate)."""
    if trials == 0:
        return (0.0, 1.0)
    p = successes / trials
    denom = 1.0 + z * z / trials
    centre = (p + z * z / (2 * trials)) / denom
    half = z * math.sqrt(p * (1.0 - p) / trials + z * z / (4 * trials * trials)) / denom
    low = 0.0 if successes == 0 else min(p, max(0.0, centre - half))
    high = 1.0 if successes == trials else max(p, min(1.0, centre + half))
    return (low, high)


def _simultaneous_z(cells: int, confidence: float = VALUE_CONFIDENCE) -> float:
    """The normal quantile giving each of ``cells`` two-sided intervals a miss rate of
    ``(1 - confidence) / cells``: by the union bound all of them hold at once with at least
    ``confidence`` (Bonferroni)."""
    return NormalDist().inv_cdf(1.0 - (1.0 - confidence) / (2.0 * cells))


def _named_mixture(names: Sequence[str], weights: np.ndarray) -> dict[str, float]:
    """A mixture as ``{name: weight}``, weights rounded to :data:`WEIGHT_DECIMALS` and those that
    round to zero left out (a name listed twice gets the sum of its weights)."""
    out: dict[str, float] = {}
    for name, weight in zip(names, weights, strict=True):
        out[name] = out.get(name, 0.0) + float(weight)
    return {name: round(w, WEIGHT_DECIMALS) for name, w in out.items() if round(w, WEIGHT_DECIMALS) > 0}


def _mixture_text(mixture: Mapping[str, float]) -> str:
    return ", ".join(f"{name} {weight:.3g}" for name, weight in mixture.items())


@dataclass
class PairResult:
    """One pursuer against one evader over the league's episodes."""

    pursuer: str
    evader: str
    episodes: int
    captures: int
    fuel_outs: int
    time_outs: int
    capture_rate: float
    capture_rate_ci95: tuple[float, float]
    median_min_distance_km: float
    mean_time_to_capture_s: float | None
    mean_red_dv_kms: float
    mean_blue_dv_kms: float
    mean_red_return: float
    steps: int = field(repr=False, default=0)

    def to_dict(self) -> dict[str, Any]:
        out = asdict(self)
        out.pop("steps")
        out["capture_rate_ci95"] = list(self.capture_rate_ci95)
        return out


@dataclass
class LeagueResult:
    """Every pair's result and the summary of the table; :meth:`to_dict` is ``league.json``."""

    scenario: str
    episodes: int
    seed: int
    settings: dict[str, SettingValue]
    pursuers: list[str]
    evaders: list[str]
    pairs: list[PairResult]
    wall_time_s: float
    #: The games' imperfect sensing (the core's options by name) and drawn values, None when off.
    sensing: dict[str, Any] | None = None
    randomize: dict[str, Any] | None = None

    @property
    def steps(self) -> int:
        """Environment steps of live episodes, over all pairs."""
        return sum(p.steps for p in self.pairs)

    def rate(self, pursuer: str, evader: str) -> float:
        for p in self.pairs:
            if p.pursuer == pursuer and p.evader == evader:
                return p.capture_rate
        raise KeyError((pursuer, evader))

    def matrix(self) -> np.ndarray:
        """Capture rates, shape (pursuers, evaders)."""
        return np.array([[self.rate(p, e) for e in self.evaders] for p in self.pursuers])

    def value(self) -> dict[str, Any]:
        """The table as a zero-sum game over capture rate (red maximises, blue minimises).

        Pure strategies: ``pursuer_guarantee``, the best pursuer's worst capture rate (that pursuer
        ``best_pursuer``), and ``evader_guarantee``, the best evader's worst conceded rate
        (``best_evader``).

        Mixed strategies (:func:`ryn.meta_game.solve_matrix_game`): ``mixed_value``, the rate red
        guarantees and blue concedes at most when each side draws its entry by lottery, with
        ``pursuer_mixture`` and ``evader_mixture`` the optimal lotteries (``{name: weight}``,
        weights rounded, those rounding to zero left out). It lies between the two pure guarantees.
        ``mixed_value_interval`` brackets the value of the true rates: the values of the games at
        every cell's Wilson lower and at its upper bound (:func:`ryn.meta_game.value_interval`).
        The value of the true rates lies in it whenever every cell's interval holds; each of the
        ``K`` cells' intervals is taken at confidence ``1 - 5 % / K`` (wider than the 95 % of the
        pairs' own), so that all hold at once with at least :data:`VALUE_CONFIDENCE` (the union
        bound, whatever the correlation of cells played on common seeds).
        """
        m = self.matrix()
        worst_for_pursuer = m.min(axis=1)  # each pursuer's worst evader
        worst_for_evader = m.max(axis=0)  # each evader's worst pursuer
        p = int(np.argmax(worst_for_pursuer))
        e = int(np.argmin(worst_for_evader))
        return {
            "pursuer_guarantee": float(worst_for_pursuer[p]),
            "evader_guarantee": float(worst_for_evader[e]),
            "best_pursuer": self.pursuers[p],
            "best_evader": self.evaders[e],
            **self._mixed_value(m),
        }

    def _pair(self, pursuer: str, evader: str) -> PairResult:
        return next(p for p in self.pairs if p.pursuer == pursuer and p.evader == evader)

    def _mixed_value(self, m: np.ndarray) -> dict[str, Any]:
        """The mixed keys of :meth:`value` for the capture-rate table ``m``."""
        solution = solve_matrix_game(m)
        z = _simultaneous_z(m.size)
        bounds = np.array([[wilson_interval(pair.captures, pair.episodes, z)
                            for pair in (self._pair(p, e) for e in self.evaders)] for p in self.pursuers])
        low, high = value_interval(bounds[..., 0], bounds[..., 1])
        # The three programs are solved to a tolerance: keep the bracket around the value.
        return {
            "mixed_value": solution.value,
            "mixed_value_interval": [min(low, solution.value), max(high, solution.value)],
            "pursuer_mixture": _named_mixture(self.pursuers, solution.rows),
            "evader_mixture": _named_mixture(self.evaders, solution.columns),
        }

    def to_dict(self) -> dict[str, Any]:
        return {
            "scenario": self.scenario,
            "episodes": self.episodes,
            "seed": self.seed,
            "settings": dict(self.settings),
            "pursuers": list(self.pursuers),
            "evaders": list(self.evaders),
            "steps": self.steps,
            "wall_time_s": self.wall_time_s,
            "env_steps_per_second": self.steps / self.wall_time_s if self.wall_time_s > 0 else None,
            "sensing": self.sensing,
            "randomize": _json_ranges(self.randomize),
            "pairs": [p.to_dict() for p in self.pairs],
            "value": self.value(),
        }

    def to_markdown(self) -> str:
        """The capture-rate table (%, rows pursuers, columns evaders) and the game's value."""
        lines = [
            f"League `{self.scenario}`: capture rate % ({self.episodes} episodes per pair, seeds "
            f"{self.seed}..{self.seed + self.episodes - 1}; 95 % Wilson interval in brackets)"
            + self._conditions(),
            "",
            "| red \\ blue | " + " | ".join(self.evaders) + " |",
            "|---|" + "---|" * len(self.evaders),
        ]
        for pursuer in self.pursuers:
            cells = []
            for evader in self.evaders:
                pair = next(p for p in self.pairs if p.pursuer == pursuer and p.evader == evader)
                lo, hi = pair.capture_rate_ci95
                cells.append(f"{100 * pair.capture_rate:.1f} [{100 * lo:.1f}, {100 * hi:.1f}]")
            lines.append(f"| {pursuer} | " + " | ".join(cells) + " |")
        v = self.value()
        low, high = v["mixed_value_interval"]
        lines += [
            "",
            f"pursuer guarantee {100 * v['pursuer_guarantee']:.1f} % ({v['best_pursuer']}), "
            f"evader guarantee {100 * v['evader_guarantee']:.1f} % ({v['best_evader']})",
            "",
            f"mixed value {100 * v['mixed_value']:.1f} % [{100 * low:.1f}, {100 * high:.1f}] "
            f"({100 * VALUE_CONFIDENCE:.0f} % for all cells at once); red mixes {_mixture_text(v['pursuer_mixture'])}; "
            f"blue mixes {_mixture_text(v['evader_mixture'])}",
        ]
        return "\n".join(lines) + "\n"

    def _conditions(self) -> str:
        """What the games ran under beyond the scenario, for the table's title."""
        parts = []
        if self.sensing is not None:
            parts.append("sensing " + json.dumps(self.sensing, sort_keys=True))
        if self.randomize is not None:
            parts.append("randomised " + json.dumps(_json_ranges(self.randomize), sort_keys=True))
        return "".join(f"; {part}" for part in parts)

    def write(self, out_dir: str | Path) -> list[Path]:
        """Write ``league.json``, ``league.md`` and, with matplotlib installed, the heat-map
        ``league.png`` under ``out_dir``; returns the paths written."""
        out = Path(out_dir)
        out.mkdir(parents=True, exist_ok=True)
        paths = [out / "league.json", out / "league.md"]
        paths[0].write_text(json.dumps(self.to_dict(), indent=2) + "\n")
        paths[1].write_text(self.to_markdown())
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            return paths
        self.heatmap(out / "league.png")
        return [*paths, out / "league.png"]

    def heatmap(self, path: str | Path) -> None:
        """A heat-map PNG of the capture rates in the teams' colours, with intervals
        (:func:`ryn.plots.league_figure`; matplotlib, headless)."""
        from .plots import league_figure, save_figure

        save_figure(league_figure(self), path, dpi=110)


def _json_ranges(randomize: Mapping[str, Any] | None) -> dict[str, Any] | None:
    """Ranges and scenario names as JSON lists."""
    return None if randomize is None else {key: list(value) for key, value in randomize.items()}


def check_ranges(randomize: Randomize, settings: Mapping[str, SettingValue]) -> dict[str, Any] | None:
    """``randomize`` checked whole, its ranges' values by the core over ``settings`` (the scenario's
    merged), before any game is played; ``ValueError`` says what is wrong."""
    ranges = check_randomize(randomize)
    if ranges is not None:
        RYNBatch(1, settings_interface(dict(settings)).get_settings(), num_threads=1,
                 randomize=core_randomize(ranges, settings, None))
    return ranges


def check_settings(settings: Mapping[str, SettingValue]) -> None:
    """Raise ``ValueError`` (or ``TypeError``) unless ``settings`` are valid game settings."""
    settings_interface(settings)


def pair_result(outcomes: Outcomes, red_label: str, blue_label: str) -> PairResult:
    """The league's summary of one pair's games."""
    episodes = outcomes.episodes
    captured = outcomes.captured
    captures = int(captured.sum())
    return PairResult(
        pursuer=red_label,
        evader=blue_label,
        episodes=episodes,
        captures=captures,
        fuel_outs=int(outcomes.fuel_out.sum()),
        time_outs=int(outcomes.time_out.sum()),
        capture_rate=captures / episodes,
        capture_rate_ci95=wilson_interval(captures, episodes),
        median_min_distance_km=float(np.median(outcomes.min_distance_km)),
        mean_time_to_capture_s=float(outcomes.end_time[captured].mean()) if captures else None,
        mean_red_dv_kms=float(outcomes.dv_spent[:, 1].mean()),
        mean_blue_dv_kms=float(outcomes.dv_spent[:, 0].mean()),
        mean_red_return=float(outcomes.red_return.mean()),
        steps=outcomes.total_steps,
    )


def _player(entry: str | Policy, side: str, settings: Mapping[str, SettingValue]) -> str | Policy:
    """A league entry as the episode loop plays it: a name resolved to its policy (built-in scripts
    then run in C++ inside the batch), a policy as it is."""
    return resolve_policy(entry, side, settings) if isinstance(entry, str) else entry


def play_pair(
    pursuer: str | Policy,
    evader: str | Policy,
    episodes: int = DEFAULT_EPISODES,
    seed: int = DEFAULT_SEED,
    settings: Mapping[str, SettingValue] | None = None,
    threads: int = 0,
    names: tuple[str, str] | None = None,
    dynamics: str = "two_body",
    sensing: Sensing | Mapping[str, Any] | None = None,
    randomize: Randomize = None,
) -> PairResult:
    """One pair of the league (see the module docstring); a side is a policy or a name of one;
    ``dynamics`` the coast's force model (:func:`ryn.scenarios.scenario_dynamics`); ``sensing`` the
    game's imperfect sensing (:class:`ryn.settings.Sensing`, a dict of its fields, or None);
    ``randomize`` each game's drawn values (:mod:`ryn.randomization`), the same draws for every pair
    played from the same seed."""
    game = dict(settings or {})
    _int32(seed)
    red, blue = _player(pursuer, "red", game), _player(evader, "blue", game)
    parts = [play_episodes(red, blue, min(CHUNK, int(episodes) - first), int(seed) + first, game, threads,
                           dynamics=dynamics, sensing=sensing, randomize=randomize)
             for first in range(0, int(episodes), CHUNK)]
    label_red, label_blue = names if names is not None else (str(pursuer), str(evader))
    return pair_result(Outcomes.concatenate(parts), label_red, label_blue)


def _int32(seed: int) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int, got {type(seed).__name__}")
    if not 0 <= seed < 2**31:
        raise ValueError(f"seed must be in [0, 2**31), got {seed}")
    return int(seed)


def _names(given: Iterable[str] | None, builtins: Sequence[str]) -> list[str]:
    names = list(builtins if given is None else given)
    if not names:
        raise ValueError("a league needs at least one pursuer and one evader")
    for name in names:
        if not isinstance(name, str):
            raise ValueError(f"league entries are names (a built-in, a checkpoint path or module:callable), "
                             f"got {name!r}; pass policy objects through policies={{name: policy}}")
    return names


def play(
    pursuers: Iterable[str] | None = None,
    evaders: Iterable[str] | None = None,
    episodes: int = DEFAULT_EPISODES,
    scenario: str = "default",
    seed: int = DEFAULT_SEED,
    settings: Mapping[str, SettingValue] | None = None,
    threads: int = 0,
    progress: bool = False,
    policies: Mapping[str, Policy] | None = None,
    sensing: Sensing | Mapping[str, Any] | None = None,
    randomize: Randomize = None,
) -> LeagueResult:
    """Play the league (see the module docstring) and return its result.

    ``pursuers`` / ``evaders``: names (built-in or ``"module:callable"``; default all built-ins).
    ``policies`` maps further names to ready policy objects (e.g. trained agents), which may then be
    listed among the pursuers or evaders. ``settings`` are written over the scenario's. ``sensing``:
    every pair's imperfect sensing, as :func:`play_pair` takes it (checked before any pair runs);
    ``randomize``: each game's drawn values (:mod:`ryn.randomization`), the same draws for every pair.
    Both are recorded in the result.
    """
    if isinstance(episodes, bool) or not isinstance(episodes, (int, np.integer)) or episodes < 1:
        raise ValueError(f"episodes must be a positive int, got {episodes!r}")
    _int32(seed)
    if seed + episodes > 2**31:
        raise ValueError("seed + episodes must stay below 2**31")
    merged = scenario_settings(scenario, settings)
    settings_interface(merged)  # refuse bad settings before any pair runs
    dynamics = scenario_dynamics(scenario)
    sensing = Sensing.of(sensing)
    ranges = check_ranges(randomize, merged)
    red = _names(pursuers, policy_names("pursuer"))
    blue = _names(evaders, policy_names("evader"))
    extra = dict(policies or {})
    loaded: dict[tuple[str, str], Any] = {}
    for names, side in ((red, "red"), (blue, "blue")):  # fail on a bad policy before any pair runs
        for name in names:
            if name not in extra:
                resolved = resolve_policy(name, side, merged)
                if core_script(resolved) is None:
                    loaded[(name, side)] = resolved
    pairs_todo = [(p, e) for p in red for e in blue]
    bar = _progress(len(pairs_todo), progress)
    started = time.perf_counter()
    pairs = []
    try:
        for p, e in pairs_todo:
            red_side = extra.get(p) or _fresh(p, "red", loaded, merged)
            blue_side = extra.get(e) or _fresh(e, "blue", loaded, merged)
            pairs.append(play_pair(red_side, blue_side, int(episodes), seed, merged, threads, names=(p, e),
                                   dynamics=dynamics, sensing=sensing, randomize=ranges))
            if bar is not None:
                bar.set_postfix_str(f"{p} vs {e}: {100 * pairs[-1].capture_rate:.0f} %")
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return LeagueResult(
        scenario=scenario,
        episodes=int(episodes),
        seed=int(seed),
        settings=merged,
        pursuers=red,
        evaders=blue,
        pairs=pairs,
        wall_time_s=time.perf_counter() - started,
        sensing=sensing_dict(sensing),
        randomize=ranges,
    )


def _fresh(name: str, side: str, loaded: dict[tuple[str, str], Any], settings: Mapping[str, SettingValue]) -> Any:
    """A policy for one pair: the one loaded up front for its first pair, a new one after (so no
    state carries from one pair to the next)."""
    policy = loaded.pop((name, side), None)
    return policy if policy is not None else resolve_policy(name, side, settings)


def _progress(total: int, enabled: bool) -> Any:
    if not enabled:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:  # the rl extra draws the bar; the league runs without it
        return None
    return tqdm(total=total, unit="pair", desc="league")

