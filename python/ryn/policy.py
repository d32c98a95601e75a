"""The one policy interface: what every player of the game is, and the view of the games it is shown.

A policy is an object with

* ``side``: ``"red"`` (the pursuer) or ``"blue"`` (the evader);
* an optional ``reset(seeds)``, called before the first step of a batch of games with their (N,)
  ``random_seed`` values;
* one call, ``policy(view) -> requests``: a :class:`View` of N games in, (N, 3) float64 delta-v
  requests out, km/s, each in the acting satellite's own LVLH axes (radial out, along-track, orbit
  normal). The core clips every request to the side's per-step cap and to its remaining budget.

The built-in scripts (:class:`ScriptPolicy`), trained checkpoints (:mod:`ryn.checkpoint`), their
residual and dead-zone wrappers, the flight model, Stable-Baselines3 models and users' own policies
are all that; environments (``evader=`` / ``pursuer=``), the league, ``ryn rollout``, the trainer and
self-play take the same objects.

Older callables keep working through :func:`as_policy`, which wraps them:

* a *batch callable* ``f(states, time_left)`` (the league's earlier protocol): ``states`` (N, 2, 6)
  float64 (J2000 position km and velocity km/s of blue, then red), or (N, 2, 8) with the budgets and
  alive flags when ``f.state_columns == 8``; ``time_left`` (N,) s; with an attribute ``observation``
  it is also given both agents' observations of that kind, (N, 2, K); it returns (N, 3) km/s;
* an *opponent callable* of a single environment, ``f(own_raw_observation)``: the acting agent's 12
  raw values in, a unit action in [-1, 1]^3 out (times the side's cap).

Every request is checked (:func:`requests_of`): an array of shape exactly (N, 3), real and finite;
anything else is a ``ValueError`` that names the policy.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any, Protocol, runtime_checkable

import numpy as np

from _ryn_py import RYNSettings, policy_names, scripted_actions

__all__ = [
    "AGENT",
    "SIDE_NAMES",
    "Policy",
    "ScriptPolicy",
    "View",
    "as_policy",
    "cap_key",
    "core_script",
    "policy_label",
    "requests_of",
    "reset_policy",
    "unit_requests",
]

#: Row of each side in (N, 2, ...) arrays (roster order: blue 0, red 1).
AGENT: dict[str, int] = {"blue": 0, "red": 1}
#: The sides in roster order.
SIDE_NAMES: tuple[str, str] = ("blue", "red")
#: The core's name of each side's role.
ROLE: dict[str, str] = {"red": "pursuer", "blue": "evader"}


def cap_key(side: str) -> str:
    """The settings key of ``side``'s per-step delta-v cap (km/s)."""
    return f"dv_max_per_step_{side}"


def check_side(side: object, what: str = "side") -> str:
    """``side`` if it is ``"red"`` or ``"blue"``, else ``ValueError``."""
    if not isinstance(side, str) or side not in AGENT:
        raise ValueError(f"{what} must be 'red' or 'blue', got {side!r}")
    return side


@dataclass(frozen=True, eq=False)
class View:
    """N games at one decision instant, as every policy sees them.

    Attributes:
        states: (N, 2, 8) float64, rows blue, red: J2000 position (km), J2000 velocity (km/s),
            delta-v left (km/s), alive flag (1.0 or 0.0).
        time_left: (N,) s until each game's time limit.
        applied: (N, 2, 3) float64, the delta-v each agent actually applied in the last step (after
            the cap and the budget), km/s, in that agent's own LVLH axes at the start of that step;
            zero where a game just started.
        started: (N,) bool, the games that have not been stepped yet (a new episode).
        settings: the game's settings (per-step caps, timestep, capture distance, ...); where the
            games randomise their episodes (:mod:`ryn.randomization`), the settings they draw from.
        seeds: (N,) the ``random_seed`` of each game where known, else None.
        caps: (N, 2) each game's per-step caps (km/s), blue's then red's, where the games' caps may
            differ (randomised episodes); None: the settings' caps.
    """

    states: np.ndarray
    time_left: np.ndarray
    applied: np.ndarray
    started: np.ndarray
    settings: RYNSettings
    observe: Callable[[str], np.ndarray] = field(repr=False)
    seeds: np.ndarray | None = None
    caps: np.ndarray | None = None
    _cache: dict[str, np.ndarray] = field(default_factory=dict, repr=False)

    @property
    def num_games(self) -> int:
        return int(self.states.shape[0])

    def observations(self, kind: str) -> np.ndarray:
        """Both agents' observations of ``kind`` (``"raw"``, ``"relative"``, ``"scaled"``), (N, 2, K),
        computed by the core exactly as the environments compute them (once per view and kind)."""
        if kind not in self._cache:
            self._cache[kind] = self.observe(kind)
        return self._cache[kind]

    def cap(self, side: str) -> float | np.ndarray:
        """``side``'s per-step delta-v cap (km/s): one for every game, or each game's (N, 1) where
        :attr:`caps` is given (shaped to scale (N, 3) requests)."""
        if self.caps is not None:
            return self.caps[:, AGENT[side], None]
        return float(self.settings.get_float(cap_key(side)))

    @classmethod
    def of_arrays(
        cls,
        states: np.ndarray,
        time_left: np.ndarray,
        observations: Mapping[str, np.ndarray] | None = None,
        settings: RYNSettings | None = None,
        applied: np.ndarray | None = None,
        started: np.ndarray | None = None,
    ) -> View:
        """A view of given arrays (to call a policy outside the environments): ``states`` (N, 2, 8),
        ``time_left`` (N,), ``observations`` by kind ((N, 2, K) each; a kind not given is a
        ``KeyError`` when asked for), the default game's settings unless given, no last burns and
        no game just started unless given."""
        states = np.asarray(states, dtype=np.float64)
        n = states.shape[0]
        given = dict(observations or {})

        def observe(kind: str) -> np.ndarray:
            if kind not in given:
                raise KeyError(f"this view holds observations of {sorted(given)} only, not {kind!r}")
            return np.asarray(given[kind])

        return cls(states=states, time_left=np.asarray(time_left, dtype=np.float64).reshape(n),
                   applied=np.zeros((n, 2, 3)) if applied is None else np.asarray(applied, dtype=np.float64),
                   started=np.zeros(n, dtype=bool) if started is None else np.asarray(started, dtype=bool),
                   settings=RYNSettings() if settings is None else settings, observe=observe)


@runtime_checkable
class Policy(Protocol):
    """One player of the game (see the module docstring)."""

    side: str

    def __call__(self, view: View, /) -> np.ndarray: ...


def policy_label(policy: object) -> str:
    """A short name of a policy for messages: its ``name`` attribute, else its type's name."""
    name = getattr(policy, "name", None)
    return str(name) if isinstance(name, str) and name else type(policy).__name__


def reset_policy(policy: object, seeds: np.ndarray) -> None:
    """Call ``policy.reset(seeds)`` when the policy has one."""
    reset = getattr(policy, "reset", None)
    if callable(reset):
        reset(seeds)


def requests_of(policy: Policy, view: View) -> np.ndarray:
    """The policy's requests for ``view``, checked: (N, 3) real finite float64 km/s."""
    return checked_requests(policy(view), view.num_games, policy_label(policy))


def checked_requests(out: object, n: int, label: str, what: str = "delta-v requests") -> np.ndarray:
    """``out`` as a (n, 3) float64 array, or ``ValueError`` naming ``label`` and what was wrong."""
    arr = out if isinstance(out, np.ndarray) else None
    if arr is None:
        try:
            arr = np.asarray(out)
        except Exception:  # anything numpy cannot read as an array
            arr = np.asarray(None, dtype=object)
    if arr.dtype.kind not in "fiu" or arr.dtype == np.bool_:
        raise ValueError(f"policy {label!r} returned {type(out).__name__} of dtype {arr.dtype}; "
                         f"expected real {what} of shape ({n}, 3)")
    if arr.shape != (n, 3):
        raise ValueError(f"policy {label!r} returned {what} of shape {arr.shape}; expected ({n}, 3)")
    values = np.asarray(arr, dtype=np.float64)
    if not np.all(np.isfinite(values)):
        raise ValueError(f"policy {label!r} returned non-finite {what} (NaN or inf) in "
                         f"{int((~np.isfinite(values)).any(axis=1).sum())} of {n} games")
    return values


def unit_requests(policy: Policy, view: View) -> np.ndarray:
    """The policy's requests over its side's cap: unit actions (N, 3), as the environments scale them."""
    return requests_of(policy, view) / view.cap(policy.side)


@dataclass
class ScriptPolicy:
    """A built-in policy of the core by name (``_ryn_py.policy_names``), for one side.

    ``params`` are the script's knobs (see :func:`_ryn_py.scripted_actions`). Played by an
    environment, the league or the episode loop, a script without knobs runs inside the core's batch
    (:func:`core_script`); called directly it asks :func:`_ryn_py.scripted_actions`, the same code.
    The random scripts then draw from a generator word per game, seeded by :meth:`reset`.
    """

    name: str
    side: str
    params: Mapping[str, Any] | None = None
    _rng: np.ndarray | None = field(default=None, repr=False)

    def __post_init__(self) -> None:
        check_side(self.side)
        names = policy_names(ROLE[self.side])
        if self.name not in names:
            raise ValueError(f"unknown {ROLE[self.side]} {self.name!r}; the built-in ones are {', '.join(names)}")

    def reset(self, seeds: Any = None) -> None:
        """Seed the random scripts' generator words from the games' seeds (None: forget them)."""
        if seeds is None:
            self._rng = None
            return
        words = np.asarray(seeds, dtype=np.int64).astype(np.uint64)
        self._rng = (words * np.uint64(0x9E3779B97F4A7C15) + np.uint64(AGENT[self.side] + 1)).astype(np.uint64)

    def __call__(self, view: View, flight: np.ndarray | None = None, settings: RYNSettings | None = None) -> np.ndarray:
        """The script's requests (N, 3) km/s; ``flight`` the directions intercept plans with,
        ``settings`` a game to plan in other than the view's (a checkpoint's own)."""
        rng = self._rng if self._rng is not None and len(self._rng) == view.num_games else None
        return scripted_actions(self.name, ROLE[self.side], np.ascontiguousarray(view.states, dtype=np.float64),
                                np.ascontiguousarray(view.time_left, dtype=np.float64),
                                view.settings if settings is None else settings, rng=rng,
                                params=None if self.params is None else dict(self.params),
                                flight=None if flight is None else np.ascontiguousarray(flight, dtype=np.float64))


def core_script(policy: object) -> str | None:
    """The core's controller name when ``policy`` can run inside the batch (a built-in name or a
    :class:`ScriptPolicy` without knobs), else None (the policy is called from Python)."""
    if isinstance(policy, str):
        return policy
    if type(policy) is ScriptPolicy and not policy.params:
        return policy.name
    return None


class BatchCallablePolicy:
    """A batch callable of the league's earlier protocol (see the module docstring) as a policy."""

    def __init__(self, fn: Callable[..., Any], side: str, name: str | None = None) -> None:
        self.fn = fn
        self.side = check_side(side)
        self.name = name or getattr(fn, "__name__", None) or type(fn).__name__
        self.observation: str | None = getattr(fn, "observation", None)
        self.state_columns = 8 if getattr(fn, "state_columns", 6) == 8 else 6

    def reset(self, seeds: Any) -> None:
        reset_policy(self.fn, seeds)

    def __call__(self, view: View) -> np.ndarray:
        states = view.states if self.state_columns == 8 else view.states[:, :, 0:6]
        extra = (view.observations(self.observation),) if self.observation is not None else ()
        return self.fn(states, view.time_left, *extra)  # type: ignore[no-any-return]


class OpponentCallablePolicy:
    """A single environment's opponent callable (own 12 raw values -> unit action) as a policy."""

    def __init__(self, fn: Callable[[np.ndarray], Any], side: str, name: str | None = None) -> None:
        self.fn = fn
        self.side = check_side(side)
        self.name = name or getattr(fn, "__name__", None) or type(fn).__name__

    def units(self, own_raw: np.ndarray) -> np.ndarray:
        """The unit action (3,) for one game, from the acting agent's 12 raw values."""
        return _unit_row(self.fn, own_raw, self.name)

    def __call__(self, view: View) -> np.ndarray:
        own = view.observations("raw")[:, AGENT[self.side]]
        rows = [self.units(row) for row in own]
        return np.asarray(rows).reshape(-1, 3) * view.cap(self.side)


def _unit_row(fn: Callable[[np.ndarray], Any], row: np.ndarray, label: str) -> np.ndarray:
    """One unit action (3,) from an opponent callable, checked."""
    out = fn(row.copy())
    if not _is_shape(out, (3,)):
        shape = np.shape(out) if isinstance(out, (np.ndarray, list, tuple)) else None
        raise ValueError(f"policy {label!r} returned {type(out).__name__}"
                         f"{'' if shape is None else f' of shape {shape}'}; expected a unit action of shape (3,)")
    return checked_requests(np.reshape(out, (1, 3)), 1, label, "unit actions")[0]


def _is_shape(out: object, shape: tuple[int, ...]) -> bool:
    return isinstance(out, (np.ndarray, list, tuple)) and np.shape(out) == shape


_SIGNATURE_HELP = ("a policy is an object with a side and policy(view) -> (N, 3) km/s, or a callable "
                   "f(states, time_left[, observations]) -> (N, 3) km/s")


def _positional_arity(fn: Callable[..., Any]) -> tuple[int, int] | None:
    """(required, most) positional parameters of ``fn``, or None when they cannot be read."""
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return None
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    if any(p.kind == p.VAR_POSITIONAL for p in params):
        return (sum(p.default is p.empty for p in positional), 99)
    return (sum(p.default is p.empty for p in positional), len(positional))


def as_policy(obj: object, side: str, *, opponent_callable: bool = False, name: str | None = None) -> Policy:
    """``obj`` as a policy of ``side``: a policy stays itself (its side checked), a built-in name
    becomes a :class:`ScriptPolicy`, an older callable is wrapped (``opponent_callable``: a single
    environment's ``f(own_raw) -> unit action``, else the batch protocol). ``ValueError`` in one line
    naming the policy and what a policy must be, for anything else."""
    check_side(side)
    label = name or (obj if isinstance(obj, str) else policy_label(obj))
    if isinstance(obj, str):
        return ScriptPolicy(obj, side)
    if not callable(obj):
        raise ValueError(f"policy {label!r} is not callable (a {type(obj).__name__}): {_SIGNATURE_HELP}")
    own_side = getattr(obj, "side", None)
    if own_side is not None:
        if own_side != side:
            raise ValueError(f"policy {label!r} plays side {own_side!r}, but is used as the {side} side")
        return obj  # type: ignore[return-value]
    arity = _positional_arity(obj)
    if opponent_callable:
        if arity is not None and not arity[0] <= 1 <= arity[1]:
            raise ValueError(f"policy {label!r} must take one argument (its own 12 raw observation values)")
        return OpponentCallablePolicy(obj, side, name)
    wanted = 3 if getattr(obj, "observation", None) is not None else 2
    if arity is not None and not arity[0] <= wanted <= arity[1]:
        raise ValueError(f"policy {label!r} takes {arity[0]}..{arity[1]} positional arguments, "
                         f"{wanted} given: {_SIGNATURE_HELP}")
    return BatchCallablePolicy(obj, side, name)
