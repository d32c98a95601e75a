"""The PPO agent of :mod:`ryn.train`: actor and critic MLPs on PyTorch (imported here, at the top).

:mod:`ryn.train` loads this module on first use of ``ryn.train.PPOAgent``, so that ``import
ryn.train`` works without PyTorch.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np
import torch

__all__ = ["PPOAgent"]

ACTION_SIZE = 3


def _mlp(sizes: list[int], last_gain: float) -> Any:
    nn = torch.nn
    layers: list[Any] = []
    for i, (a, b) in enumerate(zip(sizes[:-1], sizes[1:])):
        linear = nn.Linear(a, b)
        last = i == len(sizes) - 2
        nn.init.orthogonal_(linear.weight, last_gain if last else math.sqrt(2.0))
        nn.init.zeros_(linear.bias)
        layers.append(linear)
        if not last:
            layers.append(nn.Tanh())
    return nn.Sequential(*layers)


class PPOAgent(torch.nn.Module):  # type: ignore[misc]
    """Actor (Gaussian mean, state-independent log-std) and critic MLPs, with their optimizer.

    ``optimizer`` (made by the first :func:`train` call), ``steps_trained`` and ``train_seconds``
    persist across :func:`train` calls.
    """

    def __init__(self, obs_size: int, hidden: tuple[int, ...] = (64, 64),
                 log_std_init: float | tuple[float, ...] = -1.0) -> None:
        super().__init__()
        self.obs_size = int(obs_size)
        self.hidden = tuple(int(h) for h in hidden)
        self.actor = _mlp([self.obs_size, *self.hidden, ACTION_SIZE], 0.01)
        # One value for every component, or one per component (e.g. a line-of-sight frame's axes).
        init = torch.as_tensor(log_std_init, dtype=torch.float32).expand(ACTION_SIZE).clone()
        self.actor_logstd = torch.nn.Parameter(init)
        self.critic = _mlp([self.obs_size, *self.hidden, 1], 1.0)
        #: Adam, made by the first :func:`train` call and kept across calls.
        self.optimizer: Any = None
        #: Environment steps and training seconds over every :func:`train` call.
        self.steps_trained = 0
        self.train_seconds = 0.0

    @staticmethod
    def _tensor(obs: Any) -> Any:
        return torch.as_tensor(np.asarray(obs, dtype=np.float32)) if not torch.is_tensor(obs) else obs

    def act(self, obs: Any, deterministic: bool = False) -> Any:
        """Actions (N, 3) for observations (N, K): the mean, or a Gaussian sample; not clipped."""
        mean = self.actor(self._tensor(obs))
        if deterministic:
            return mean
        return mean + torch.exp(self.actor_logstd) * torch.randn_like(mean)

    def value(self, obs: Any) -> Any:
        """State values (N,)."""
        return self.critic(self._tensor(obs)).squeeze(-1)

    def unit_actions(self, obs: np.ndarray) -> np.ndarray:
        """Deterministic unit actions (N, 3) in [-1, 1] as numpy, for evaluation."""
        with torch.inference_mode():
            unit: np.ndarray = np.clip(self.act(obs, deterministic=True).numpy(), -1.0, 1.0)
        return unit

    def log_prob(self, obs: Any, actions: Any) -> tuple[Any, Any, Any]:
        """Log-probabilities (N,) of ``actions``, the entropy (scalar, state-independent) and values (N,)."""
        mean = self.actor(obs)
        logstd = self.actor_logstd
        z = (actions - mean) * torch.exp(-logstd)
        logp = (-0.5 * z * z - logstd - 0.5 * math.log(2 * math.pi)).sum(-1)
        entropy = (logstd + 0.5 + 0.5 * math.log(2 * math.pi)).sum()
        return logp, entropy, self.critic(obs).squeeze(-1)

    def to_layers(self) -> list[tuple[np.ndarray, np.ndarray]]:
        """The actor's layers as ``(w (inputs, outputs), b)`` float32 pairs, the checkpoint's form."""
        linears = [m for m in self.actor if isinstance(m, torch.nn.Linear)]
        return [(m.weight.detach().numpy().T.astype(np.float32), m.bias.detach().numpy().astype(np.float32))
                for m in linears]

    def save(self, path: str | Path, **fields: Any) -> Path:
        """Write the actor as a :mod:`ryn.checkpoint` file: :func:`save_actor`."""
        from .train import save_actor

        return save_actor(self, path, **fields)
