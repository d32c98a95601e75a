"""The trainers run for real on PyTorch: PPO on a vector environment, and `ryn train` end to end.

Budgets are a few thousand environment steps or a few seconds, enough for the code to go through
every step it takes in a long run; what is checked is what a broken trainer would get wrong:
counts, finite and moving losses, checkpoints that load and play as the trained agent does, and
the files a run leaves behind.
"""

from __future__ import annotations

import dataclasses
import importlib.metadata
import json
import math
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import numpy as np
import pytest

import ryn.selfplay
from ryn.checkpoint import load_policy
from ryn.cli import main
from ryn.league import play_pair
from ryn.scenarios import scenario_settings
from ryn.settings import settings_interface
from ryn.train import PPOConfig, evaluate_first_episodes, train
from ryn.vector import PursuerVectorEnv

# Ten-minute games (60 steps): episodes end inside a few rollouts of 32 steps.
GAME = scenario_settings("default", {"terminal_time": 600.0})
COPIES = 16
ROLLOUT = 32


def _red_env() -> PursuerVectorEnv:
    return PursuerVectorEnv(COPIES, evader="orbit_raise", settings=GAME, observation="scaled", num_threads=1)


@pytest.mark.training
def test_ppo_learns_counts_steps_across_calls_and_saves_a_checkpoint_that_plays_as_it_does(tmp_path: Path) -> None:
    import torch

    from ryn.train import PPOAgent

    env = _red_env()
    cfg = PPOConfig(num_steps=ROLLOUT, minibatch_size=256, progress=False)
    torch.manual_seed(0)
    agent = PPOAgent(env.single_observation_space.shape[0], cfg.hidden, cfg.log_std_init)
    start = [p.detach().clone() for p in agent.parameters()]
    stats: list[dict[str, Any]] = []
    # Two calls: the agent keeps its optimizer and counters from one to the next (self-play's way).
    for seed in (3, 4):
        train(env, cfg, total_steps=2048, seed=seed, agent=agent, callback=lambda _a, s: stats.append(dict(s)))

    batch = COPIES * ROLLOUT
    assert [s["steps"] for s in stats] == [batch * k for k in (1, 2, 3, 4)] * 2
    assert [s["total_steps"] for s in stats] == [batch * k for k in range(1, 9)]
    assert agent.steps_trained == 8 * batch
    losses = {key: [s[key] for s in stats] for key in ("policy_loss", "value_loss", "approx_kl")}
    assert all(math.isfinite(x) for values in losses.values() for x in values), losses
    # Every update moved the policy, and every parameter (the log-std too) has moved.
    assert len(set(losses["policy_loss"])) == len(set(losses["value_loss"])) == len(stats)
    assert all(kl > 0 for kl in losses["approx_kl"]), losses["approx_kl"]
    assert all(not torch.equal(a, b) for a, b in zip(start, agent.parameters()))
    # Games of at most 60 steps and a reset step: each copy ends at least two in a call's 128 steps.
    assert sum(s["episodes"] for s in stats) >= 2 * 2 * COPIES

    cap = settings_interface(GAME).getFloat("dv_max_per_step_red")
    path = agent.save(tmp_path / "red.npz", side="red", observation="scaled",
                      settings={**GAME, "dv_max_per_step_red": cap}, training={"seed": 3})
    policy = load_policy(path)
    assert policy.side == "red" and policy.cap == cap
    assert policy.meta["training"]["steps"] == 8 * batch and policy.meta["training"]["seed"] == 3
    obs, _ = env.reset(seed=77)
    np.testing.assert_allclose(policy.act(obs), agent.unit_actions(obs), atol=1e-6)

    # The file plays the league's games as the agent plays the environment's, seed for seed.
    played = evaluate_first_episodes(_red_env(), agent.unit_actions, seed=0)
    pair = play_pair(policy, "orbit_raise", episodes=COPIES, seed=0, settings=GAME, threads=1)
    assert pair.episodes == COPIES
    assert pair.captures == int(played["captured"].sum())
    assert pair.mean_red_return == pytest.approx(float(played["return"].mean()), rel=1e-4)


TARGET = np.array([0.6, -0.4, 0.2])


class _Bandit:
    """One-step games under next-step autoreset: reward ``-|action - TARGET|^2``, observations
    noise; every other step is a reset step (reward 0, action ignored)."""

    def __init__(self, num_envs: int) -> None:
        self.num_envs = num_envs
        self.single_observation_space = SimpleNamespace(shape=(4,))
        self.rng = np.random.default_rng()
        self.pending = np.zeros(num_envs, bool)

    def observe(self) -> np.ndarray:
        return self.rng.uniform(-1.0, 1.0, (self.num_envs, 4)).astype(np.float32)

    def reset(self, *, seed: int | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        self.rng = np.random.default_rng(seed)
        self.pending[:] = False
        return self.observe(), {}

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        reward = np.where(self.pending, 0.0, -((np.asarray(actions) - TARGET) ** 2).sum(axis=1))
        terminated = ~self.pending
        self.pending = terminated
        return self.observe(), reward, terminated, np.zeros(self.num_envs, bool), {}


@pytest.mark.training
def test_ppo_moves_the_actions_to_the_best_one() -> None:
    """The policy gradient has the right sign and size: on a bandit whose best action is known,
    8,192 steps take the mean action most of the way there from the untrained network's (near 0)."""
    env = _Bandit(32)
    stats: list[dict[str, Any]] = []
    agent = train(env, PPOConfig(num_steps=16, minibatch_size=128, progress=False), total_steps=8192, seed=0,
                  callback=lambda _a, s: stats.append(dict(s)))
    error = np.linalg.norm(agent.unit_actions(env.observe()) - TARGET, axis=1)
    assert error.max() < 0.25 * np.linalg.norm(TARGET), error
    assert stats[-1]["mean_return"] > 0.5 * stats[0]["mean_return"]  # returns are negative: closer to 0
    assert stats[-1]["episodes"] == 16 * 32 // 2  # reset steps are no episodes


# The self-play knobs `ryn train` leaves at their defaults, cut to seconds: the evolution strategy
# of red's flight model plays one iteration of a few games, the critic warms up for half a second
# and each phase lasts one second.
QUICK = {"phase_seconds": 1.0, "min_copies": 4, "critic_warmup_seconds": 0.5, "flight_episodes": 3,
         "flight_pairs": 1, "tensorboard": False}


@pytest.mark.training
def test_train_command_trains_both_sides_and_writes_agents_that_play_the_league(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    configs: list[Any] = []
    real = ryn.selfplay.self_play

    def quick(config: Any, out: Any, log: Any = print) -> dict[str, Any]:
        configs.append(config)
        return real(dataclasses.replace(config, **QUICK), out, log)  # type: ignore[no-any-return]

    monkeypatch.setattr(ryn.selfplay, "self_play", quick)
    out = tmp_path / "selfplay"
    status = main(["train", "--side", "both", "--minutes", "0.02", "--envs", str(COPIES), "--eval-episodes", "2",
                   "--league-episodes", "2", "--no-progress", "--out", str(out)])
    printed = capsys.readouterr().out
    assert status == 0
    assert "guarantee red" in printed and f"wrote {out}" in printed
    (config,) = configs
    assert (config.side, config.num_envs, config.eval_episodes, config.league_episodes, config.red_base) == (
        "both", COPIES, 2, 2, "intercept")

    record = json.loads((out / "selfplay.json").read_text())
    assert record["steps"]["red"] > 0 and record["steps"]["blue"] > 0
    assert len(record["flight_model"]["history"]) == 1
    assert json.loads((out / "progress.json").read_text()) == record["history"]
    red, blue = load_policy(out / "trained_red.npz"), load_policy(out / "trained_blue.npz")
    assert (red.side, red.observation, red.base) == ("red", "scaled", "intercept")
    assert (blue.side, blue.observation) == ("blue", "scaled")

    league = json.loads((out / "league.json").read_text())
    assert "trained_red" in league["pursuers"] and "trained_blue" in league["evaders"]
    assert len(league["pairs"]) == len(league["pursuers"]) * len(league["evaders"])
    cells = {(p["pursuer"], p["evader"]): p for p in league["pairs"]}
    assert all(p["episodes"] == 2 for p in cells.values())
    # The written agents replay the league's games: the same seeds give the same outcomes.
    game = scenario_settings("balanced")
    for pursuer, evader, red_name, blue_name in ((red, "flee", "trained_red", "flee"),
                                                 ("hill", blue, "hill", "trained_blue"),
                                                 (red, blue, "trained_red", "trained_blue")):
        again = play_pair(pursuer, evader, episodes=2, seed=0, settings=game, threads=1)
        cell = cells[(red_name, blue_name)]
        assert (again.captures, again.fuel_outs, again.time_outs) == (
            cell["captures"], cell["fuel_outs"], cell["time_outs"]), (red_name, blue_name)
    for name in ("league.md", "league.png", "progress.png", "red_last.npz", "blue_last.npz"):
        assert (out / name).is_file(), name


def _extra(requires: list[str], extra: str) -> list[Any]:
    from packaging.requirements import Requirement

    out = []
    for text in requires:
        req = Requirement(text)
        if req.marker is not None and req.marker.evaluate({"extra": extra}):
            out.append(req)
    return out


def test_the_extras_bring_what_each_part_needs() -> None:
    """`train` is PyTorch, `sb3` and `rllib` add their library on it, and the Ray releases the
    `rllib` extra installs are exactly those ryn.rllib accepts."""
    from ryn.rllib import RAY_VERSIONS

    distributions = importlib.metadata.packages_distributions().get("ryn")
    if not distributions:
        pytest.skip("the ryn package is not installed (its distribution's metadata holds the extras)")
    requires = importlib.metadata.requires(distributions[0]) or []
    names = {extra: {req.name for req in _extra(requires, extra)} for extra in ("train", "sb3", "rllib", "rl")}
    assert names["train"] == {"torch"}
    assert names["sb3"] == {"torch", "stable-baselines3"} and names["rllib"] == {"torch", "ray"}
    assert {"gymnasium", "pettingzoo"} <= names["rl"] and "torch" not in names["rl"]
    (ray,) = [req for req in _extra(requires, "rllib") if req.name == "ray"]
    assert "rllib" in ray.extras
    (lo_major, lo_minor), (hi_major, hi_minor) = RAY_VERSIONS
    accepted = [f"{lo_major}.{lo_minor}.0", f"{hi_major}.{hi_minor}.9"]
    refused = [f"{lo_major}.{lo_minor - 1}.9", f"{hi_major}.{hi_minor + 1}.0"]
    assert [ray.specifier.contains(v) for v in accepted + refused] == [True, True, False, False], ray.specifier
