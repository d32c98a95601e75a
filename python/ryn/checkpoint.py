"""Trained policies as files: a numpy-only format and its loader, so agents play without PyTorch.

A checkpoint is one ``.npz`` archive (written with :func:`numpy.savez`, read with
``allow_pickle=False``: no pickled object is ever loaded) holding

* ``w0, b0, w1, b1, ...``: the MLP's layers in order, float32; ``w{i}`` has shape (inputs, outputs)
  (so a layer computes ``x @ w + b``) and ``b{i}`` shape (outputs,);
* ``meta``: a 0-d unicode array holding one JSON object::

      {"format": "ryn-policy", "version": 1,
       "side": "red" | "blue",
       "observation": "raw" | "relative" | "scaled",
       "layers": [9, 64, 64, 3],              # input, hidden..., output sizes; must match the arrays
       "activation": "tanh",                  # after every layer but the last
       "action": {"squash": "clip" | "tanh",  # how the last layer's output becomes a unit action in [-1, 1]
                  "dead_zone": 0.5,                    # optional: unit actions below it in every component fire nothing
                  "base": "intercept",                 # optional: the network steers this built-in policy's burns
                  "base_scale": 0.1,                   # ... by at most this fraction of each burn (default 1)
                  "base_flight": [0.2, 0.4, 0.0],      # optional: the base plans with blue's burns (ryn.flight)
                  "cap_key": "dv_max_per_step_red"},   # the settings key of the side's per-step cap (km/s)
       "settings": {...},                     # the core settings the policy was trained with; holds cap_key
       "scenario": null | "balanced" | ...,   # scenario name, if any
       "training": {"steps": 0, "wall_time_s": 0.0, ...}}   # free-form record (algorithm, seed, ...)

The policy's action is deterministic: the network's output (the mean of the trained Gaussian),
clipped to [-1, 1] (``"clip"``, what PPO with a Gaussian and a clipping env trains) or squashed by
``tanh`` (``"tanh"``), then multiplied component-wise by the side's per-step cap
``settings[cap_key]`` (km/s), as the environments scale their actions.

:class:`CheckpointPolicy` plays in two ways: ``act(obs)`` maps (N, K) observations of its kind to
(N, 3) unit actions, as a vector environment takes them; ``policy(states, time_left,
observations)`` follows the league's protocol, picking its own agent's rows (blue 0, red 1) of
(N, 2, K) observations and returning (N, 3) delta-v in km/s.

A policy with a ``base`` is a correction to one of its side's built-in policies (residual
learning): its unit action is ``clip(base + base_scale * |base| * network, -1, 1)``
(:func:`apply_residual`), where ``base`` is the built-in's request over the cap, computed from the
true states with the checkpoint's settings: the network turns and resizes the built-in's burns and
fires nothing while the built-in coasts (so no dead zone is applied). Such a policy needs the
states with the budgets (``state_columns`` 8), so it plays through the league protocol (or
``act(obs, base=...)``). With ``base_flight`` (the weights of a :class:`ryn.flight.FlightModel`)
the base plans with the direction blue has been burning in, which the policy reads from the
states of consecutive calls: the policy then keeps that history (``reset`` forgets it; a row that
did not move on by one step since the last call starts afresh by itself).

Every fault in a file is a :class:`ValueError` that names it; :func:`save_policy` runs the same
checks, so a written file always loads.
"""

from __future__ import annotations

import io
import json
import math
import os
import zipfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path
from typing import Any

import numpy as np

from .policies import EVADERS, PURSUERS

__all__ = [
    "ACTIVATIONS",
    "FORMAT",
    "OBSERVATION_SIZES",
    "SIDES",
    "SQUASHES",
    "VERSION",
    "CheckpointPolicy",
    "apply_dead_zone",
    "apply_residual",
    "check_flight_base",
    "clip_action",
    "scripted_unit_actions",
    "load_policy",
    "save_policy",
]

FORMAT = "ryn-policy"
VERSION = 1
#: Agent index of each side in (N, 2, ...) arrays (roster order: blue, red).
SIDES: dict[str, int] = {"blue": 0, "red": 1}
#: Observation kinds and their sizes per agent.
OBSERVATION_SIZES: dict[str, int] = {"raw": 12, "relative": 9, "scaled": 13}
ACTIVATIONS = ("tanh",)
SQUASHES = ("clip", "tanh")
ACTION_SIZE = 3
#: The only built-in policy that plans with a flight model (``action.base_flight``).
FLIGHT_BASE = "intercept"
_META_KEY = "meta"

Layers = Sequence[tuple[np.ndarray, np.ndarray]]


def cap_key(side: str) -> str:
    """The settings key of ``side``'s per-step delta-v cap (km/s)."""
    return f"dv_max_per_step_{side}"



def _check(arrays: Mapping[str, np.ndarray], meta: Any) -> tuple[list[tuple[np.ndarray, np.ndarray]], float]:
    """Validate layer arrays and metadata together; return the layers in order and the cap (km/s)."""
    if not isinstance(meta, dict):
        raise ValueError(f"checkpoint metadata must be a JSON object, got {type(meta).__name__}")
    if meta.get("format") != FORMAT:
        raise ValueError(f"unknown checkpoint format {meta.get('format')!r} (expected {FORMAT!r})")
    if meta.get("version") != VERSION:
        raise ValueError(f"unsupported checkpoint version {meta.get('version')!r} (this loader reads {VERSION})")
    side = meta.get("side")
    if side not in SIDES:
        raise ValueError(f"checkpoint side must be one of {sorted(SIDES)}, got {side!r}")
    kind = meta.get("observation")
    if kind not in OBSERVATION_SIZES:
        raise ValueError(f"checkpoint observation must be one of {sorted(OBSERVATION_SIZES)}, got {kind!r}")
    if meta.get("activation") not in ACTIVATIONS:
        raise ValueError(f"checkpoint activation must be one of {list(ACTIVATIONS)}, got {meta.get('activation')!r}")
    action = meta.get("action")
    if not isinstance(action, dict) or action.get("squash") not in SQUASHES:
        raise ValueError(f"checkpoint action.squash must be one of {list(SQUASHES)}, got {action!r}")
    zone = action.get("dead_zone", 0.0)
    if isinstance(zone, bool) or not isinstance(zone, (int, float)) or not 0.0 <= zone < 1.0:
        raise ValueError(f"checkpoint action.dead_zone must be a number in [0, 1), got {zone!r}")
    base = action.get("base")
    builtins = PURSUERS if side == "red" else EVADERS
    if base is not None and (not isinstance(base, str) or base not in builtins):
        raise ValueError(f"checkpoint action.base must be one of the {side} side's built-in policies "
                         f"{list(builtins)}, got {base!r}")
    scale = action.get("base_scale", 1.0)
    if isinstance(scale, bool) or not isinstance(scale, (int, float)) or not 0.0 < scale <= 1.0:
        raise ValueError(f"checkpoint action.base_scale must be a number in (0, 1], got {scale!r}")
    flight = action.get("base_flight")
    if flight is not None:
        from .flight import check_weights

        try:
            check_flight_base(side, base)
            check_weights(flight)
        except ValueError as err:
            raise ValueError(f"checkpoint action.base_flight: {err}") from None
    key = action.get("cap_key", cap_key(side))
    if key != cap_key(side):
        raise ValueError(f"checkpoint action.cap_key {key!r} is not the {side} side's cap {cap_key(side)!r}")
    settings = meta.get("settings")
    if not isinstance(settings, dict) or key not in settings:
        raise ValueError(f"checkpoint settings must hold the per-step cap {key!r}")
    cap = settings[key]
    if isinstance(cap, bool) or not isinstance(cap, (int, float)) or not math.isfinite(cap) or cap <= 0:
        raise ValueError(f"checkpoint settings[{key!r}] must be a positive finite number (km/s), got {cap!r}")

    count = sum(1 for name in arrays if name.startswith("w"))
    expected = {f"{p}{i}" for i in range(count) for p in "wb"} | {_META_KEY}
    if count == 0:
        raise ValueError("checkpoint holds no layers (arrays w0, b0, ...)")
    if set(arrays) != expected:
        extra = sorted(set(arrays) - expected)
        missing = sorted(expected - set(arrays))
        raise ValueError(f"checkpoint layer arrays do not match w0..w{count - 1}, b0..b{count - 1}: "
                         f"missing {missing}, unexpected {extra}")
    layers: list[tuple[np.ndarray, np.ndarray]] = []
    for i in range(count):
        w, b = arrays[f"w{i}"], arrays[f"b{i}"]
        for name, a, ndim in ((f"w{i}", w, 2), (f"b{i}", b, 1)):
            if a.dtype != np.float32:
                raise ValueError(f"checkpoint array {name} must be float32, got {a.dtype}")
            if a.ndim != ndim:
                raise ValueError(f"checkpoint array {name} must have {ndim} dimensions, got shape {a.shape}")
            if not np.all(np.isfinite(a)):
                raise ValueError(f"checkpoint array {name} holds non-finite values")
        if b.shape[0] != w.shape[1]:
            raise ValueError(f"checkpoint layer {i}: bias b{i} {b.shape} does not match weights w{i} {w.shape}")
        if layers and layers[-1][0].shape[1] != w.shape[0]:
            raise ValueError(f"checkpoint layers do not chain: w{i - 1} gives {layers[-1][0].shape[1]} outputs, "
                             f"w{i} takes {w.shape[0]} inputs")
        layers.append((w, b))
    sizes = [layers[0][0].shape[0]] + [w.shape[1] for w, _ in layers]
    if sizes[0] != OBSERVATION_SIZES[kind]:
        raise ValueError(f"checkpoint network takes {sizes[0]} inputs, but observation {kind!r} has "
                         f"{OBSERVATION_SIZES[kind]} values")
    if sizes[-1] != ACTION_SIZE:
        raise ValueError(f"checkpoint network gives {sizes[-1]} outputs, actions have {ACTION_SIZE}")
    if meta.get("layers") != sizes:
        raise ValueError(f"checkpoint metadata layers {meta.get('layers')!r} do not match the arrays' sizes {sizes}")
    return layers, float(cap)


@dataclass(frozen=True, eq=False)
class CheckpointPolicy:
    """A loaded policy: a tanh MLP whose output, clipped or squashed to [-1, 1], is the unit action."""

    side: str
    observation: str
    meta: dict[str, Any]
    layers: tuple[tuple[np.ndarray, np.ndarray], ...]
    #: The side's per-step delta-v cap (km/s) from the training settings.
    cap: float

    @property
    def dead_zone(self) -> float:
        """Unit actions smaller than this in every component fire nothing (0: none)."""
        return float(self.meta["action"].get("dead_zone", 0.0))

    @property
    def base(self) -> str | None:
        """The built-in policy this network corrects (None: the network alone decides)."""
        base = self.meta["action"].get("base")
        return None if base is None else str(base)

    @property
    def base_scale(self) -> float:
        """The largest correction of the base's burns, relative to each burn."""
        return float(self.meta["action"].get("base_scale", 1.0))

    @property
    def base_flight(self) -> tuple[float, ...] | None:
        """The weights of the flight model the base plans with (None: the base's own assumption)."""
        flight = self.meta["action"].get("base_flight")
        return None if flight is None else tuple(float(x) for x in flight)

    @cached_property
    def _flight(self) -> Any:
        """The flight model and its history (one per policy object)."""
        from .flight import FlightModel

        return FlightModel(self.base_flight or (), float(self._base_settings.get_float("timestep")))

    def reset(self, seeds: Any = None) -> None:
        """Forget the history the flight model keeps (the league calls this before its games)."""
        if self.base_flight is not None:
            self._flight.reset()

    @property
    def state_columns(self) -> int:
        """Columns of the league protocol's states this policy needs: 8 (with the budgets) for a
        base policy, else 6."""
        return 8 if self.base is not None else 6

    def base_actions(self, states: Any, time_left: Any) -> np.ndarray:
        """The base's unit actions (N, 3) in [-1, 1] for (N, 2, 8) states (as
        :meth:`_ryn_py.RYNBatch.get_states`, budgets included) and (N,) time left (s)."""
        if self.base is None:
            raise ValueError("this policy has no base policy")
        states = np.ascontiguousarray(states, dtype=np.float64)
        if states.ndim != 3 or states.shape[1:] != (2, 8):
            raise ValueError(f"a policy correcting {self.base!r} needs states of shape (N, 2, 8) with the "
                             f"budgets (state_columns), got {states.shape}")
        flight = self._flight(states, time_left) if self.base_flight is not None else None
        return scripted_unit_actions(self.base, self.side, states, time_left, self._base_settings, self.cap, flight)

    @cached_property
    def _base_settings(self) -> Any:
        """The checkpoint's game (caps, timestep, capture distance) as the core reads it, built once."""
        from .settings import settings_interface

        return settings_interface(self.meta["settings"]).get_settings()

    @property
    def agent(self) -> int:
        """Row of this policy's agent in (N, 2, ...) arrays: blue 0, red 1."""
        return SIDES[self.side]

    def act(self, obs: np.ndarray, base: np.ndarray | None = None) -> np.ndarray:
        """Deterministic unit actions (N, 3) in [-1, 1] from observations (N, K) of this policy's kind
        (float32; float64 with a base policy, whose unit actions (N, 3) ``base`` must then give)."""
        if self.base is not None and base is None:
            raise ValueError(f"this policy corrects the built-in {self.base!r}: pass its unit actions as base= "
                             "or play it through the league protocol, which has the states")
        x = np.asarray(obs, dtype=np.float32)
        size = self.layers[0][0].shape[0]
        if x.ndim != 2 or x.shape[1] != size:
            raise ValueError(f"observations must have shape (N, {size}) ({self.observation!r}), got {x.shape}")
        for w, b in self.layers[:-1]:
            x = np.tanh(x @ w + b)
        w, b = self.layers[-1]
        out: np.ndarray = x @ w + b
        unit: np.ndarray = np.tanh(out) if self.meta["action"]["squash"] == "tanh" else np.clip(out, -1.0, 1.0)
        if self.base is not None:
            b = np.asarray(base, dtype=np.float64)
            if b.shape != unit.shape:
                raise ValueError(f"base actions must have shape {unit.shape}, got {b.shape}")
            return apply_residual(b, unit, self.base_scale)
        return apply_dead_zone(unit, self.dead_zone) if self.dead_zone > 0 else unit

    def __call__(self, states: Any, time_left: Any, observations: np.ndarray) -> np.ndarray:
        """League protocol: (N, 3) delta-v (km/s, own LVLH axes) from both agents' observations (N, 2, K).

        The network reads only its own agent's observation row; ``states`` and ``time_left`` serve the
        base policy, if any.
        """
        obs = np.asarray(observations)
        if obs.ndim != 3 or obs.shape[1] != 2:
            raise ValueError(f"observations must have shape (N, 2, K), got {obs.shape}")
        base = self.base_actions(states, time_left) if self.base is not None else None
        return self.act(obs[:, self.agent], base).astype(np.float64) * self.cap


def apply_dead_zone(unit: np.ndarray, dead_zone: float) -> np.ndarray:
    """``unit`` actions (N, 3) with every row whose largest component is below ``dead_zone`` in
    magnitude set to zero (no burn); other rows unchanged.

    A Gaussian policy never coasts while it explores: its noise fires a little every step, so a red
    that explores runs dry within the hour whatever its mean says, and running dry ends the episode.
    With a dead zone small requests fire nothing, exploring costs little fuel and coasting can be
    learned; a policy trained so plays through the same dead zone, which its checkpoint records.
    """
    a = np.asarray(unit)
    small = np.abs(a).max(axis=1) < dead_zone
    if not small.any():
        return a
    out = a.copy()
    out[small] = 0.0
    return out


def check_flight_base(side: str, base: str | None) -> None:
    """``ValueError`` unless a flight model may go with ``side``'s ``base``: only red's ``intercept``
    plans with one."""
    if side != "red" or base != FLIGHT_BASE:
        raise ValueError(f"base_flight is for red's {FLIGHT_BASE!r} base, got side {side!r} and base {base!r}")


def clip_action(dead_zone: float = 0.0, base: str | None = None, base_scale: float = 1.0,
                base_flight: Sequence[float] | None = None) -> dict[str, Any]:
    """The ``action`` metadata of a Gaussian policy's mean clipped to [-1, 1] (what PPO trains),
    with its dead zone, the built-in it steers and that built-in's flight model, when it has them."""
    action: dict[str, Any] = {"squash": "clip"}
    if dead_zone > 0:
        action["dead_zone"] = float(dead_zone)
    if base is not None:
        action["base"] = base
        action["base_scale"] = float(base_scale)
    if base_flight is not None:  # (a file's checks refuse it without red's intercept base)
        action["base_flight"] = [float(x) for x in base_flight]
    return action


def scripted_unit_actions(name: str, side: str, states: Any, time_left: Any, settings: Any, cap: float,
                          flight: np.ndarray | None = None) -> np.ndarray:
    """The built-in policy ``name``'s requests for ``side`` as unit actions (N, 3) in [-1, 1]: over
    the side's per-step ``cap`` (km/s), as the environments scale actions. ``states`` (N, 2, 8) as
    :meth:`_ryn_py.RYNBatch.get_states`, ``time_left`` (N,) s, ``settings`` the game's
    :class:`_ryn_py.RYNSettings`, ``flight`` (N, 3) the other side's expected flight directions
    (:mod:`ryn.flight`) or None."""
    from _ryn_py import scripted_actions

    role = "pursuer" if side == "red" else "evader"
    requests = scripted_actions(name, role, np.ascontiguousarray(states, dtype=np.float64),
                                np.ascontiguousarray(time_left, dtype=np.float64).reshape(-1), settings,
                                flight=None if flight is None else np.ascontiguousarray(flight, dtype=np.float64))
    unit: np.ndarray = np.clip(requests / cap, -1.0, 1.0)
    return unit


def apply_residual(base: np.ndarray, correction: np.ndarray, scale: float = 1.0) -> np.ndarray:
    """A correction steering a base policy's unit actions (both (N, 3)): ``clip(base + scale *
    |base| * clip(correction, -1, 1), -1, 1)``, ``|base|`` the Euclidean norm of the row.

    The correction is relative to the base's burn: where the base coasts nothing fires, and a burn
    is turned and resized by at most ``scale`` of itself, so the base's fuel plan (when to burn,
    what to keep in reserve) stands while the network refines each burn."""
    b = np.asarray(base, dtype=np.float64)
    size = np.linalg.norm(b, axis=1, keepdims=True)
    out: np.ndarray = np.clip(b + scale * size * np.clip(np.asarray(correction, dtype=np.float64), -1.0, 1.0), -1.0, 1.0)
    return out


def save_policy(path: str | os.PathLike[str], layers: Layers, meta: Mapping[str, Any]) -> Path:
    """Write ``layers`` (``(w, b)`` pairs, ``w`` shaped (inputs, outputs)) and ``meta`` to ``path``.

    ``meta`` needs ``side``, ``observation``, ``action`` (``{"squash": ...}``) and ``settings`` holding
    the side's cap; ``format``, ``version``, ``layers`` (the sizes) and ``activation`` (``"tanh"``) are
    filled in when absent, and ``scenario`` and ``training`` default to ``None`` and ``{}``. The file
    is checked as :func:`load_policy` checks it before it is written. Returns the path.
    """
    arrays: dict[str, np.ndarray] = {}
    for i, (w, b) in enumerate(layers):
        arrays[f"w{i}"] = np.ascontiguousarray(w, dtype=np.float32)
        arrays[f"b{i}"] = np.ascontiguousarray(b, dtype=np.float32)
    full: dict[str, Any] = {"format": FORMAT, "version": VERSION, "activation": "tanh", "scenario": None,
                            "training": {}}
    if arrays:
        full["layers"] = [arrays["w0"].shape[0]] + [arrays[f"w{i}"].shape[1] for i in range(len(layers))]
    full.update(meta)
    if isinstance(full.get("action"), dict) and isinstance(full.get("side"), str):
        full["action"] = {"cap_key": cap_key(full["side"]), **full["action"]}
    try:
        text = json.dumps(full, allow_nan=False)
    except (TypeError, ValueError) as err:
        raise ValueError(f"checkpoint metadata must be JSON-serialisable with finite numbers: {err}") from err
    _check({**arrays, _META_KEY: np.array(text)}, json.loads(text))
    out = Path(path)
    # Written through a file object, so that numpy does not append ".npz" to another suffix.
    buffer = io.BytesIO()
    np.savez(buffer, **arrays, **{_META_KEY: np.array(text)})  # type: ignore[arg-type]
    out.write_bytes(buffer.getvalue())
    return out


def load_policy(path: str | os.PathLike[str]) -> CheckpointPolicy:
    """Read and check a checkpoint written by :func:`save_policy`; never unpickles anything."""
    if not zipfile.is_zipfile(path):
        raise ValueError(f"{os.fspath(path)!r} is not a policy checkpoint: not an .npz (zip) archive")
    try:
        with np.load(path, allow_pickle=False) as npz:
            arrays = {name: npz[name] for name in npz.files}
    except ValueError as err:  # numpy's refusal of object arrays (pickles) or a malformed member
        raise ValueError(f"{os.fspath(path)!r}: unreadable checkpoint array (pickled objects are refused): {err}") from err
    except (OSError, zipfile.BadZipFile, EOFError) as err:
        raise ValueError(f"{os.fspath(path)!r}: damaged .npz archive: {err}") from err
    if _META_KEY not in arrays:
        raise ValueError(f"{os.fspath(path)!r}: checkpoint has no metadata (array {_META_KEY!r})")
    raw = arrays[_META_KEY]
    if raw.dtype.kind != "U" or raw.shape != ():
        raise ValueError(f"{os.fspath(path)!r}: checkpoint metadata must be a 0-d unicode array, got {raw.dtype} {raw.shape}")
    try:
        meta = json.loads(str(raw))
    except json.JSONDecodeError as err:
        raise ValueError(f"{os.fspath(path)!r}: checkpoint metadata is not valid JSON: {err}") from err
    try:
        layers, cap = _check(arrays, meta)
    except ValueError as err:
        raise ValueError(f"{os.fspath(path)!r}: {err}") from err
    return CheckpointPolicy(side=meta["side"], observation=meta["observation"], meta=meta,
                            layers=tuple(layers), cap=cap)
