"""Red's warm start: imitating a script (behaviour cloning, then DAgger rounds), or an actor that
starts as its base plays, or one read from a checkpoint."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from functools import partial
from typing import Any

import numpy as np

from _ryn_py import observation_size

from ..settings import settings_interface
from .config import SelfPlayConfig
from .mixture import MixtureVectorEnv
from .policy_layer import EVADERS, load_policy, script_unit_actions, student_actions
from .shaping import TRAIN_SETTINGS

#: Values per agent of the ``"scaled"`` observation the trainer uses.
OBSERVATION_SIZE = observation_size("scaled")
#: Demonstrations against every scripted evader, most of them against the hard ones (copies in proportion).
TEACHING_SHARE = {"passive": 1, "random": 1, "flee": 4, "orbit_raise": 4, "cw": 4, "evade": 2}


def collect_demonstrations(
    teacher: str, env: MixtureVectorEnv, settings: Any, steps: int, seed: int,
    student: Callable[[np.ndarray], np.ndarray] | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """``steps`` steps of every copy of ``env`` labelled with the teacher script's unit actions.

    The teacher drives when ``student`` is None; otherwise the student's actions drive and the
    teacher only labels (DAgger: the states the student itself reaches)."""
    obs, _ = env.reset(seed=seed)
    xs, ys = [], []
    for _ in range(steps):
        label = script_unit_actions(teacher, env.side, env, settings)
        xs.append(np.asarray(obs, dtype=np.float32))
        ys.append(label.astype(np.float32))
        act = label if student is None else student(obs)
        obs, *_ = env.step(act)
    return np.concatenate(xs), np.concatenate(ys)


def fit_actor(agent: Any, x: np.ndarray, y: np.ndarray, epochs: int = 8, batch: int = 4096,
              lr: float = 1e-3, seed: int = 0) -> float:
    """Regress the agent's action mean on ``y`` (MSE, Adam); returns the last epoch's mean loss."""
    import torch

    generator = torch.Generator().manual_seed(seed)
    tx, ty = torch.from_numpy(x), torch.from_numpy(y)
    optimizer = torch.optim.Adam(agent.actor.parameters(), lr=lr)
    loss_sum = 0.0
    for _ in range(epochs):
        perm = torch.randperm(len(tx), generator=generator)
        loss_sum, count = 0.0, 0
        for start in range(0, len(tx), batch):
            idx = perm[start:start + batch]
            loss = ((agent.actor(tx[idx]) - ty[idx]) ** 2).mean()
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            optimizer.step()
            loss_sum += float(loss.detach()) * len(idx)
            count += len(idx)
        loss_sum /= max(1, count)
    return loss_sum


def new_red_agent(cfg: SelfPlayConfig, seed: int) -> Any:
    """A new red PPO agent (``red_hidden`` layers, ``log_std_init``) whose weights are seeded with ``seed``."""
    import torch

    from ..train import PPOAgent

    torch.manual_seed(seed)
    return PPOAgent(OBSERVATION_SIZE, cfg.red_hidden, cfg.log_std_init)


def imitate(cfg: SelfPlayConfig, game: Mapping[str, Any], seed: int, log: Callable[[str], None]) -> Any:
    """A new red agent that imitates ``cfg.red_teacher`` (behaviour cloning, then DAgger rounds
    through red's dead zone), keeping the newest ``cfg.teacher_samples`` samples; uses the seeds
    ``seed + 10,000 r`` for round ``r``."""
    import torch

    from ..settings import settings_interface

    agent = new_red_agent(cfg, seed)
    torch.set_num_threads(max(1, cfg.threads))
    settings = settings_interface(game).get_settings()
    total = sum(TEACHING_SHARE.get(e, 1) for e in EVADERS)
    counts = {e: max(1, cfg.num_envs * TEACHING_SHARE.get(e, 1) // total) for e in EVADERS}
    env = MixtureVectorEnv.build("red", {e: e for e in EVADERS}, counts, scenario=cfg.scenario,
                                 settings=TRAIN_SETTINGS, num_threads=cfg.threads)
    iface = settings_interface(game)
    steps = int(round(iface.getFloat("terminal_time") / iface.getFloat("timestep")))
    xs: list[np.ndarray] = []
    ys: list[np.ndarray] = []
    for r in range(cfg.teacher_rounds):
        x, y = collect_demonstrations(cfg.red_teacher or "intercept", env, settings, steps, seed + 10_000 * r,
                                      student=None if r == 0 else partial(student_actions, agent,
                                                                          dead_zone=cfg.red_dead_zone))
        xs.append(x)
        ys.append(y)
        while sum(len(a) for a in xs) - len(xs[0]) >= cfg.teacher_samples and len(xs) > 1:
            xs.pop(0)
            ys.pop(0)
        loss = fit_actor(agent, np.concatenate(xs), np.concatenate(ys), epochs=12 if r == 0 else 6,
                         lr=1e-3 if r == 0 else 5e-4, seed=seed + r)
        log(f"imitating {cfg.red_teacher}: round {r + 1}/{cfg.teacher_rounds}, "
            f"{sum(len(a) for a in xs):,} samples, loss {loss:.4f}")
    return agent


def zero_actor_agent(cfg: SelfPlayConfig, seed: int) -> Any:
    """A new red agent whose actor's last layer is zero: its correction to the base is nothing yet."""
    import torch

    agent = new_red_agent(cfg, seed)
    last = [m for m in agent.actor if isinstance(m, torch.nn.Linear)][-1]
    with torch.no_grad():
        last.weight.zero_()
        last.bias.zero_()
    return agent


def agent_from_checkpoint(path: str, cfg: SelfPlayConfig, seed: int) -> Any:
    """A new red agent whose actor holds the layers of the checkpoint at ``path`` (critic untrained)."""
    import torch

    policy = load_policy(path)
    if policy.side != "red" or policy.observation != "scaled":
        raise ValueError(f"{path!r}: need a red 'scaled' checkpoint, got {policy.side} {policy.observation!r}")
    agent = new_red_agent(cfg, seed)
    linears = [m for m in agent.actor if isinstance(m, torch.nn.Linear)]
    if [w.shape for w, _ in policy.layers] != [tuple(m.weight.shape[::-1]) for m in linears]:
        raise ValueError(f"{path!r}: layers do not match red_hidden {cfg.red_hidden}")
    with torch.no_grad():
        for m, (w, b) in zip(linears, policy.layers):
            m.weight.copy_(torch.from_numpy(np.ascontiguousarray(w.T)))
            m.bias.copy_(torch.from_numpy(b))
    return agent
