"""Trained policies as files: a numpy-only format and its loader, so agents play without PyTorch.

A checkpoint is one ``.npz`` archive (written with :func:`numpy.savez`, read with
``allow_pickle=False``: no pickled object is ever loaded) holding

* ``w0, b0, w1, b1, ...``: the MLP's layers in order, float32; ``w{i}`` has shape (inputs, outputs)
  (so a layer computes ``x @ w + b``) and ``b{i}`` shape (outputs,);
* ``meta``: a 0-d unicode array holding one JSON object::

      {"format": "ryn-policy", "version": 1,
       "side": "red" | "blue",
       "observation": "raw" | "relative" | "scaled" | "tracking",
       "observation_frame": "line_of_sight",  # optional: the axes of the observation's vectors (default "lvlh")
       "layers": [9, 64, 64, 3],              # input, hidden..., output sizes; must match the arrays
       "activation": "tanh",                  # after every layer but the last
       "action": {"squash": "clip" | "tanh",  # how the last layer's output becomes a unit action in [-1, 1]
                  "dead_zone": 0.5,                    # optional: unit actions below it in every component fire nothing
                  "base": "intercept",                 # optional: the network steers this built-in policy's burns
                  "base_scale": 0.1,                   # ... by at most this fraction of each burn (default 1)
                  "base_flight": [0.2, 0.4, 0.0],      # optional: the base plans with blue's burns (ryn.flight)
                  "frame": "line_of_sight",            # optional: the axes the unit action is read in (default "lvlh")
                  "reserve": 1e-06,                    # optional: km/s of the budget never spent (default 0)
                  "cap_key": "dv_max_per_step_red"},   # the settings key of the side's per-step cap (km/s)
       "settings": {...},                     # the core settings the policy was trained with; holds cap_key
       "scenario": null | "balanced" | ...,   # scenario name, if any
       "training": {"steps": 0, "wall_time_s": 0.0, ...}}   # free-form record (algorithm, seed, ...)

The policy's action is deterministic: the network's output (the mean of the trained Gaussian),
clipped to [-1, 1] (``"clip"``, what PPO with a Gaussian and a clipping env trains) or squashed by
``tanh`` (``"tanh"``), then multiplied component-wise by the side's per-step cap
``settings[cap_key]`` (km/s), as the environments scale their actions.

:class:`CheckpointPolicy` is a policy (:mod:`ryn.policy`): called with a view of N games it returns
(N, 3) delta-v in km/s; ``act(obs)`` maps (N, K) observations of its kind to (N, 3) unit actions,
as a vector environment takes them. It is the composition its file describes (:mod:`ryn.wrappers`).

With ``"frame": "line_of_sight"`` the unit action (after the dead zone) is read in line-of-sight
axes, x towards the other satellite, z the agent's orbit normal across it, y completing them
(:func:`ryn.wrappers.line_of_sight_axes`), and turned into the agent's LVLH axes before it is
scaled; (1, 0, 0) then burns at the cap straight at the other satellite. A file without the key
(every file written before it existed) is read in LVLH. With a ``reserve`` every burn is shortened
so that the side's budget keeps that much (:func:`ryn.wrappers.apply_reserve`): red's budget running
out ends the game. With ``"observation_frame": "line_of_sight"`` the network reads its observation
with the relative position, velocity and last burns in those axes
(:func:`ryn.wrappers.line_of_sight_observation`). All three need the true states, so such a policy
plays through :meth:`__call__` (or ``act(obs, states=...)``).

A policy with a ``base`` is a correction to one of its side's built-in policies (residual
learning): its unit action is ``clip(base + base_scale * |base| * network, -1, 1)``
(:func:`ryn.wrappers.apply_residual`), where ``base`` is the built-in's request over the cap,
computed from the true states with the checkpoint's settings: the network turns and resizes the
built-in's burns and fires nothing while the built-in coasts (so no dead zone is applied). With
``base_flight`` (the weights of a :class:`ryn.flight.FlightModel`) the base plans with the
direction blue has been burning in, which the core reports each step (``reset`` forgets it).

Every fault in a file is a :class:`ValueError` that names it; :func:`save_policy` runs the same
checks, so a written file always loads.
"""

from __future__ import annotations

import functools
import io
import json
import math
import os
import stat
import struct
import subprocess
import zipfile
import zlib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path
from typing import Any

import numpy as np

from _ryn_py import observation_kinds, observation_size, policy_names

from .policy import AGENT, View, cap_key
from .settings import settings_interface
from .wrappers import (
    FRAMES,
    LOS_VECTORS,
    DeadZonePolicy,
    LineOfSightPolicy,
    NetworkPolicy,
    ReservePolicy,
    ResidualPolicy,
    ScriptUnits,
    UnitPolicy,
    apply_dead_zone,
    apply_line_of_sight,
    apply_reserve,
    apply_residual,
    line_of_sight_axes,
    line_of_sight_observation,
)

__all__ = [
    "ACTIVATIONS",
    "FORMAT",
    "SQUASHES",
    "VERSION",
    "CheckpointPolicy",
    "action_meta",
    "apply_dead_zone",
    "apply_residual",
    "check_flight_base",
    "scripted_unit_actions",
    "load_policy",
    "save_policy",
]

FORMAT = "ryn-policy"
VERSION = 1
ACTIVATIONS = ("tanh",)
SQUASHES = ("clip", "tanh")
ACTION_SIZE = 3
#: The only built-in policy that plans with a flight model (``action.base_flight``).
FLIGHT_BASE = "intercept"
_META_KEY = "meta"
#: The observation kinds a network may read (the core's).
OBSERVATION_KINDS: tuple[str, ...] = tuple(observation_kinds())

Layers = Sequence[tuple[np.ndarray, np.ndarray]]


def _check(arrays: Mapping[str, np.ndarray], meta: Any) -> tuple[list[tuple[np.ndarray, np.ndarray]], float]:
    """Validate layer arrays and metadata together; return the layers in order and the cap (km/s)."""
    cap = _check_meta(meta)
    return _check_layers(arrays, meta), cap


def _check_meta(meta: Any) -> float:
    """Validate the metadata; return the side's per-step cap (km/s)."""
    if not isinstance(meta, dict):
        raise ValueError(f"checkpoint metadata must be a JSON object, got {type(meta).__name__}")
    if meta.get("format") != FORMAT:
        raise ValueError(f"unknown checkpoint format {meta.get('format')!r} (expected {FORMAT!r})")
    version = meta.get("version")
    if type(version) is not int or version != VERSION:
        raise ValueError(f"unsupported checkpoint version {version!r} (this loader reads {VERSION})")
    side = meta.get("side")
    if not isinstance(side, str) or side not in AGENT:
        raise ValueError(f"checkpoint side must be one of {sorted(AGENT)}, got {side!r}")
    kind = meta.get("observation")
    if not isinstance(kind, str) or kind not in OBSERVATION_KINDS:
        raise ValueError(f"checkpoint observation must be one of {sorted(OBSERVATION_KINDS)}, got {kind!r}")
    if meta.get("activation") not in ACTIVATIONS:
        raise ValueError(f"checkpoint activation must be one of {list(ACTIVATIONS)}, got {meta.get('activation')!r}")
    action = meta.get("action")
    if not isinstance(action, dict) or action.get("squash") not in SQUASHES:
        raise ValueError(f"checkpoint action.squash must be one of {list(SQUASHES)}, got {action!r}")
    zone = action.get("dead_zone", 0.0)
    if isinstance(zone, bool) or not isinstance(zone, (int, float)) or not 0.0 <= zone < 1.0:
        raise ValueError(f"checkpoint action.dead_zone must be a number in [0, 1), got {zone!r}")
    base = action.get("base")
    builtins = policy_names("pursuer" if side == "red" else "evader")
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
    _check_frame(meta, action)
    key = action.get("cap_key", cap_key(side))
    if key != cap_key(side):
        raise ValueError(f"checkpoint action.cap_key {key!r} is not the {side} side's cap {cap_key(side)!r}")
    settings = meta.get("settings")
    if not isinstance(settings, dict) or key not in settings:
        raise ValueError(f"checkpoint settings must hold the per-step cap {key!r}")
    cap = settings[key]
    if isinstance(cap, bool) or not isinstance(cap, (int, float)) or not 0 < cap < 1e300:
        raise ValueError(f"checkpoint settings[{key!r}] must be a positive finite number (km/s), got {cap!r}")
    _check_settings(settings)
    return float(cap)


def _check_frame(meta: dict[str, Any], action: dict[str, Any]) -> None:
    """The axes of the observation (``observation_frame``) and of the action (``frame``), LVLH when
    absent, and the action's ``reserve`` (km/s, 0 when absent)."""
    seen = meta.get("observation_frame", "lvlh")
    if not isinstance(seen, str) or seen not in FRAMES:
        raise ValueError(f"checkpoint observation_frame must be one of {list(FRAMES)}, got {seen!r}")
    if seen != "lvlh" and meta["observation"] not in LOS_VECTORS:
        raise ValueError(f"checkpoint observation {meta['observation']!r} cannot be read in {seen} axes "
                         f"(kinds: {', '.join(LOS_VECTORS)})")
    frame = action.get("frame", "lvlh")
    if not isinstance(frame, str) or frame not in FRAMES:
        raise ValueError(f"checkpoint action.frame must be one of {list(FRAMES)}, got {frame!r}")
    if frame != "lvlh" and action.get("base") is not None:
        raise ValueError(f"checkpoint action.frame {frame!r} cannot go with a base: a base's burns are LVLH requests")
    reserve = action.get("reserve", 0.0)
    if isinstance(reserve, bool) or not isinstance(reserve, (int, float)) or not 0.0 <= reserve < 10.0:
        raise ValueError(f"checkpoint action.reserve must be a number of km/s in [0, 10), got {reserve!r}")


def _check_settings(settings: dict[str, Any]) -> None:
    """The training settings must be a valid game, as the core reads settings (keys, types, ranges)."""
    try:
        settings_interface(settings)
    except (ValueError, TypeError, OverflowError) as err:
        raise ValueError(f"checkpoint settings: {' '.join(str(err).split())}") from None


def _check_layers(arrays: Mapping[str, np.ndarray], meta: dict[str, Any]) -> list[tuple[np.ndarray, np.ndarray]]:
    """Validate the layer arrays against the (checked) metadata; return the layers in order."""
    kind = meta["observation"]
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
    if sizes[0] != observation_size(kind):
        raise ValueError(f"checkpoint network takes {sizes[0]} inputs, but observation {kind!r} has "
                         f"{observation_size(kind)} values")
    if sizes[-1] != ACTION_SIZE:
        raise ValueError(f"checkpoint network gives {sizes[-1]} outputs, actions have {ACTION_SIZE}")
    if meta.get("layers") != sizes:
        raise ValueError(f"checkpoint metadata layers {meta.get('layers')!r} do not match the arrays' sizes {sizes}")
    return layers


@dataclass(frozen=True, eq=False)
class CheckpointPolicy:
    """A loaded policy: a tanh MLP whose output, clipped or squashed to [-1, 1], is the unit action,
    composed with what its file names (a dead zone, or a built-in base it steers and that base's
    flight model; :mod:`ryn.wrappers`). It plays as every policy does (:mod:`ryn.policy`)."""

    side: str
    observation: str
    meta: dict[str, Any]
    layers: tuple[tuple[np.ndarray, np.ndarray], ...]
    #: The side's per-step delta-v cap (km/s) from the training settings.
    cap: float

    def __repr__(self) -> str:
        sizes = [self.layers[0][0].shape[0]] + [w.shape[1] for w, _ in self.layers]
        extra = f", base={self.base!r}" if self.base is not None else ""
        extra += f", dead_zone={self.dead_zone}" if self.dead_zone > 0 else ""
        extra += f", observation_frame={self.observation_frame!r}" if self.observation_frame != "lvlh" else ""
        extra += f", frame={self.frame!r}" if self.frame != "lvlh" else ""
        extra += f", reserve={self.reserve}" if self.reserve > 0 else ""
        return f"CheckpointPolicy(side={self.side!r}, observation={self.observation!r}, layers={sizes}{extra})"

    @property
    def name(self) -> str:
        return str(self.meta.get("training", {}).get("name") or f"{self.side} checkpoint")

    @property
    def dead_zone(self) -> float:
        """Unit actions smaller than this in every component fire nothing (0: none)."""
        return float(self.meta["action"].get("dead_zone", 0.0))

    @property
    def observation_frame(self) -> str:
        """The axes the network reads its observation's vectors in: ``"lvlh"`` or ``"line_of_sight"``."""
        return str(self.meta.get("observation_frame", "lvlh"))

    @property
    def frame(self) -> str:
        """The axes the unit action is read in: ``"lvlh"`` (the agent's own) or ``"line_of_sight"``."""
        return str(self.meta["action"].get("frame", "lvlh"))

    @property
    def reserve(self) -> float:
        """The km/s of the side's budget its burns never spend (0: none)."""
        return float(self.meta["action"].get("reserve", 0.0))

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

    @property
    def agent(self) -> int:
        """Row of this policy's agent in (N, 2, ...) arrays: blue 0, red 1."""
        return AGENT[self.side]

    @cached_property
    def network(self) -> NetworkPolicy:
        return NetworkPolicy(self.side, self.observation, self.layers, self.meta["action"]["squash"], self.cap,
                             frame=self.observation_frame)

    @cached_property
    def composed(self) -> UnitPolicy:
        """The policy as its file describes it: the network, through its dead zone, in its axes and
        keeping its reserve, or steering its base."""
        if self.base is None:
            policy: UnitPolicy = DeadZonePolicy(self.network, self.dead_zone) if self.dead_zone > 0 else self.network
            policy = LineOfSightPolicy(policy) if self.frame == "line_of_sight" else policy
            return ReservePolicy(policy, self.reserve) if self.reserve > 0 else policy
        settings = settings_interface(self.meta["settings"]).get_settings()
        flight = None
        if self.base_flight is not None:
            from .flight import FlightModel

            flight = FlightModel(self.base_flight)
        base = ScriptUnits(self.base, self.side, self.cap, flight=flight, settings=settings)
        return ResidualPolicy(base, self.network, self.base_scale)

    def reset(self, seeds: Any = None) -> None:
        """Forget any history (the flight model's); called before a batch of games."""
        self.composed.reset(seeds)

    def act(self, obs: np.ndarray, base: np.ndarray | None = None, states: np.ndarray | None = None) -> np.ndarray:
        """Deterministic unit actions (N, 3) in [-1, 1], LVLH, from observations (N, K) of this policy's
        kind (with a base policy, whose unit actions (N, 3) ``base`` must then give; in line-of-sight
        axes or with a reserve, the games' ``states`` (N, 2, 8) must, as :attr:`View.states`, and the
        reserve is kept against this policy's cap)."""
        if self.base is not None and base is None:
            raise ValueError(f"this policy corrects the built-in {self.base!r}: pass its unit actions as base= "
                             "or play it as a policy, which sees the states")
        needs_states = self.observation_frame != "lvlh" or self.frame != "lvlh" or self.reserve > 0
        n = np.shape(obs)[0] if np.ndim(obs) else 0
        if needs_states and (states is None or np.shape(states) != (n, 2, 8)):
            raise ValueError(f"this policy works in line-of-sight axes or keeps a reserve: pass the games' states "
                             f"(shape ({n}, 2, 8)) as states=")
        if self.observation_frame != "lvlh":
            self.network.forward(obs)  # the shape check, with its message
            obs = line_of_sight_observation(obs, self.observation, np.asarray(states), self.side)
        unit = self.network.forward(obs)
        if self.base is not None:
            b = np.asarray(base, dtype=np.float64)
            if b.shape != unit.shape:
                raise ValueError(f"base actions must have shape {unit.shape}, got {b.shape}")
            return apply_residual(b, unit, self.base_scale)
        unit = apply_dead_zone(unit, self.dead_zone) if self.dead_zone > 0 else unit
        if self.frame == "line_of_sight":
            unit = apply_line_of_sight(unit, line_of_sight_axes(np.asarray(states), self.side))
        if self.reserve > 0:
            unit = apply_reserve(unit, np.asarray(states)[:, self.agent, 6], self.cap, self.cap, self.reserve)
        return unit

    def __call__(self, view: View) -> np.ndarray:
        """Requests (N, 3) km/s, own LVLH axes, for a :class:`ryn.policy.View`."""
        return self.composed(view)


def check_flight_base(side: str, base: str | None) -> None:
    """``ValueError`` unless a flight model may go with ``side``'s ``base``: only red's ``intercept``
    plans with one."""
    if side != "red" or base != FLIGHT_BASE:
        raise ValueError(f"base_flight is for red's {FLIGHT_BASE!r} base, got side {side!r} and base {base!r}")


def action_meta(dead_zone: float = 0.0, base: str | None = None, base_scale: float = 1.0,
                base_flight: Sequence[float] | None = None, *, frame: str = "lvlh",
                reserve: float = 0.0) -> dict[str, Any]:
    """The ``action`` metadata of a Gaussian policy's mean clipped to [-1, 1] (``squash`` ``"clip"``, what PPO trains),
    with its dead zone, the built-in it steers and that built-in's flight model, its axes and its
    reserve, when it has them (an LVLH policy without a reserve is written as before either existed)."""
    action: dict[str, Any] = {"squash": "clip"}
    if dead_zone > 0:
        action["dead_zone"] = float(dead_zone)
    if frame != "lvlh":
        action["frame"] = frame
    if reserve > 0:
        action["reserve"] = float(reserve)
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


@functools.lru_cache(maxsize=1)
def provenance() -> dict[str, Any]:
    """What made a checkpoint: the package version and, from a git checkout of the source, its commit
    (None when unknown, as for an installed copy)."""
    from _ryn_py import __version__

    commit = None
    source = Path(__file__).resolve().parents[2]
    if (source / ".git").exists():
        try:
            done = subprocess.run(["git", "-C", str(source), "rev-parse", "HEAD"], capture_output=True, text=True,
                                  timeout=5, check=False)
            commit = done.stdout.strip() or None if done.returncode == 0 else None
        except (OSError, subprocess.SubprocessError):
            commit = None
    return {"package_version": __version__, "commit": commit}


def save_policy(path: str | os.PathLike[str], layers: Layers, meta: Mapping[str, Any]) -> Path:
    """Write ``layers`` (``(w, b)`` pairs, ``w`` shaped (inputs, outputs)) and ``meta`` to ``path``.

    ``meta`` needs ``side``, ``observation``, ``action`` (``{"squash": ...}``) and ``settings`` holding
    the side's cap; ``format``, ``version``, ``layers`` (the sizes) and ``activation`` (``"tanh"``) are
    filled in when absent, and ``scenario`` and ``training`` default to ``None`` and ``{}``. The
    ``training`` record gains the package version and the source commit (:func:`provenance`) unless
    it holds them; a trainer adds its seed there. The file is checked as :func:`load_policy` checks
    it before it is written. Returns the path.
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
    if isinstance(full.get("training"), dict):
        full["training"] = {**provenance(), **full["training"]}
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


#: Bounds of what a checkpoint may hold, checked from the archive's directory before anything is
#: decompressed: the file, each array member (uncompressed) and all members together, in bytes.
MAX_FILE_BYTES = 256 * 2**20
MAX_MEMBER_BYTES = 64 * 2**20
MAX_TOTAL_BYTES = 256 * 2**20
MAX_MEMBERS = 1024
_COMPRESSIONS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
#: What a damaged archive or array header may raise while it is read.
_READ_ERRORS = (ValueError, TypeError, OverflowError, EOFError, KeyError, IndexError, NotImplementedError,
                RuntimeError, MemoryError, UnicodeDecodeError, struct.error, zlib.error, zipfile.BadZipFile,
                zipfile.LargeZipFile)


def _read_file(path: str) -> bytes:
    """The bytes of a regular file of at most :data:`MAX_FILE_BYTES` (no pipe, device or directory)."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        raise ValueError(f"{path!r}: no such file") from None
    except OSError as err:
        raise ValueError(f"{path!r}: cannot read the file ({err.strerror or err})") from None
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"{path!r} is not a policy checkpoint: not a regular file")
    if info.st_size > MAX_FILE_BYTES:
        raise ValueError(f"{path!r}: {info.st_size} bytes, more than a checkpoint may have ({MAX_FILE_BYTES})")
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_FILE_BYTES + 1)
    except OSError as err:
        raise ValueError(f"{path!r}: cannot read the file ({err.strerror or err})") from None
    if len(data) > MAX_FILE_BYTES:
        raise ValueError(f"{path!r}: more than {MAX_FILE_BYTES} bytes, more than a checkpoint may have")
    return data


def _check_directory(members: list[zipfile.ZipInfo]) -> None:
    """Refuse an archive whose directory promises more than a checkpoint holds, before decompressing."""
    if not members or len(members) > MAX_MEMBERS:
        raise ValueError(f"holds {len(members)} members (a checkpoint has 1 to {MAX_MEMBERS})")
    names = [m.filename for m in members]
    if len(set(names)) != len(names):
        raise ValueError("holds a member name twice")
    total = 0
    for m in members:
        if not m.filename.endswith(".npy") or m.is_dir():
            raise ValueError(f"member {m.filename!r} is not a .npy array")
        if m.flag_bits & 0x1:
            raise ValueError(f"member {m.filename!r} is encrypted")
        if m.compress_type not in _COMPRESSIONS:
            raise ValueError(f"member {m.filename!r} uses compression method {m.compress_type} (stored or deflate only)")
        if m.file_size > MAX_MEMBER_BYTES:
            raise ValueError(f"member {m.filename!r} unpacks to {m.file_size} bytes (at most {MAX_MEMBER_BYTES})")
        total += m.file_size
    if total > MAX_TOTAL_BYTES:
        raise ValueError(f"members unpack to {total} bytes (at most {MAX_TOTAL_BYTES})")


def _parse_npy(raw: bytes, name: str) -> np.ndarray:
    """One .npy member: a header of a plain (not object) dtype whose data is exactly the rest."""
    stream = io.BytesIO(raw)
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
    elif version in ((2, 0), (3, 0)):
        shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
    else:
        raise ValueError(f"array {name!r}: unknown .npy version {version}")
    if dtype.hasobject:
        raise ValueError(f"array {name!r} holds Python objects: pickled objects are refused")
    count = math.prod(shape)
    data = raw[stream.tell():]
    if count * dtype.itemsize != len(data):
        raise ValueError(f"array {name!r}: header promises {shape} of {dtype}, the member holds {len(data)} bytes")
    return np.frombuffer(data, dtype=dtype).reshape(shape, order="F" if fortran else "C")


def _read_arrays(data: bytes) -> dict[str, np.ndarray]:
    """The arrays of an .npz archive held in ``data``, each read within the bounds above."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        members = archive.infolist()
        _check_directory(members)
        arrays = {}
        for m in members:
            with archive.open(m) as member:
                raw = member.read(m.file_size + 1)
            if len(raw) != m.file_size:
                raise ValueError(f"member {m.filename!r} holds {len(raw)} bytes, its directory entry says {m.file_size}")
            arrays[m.filename[: -len(".npy")]] = _parse_npy(raw, m.filename)
    return arrays


def _read_meta(arrays: Mapping[str, np.ndarray]) -> Any:
    if _META_KEY not in arrays:
        raise ValueError(f"checkpoint has no metadata (array {_META_KEY!r})")
    raw = arrays[_META_KEY]
    if raw.dtype.kind != "U" or raw.shape != ():
        raise ValueError(f"checkpoint metadata must be a 0-d unicode array, got {raw.dtype} {raw.shape}")
    try:
        return json.loads(str(raw))
    except json.JSONDecodeError as err:
        raise ValueError(f"checkpoint metadata is not valid JSON: {err}") from None
    except RecursionError:
        raise ValueError("checkpoint metadata is nested too deeply") from None


def load_policy(path: str | os.PathLike[str]) -> CheckpointPolicy:
    """Read and check a checkpoint written by :func:`save_policy`; never unpickles anything.

    Only a regular file is read, within :data:`MAX_FILE_BYTES`, and every member within the bounds
    the archive's directory is checked against before anything is decompressed. Every fault, of the
    file, the archive, an array or the metadata, is a ``ValueError`` that names the path.
    """
    where = os.fspath(path)
    data = _read_file(where)
    if not zipfile.is_zipfile(io.BytesIO(data)):
        raise ValueError(f"{where!r} is not a policy checkpoint: not an .npz (zip) archive")
    try:
        arrays = _read_arrays(data)
    except ValueError as err:  # a refusal of ours, or numpy's of a malformed header
        raise ValueError(f"{where!r}: {' '.join(str(err).split())}") from None
    except _READ_ERRORS as err:
        raise ValueError(f"{where!r}: damaged checkpoint archive: {' '.join(str(err).split()) or type(err).__name__}") from None
    try:
        meta = _read_meta(arrays)
        layers, cap = _check(arrays, meta)
    except (ValueError, TypeError, OverflowError, KeyError) as err:
        raise ValueError(f"{where!r}: {err}") from None
    return CheckpointPolicy(side=meta["side"], observation=meta["observation"], meta=meta,
                            layers=tuple((np.array(w), np.array(b)) for w, b in layers), cap=cap)
