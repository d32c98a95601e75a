"""Self-play for the pursuit-evasion game: red and blue learn against each other and a pool of opponents.

The trainer (:func:`self_play`, the ``ryn train`` command) keeps one PPO agent per side
(:mod:`ryn.train`, the ``"scaled"`` observation) and trains them in turn, a short phase each. In a
phase the learner plays a *mixture* of opponents at once: one :class:`MixtureVectorEnv` that
concatenates one-side vector environments, one per opponent, each with its share of the copies.
The pool of a side's opponents holds

* the scripted policies of the other side (run in C++ inside the batch);
* the other learner's latest weights and a few of its past snapshots, frozen as numpy policies
  (:class:`ryn.checkpoint.CheckpointPolicy`), so the learner keeps beating its opponent's past selves
  (fictitious self-play).

The copies are shared out by prioritised sampling: an opponent the learner currently does badly
against gets more of them (:func:`hard_weights`, weight ``(1 - score) ** power + floor``, where the
score is the learner's win rate against it, red's captures or blue's escapes, a running average of
the training episodes), spread by :func:`allocate` in whole slices of at least ``min_copies``.

Red's game is the hard one: to catch ``flee`` it must match blue's burns almost without loss in
the fuel race (2 % more fuel than blue), then keep a reserve, since running dry ends the episode.
A network learning from scratch, or imitating the ``intercept`` script, spends fuel on every
imprecise burn: imitation reached about half of the script's capture rate against ``flee``. So by
default red *steers a built-in pursuer's burns* (residual learning, ``red_base="intercept"``): its
network's output turns and resizes each burn of the script by at most ``red_base_scale`` of the
burn (:func:`ryn.checkpoint.apply_residual`) and fires nothing while the script coasts, so the
script's fuel plan stands. The network's last layer starts at zero, so red starts as the script
plays; its critic then learns alone for a moment, and self-play fine-tunes it at a low learning
rate with small exploration noise. The checkpoint records the base, and plays it wherever it is
loaded. The other ways stay available: ``red_base=None`` with ``red_teacher="intercept"``
(behaviour cloning, then DAgger rounds through a dead zone on red's actions, :func:`apply_dead_zone`,
which keeps an exploring network from firing a little every step) or neither (from scratch).

``intercept`` plans against a blue that flees along the line of sight; a blue that keeps burning
another way (``orbit_raise``, ``cw``) wastes red's fuel on wrong aim points. So before PPO starts
red's base learns a *flight model* (:mod:`ryn.flight`): blue's last burns, read from consecutive
states, blended with the line of sight by three weights that an evolution strategy fits against
red's opponents (:func:`fit_flight_model`, ``flight_seconds`` of the training time). The base alone
is validated before the fit and with the fitted weights after it; the weights stay only when they
are clearly better (:func:`clearly_better`), and then go with red's snapshots and checkpoints
(``action.base_flight``), so blue trains against, and the league plays, the red that plans with them.

The validation league decides which snapshot is kept, the starting one included; a later one
replaces it only when it is better by more than the validation's noise (:func:`clearly_better`).

Training uses seeds from 1,000,000 on and a training reward of its own (settings only change the
reward weights, plus a penalty for red running dry, which the core charges nothing for; blue's
``"evader"`` reward pays blue the same): see :data:`TRAIN_SETTINGS` and :mod:`ryn.selfplay.shaping`,
whose wrappers go around the mixture a learner trains on. Every ``eval_seconds`` both
agents play a validation league (``eval_episodes`` per pair, seeds from :data:`VALIDATION_SEED`,
outside both the training seeds and the final league's 0..999) against the other side's scripts:
red's guarantee (its worst capture rate) and blue's (its worst conceded rate) are logged, plotted
against training time (``progress.png``) and decide which snapshot becomes ``trained_red.npz`` /
``trained_blue.npz``. At the end the league plays every script and the trained agents in the
scenario's own game (``league.json``, ``league.md``, ``league.png``).

Only :func:`self_play` (and the imitation's :func:`fit_actor`) need PyTorch; the mixture
environment, the sampling weights, the teacher's labels and the evaluation run on numpy.

The modules: :mod:`~ryn.selfplay.pool` (opponents and their sampling), :mod:`~ryn.selfplay.mixture`,
:mod:`~ryn.selfplay.shaping` (the training reward), :mod:`~ryn.selfplay.imitation` (red's warm
start), :mod:`~ryn.selfplay.evolution` (the flight model's fit), :mod:`~ryn.selfplay.evaluation`
(the validation league), :mod:`~ryn.selfplay.config` and :mod:`~ryn.selfplay.trainer` (the phases
of :func:`self_play`); :mod:`~ryn.selfplay.policy_layer` holds every call into the checkpoint,
flight, vector and league modules.
"""

from __future__ import annotations

from .config import TRAIN_SEED, VALIDATION_SEED, SelfPlayConfig
from .evaluation import REFERENCE_GUARANTEES, clearly_better, evaluate_against_scripts, guarantees, plot_progress
from .evolution import fit_flight_model
from .imitation import OBSERVATION_SIZE, collect_demonstrations, fit_actor
from .mixture import MixtureVectorEnv
from .policy_layer import frozen_policy, script_unit_actions
from .pool import PRIOR_SCORE, SIDES, OpponentPool, allocate, hard_weights, other
from .shaping import FUEL_OUT_PENALTY, TRAIN_SETTINGS, FuelOutPenalty, PotentialReward, shape_reward
from .trainer import self_play

__all__ = [
    "FUEL_OUT_PENALTY",
    "OBSERVATION_SIZE",
    "PRIOR_SCORE",
    "REFERENCE_GUARANTEES",
    "SIDES",
    "TRAIN_SEED",
    "TRAIN_SETTINGS",
    "VALIDATION_SEED",
    "FuelOutPenalty",
    "MixtureVectorEnv",
    "OpponentPool",
    "PotentialReward",
    "SelfPlayConfig",
    "allocate",
    "clearly_better",
    "collect_demonstrations",
    "evaluate_against_scripts",
    "fit_actor",
    "fit_flight_model",
    "frozen_policy",
    "guarantees",
    "hard_weights",
    "other",
    "plot_progress",
    "script_unit_actions",
    "self_play",
    "shape_reward",
]
