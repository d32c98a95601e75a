"""The budget curriculum (ryn.curriculum): its schedule in environment steps, the games it plays, and
the trainer counting the same steps; the learner's idle steps left out of the policy's loss."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

from ryn.curriculum import BudgetCurriculum, BudgetSchedule
from ryn.vector import PursuerVectorEnv

SEED = 2_000_000


@pytest.mark.parametrize(
    "steps, stage, value",
    [(0, 0, 0.24), (249, 0, 0.24), (250, 1, 0.231), (749, 2, 0.222), (750, 3, 0.213), (1000, 4, 0.204),
     (10**9, 4, 0.204)],
    ids=["start", "end-of-stage-0", "stage-1", "end-of-stage-2", "last-stage", "annealed", "long-after"],
)
def test_the_schedule_anneals_in_stages_of_env_steps(steps: int, stage: int, value: float) -> None:
    schedule = BudgetSchedule(start=0.24, end=0.204, steps=1000, stages=4)
    assert schedule.stage(steps) == stage
    assert schedule.value(steps) == pytest.approx(value)


@pytest.mark.parametrize("field, bad", [("steps", 0), ("steps", 2.5), ("stages", 0), ("stages", True)],
                         ids=["no-steps", "fractional-steps", "no-stages", "bool-stages"])
def test_a_schedule_refuses_what_is_no_count(field: str, bad: Any) -> None:
    with pytest.raises(ValueError, match=field):
        BudgetSchedule(**{"start": 0.3, "end": 0.2, "steps": 100, "stages": 2, field: bad})


def red_budget(env: BudgetCurriculum) -> np.ndarray:
    return env.batch.get_states()[:, 1, 6]


def test_the_games_follow_the_schedule_and_each_stage_starts_afresh() -> None:
    """Four copies, a stage every 10 calls (40 env-steps): the call that ends a stage cuts every
    episode (a truncation, never a capture), the next restarts all of them in the new game, seeded
    apart from the stages before; after the annealing nothing more is cut but the time limit."""
    env = BudgetCurriculum(PursuerVectorEnv(4, evader="passive", num_threads=1, settings={"terminal_time": 80.0}),
                           BudgetSchedule(start=0.3, end=0.2, steps=120, stages=3))
    env.reset(seed=SEED)
    np.testing.assert_allclose(red_budget(env), 0.3, rtol=1e-5)
    seeds, cuts = [env.env.seed], []
    for call in range(1, 46):
        _, rewards, terminated, truncated, info = env.step(np.zeros((4, 3)))
        if truncated.any() and (info["end_reason"] != "time_limit").any():
            assert truncated.all() and not terminated.any()
            cuts.append(call)
        if call - 1 in (10, 20, 30):  # the reset step after a cut
            assert not (terminated.any() or truncated.any()) and not rewards.any()
            stage = (call - 1) // 10
            # (settings are kept as float32)
            assert red_budget(env) == pytest.approx(np.full(4, 0.3 - 0.1 * stage / 3), rel=1e-5)
            seeds.append(env.env.seed)
    assert env.steps == 45 * 4
    assert cuts == [10, 20, 30]
    assert seeds == [SEED, SEED + 4, SEED + 8, SEED + 12]
    np.testing.assert_allclose(red_budget(env), 0.2, rtol=1e-5)


@pytest.mark.training
def test_the_trainer_and_the_curriculum_count_the_same_env_steps() -> None:
    from ryn.exploit import LearnerActions
    from ryn.train import PPOConfig, train

    schedule = BudgetSchedule(start=0.3, end=0.204, steps=4000, stages=2)
    env = BudgetCurriculum(LearnerActions(PursuerVectorEnv(16, evader="flee", observation="tracking", num_threads=1,
                                                           reward="outcome"), side="red"), schedule)
    seen: list[tuple[int, int, int]] = []
    train(env, PPOConfig(num_steps=50, minibatch_size=400, progress=False), total_steps=6000, seed=SEED,
          callback=lambda agent, stats: seen.append((stats["steps"], env.steps, env.stage)))
    assert [s for s, _, _ in seen] == [e for _, e, _ in seen] == list(range(800, 6401, 800))
    # Stage 1 from 2000 env-steps, the target game from 4000.
    assert [stage for _, _, stage in seen] == [0, 0, 1, 1, 2, 2, 2, 2]


class NoiseEnv:
    """Random observations and rewards, never an ending; ``idle`` given as the env's info."""

    def __init__(self, idle: bool | None, n: int = 32) -> None:
        from gymnasium.spaces import Box

        self.num_envs, self.idle = n, idle
        self.single_observation_space = Box(-1.0, 1.0, (5,), np.float32)
        self.single_action_space = Box(-1.0, 1.0, (3,), np.float32)
        self.rng = np.random.default_rng(0)

    def obs(self) -> np.ndarray:
        return self.rng.normal(size=(self.num_envs, 5)).astype(np.float32)

    def reset(self, **_: Any) -> tuple[np.ndarray, dict[str, Any]]:
        return self.obs(), {}

    def step(self, actions: np.ndarray) -> Any:
        no = np.zeros(self.num_envs, dtype=bool)
        info = {} if self.idle is None else {"idle": np.full(self.num_envs, self.idle)}
        return self.obs(), actions[:, 0] + self.rng.normal(size=self.num_envs), no, no, info


@pytest.mark.training
@pytest.mark.parametrize("idle, actor_moves", [(True, False), (False, True), (None, True)],
                         ids=["idle-no-decisions", "not-idle", "no-idle-info"])
def test_idle_steps_train_the_critic_only(idle: bool | None, actor_moves: bool) -> None:
    import torch

    from ryn.train import PPOConfig, train

    cfg = PPOConfig(num_steps=16, minibatch_size=128, progress=False, learning_rate=1e-2)
    from ryn.ppo_agent import PPOAgent

    agent = train(NoiseEnv(idle), cfg, total_steps=16 * 32, seed=3)
    torch.manual_seed(3)  # the agent as train made it, before its update
    start = PPOAgent(5, cfg.hidden, cfg.log_std_init)
    moved = lambda a, b: any(not torch.equal(p, q) for p, q in zip(a.parameters(), b.parameters()))  # noqa: E731
    assert moved(agent.actor, start.actor) == actor_moves
    assert (not torch.equal(agent.actor_logstd, start.actor_logstd)) == actor_moves
    assert moved(agent.critic, start.critic)
