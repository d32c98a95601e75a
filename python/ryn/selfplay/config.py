"""The self-play trainer's settings and the seeds it plays."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from .shaping import FUEL_OUT_PENALTY

#: First seed of the training episodes (seeds below 100,000 are kept for evaluation).
TRAIN_SEED = 1_000_000
#: First seed of the validation league played during training: held out from training and outside
#: the final league's seeds 0..999.
VALIDATION_SEED = 90_000


@dataclass
class SelfPlayConfig:
    """The self-play trainer's settings (the PPO ones are :class:`ryn.train.PPOConfig`'s)."""

    side: str = "both"
    minutes: float = 25.0
    scenario: str = "balanced"
    seed: int = 0
    #: Copies per learner (shared out among its opponents).
    num_envs: int = 512
    #: Training seconds per phase of one learner; sides alternate.
    phase_seconds: float = 20.0
    #: Share of the training time given to red when both sides learn (red's game is the harder).
    red_share: float = 0.75
    #: A frozen snapshot joins the other side's pool every this many phases of a learner.
    snapshot_every: int = 3
    #: Past snapshots kept per side (besides the latest weights).
    pool_size: int = 6
    #: Prioritised sampling: weight (1 - score) ** power + floor; slices of at least min_copies.
    power: float = 2.0
    floor: float = 0.05
    min_copies: int = 32
    #: Validation league every this many seconds of training (episodes per pair).
    eval_seconds: float = 120.0
    eval_episodes: int = 500
    #: Final league: episodes per pair from seed 0 (0: skip it).
    league_episodes: int = 1000
    #: Opponents beyond the scripts, each a name (a checkpoint path, ``module:callable``) or a policy
    #: object (:mod:`ryn.policy`): red trains against ``extra_evaders``, blue against
    #: ``extra_pursuers``, and the final league plays them too.
    extra_evaders: tuple[Any, ...] = ()
    extra_pursuers: tuple[Any, ...] = ()
    #: Curriculum: red's budget (km/s) in its training games starts here and falls linearly to the
    #: scenario's over the first ``curriculum_fraction`` of the time (None: no curriculum).
    red_budget_start: float | None = None
    curriculum_fraction: float = 0.5
    #: Dead zone of each side's actions, in training and in play (:func:`ryn.checkpoint.apply_dead_zone`; 0: none).
    red_dead_zone: float = 0.5
    blue_dead_zone: float = 0.0
    #: Training reward settings written over :data:`ryn.selfplay.shaping.TRAIN_SETTINGS` (e.g. the distance weight).
    train_settings: dict[str, float] = field(default_factory=dict)
    #: Charged to red in the step it runs dry without capturing (``"core"`` reward only).
    fuel_out_penalty: float = FUEL_OUT_PENALTY
    #: Warm start of red: imitate this script of its own side (None: start from scratch) for
    #: ``teacher_rounds`` rounds (the first driven by the teacher, the others by the student through
    #: its dead zone and labelled by the teacher), keeping the newest ``teacher_samples``; then the
    #: critic alone learns for ``critic_warmup_seconds`` before self-play, and red trains at
    #: ``finetune_learning_rate``. All of it counts as training time.
    red_teacher: str | None = None
    teacher_rounds: int = 8
    teacher_samples: int = 1_200_000
    critic_warmup_seconds: float = 30.0
    finetune_learning_rate: float = 3e-5
    #: Log standard deviation of red's actions from the warm start on (None: keep ``log_std_init``).
    #: Small, so that exploring does not cost the precision the fuel race needs.
    finetune_log_std: float | None = -2.5
    #: Red learns a correction to this built-in pursuer (residual learning: its actor starts at
    #: zero, so red starts as the script plays, and self-play moves it from there; see
    #: :func:`ryn.checkpoint.apply_residual`); None: red's network alone decides. Takes precedence
    #: over ``red_teacher`` (``red_init`` keeps its checkpoint's base); the critic warm-up,
    #: ``finetune_learning_rate`` and ``finetune_log_std`` apply as for the imitation.
    red_base: str | None = "intercept"
    #: The largest correction of red's base burns, relative to each burn (a trust region: the
    #: base's fuel plan stands, the network refines the burns' direction and size).
    red_base_scale: float = 0.1
    #: Red's base plans with a flight model (:mod:`ryn.flight`: the direction blue keeps burning
    #: in, read from consecutive states) learned by an evolution strategy for ``flight_seconds``
    #: of the training time (at most a quarter of it) before PPO starts (``intercept`` base only;
    #: 0: no flight model), playing
    #: ``flight_episodes`` games against each of red's opponents per candidate
    #: (:func:`ryn.selfplay.evolution.fit_flight_model`; score: the worst capture rate plus a quarter of the mean).
    flight_seconds: float = 240.0
    flight_episodes: int = 300
    flight_pairs: int = 4
    flight_sigma: float = 0.15
    flight_learning_rate: float = 0.05
    #: Start red from this checkpoint's actor (a red ``"scaled"`` checkpoint with ``red_hidden``
    #: layers) instead of imitating ``red_teacher``.
    red_init: str | None = None
    #: Red's training reward: ``"core"`` (the core's reward under the training settings, minus the
    #: fuel-out penalty) or ``"potential"`` (the capture reward plus the distance closed each step,
    #: so that running dry and timing out at the same distance are worth the same).
    red_reward: str = "core"
    #: Hidden layers of red's networks (blue's: ``hidden``).
    red_hidden: tuple[int, ...] = (128, 128)
    #: PPO.
    learning_rate: float = 5e-4
    final_learning_rate: float = 1e-4
    gamma: float = 0.997
    gae_lambda: float = 0.95
    num_steps: int = 32
    minibatch_size: int = 4096
    update_epochs: int = 4
    log_std_init: float = -1.6
    hidden: tuple[int, ...] = (64, 64)
    progress: bool = True
    tensorboard: bool = True
    threads: int = 1
