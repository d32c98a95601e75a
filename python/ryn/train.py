"""A compact PPO (CleanRL style) for ryn's vector environments, on PyTorch.

Needs the ``train`` extras of ``ryn-orbit`` (``pip install '.[train]'`` in its source tree): PyTorch is imported inside the functions
and classes that use it, so ``import ryn.train`` works without it, and :func:`evaluate_first_episodes`
runs on numpy alone. TensorBoard scalars are written when ``tensorboard`` is importable and
``PPOConfig.log_dir`` is set.

The trainer takes any vector environment with

* ``num_envs``, ``single_observation_space`` (a Box of shape (K,));
* ``reset(seed=s)`` -> ``(obs (N, K) float32, info)``;
* ``step(actions (N, 3) in [-1, 1])`` -> ``(obs, rewards (N,), terminated (N,), truncated (N,), info)``
  with Gymnasium's next-step autoreset: the step after a copy's episode ended ignores that copy's
  action and returns its next episode's first observation, reward 0 and both flags false.

Such reset steps are no transitions: they are left out of the update. An episode cut by the time
limit is bootstrapped from the value of the observation returned by its ending step (its final
observation, under next-step autoreset); a terminated one is not.

A step whose ``info["idle"]`` (a bool array (N,), when the env gives one) is true for a copy is one
where that copy's action could change nothing (its agent has no fuel left to spend): it is a
transition for the critic, but no decision, so it stays out of the policy's loss. A pursuer that has
spent its budget coasts for most of an episode; without this its noise would be most of the policy
gradient.

The network (:class:`PPOAgent`): separate actor and critic MLPs (64x64, tanh), Gaussian actions with
a state-independent log standard deviation; the sample is clipped to [-1, 1] before it reaches the
environment, and the deterministic action is the clipped mean, the checkpoint format's ``"clip"``
squash (:mod:`ryn.checkpoint`). The observation kinds are already scaled to order 1, so there is no
running normaliser. The agent keeps its optimizer and counters between :func:`train` calls, so that
a self-play loop can train red and blue in turn, each against a fixed opponent env::

    red, blue = None, None
    for round in range(R):
        red = train(red_env_against(blue), cfg, total_steps=K, agent=red, seed=round)
        blue = train(blue_env_against(red), cfg, total_steps=K, agent=blue, seed=round)

Speed on a 2-core CPU: few, large minibatches (the update is most of the time), one PyTorch
thread, no Python loop over copies (per step: one forward pass of each network for all copies, one
env call).
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

if TYPE_CHECKING:
    import torch

__all__ = [
    "PPOAgent",
    "PPOConfig",
    "Rollout",
    "VectorEnvLike",
    "collect_rollout",
    "config_record",
    "evaluate_first_episodes",
    "ppo_update",
    "train",
]

ACTION_SIZE = 3


class VectorEnvLike(Protocol):
    """What :func:`train` needs of a vector environment (see the module docstring)."""

    num_envs: int
    single_observation_space: Any

    def reset(self, *, seed: int | None = None) -> tuple[np.ndarray, dict[str, Any]]: ...

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]: ...


@dataclass
class PPOConfig:
    """PPO's settings. Samples per update: ``num_envs * num_steps`` (less the reset steps).

    The defaults are those tuned for time to capture with the pursuer against the random evader on
    256 copies (``examples/ppo_pursuer.py``): 8192 samples per update, 4 epochs of 4 minibatches.
    """

    #: Steps per copy in each rollout.
    num_steps: int = 32
    learning_rate: float = 1e-3
    #: Decay the learning rate linearly to 0 over the call's ``total_steps`` (over its ``minutes``
    #: when no step count is given: not reproducible, as it follows the clock), or over
    #: ``anneal_steps`` of the agent's whole life when that is set (self-play).
    anneal_lr: bool = True
    anneal_steps: int | None = None
    gamma: float = 0.995
    gae_lambda: float = 0.95
    update_epochs: int = 4
    minibatch_size: int = 2048
    clip_coef: float = 0.2
    ent_coef: float = 0.0
    vf_coef: float = 0.5
    #: Gradient norm bound, applied to the actor's and the critic's gradients separately.
    max_grad_norm: float = 0.5
    norm_adv: bool = True
    #: Stop an update's epochs early when the approximate KL divergence exceeds this.
    target_kl: float | None = None
    hidden: tuple[int, ...] = (64, 64)
    #: Initial log standard deviation of the actions (-1: std 0.37, room to explore without
    #: emptying the tank in a few full burns), or one per component.
    log_std_init: float | tuple[float, ...] = -1.0
    #: PyTorch's intra-op threads (set process-wide by :func:`train`). One is the robust choice on
    #: shared cores: a second thread gains on 8192-row minibatches of an idle machine, but stalls
    #: whole updates when another process holds the other core.
    torch_threads: int = 1
    #: TensorBoard directory (scalars written only when tensorboard is importable).
    log_dir: str | None = None
    #: tqdm progress bar.
    progress: bool = True


def _torch() -> Any:
    try:
        import torch
    except ImportError as err:  # pragma: no cover - depends on the installation
        raise ImportError("ryn.train needs PyTorch: install the 'train' extra of ryn-orbit (pip install '.[train]' in its source tree)") from err
    return torch


def save_actor(
    agent: Any,
    path: str | Path,
    *,
    side: str,
    observation: str,
    settings: Mapping[str, Any],
    scenario: str | None = None,
    training: Mapping[str, Any] | None = None,
    dead_zone: float = 0.0,
    base: str | None = None,
    base_scale: float = 1.0,
    base_flight: Sequence[float] | None = None,
    frame: str = "lvlh",
    reserve: float = 0.0,
) -> Path:
    """Write ``agent``'s actor as a :mod:`ryn.checkpoint` file (deterministic, ``"clip"`` squash,
    ``dead_zone``, ``frame`` and ``reserve`` as it was trained with, correcting the built-in ``base``
    by at most ``base_scale`` per component if given, with the flight model ``base_flight`` if given).

    ``settings`` must hold the side's per-step cap (``dv_max_per_step_<side>``).
    """
    from .checkpoint import action_meta, save_policy

    record = {"algorithm": "ppo", "steps": int(agent.steps_trained),
              "wall_time_s": round(float(agent.train_seconds), 3),
              "log_std": [round(float(x), 4) for x in agent.actor_logstd.detach()]}
    record.update(training or {})
    action = action_meta(dead_zone, base, base_scale, base_flight, frame=frame, reserve=reserve)
    meta = {"side": side, "observation": observation, "action": action,
            "settings": dict(settings), "scenario": scenario, "training": record}
    return save_policy(path, agent.to_layers(), meta)


def __getattr__(name: str) -> Any:
    # PPOAgent is a torch.nn.Module subclass: its module imports PyTorch, so it is loaded on first use.
    if name == "PPOAgent":
        _torch()
        from .ppo_agent import PPOAgent

        return PPOAgent
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _gae(
    rewards: np.ndarray, values: np.ndarray, terminated: np.ndarray, done: np.ndarray, gamma: float, lam: float
) -> np.ndarray:
    """Advantages (T, N) from rewards, terminated and done flags (T, N) and values (T + 1, N).

    Step t bootstraps from ``values[t + 1]`` unless it terminated; the advantage sum stops at any
    episode end. Under next-step autoreset, ``values[t + 1]`` of a truncated step is the value of
    its final observation, which is what a time-limit cut should bootstrap from.
    """
    adv = np.zeros_like(rewards)
    last = np.zeros(rewards.shape[1], dtype=rewards.dtype)
    for t in range(rewards.shape[0] - 1, -1, -1):
        delta = rewards[t] + gamma * values[t + 1] * (1.0 - terminated[t]) - values[t]
        last = delta + gamma * lam * (1.0 - done[t]) * last
        adv[t] = last
    return adv


@dataclass
class Rollout:
    """One rollout's buffers, ``T`` steps (``PPOConfig.num_steps``) of ``N`` copies, and each copy's
    running episode, carried from one rollout to the next."""

    obs: np.ndarray  # (T, N, K) float32
    actions: np.ndarray  # (T, N, 3) float32, the Gaussian samples before clipping
    logp: np.ndarray  # (T, N) float32
    rewards: np.ndarray  # (T, N) float32
    terminated: np.ndarray  # (T, N) float32
    done: np.ndarray  # (T, N) float32
    #: False for reset steps (next-step autoreset), which are no transitions.
    valid: np.ndarray  # (T, N) bool
    #: False for steps whose action could change nothing (``info["idle"]``): no decisions.
    decides: np.ndarray  # (T, N) bool
    values: np.ndarray  # (T + 1, N) float32, the last row the bootstrap values
    #: Copies whose last step ended an episode: their next step is a reset step.
    pending_reset: np.ndarray  # (N,) bool
    episode_return: np.ndarray  # (N,) float64
    episode_length: np.ndarray  # (N,) int64
    #: The episodes that ended in this rollout: returns, lengths, and the captured flags of each step's ends.
    finished_returns: list[float] = field(default_factory=list)
    finished_lengths: list[int] = field(default_factory=list)
    captures: list[np.ndarray] = field(default_factory=list)

    @classmethod
    def empty(cls, steps: int, n: int, obs_size: int) -> Rollout:
        return cls(obs=np.zeros((steps, n, obs_size), np.float32),
                   actions=np.zeros((steps, n, ACTION_SIZE), np.float32),
                   logp=np.zeros((steps, n), np.float32), rewards=np.zeros((steps, n), np.float32),
                   terminated=np.zeros((steps, n), np.float32), done=np.zeros((steps, n), np.float32),
                   valid=np.zeros((steps, n), bool), decides=np.ones((steps, n), bool),
                   values=np.zeros((steps + 1, n), np.float32),
                   pending_reset=np.zeros(n, bool), episode_return=np.zeros(n, np.float64),
                   episode_length=np.zeros(n, np.int64))

    def record_step(self, rewards: np.ndarray, done: np.ndarray, info: Mapping[str, Any]) -> None:
        """Add a step to the copies' running episodes; close the ones that ended."""
        self.episode_return += rewards
        self.episode_length += 1
        if done.any():
            self.finished_returns.extend(self.episode_return[done].tolist())
            self.finished_lengths.extend(self.episode_length[done].tolist())
            if "captured" in info:
                self.captures.append(np.asarray(info["captured"])[done])
        # Reset steps add reward 0 and start the count of the next episode.
        self.episode_return[self.pending_reset | done] = 0.0
        self.episode_length[self.pending_reset] = 0
        self.episode_length[done] = 0
        self.pending_reset = done


def _summary_writer(log_dir: str | None) -> Any:
    if not log_dir:
        return None
    try:
        from torch.utils.tensorboard import SummaryWriter
    except ImportError:
        return None
    return SummaryWriter(log_dir)


def _prepared_agent(env: VectorEnvLike, cfg: PPOConfig, seed: int, agent: Any) -> Any:
    """``agent``, or a new one seeded with ``seed``, checked against ``env``, with its optimizer."""
    torch = _torch()
    obs_size = int(np.prod(env.single_observation_space.shape))
    if agent is None:
        torch.manual_seed(seed)
        from .ppo_agent import PPOAgent

        agent = PPOAgent(obs_size, cfg.hidden, cfg.log_std_init)
    if agent.obs_size != obs_size:
        raise ValueError(f"the agent takes {agent.obs_size} observation values, the env gives {obs_size}")
    if agent.optimizer is None:
        agent.optimizer = torch.optim.Adam(agent.parameters(), lr=cfg.learning_rate, eps=1e-5)
    return agent


def collect_rollout(env: VectorEnvLike, agent: Any, rollout: Rollout, next_obs: np.ndarray,
                    generator: Any) -> np.ndarray:
    """Fill ``rollout`` with one rollout of Gaussian actions from ``next_obs`` (noise drawn from
    ``generator``); returns the observations to go on from."""
    torch = _torch()
    rollout.finished_returns, rollout.finished_lengths, rollout.captures = [], [], []
    std = torch.exp(agent.actor_logstd.detach())
    with torch.inference_mode():
        for t in range(rollout.obs.shape[0]):
            obs_t = torch.from_numpy(next_obs)
            mean = agent.actor(obs_t)
            rollout.values[t] = agent.critic(obs_t).squeeze(-1).numpy()
            noise = torch.randn(mean.shape, generator=generator)
            action = mean + std * noise
            rollout.logp[t] = (-0.5 * noise * noise - torch.log(std) - 0.5 * math.log(2 * math.pi)).sum(-1).numpy()
            rollout.obs[t] = next_obs
            rollout.actions[t] = action.numpy()
            rollout.valid[t] = ~rollout.pending_reset
            next_obs, rewards, terminated, truncated, info = env.step(np.clip(rollout.actions[t], -1.0, 1.0))
            next_obs = np.asarray(next_obs, dtype=np.float32)
            done = np.logical_or(terminated, truncated)
            idle = info.get("idle")
            rollout.decides[t] = True if idle is None else ~np.asarray(idle, dtype=bool)
            rollout.rewards[t] = rewards
            rollout.terminated[t] = terminated
            rollout.done[t] = done
            rollout.record_step(rewards, done, info)
        rollout.values[-1] = agent.critic(torch.from_numpy(next_obs)).squeeze(-1).numpy()
    return next_obs


def ppo_update(agent: Any, cfg: PPOConfig, rollout: Rollout, generator: Any) -> dict[str, float]:
    """PPO's clipped update on the rollout's transitions (reset steps left out; idle steps in the
    critic's loss only), advantages by GAE; returns the last minibatch's clip fraction and the last
    epoch's losses and approximate KL."""
    torch = _torch()
    obs_size = rollout.obs.shape[-1]
    adv = _gae(rollout.rewards, rollout.values, rollout.terminated, rollout.done, cfg.gamma, cfg.gae_lambda)
    returns = adv + rollout.values[:-1]
    keep = rollout.valid.reshape(-1)
    b_obs = torch.from_numpy(rollout.obs.reshape(-1, obs_size)[keep])
    b_act = torch.from_numpy(rollout.actions.reshape(-1, ACTION_SIZE)[keep])
    b_logp = torch.from_numpy(rollout.logp.reshape(-1)[keep])
    b_adv = torch.from_numpy(adv.reshape(-1)[keep])
    b_ret = torch.from_numpy(returns.reshape(-1)[keep])
    b_dec = torch.from_numpy(rollout.decides.reshape(-1)[keep])
    actor_params = list(agent.actor.parameters()) + [agent.actor_logstd]
    critic_params = list(agent.critic.parameters())
    optimizer = agent.optimizer
    size = b_obs.shape[0]
    mb = min(cfg.minibatch_size, size)
    stats: dict[str, float] = {}
    for _epoch in range(cfg.update_epochs):
        perm = torch.randperm(size, generator=generator)
        kls = []
        for start in range(0, size - mb + 1, mb):
            idx = perm[start:start + mb]
            logp, entropy, value = agent.log_prob(b_obs[idx], b_act[idx])
            decides = b_dec[idx]
            log_ratio = (logp - b_logp[idx])[decides]
            ratio = log_ratio.exp()
            mb_adv = b_adv[idx][decides]
            if cfg.norm_adv and mb_adv.numel() > 1:
                mb_adv = (mb_adv - mb_adv.mean()) / (mb_adv.std() + 1e-8)
            pg_loss = (torch.max(-mb_adv * ratio, -mb_adv * ratio.clamp(1 - cfg.clip_coef, 1 + cfg.clip_coef)).mean()
                       if mb_adv.numel() else logp.sum() * 0.0)
            v_loss = 0.5 * ((value - b_ret[idx]) ** 2).mean()
            loss = pg_loss - cfg.ent_coef * entropy + cfg.vf_coef * v_loss
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            torch.nn.utils.clip_grad_norm_(actor_params, cfg.max_grad_norm)
            torch.nn.utils.clip_grad_norm_(critic_params, cfg.max_grad_norm)
            optimizer.step()
            with torch.no_grad():
                if ratio.numel():
                    kls.append(float(((ratio - 1) - log_ratio).mean()))
                    stats["clip_fraction"] = float(((ratio - 1).abs() > cfg.clip_coef).float().mean())
        stats.update(policy_loss=float(pg_loss.detach()), value_loss=float(v_loss.detach()),
                     approx_kl=float(np.mean(kls)) if kls else 0.0)
        if cfg.target_kl is not None and stats["approx_kl"] > cfg.target_kl:
            break
    return stats


def rollout_stats(rollout: Rollout) -> dict[str, float]:
    """The rollout's finished episodes: how many, their mean return and length, red's capture rate (NaN: none)."""
    captured = np.concatenate(rollout.captures) if rollout.captures else np.zeros(0, bool)
    returns, lengths = rollout.finished_returns, rollout.finished_lengths
    return {"episodes": len(returns),
            "mean_return": float(np.mean(returns)) if returns else float("nan"),
            "mean_length": float(np.mean(lengths)) if lengths else float("nan"),
            "capture_rate": float(captured.mean()) if captured.size else float("nan")}


def log_update(writer: Any, bar: Any, stats: Mapping[str, Any], step: int, batch_steps: int) -> None:
    """An update's stats as TensorBoard scalars at ``step`` and on the progress bar."""
    if writer is not None:
        for key, value in stats.items():
            if isinstance(value, (int, float)) and math.isfinite(value):
                writer.add_scalar(f"ppo/{key}", value, step)
    if bar is not None:
        bar.update(batch_steps)
        bar.set_postfix(ret=f"{stats['mean_return']:.1f}", cap=f"{stats['capture_rate']:.2f}",
                        sps=f"{stats['steps_per_second']:.0f}", refresh=False)


def _done_fraction(cfg: PPOConfig, agent: Any, steps: int, total_steps: int | None, clock: float,
                   budget_s: float | None) -> float:
    """How far the learning rate's annealing is: by the agent's steps over ``anneal_steps`` when set,
    else by the call's steps (reproducible), else by its training time."""
    if cfg.anneal_steps:
        return min(1.0, float(agent.steps_trained) / cfg.anneal_steps)
    if total_steps:
        return min(1.0, steps / total_steps)
    assert budget_s is not None
    return min(1.0, clock / budget_s)


def train(
    env: VectorEnvLike,
    config: PPOConfig | None = None,
    *,
    total_steps: int | None = None,
    minutes: float | None = None,
    callback: Callable[[Any, dict[str, Any]], bool | None] | None = None,
    seed: int = 0,
    agent: Any = None,
) -> Any:
    """Train ``agent`` (a new :class:`PPOAgent` when None) with PPO on ``env``; return it.

    Stops after ``total_steps`` environment steps (counted over all copies) or ``minutes`` of
    training time, whichever comes first (at least one must be given). ``env.reset(seed=seed)``
    starts the call; a new agent's weights are seeded with ``seed`` too.

    ``callback(agent, stats)`` runs after every update with the stats of that update (``steps``,
    ``train_seconds``, ``episodes``, ``mean_return``, ``capture_rate``, losses, ...); its time is not
    counted as training time, and returning ``False`` stops training.
    """
    if total_steps is None and minutes is None:
        raise ValueError("give total_steps, minutes or both")
    torch = _torch()
    cfg = config or PPOConfig()
    torch.set_num_threads(max(1, int(cfg.torch_threads)))
    agent = _prepared_agent(env, cfg, seed, agent)
    generator = torch.Generator().manual_seed(seed)
    writer = _summary_writer(cfg.log_dir)
    bar = None
    if cfg.progress:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]

        bar = tqdm(total=total_steps, unit="step", unit_scale=True, dynamic_ncols=True)
    batch_steps = int(env.num_envs) * int(cfg.num_steps)
    rollout = Rollout.empty(int(cfg.num_steps), int(env.num_envs), agent.obs_size)
    next_obs = np.asarray(env.reset(seed=seed)[0], dtype=np.float32)
    steps, clock, update = 0, 0.0, 0
    budget_s = None if minutes is None else 60.0 * minutes
    try:
        while (total_steps is None or steps < total_steps) and (budget_s is None or clock < budget_s):
            tick = time.perf_counter()
            if cfg.anneal_lr:
                lr = cfg.learning_rate * max(0.0, 1.0 - _done_fraction(cfg, agent, steps, total_steps, clock, budget_s))
                for group in agent.optimizer.param_groups:
                    group["lr"] = lr
            next_obs = collect_rollout(env, agent, rollout, next_obs, generator)
            rollout_s = time.perf_counter() - tick
            stats = ppo_update(agent, cfg, rollout, generator)
            steps += batch_steps
            agent.steps_trained += batch_steps
            elapsed = time.perf_counter() - tick
            clock += elapsed
            agent.train_seconds += elapsed
            update += 1
            stats.update(update=update, steps=steps, total_steps=agent.steps_trained, train_seconds=clock,
                         steps_per_second=batch_steps / elapsed, rollout_fraction=rollout_s / elapsed,
                         learning_rate=agent.optimizer.param_groups[0]["lr"],
                         log_std=float(agent.actor_logstd.detach().mean()), **rollout_stats(rollout))
            log_update(writer, bar, stats, agent.steps_trained, batch_steps)
            if callback is not None and callback(agent, stats) is False:
                break
    finally:
        if bar is not None:
            bar.close()
        if writer is not None:
            writer.close()
    return agent


def evaluate_first_episodes(
    env: Any, act: Callable[[np.ndarray], np.ndarray], seed: int = 0, threads: int = 1
) -> dict[str, np.ndarray]:
    """Play the first episode of every copy of ``env`` (copy i seeded ``seed + i``) with ``act``.

    ``env`` is a one-side vector environment of :mod:`ryn.vector` (its game, :meth:`matchup`, is
    played by the episode loop :func:`ryn.episodes.play_episodes`, game for game as the environment
    would play it, under its coast); ``act`` maps the learner's observations (N, K) to unit actions (N, 3). Returns
    per-copy arrays: ``"return"`` (the learner's reward summed), ``"length"`` (steps),
    ``"captured"`` and ``"end_reason"`` (``"captured"``, ``"fuel_out"`` or ``"time_limit"``).
    """
    from _ryn_py import end_reasons

    from .episodes import play_episodes
    from .wrappers import ObservationPolicy

    game = env.matchup()
    learner = ObservationPolicy(act, game.side, game.observation, name="evaluated")
    red, blue = (learner, game.opponent) if game.side == "red" else (game.opponent, learner)
    out = play_episodes(red, blue, int(env.num_envs), seed, game.settings, threads=threads,
                        blue_reward=game.blue_reward, dynamics=game.dynamics)
    names = np.array(end_reasons(), dtype=object)
    return {"return": out.returns[:, 1 if game.side == "red" else 0], "length": out.steps,
            "captured": out.captured, "end_reason": names.take(out.end_reason)}


def config_record(config: PPOConfig) -> dict[str, Any]:
    """The config as a JSON-ready dict, for checkpoint metadata and result files."""
    record = asdict(config)
    record["hidden"] = list(config.hidden)
    return record
