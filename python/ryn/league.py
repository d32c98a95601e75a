"""The league: every pursuer against every evader, on the C++ batch, over a fixed set of seeds.

Evaluation protocol
    A league of ``E`` episodes per pair with seed ``s`` plays, for every pair, the episodes whose
    ``random_seed`` is ``s, s + 1, ..., s + E - 1`` (each the first episode of an environment built
    with that seed, so every pair meets the same starting geometries). The default seed is 0 and the
    default ``E`` 1000. Seeds 0 to 99 999 are kept for evaluation: tune and train on seeds from
    1 000 000 on, so that league numbers are measured on held-out episodes.

Policies
    A built-in name (:data:`ryn.policies.PURSUERS`, :data:`ryn.policies.EVADERS`) runs in C++ inside
    the batch. Any other entry is ``"module:callable"``: ``callable()`` (a factory, called once per
    pair with no arguments) returns an object whose ``__call__(states, time_left)`` takes ``states``,
    shape (N, 2, 6) float64 (rows blue, red; J2000 position km and velocity km/s) and
    ``time_left``, shape (N,) s, and returns (N, 3) delta-v requests in km/s in the acting
    satellite's own LVLH axes (radial, along-track, orbit normal). An optional ``reset(seeds)``
    (the (N,) ``random_seed`` of the episodes) is called before the first step. The environment clips
    every request to the acting side's per-step cap and budget. The policy is called once per step
    for all N episodes of a pair at once. A policy with an attribute ``observation`` (``"raw"``,
    ``"relative"`` or ``"scaled"``) is called as ``policy(states, time_left, observations)`` with
    both agents' observations of that kind, (N, 2, K), computed by the core exactly as the
    environments compute them. A policy with an attribute ``state_columns`` equal to 8 gets
    ``states`` of shape (N, 2, 8) instead: each row also holds the agent's delta-v left (km/s) and
    its alive flag, as :meth:`_ryn_py.RYNBatch.get_states` gives them (a checkpoint that corrects a
    built-in policy needs the budgets). A trained Stable-Baselines3 model joins through
    :func:`sb3_policy`.

Trained policies
    A name that is a path joins as a trained policy (:func:`resolve_policy`): a ``.npz`` checkpoint of
    :mod:`ryn.checkpoint` (what ``ryn train`` writes; numpy only, no PyTorch needed), or a
    Stable-Baselines3 ``.zip`` when ``stable-baselines3`` is installed (its observation kind is read
    from its observation space: 12 raw, 9 relative, 13 scaled). The side is the list it is in; a
    checkpoint made for the other side is refused.

Per pair the league reports captures, fuel-outs (red's budget used up), time-outs, the capture
rate with its 95 % Wilson interval, the median closest approach (km, over the step instants), the
mean time to capture (s), the mean delta-v each side spent (km/s) and red's mean return. The
``value`` block summarises the table as a zero-sum game over capture rate: ``pursuer_guarantee``
(the best pursuer's worst capture rate) and ``evader_guarantee`` (the best evader's worst
conceded rate).
"""

from __future__ import annotations

import importlib
import json
import math
import time
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Protocol

import numpy as np

from _ryn_py import RYNBatch, RYNInterface

from .policies import EVADERS, PURSUERS
from .scenarios import scenario_settings
from .settings import SettingValue, settings_interface

__all__ = [
    "DEFAULT_EPISODES",
    "DEFAULT_SEED",
    "BatchPolicy",
    "LeagueResult",
    "PairResult",
    "check_settings",
    "load_policy",
    "resolve_policy",
    "play",
    "play_pair",
    "sb3_policy",
    "wilson_interval",
]

DEFAULT_EPISODES = 1000
DEFAULT_SEED = 0
#: End reason codes of the core's step result.
_CAPTURED, _FUEL_OUT, _TIME_LIMIT = 1, 2, 3


class BatchPolicy(Protocol):
    """A policy that plays all episodes of a pair at once (see the module docstring)."""

    def __call__(self, states: np.ndarray, time_left: np.ndarray, /, *args: np.ndarray) -> np.ndarray: ...


def wilson_interval(successes: int, trials: int, z: float = 1.959963984540054) -> tuple[float, float]:
    """The Wilson score interval of a binomial proportion (95 % by default); (0, 1) for no trials."""
    if trials == 0:
        return (0.0, 1.0)
    p = successes / trials
    denom = 1.0 + z * z / trials
    centre = (p + z * z / (2 * trials)) / denom
    half = z * math.sqrt(p * (1.0 - p) / trials + z * z / (4 * trials * trials)) / denom
    return (max(0.0, centre - half), min(1.0, centre + half))


def load_policy(spec: str) -> BatchPolicy:
    """The policy named by ``"module:callable"``: ``callable()`` of the imported module.

    ``ValueError`` when ``spec`` has no colon, the module or the attribute does not exist, or the
    factory's result is not callable.
    """
    module_name, sep, attr = spec.partition(":")
    if not sep or not module_name or not attr:
        raise ValueError(f"a policy outside the built-ins is 'module:callable', got {spec!r}")
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        raise ValueError(f"policy {spec!r}: cannot import {module_name!r} ({exc})") from None
    factory = module
    for part in attr.split("."):
        try:
            factory = getattr(factory, part)
        except AttributeError:
            raise ValueError(f"policy {spec!r}: {module_name!r} has no attribute {attr!r}") from None
    if not callable(factory):
        raise ValueError(f"policy {spec!r}: {attr!r} is not callable")
    policy = factory()
    if not callable(policy):
        raise ValueError(f"policy {spec!r}: the factory returned {type(policy).__name__}, which is not callable")
    return policy  # type: ignore[no-any-return]


_KIND_BY_SIZE = {12: "raw", 9: "relative", 13: "scaled"}


def _is_path(name: str) -> bool:
    return name.endswith((".npz", ".zip")) or "/" in name or Path(name).is_file()


def resolve_policy(
    name: str, side: str, settings: Mapping[str, SettingValue] | None = None
) -> str | BatchPolicy:
    """A league entry as the league plays it: a built-in name stays a name (run in C++); a ``.npz``
    checkpoint or an SB3 ``.zip`` becomes a trained policy; ``"module:callable"`` a user policy.

    ``side`` is ``"red"`` or ``"blue"``; ``settings`` the game's, for the cap of an SB3 model.
    ``ValueError`` for anything that does not load.
    """
    builtins = PURSUERS if side == "red" else EVADERS
    if name in builtins:
        return name
    if _is_path(name):
        if name.endswith(".zip"):
            return _sb3_model(name, side, settings)
        from .checkpoint import load_policy as load_checkpoint

        policy = load_checkpoint(name)
        if policy.side != side:
            raise ValueError(f"{name!r} is a checkpoint of a {policy.side} policy, listed as a {side} one")
        return policy
    return load_policy(name)


def _sb3_model(path: str, side: str, settings: Mapping[str, SettingValue] | None) -> BatchPolicy:
    try:
        from stable_baselines3 import PPO
    except ImportError:
        raise ValueError(f"{path!r}: loading a Stable-Baselines3 model needs stable-baselines3 "
                         "(pip install 'ryn[train]')") from None
    try:
        model = PPO.load(path, device="cpu")
    except Exception as exc:  # any failure of SB3's own loader
        raise ValueError(f"{path!r}: not a Stable-Baselines3 PPO model ({exc})") from None
    size = int(np.prod(model.observation_space.shape))
    if size not in _KIND_BY_SIZE:
        raise ValueError(f"{path!r}: observation size {size} matches no observation kind (12, 9 or 13)")
    return sb3_policy(model, side, _KIND_BY_SIZE[size], settings)


class _ModelPolicy:
    """A trained model as a league policy: its observation kind in, unit actions times the cap out."""

    def __init__(self, model: Any, agent: int, observation: str, cap: float) -> None:
        self.model = model
        self.agent = agent
        self.observation = observation
        self.cap = cap

    def __call__(self, states: np.ndarray, time_left: np.ndarray, observations: np.ndarray) -> np.ndarray:
        unit, _ = self.model.predict(observations[:, self.agent], deterministic=True)
        return np.asarray(unit, dtype=np.float64).reshape(-1, 3) * self.cap


def sb3_policy(
    model: Any, side: str, observation: str = "relative", settings: Mapping[str, SettingValue] | None = None
) -> BatchPolicy:
    """A league policy from a trained Stable-Baselines3 model (anything with ``predict(obs, deterministic=True)``).

    ``side`` is ``"red"`` or ``"blue"``; ``observation`` the kind the model was trained on (``"raw"``,
    ``"relative"`` or ``"scaled"``); ``settings`` the game's settings, whose per-step cap scales the
    model's [-1, 1] actions to km/s. Pass the league the same settings (or scenario)::

        from stable_baselines3 import PPO
        red = sb3_policy(PPO.load("red.zip"), "red", "relative")
        ryn.league.play(pursuers=["hill", "ppo"], policies={"ppo": red})
    """
    if side not in ("red", "blue"):
        raise ValueError(f"side must be 'red' or 'blue', got {side!r}")
    if observation not in ("raw", "relative", "scaled"):
        raise ValueError(f"observation must be 'raw', 'relative' or 'scaled', got {observation!r}")
    agent = 1 if side == "red" else 0
    iface = settings_interface(dict(settings or {}))
    cap = float(iface.getFloat("dv_max_per_step_red" if agent == 1 else "dv_max_per_step_blue"))
    return _ModelPolicy(model, agent, observation, cap)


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
            "pairs": [p.to_dict() for p in self.pairs],
            "value": self.value(),
        }

    def to_markdown(self) -> str:
        """The capture-rate table (%, rows pursuers, columns evaders) and the game's value."""
        lines = [
            f"League `{self.scenario}`: capture rate % ({self.episodes} episodes per pair, seeds "
            f"{self.seed}..{self.seed + self.episodes - 1}; 95 % Wilson interval in brackets)",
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
        lines += [
            "",
            f"pursuer guarantee {100 * v['pursuer_guarantee']:.1f} % ({v['best_pursuer']}), "
            f"evader guarantee {100 * v['evader_guarantee']:.1f} % ({v['best_evader']})",
        ]
        return "\n".join(lines) + "\n"

    def write(self, out_dir: str | Path) -> list[Path]:
        """Write ``league.json``, ``league.md`` and the heat-map ``league.png`` under ``out_dir``."""
        out = Path(out_dir)
        out.mkdir(parents=True, exist_ok=True)
        paths = [out / "league.json", out / "league.md", out / "league.png"]
        paths[0].write_text(json.dumps(self.to_dict(), indent=2) + "\n")
        paths[1].write_text(self.to_markdown())
        self.heatmap(paths[2])
        return paths

    def heatmap(self, path: str | Path) -> None:
        """A heat-map PNG of the capture rates (matplotlib, headless)."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        m = 100 * self.matrix()
        fig, ax = plt.subplots(figsize=(1.3 * len(self.evaders) + 2.5, 0.6 * len(self.pursuers) + 2.0))
        try:
            image = ax.imshow(m, cmap="RdBu", vmin=0, vmax=100, aspect="auto")
            ax.set_xticks(range(len(self.evaders)), self.evaders, rotation=30, ha="right")
            ax.set_yticks(range(len(self.pursuers)), self.pursuers)
            ax.set_xlabel("evader (blue)")
            ax.set_ylabel("pursuer (red)")
            for i in range(m.shape[0]):
                for j in range(m.shape[1]):
                    ax.text(j, i, f"{m[i, j]:.0f}", ha="center", va="center", color="black" if 25 < m[i, j] < 75 else "white")
            ax.set_title(f"capture rate %, scenario {self.scenario}, {self.episodes} episodes per pair")
            fig.colorbar(image, ax=ax)
            fig.tight_layout()
            fig.savefig(path, dpi=100)
        finally:
            plt.close(fig)


def _controller(
    policy: str | BatchPolicy, side: str, settings: Mapping[str, SettingValue]
) -> tuple[str, BatchPolicy | None]:
    """The batch's controller name for one side and, unless it is a built-in, the policy played in Python."""
    resolved = resolve_policy(policy, side, settings) if isinstance(policy, str) else policy
    return (resolved, None) if isinstance(resolved, str) else ("external", resolved)


def check_settings(settings: Mapping[str, SettingValue]) -> None:
    """Raise ``ValueError`` (or ``TypeError``) unless ``settings`` are valid game settings."""
    settings_interface(settings)


def protocol_states(full: np.ndarray, policy: Any) -> np.ndarray:
    """The states a policy of the protocol is given from the batch's (N, 2, 8) states: all eight
    columns if it asks for them (``state_columns == 8``), else position and velocity (N, 2, 6)."""
    return full if getattr(policy, "state_columns", 6) == 8 else full[:, :, 0:6]


def play_pair(
    pursuer: str | BatchPolicy,
    evader: str | BatchPolicy,
    episodes: int = DEFAULT_EPISODES,
    seed: int = DEFAULT_SEED,
    settings: Mapping[str, SettingValue] | None = None,
    threads: int = 0,
    names: tuple[str, str] | None = None,
) -> PairResult:
    """One pair of the league (see the module docstring); a side is a built-in name, a
    ``"module:callable"`` or a policy object."""
    game = dict(settings or {})
    iface = settings_interface(game)
    iface.setInt("random_seed", _int32(seed))
    red_name, red_policy = _controller(pursuer, "red", game)
    blue_name, blue_policy = _controller(evader, "blue", game)
    batch = RYNBatch(
        episodes, iface.get_settings(), autoreset="disabled", num_threads=threads, evader=blue_name, pursuer=red_name
    )
    terminal_time = float(iface.getFloat("terminal_time"))
    seeds = np.asarray(batch.seeds)
    for policy in (red_policy, blue_policy):
        reset = getattr(policy, "reset", None)
        if callable(reset):
            reset(seeds)

    _, start = batch.observe("raw")
    budget = start["dv_remain"].copy()  # (N, 2) km/s
    min_distance = start["distance"].copy()  # km, as the core measures every step's
    live = np.ones(episodes, dtype=bool)
    reason = np.zeros(episodes, dtype=np.uint8)
    end_time = np.zeros(episodes)
    dv_left = budget.copy()
    red_return = np.zeros(episodes)
    actions = np.zeros((episodes, 2, 3))
    steps = 0
    external = red_policy is not None or blue_policy is not None
    while live.any():
        if external:
            full = batch.get_states()
            time_left = terminal_time - batch.get_times()
            for k, policy in ((0, blue_policy), (1, red_policy)):
                if policy is not None:
                    kind = getattr(policy, "observation", None)
                    extra = (batch.observe(kind)[0],) if kind is not None else ()
                    actions[:, k] = policy(protocol_states(full, policy), time_left, *extra)
        _, rewards, _, _, info = batch.step(actions if external else None)
        steps += int(live.sum())
        red_return[live] += rewards[live, 1]
        np.minimum(min_distance, np.where(live, info["distance"], np.inf), out=min_distance)
        ended = live & (info["end_reason"] != 0)
        reason[ended] = info["end_reason"][ended]
        end_time[ended] = info["time"][ended]
        dv_left[ended] = info["dv_remain"][ended]
        live &= ~ended

    captured = reason == _CAPTURED
    captures = int(captured.sum())
    spent = budget - dv_left
    label_red, label_blue = names if names is not None else (str(pursuer), str(evader))
    return PairResult(
        pursuer=label_red,
        evader=label_blue,
        episodes=episodes,
        captures=captures,
        fuel_outs=int((reason == _FUEL_OUT).sum()),
        time_outs=int((reason == _TIME_LIMIT).sum()),
        capture_rate=captures / episodes,
        capture_rate_ci95=wilson_interval(captures, episodes),
        median_min_distance_km=float(np.median(min_distance)),
        mean_time_to_capture_s=float(end_time[captured].mean()) if captures else None,
        mean_red_dv_kms=float(spent[:, 1].mean()),
        mean_blue_dv_kms=float(spent[:, 0].mean()),
        mean_red_return=float(red_return.mean()),
        steps=steps,
    )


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
    policies: Mapping[str, BatchPolicy] | None = None,
) -> LeagueResult:
    """Play the league (see the module docstring) and return its result.

    ``pursuers`` / ``evaders``: names (built-in or ``"module:callable"``; default all built-ins).
    ``policies`` maps further names to ready policy objects (e.g. trained agents), which may then be
    listed among the pursuers or evaders. ``settings`` are written over the scenario's.
    """
    if isinstance(episodes, bool) or not isinstance(episodes, (int, np.integer)) or episodes < 1:
        raise ValueError(f"episodes must be a positive int, got {episodes!r}")
    _int32(seed)
    if seed + episodes > 2**31:
        raise ValueError("seed + episodes must stay below 2**31")
    merged = scenario_settings(scenario, settings)
    settings_interface(merged)  # refuse bad settings before any pair runs
    red = _names(pursuers, PURSUERS)
    blue = _names(evaders, EVADERS)
    extra = dict(policies or {})
    loaded: dict[tuple[str, str], Any] = {}
    for names, side in ((red, "red"), (blue, "blue")):  # fail on a bad policy before any pair runs
        for name in names:
            if name not in extra:
                resolved = resolve_policy(name, side, merged)
                if not isinstance(resolved, str):
                    loaded[(name, side)] = resolved
    pairs_todo = [(p, e) for p in red for e in blue]
    bar = _progress(len(pairs_todo), progress)
    started = time.perf_counter()
    pairs = []
    try:
        for p, e in pairs_todo:
            red_side: str | BatchPolicy = extra.get(p) or (p if p in PURSUERS else _fresh(p, "red", loaded, merged))
            blue_side: str | BatchPolicy = extra.get(e) or (e if e in EVADERS else _fresh(e, "blue", loaded, merged))
            pairs.append(play_pair(red_side, blue_side, int(episodes), seed, merged, threads, names=(p, e)))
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
    )


def _fresh(name: str, side: str, loaded: dict[tuple[str, str], Any], settings: Mapping[str, SettingValue]) -> Any:
    """A user or trained policy for one pair: the one loaded up front for its first pair, a new one after."""
    policy = loaded.pop((name, side), None)
    return policy if policy is not None else resolve_policy(name, side, settings)


def _progress(total: int, enabled: bool) -> Any:
    if not enabled:
        return None
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="pair", desc="league")

