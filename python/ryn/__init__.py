"""ryn: two-satellite pursuit-evasion in Earth orbit for multi-agent reinforcement learning.

The simulation core is the compiled extension module ``_ryn_py``; this package re-exports its
classes and adds the reinforcement-learning environments on top of it:

* ``ryn.PursuitEvasionEnv``: PettingZoo parallel environment with both satellites as agents;
* ``ryn.EvaderEnv``: Gymnasium environment for the evader, ``gymnasium.make("ryn/Evader-v0")``;
* ``ryn.PursuerEnv``: Gymnasium environment for the pursuer, also available as
  ``gymnasium.make("ryn/Pursuer-v0")``: importing ``ryn`` registers it, and so does importing
  ``gymnasium`` in a process that never imports ``ryn`` (a start-up hook installed with the
  package, see ``_ryn_gymnasium_hook``; ``RYN_NO_GYMNASIUM_HOOK=1`` turns it off).

The environments need the ``rl`` extra of the ``ryn-orbit`` distribution (``pip install '.[rl]'`` in
its source tree); they are imported on first use, so ``import ryn`` works without them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from _ryn_py import RYNInterface, RYNSettings, SatState, __version__

if TYPE_CHECKING:
    from ryn.envs import EvaderEnv, PursuerEnv, PursuitEvasionEnv

__all__ = ["EvaderEnv", "PursuerEnv", "PursuitEvasionEnv", "RYNInterface", "RYNSettings", "SatState", "__version__"]

#: Gymnasium id of :class:`ryn.envs.PursuerEnv`.
PURSUER_ENV_ID = "ryn/Pursuer-v0"
#: Gymnasium id of :class:`ryn.envs.EvaderEnv`.
EVADER_ENV_ID = "ryn/Evader-v0"

_LAZY_ENVS = frozenset({"EvaderEnv", "PursuerEnv", "PursuitEvasionEnv"})
#: What the environments need beyond the core, all from the ``rl`` extra.
_RL_EXTRA_MODULES = frozenset({"gymnasium", "pettingzoo"})


def _rl_extra_missing(missing: ModuleNotFoundError) -> ModuleNotFoundError:
    """The error to raise when a module of the ``rl`` extra is missing: it says what to install.

    Any other missing module is the original error, unchanged.
    """
    name = missing.name or ""
    if name.split(".")[0] not in _RL_EXTRA_MODULES:
        return missing
    return ModuleNotFoundError(
        f"the ryn environments need {name.split('.')[0]}, which is not installed; "
        "install the 'rl' extra of ryn-orbit: pip install '.[rl]' in its source tree",
        name=missing.name,
    )


def __getattr__(name: str) -> Any:
    if name in _LAZY_ENVS:
        from ryn import envs

        return getattr(envs, name)
    raise AttributeError(f"module 'ryn' has no attribute {name!r}")


def _register_gymnasium_envs() -> None:
    try:
        import gymnasium
    except ImportError:
        return
    for env_id, name in ((PURSUER_ENV_ID, "PursuerEnv"), (EVADER_ENV_ID, "EvaderEnv")):
        if env_id not in gymnasium.registry:
            # The core truncates at its own time limit, so no TimeLimit wrapper.
            gymnasium.register(
                id=env_id,
                entry_point=f"ryn.envs:{name}",
                vector_entry_point=f"ryn.vector:{name.replace('Env', 'VectorEnv')}",
                max_episode_steps=None,
            )


_register_gymnasium_envs()
