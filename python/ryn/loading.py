"""Policies by name: built-in scripts, checkpoint files, Stable-Baselines3 models and users' modules.

:func:`resolve_policy` is the one place that turns what a user types (``ryn league --pursuers ...``,
``ryn rollout --evader ...``) into a policy (:mod:`ryn.policy`):

* a built-in name (``_ryn_py.policy_names``) -> :class:`ryn.policy.ScriptPolicy`, run in C++;
* a path ending ``.npz`` -> the checkpoint's policy (:func:`ryn.checkpoint.load_policy`, numpy only);
* a path ending ``.zip`` -> a Stable-Baselines3 PPO model (:class:`SB3Policy`), when SB3 is installed;
  its observation kind is read from its observation space's size;
* a path ending ``.mixture.json`` -> the mixture of policies saved there
  (:func:`ryn.mixtures.load_mixture`), one member drawn per game;
* ``"module:callable"`` -> ``callable()`` of the imported module (a factory called once per use),
  whose result is a policy or an older callable that :func:`ryn.policy.as_policy` wraps.

The side is the one asked for; a checkpoint or policy of the other side is refused. Every failure is
a ``ValueError`` of one line that names the input.
"""

from __future__ import annotations

import importlib
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from _ryn_py import observation_kinds, observation_size, policy_names

from .policy import Policy, ScriptPolicy, as_policy, cap_key, check_side
from .settings import SettingValue, settings_interface
from .wrappers import ObservationPolicy

__all__ = ["SB3Policy", "load_user_policy", "resolve_policy", "sb3_policy"]

_KINDS: tuple[str, ...] = tuple(observation_kinds())


def load_user_policy(spec: str, side: str) -> Policy:
    """The policy named by ``"module:callable"``: ``callable()`` of the imported module, as a policy
    of ``side``. ``ValueError`` when ``spec`` has no colon, the module or the attribute does not
    exist, the factory fails to build a policy, or what it returns is not one."""
    module_name, sep, attr = spec.partition(":")
    if not sep or not module_name or not attr:
        raise ValueError(f"a policy outside the built-ins is 'module:callable', got {spec!r}")
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        raise ValueError(f"policy {spec!r}: cannot import {module_name!r} ({exc})") from None
    factory: Any = module
    for part in attr.split("."):
        try:
            factory = getattr(factory, part)
        except AttributeError:
            raise ValueError(f"policy {spec!r}: {module_name!r} has no attribute {attr!r}") from None
    if not callable(factory):
        raise ValueError(f"policy {spec!r}: {attr!r} is not callable")
    try:
        policy = factory()
    except TypeError as exc:
        raise ValueError(f"policy {spec!r}: {attr!r} must be a factory that takes no arguments ({exc})") from None
    return as_policy(policy, side, name=spec)


def _is_path(name: str) -> bool:
    return name.endswith((".npz", ".zip")) or "/" in name or Path(name).is_file()


def resolve_policy(name: str, side: str, settings: Mapping[str, SettingValue] | None = None) -> Policy:
    """The policy ``name`` stands for, playing ``side`` (see the module docstring); ``settings`` are
    the game's (for the cap of an SB3 model)."""
    check_side(side)
    if not isinstance(name, str):
        raise ValueError(f"a {side} policy name must be a string, got {type(name).__name__}")
    if name in policy_names("pursuer" if side == "red" else "evader"):
        return ScriptPolicy(name, side)
    if name.endswith(".mixture.json"):
        from .mixtures import load_mixture

        return load_mixture(name, side, settings)
    if _is_path(name):
        if name.endswith(".zip"):
            return _sb3_model(name, side, settings)
        from .checkpoint import load_policy

        policy = load_policy(name)
        if policy.side != side:
            raise ValueError(f"{name!r} is a checkpoint of a {policy.side} policy, listed as a {side} one")
        return policy
    return load_user_policy(name, side)


class SB3Policy(ObservationPolicy):
    """A trained model (anything with ``predict(obs, deterministic=True)``) as a policy: its agent's
    observation of one kind in, unit actions times the side's cap out."""

    def __init__(self, model: Any, side: str, observation: str, cap: float, name: str = "sb3") -> None:
        if observation not in _KINDS:
            raise ValueError(f"observation must be one of {', '.join(map(repr, _KINDS))}, got {observation!r}")
        super().__init__(self._predict, side, observation, cap, name)
        self.model = model

    def _predict(self, obs: np.ndarray) -> np.ndarray:
        unit, _ = self.model.predict(obs, deterministic=True)
        return np.asarray(unit, dtype=np.float64).reshape(-1, 3)


def sb3_policy(
    model: Any, side: str, observation: str = "relative", settings: Mapping[str, SettingValue] | None = None
) -> SB3Policy:
    """A policy from a trained Stable-Baselines3 model; ``observation`` the kind it was trained on,
    ``settings`` the game's, whose per-step cap scales the model's [-1, 1] actions to km/s."""
    check_side(side)
    cap = float(settings_interface(dict(settings or {})).getFloat(cap_key(side)))
    return SB3Policy(model, side, observation, cap)


def _sb3_model(path: str, side: str, settings: Mapping[str, SettingValue] | None) -> SB3Policy:
    try:
        from stable_baselines3 import PPO
    except ImportError:
        raise ValueError(f"{path!r}: loading a Stable-Baselines3 model needs stable-baselines3 "
                         "(pip install '.[sb3]')") from None
    try:
        model = PPO.load(path, device="cpu")
    except Exception as exc:  # any failure of SB3's own loader
        raise ValueError(f"{path!r}: not a Stable-Baselines3 PPO model ({exc})") from None
    size = int(np.prod(model.observation_space.shape))
    kinds = {observation_size(k): k for k in _KINDS}
    if size not in kinds:
        raise ValueError(f"{path!r}: observation size {size} matches no observation kind "
                         f"({', '.join(str(s) for s in kinds)})")
    policy = sb3_policy(model, side, kinds[size], settings)
    policy.name = path
    return policy
