"""The self-play trainer, phase by phase.

:func:`self_play` runs the phases in order on one :class:`SelfPlay` state: :func:`start`; when red
starts warm, :func:`warm_start`, :func:`fit_flight` (red's flight model, validated before and
after), :func:`fine_tune_noise` and :func:`critic_warmup`; then :func:`train_phase` for each learner
in turn with a :func:`validate` every ``eval_seconds``, until the budget is spent; then
:func:`choose_final` (the snapshots the validation kept) and :func:`final_league`.

The budget counts training time only: every phase adds the seconds it took to ``SelfPlay.clock``;
the validations and the league do not count.
"""

from __future__ import annotations

import json
import math
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from functools import partial
from pathlib import Path
from typing import Any

import numpy as np

from ..scenarios import scenario_settings
from ..settings import settings_interface
from .config import TRAIN_SEED, VALIDATION_SEED, SelfPlayConfig
from .evaluation import REFERENCE_GUARANTEES, clearly_better, evaluate_against_scripts, guarantees, plot_progress
from .evolution import fit_flight_model
from .imitation import agent_from_checkpoint, imitate, zero_actor_agent
from .mixture import MixtureVectorEnv
from .policy_layer import (
    EVADERS,
    FEATURES,
    FLIGHT_BASE,
    PURSUERS,
    cap_key,
    capture_rate,
    frozen_policy,
    load_policy,
    play_league,
    policy_label,
    resolve_entry,
    scenario_cap,
)
from .pool import SIDES, OpponentPool, other
from .shaping import TRAIN_SETTINGS, shape_reward


@dataclass
class Learner:
    """One side as the trainer keeps it: its PPO agent and settings, its opponents, how it plays."""

    side: str
    #: The side's :class:`ryn.train.PPOConfig` (its learning rate set phase by phase).
    ppo: Any
    #: Per-step delta-v cap (km/s) in the scenario's game.
    cap: float
    #: The side's opponents and its scores against them.
    pool: OpponentPool
    #: Share of a phase's seconds.
    share: float
    dead_zone: float
    base: str | None
    base_scale: float
    flight: tuple[float, ...] | None = None
    agent: Any = None
    phases: int = 0
    #: Names of this side's snapshots in the other side's pool, oldest first.
    snapshots: list[str] = field(default_factory=list)

    def action(self) -> dict[str, Any]:
        """How the side's network acts, as its checkpoints and frozen copies record it."""
        return {"dead_zone": self.dead_zone, "base": self.base, "base_scale": self.base_scale,
                "base_flight": self.flight}


@dataclass
class SelfPlay:
    """The trainer's state from one phase to the next."""

    cfg: SelfPlayConfig
    out_dir: Path
    log: Callable[[str], None]
    #: The scenario's game (the validation and the league play it; training adds its reward weights).
    game: dict[str, Any]
    learners: list[str]
    sides: dict[str, Learner]
    budget_s: float
    #: The next training seed.
    seed: int
    #: ``time.monotonic()`` at the start.
    started: float
    writer: Any = None
    bar: Any = None
    #: Training seconds so far.
    clock: float = 0.0
    next_eval: float = 0.0
    #: One record per validation.
    history: list[dict[str, Any]] = field(default_factory=list)
    #: Per side, the snapshot the validation keeps.
    best: dict[str, dict[str, Any]] = field(default_factory=dict)
    flight_history: list[dict[str, Any]] = field(default_factory=list)

    @property
    def warm_red(self) -> bool:
        """Whether red starts from its base, a teacher or a checkpoint instead of from scratch."""
        cfg = self.cfg
        starts_warm = cfg.red_base is not None or cfg.red_teacher is not None or cfg.red_init is not None
        return "red" in self.learners and starts_warm


def _summary_writer(path: Path) -> Any:
    try:
        from torch.utils.tensorboard import SummaryWriter
    except ImportError:
        return None
    return SummaryWriter(str(path))


def _write_json(path: Path, data: Any) -> None:
    path.write_text(json.dumps(data, indent=2) + "\n")


def extra_opponents(cfg: SelfPlayConfig, side: str, game: dict[str, Any]) -> dict[str, Any]:
    """The learner's opponents beyond the scripts, by name (policy objects by their own name)."""
    entries = cfg.extra_evaders if side == "red" else cfg.extra_pursuers
    return {entry if isinstance(entry, str) else policy_label(entry): resolve_entry(entry, other(side), game)
            for entry in entries}


def start(cfg: SelfPlayConfig, out: str | Path, log: Callable[[str], None]) -> SelfPlay:
    """The state before training: both sides' PPO settings and pools of scripts, the output folders."""
    from ..train import PPOConfig

    if cfg.side not in ("red", "blue", "both"):
        raise ValueError(f"side must be 'red', 'blue' or 'both', got {cfg.side!r}")
    out_dir = Path(out)
    (out_dir / "checkpoints").mkdir(parents=True, exist_ok=True)
    game = scenario_settings(cfg.scenario)
    writer = _summary_writer(out_dir / "tb" / "selfplay") if cfg.tensorboard else None
    both = cfg.side == "both"
    sides: dict[str, Learner] = {}
    for side in SIDES:
        ppo = PPOConfig(num_steps=cfg.num_steps, learning_rate=cfg.learning_rate, anneal_lr=False, gamma=cfg.gamma,
                        gae_lambda=cfg.gae_lambda, update_epochs=cfg.update_epochs,
                        minibatch_size=cfg.minibatch_size, hidden=cfg.red_hidden if side == "red" else cfg.hidden,
                        log_std_init=cfg.log_std_init, torch_threads=cfg.threads, progress=False,
                        log_dir=str(out_dir / "tb" / side) if writer is not None else None)
        pool = OpponentPool()
        for script in EVADERS if side == "red" else PURSUERS:
            pool.add(script, script)
        for name, policy in extra_opponents(cfg, side, game).items():
            pool.add(name, policy)
        share = (cfg.red_share if side == "red" else 1.0 - cfg.red_share) if both else 1.0
        if side == "red":  # a base's corrections go through no dead zone
            sides[side] = Learner(side, ppo, scenario_cap(game, side), pool, share,
                                  dead_zone=cfg.red_dead_zone if cfg.red_base is None else 0.0,
                                  base=cfg.red_base, base_scale=cfg.red_base_scale)
        else:
            sides[side] = Learner(side, ppo, scenario_cap(game, side), pool, share,
                                  dead_zone=cfg.blue_dead_zone, base=None, base_scale=1.0)
    run = SelfPlay(cfg, out_dir, log, game, list(SIDES) if both else [cfg.side], sides, budget_s=60.0 * cfg.minutes,
                   seed=TRAIN_SEED + 100_000 * cfg.seed, started=time.monotonic(), writer=writer)
    if cfg.progress:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]

        run.bar = tqdm(total=round(run.budget_s), unit="s", desc="self-play", dynamic_ncols=True)
    return run


# ----------------------------------------------------------------------------------------------
# What a learner trains on and how it plays


def game_value(game: dict[str, Any], key: str) -> float:
    """A setting of the game as the core reads it (its own default where the game does not set it)."""
    return float(settings_interface(game).getFloat(key))


def training_settings(run: SelfPlay, side: str) -> dict[str, Any]:
    """The training games' settings: the training reward's weights, and red's budget on the curriculum."""
    cfg = run.cfg
    settings: dict[str, Any] = {**TRAIN_SETTINGS, **cfg.train_settings}
    if side == "red" and cfg.red_budget_start is not None:
        red_budget = game_value(run.game, "dv_init_red")
        frac = min(1.0, run.clock / max(1e-9, cfg.curriculum_fraction * run.budget_s))
        settings["dv_init_red"] = cfg.red_budget_start + frac * (red_budget - cfg.red_budget_start)
    return settings


def potential(run: SelfPlay, side: str) -> tuple[float, float, float] | None:
    """Red's potential reward (capture reward, distance weight, capture distance) unless it trains on the core's."""
    if side != "red" or run.cfg.red_reward == "core":
        return None
    settings = training_settings(run, side)
    return (float(settings["reward_capture_weight"]), float(settings["reward_phase_dist_weight"]),
            game_value(run.game, "capture_distance"))


def learner_env(run: SelfPlay, side: str) -> tuple[MixtureVectorEnv, Any]:
    """The learner's copies shared out among its pool's opponents as its scores stand now: the
    mixture (which counts the outcomes) and the environment it trains on (its reward shaped)."""
    cfg, me = run.cfg, run.sides[side]
    counts = me.pool.counts(cfg.num_envs, cfg.power, cfg.floor, cfg.min_copies)
    mixture = MixtureVectorEnv.build(side, me.pool.specs, counts, scenario=cfg.scenario,
                                     settings=training_settings(run, side), num_threads=cfg.threads,
                                     dead_zone=me.dead_zone, base=me.base, base_scale=me.base_scale,
                                     base_flight=me.flight)
    return mixture, shape_reward(mixture, side, cfg.fuel_out_penalty, potential(run, side))


def snapshot(run: SelfPlay, side: str, name: str) -> Any:
    """The side's policy as it plays now, frozen (through its dead zone or on its base, as its checkpoint records)."""
    me = run.sides[side]
    return frozen_policy(me.agent.to_layers(), side, me.cap, name=name, settings=run.game, **me.action())


def save_checkpoint(run: SelfPlay, side: str, path: Path, training: dict[str, Any] | None = None) -> Path:
    """The side's actor as a checkpoint with the game and the training reward's weights."""
    me = run.sides[side]
    settings = {**run.game, **TRAIN_SETTINGS, **run.cfg.train_settings, cap_key(side): me.cap}
    record = {"seed": run.cfg.seed, "trainer": "ryn.selfplay", **(training or {})}
    saved: Path = me.agent.save(path, side=side, observation="scaled", settings=settings, scenario=run.cfg.scenario,
                                training=record, **me.action())
    return saved


# ----------------------------------------------------------------------------------------------
# Validation


def validate(run: SelfPlay) -> None:
    """The learners against the other side's scripts (and each other): a checkpoint of each, kept as
    its side's best when its guarantee is clearly better; logged, plotted, written to progress.json."""
    cfg = run.cfg
    trained = [s for s in run.learners if run.sides[s].agent is not None]
    policies = {s: snapshot(run, s, f"{s}@{run.sides[s].agent.steps_trained}") for s in trained}
    if not policies:
        return
    tick = time.monotonic()
    rates = evaluate_against_scripts(policies, cfg.eval_episodes, VALIDATION_SEED, run.game, threads=cfg.threads)
    g = guarantees(rates)
    minutes = round(run.clock / 60.0, 3)
    point = {"minutes": minutes, "wall_minutes": round((time.monotonic() - run.started) / 60, 3),
             "steps": {s: int(run.sides[s].agent.steps_trained) for s in trained},
             "guarantee": g, "rates": rates, "eval_seconds": round(time.monotonic() - tick, 2)}
    run.history.append(point)
    for side in policies:
        keep_if_better(run, side, g[side], minutes)
    report_validation(run, g, rates)
    run.next_eval = run.clock + cfg.eval_seconds


def keep_if_better(run: SelfPlay, side: str, guarantee: float, minutes: float) -> None:
    """Write the side's checkpoint; it becomes the side's best if it is the first or clearly better."""
    steps = int(run.sides[side].agent.steps_trained)
    path = save_checkpoint(run, side, run.out_dir / "checkpoints" / f"{side}_{steps:010d}_{len(run.history):03d}.npz",
                           training={"validation_guarantee": guarantee, "minutes": minutes})
    if side not in run.best or clearly_better(side, guarantee, run.best[side]["guarantee"], run.cfg.eval_episodes):
        run.best[side] = {"guarantee": guarantee, "path": str(path), "minutes": minutes, "steps": steps}


def report_validation(run: SelfPlay, g: dict[str, float], rates: dict[str, dict[str, float]]) -> None:
    """The last validation to TensorBoard, the log, progress.json and progress.png."""
    if run.writer is not None:
        for side, value in g.items():
            run.writer.add_scalar(f"guarantee/{side}", value, round(run.clock))
        for side in rates:
            for opp, rate in rates[side].items():
                run.writer.add_scalar(f"capture_rate/{side}_vs_{opp}", rate, round(run.clock))
        run.writer.flush()
    text = "  ".join(f"{s} {v:.3f}" for s, v in g.items())
    detail = "; ".join(f"{s}: " + " ".join(f"{o} {r:.2f}" for o, r in rates[s].items()) for s in rates)
    run.log(f"[{run.history[-1]['minutes']:6.2f} min] guarantee {text}  ({detail})")
    _write_json(run.out_dir / "progress.json", run.history)
    try:
        plot_progress(run.history, run.out_dir / "progress.png", REFERENCE_GUARANTEES.get(run.cfg.scenario),
                      episodes=run.cfg.eval_episodes)
    except ImportError:
        pass


# ----------------------------------------------------------------------------------------------
# Red's warm start


def warm_start(run: SelfPlay) -> None:
    """Red's agent before self-play: from ``red_init``'s checkpoint (with its base and scale), a
    zero correction to ``red_base``, or an imitation of ``red_teacher``; its time counts as training."""
    cfg, red = run.cfg, run.sides["red"]
    tick = time.monotonic()
    if cfg.red_init is not None:
        red.agent = agent_from_checkpoint(cfg.red_init, cfg, run.seed)
        init = load_policy(cfg.red_init)
        red.base, red.dead_zone = init.base, init.dead_zone  # it plays as its file says
        red.base_scale, red.flight = init.base_scale, init.base_flight
    elif cfg.red_base is not None:
        red.agent = zero_actor_agent(cfg, run.seed)
    else:
        red.agent = imitate(cfg, run.game, run.seed, run.log)
        run.seed += 10_000 * (cfg.teacher_rounds + 1)
    run.clock += time.monotonic() - tick


def flight_score(run: SelfPlay, weights: np.ndarray, games: int) -> float:
    """Red with the flight model ``weights`` against its opponents on ``flight_episodes`` games from
    ``games``: its worst capture rate plus a quarter of the mean."""
    cfg, red = run.cfg, run.sides["red"]
    policy = frozen_policy(red.agent.to_layers(), "red", red.cap, settings=run.game,
                           **{**red.action(), "base_flight": weights.tolist()})
    rates = [capture_rate(policy, spec, cfg.flight_episodes, games, run.game, cfg.threads)
             for spec in red.pool.specs.values()]
    return float(min(rates) + 0.25 * np.mean(rates))


def fit_flight(run: SelfPlay) -> bool:
    """Fit red's flight model (``intercept`` base, ``flight_seconds`` > 0; else False); the base alone
    is validated first, so the weights stay only when the validation after the fit finds them
    clearly better. Returns whether it ran (its validations then cover the starting red)."""
    cfg, red = run.cfg, run.sides["red"]
    if cfg.flight_seconds <= 0 or red.base != FLIGHT_BASE:
        return False
    validate(run)
    tick = time.monotonic()
    begin = red.flight if red.flight is not None else np.zeros(len(FEATURES))
    weights, run.flight_history = fit_flight_model(
        partial(flight_score, run), begin, min(cfg.flight_seconds, 0.25 * run.budget_s), run.seed,
        pairs=cfg.flight_pairs, sigma=cfg.flight_sigma, learning_rate=cfg.flight_learning_rate,
        seed_stride=cfg.flight_episodes, log=run.log)
    run.seed += cfg.flight_episodes * len(run.flight_history)
    red.flight = tuple(float(x) for x in weights)
    run.clock += time.monotonic() - tick
    if run.bar is not None:
        run.bar.update(round(time.monotonic() - tick))
    base_alone = run.history[-1]["guarantee"]["red"]
    validate(run)
    if not clearly_better("red", run.history[-1]["guarantee"]["red"], base_alone, cfg.eval_episodes):
        red.flight = None  # not clearly better than the base alone: red goes on without it
        run.log("flight model not clearly better than the base alone: dropped")
    return True


def fine_tune_noise(run: SelfPlay) -> None:
    """Red explores with ``finetune_log_std`` from here on (None: keeps ``log_std_init``)."""
    if run.cfg.finetune_log_std is None:
        return
    import torch

    with torch.no_grad():
        run.sides["red"].agent.actor_logstd.fill_(run.cfg.finetune_log_std)


def critic_warmup(run: SelfPlay) -> None:
    """Red's critic learns the starting policy's values for ``critic_warmup_seconds`` before its actor moves."""
    from ..train import train

    cfg, red = run.cfg, run.sides["red"]
    actor = [*red.agent.actor.parameters(), red.agent.actor_logstd]
    for param in actor:
        param.requires_grad_(False)
    _, env = learner_env(run, "red")
    tick = time.monotonic()
    red.ppo.learning_rate = cfg.finetune_learning_rate
    train(env, red.ppo, minutes=cfg.critic_warmup_seconds / 60.0, agent=red.agent, seed=run.seed)
    run.seed += cfg.num_envs
    run.clock += time.monotonic() - tick
    for param in actor:
        param.requires_grad_(True)
    run.log(f"[{run.clock / 60:6.2f} min] critic warm-up done")


# ----------------------------------------------------------------------------------------------
# Self-play phases


def set_learning_rate(run: SelfPlay, side: str) -> None:
    """The side's learning rate for its next phase: falling linearly with the training time, or the
    fine-tuning rate of a red that started warm."""
    cfg, me = run.cfg, run.sides[side]
    frac = min(1.0, run.clock / run.budget_s)
    lr = cfg.learning_rate + frac * (cfg.final_learning_rate - cfg.learning_rate)
    if side == "red" and run.warm_red:
        lr = cfg.finetune_learning_rate
    me.ppo.learning_rate = lr
    if me.agent is not None and me.agent.optimizer is not None:
        for group in me.agent.optimizer.param_groups:
            group["lr"] = lr


def train_phase(run: SelfPlay, side: str) -> None:
    """One phase of one learner against its pool; its scores updated, its snapshots published."""
    from ..train import train

    cfg, me = run.cfg, run.sides[side]
    mixture, env = learner_env(run, side)
    set_learning_rate(run, side)
    seconds = max(1.0, min(cfg.phase_seconds * me.share, run.budget_s - run.clock))
    tick = time.monotonic()
    me.agent = train(env, me.ppo, minutes=seconds / 60.0, agent=me.agent, seed=run.seed)
    elapsed = time.monotonic() - tick
    run.seed += cfg.num_envs
    run.clock += elapsed
    if run.bar is not None:
        run.bar.update(round(elapsed))
    me.phases += 1
    for name, (episodes, captures, _fuel_outs) in mixture.take_counts().items():
        me.pool.record(name, captures if side == "red" else episodes - captures, episodes)
    report_scores(run, side)
    if cfg.side == "both":
        publish(run, side)


def report_scores(run: SelfPlay, side: str) -> None:
    """The side's running scores against its opponents to TensorBoard and the progress bar."""
    pool = run.sides[side].pool
    met = [n for n in pool.names if not math.isnan(pool.scores[n])]
    if run.writer is not None:
        for name in met:
            run.writer.add_scalar(f"score/{side}_vs_{name}", pool.scores[name], round(run.clock))
    if run.bar is not None:
        run.bar.set_postfix_str(" ".join(f"{n}:{pool.scores[n]:.2f}" for n in met)[:120], refresh=False)


def publish(run: SelfPlay, side: str) -> None:
    """The learner's latest weights, and every ``snapshot_every`` phases a snapshot, join the other
    side's pool (which keeps the newest ``pool_size`` snapshots)."""
    cfg, me = run.cfg, run.sides[side]
    them = run.sides[other(side)].pool
    them.add(f"{side}_latest", snapshot(run, side, f"{side}@latest"))
    if me.phases % cfg.snapshot_every == 0:
        name = f"{side}_{me.agent.steps_trained // 1000}k"
        them.add(name, snapshot(run, side, name), score=them.scores.get(f"{side}_latest"))
        me.snapshots.append(name)
        while len(me.snapshots) > cfg.pool_size:
            them.remove(me.snapshots.pop(0))


def alternate(run: SelfPlay) -> None:
    """The learners in turn, a phase each, with a validation every ``eval_seconds`` and at the end,
    until the budget is spent; every learner trains at least one phase, even when the warm start
    used up the budget."""
    while run.clock < run.budget_s or any(run.sides[s].phases == 0 for s in run.learners):
        for side in run.learners:
            if run.clock >= run.budget_s and run.sides[side].phases > 0:
                break
            train_phase(run, side)
        if run.clock >= run.next_eval or run.clock >= run.budget_s:
            validate(run)


# ----------------------------------------------------------------------------------------------
# The outcome


def summary(run: SelfPlay) -> dict[str, Any]:
    """The run's record (selfplay.json) as training left it."""
    from ..train import config_record

    cfg = run.cfg
    return {"config": {**asdict(cfg), "hidden": list(cfg.hidden), "red_hidden": list(cfg.red_hidden)},
            "ppo": {s: config_record(run.sides[s].ppo) for s in run.learners},
            "train_settings": {**TRAIN_SETTINGS, **cfg.train_settings}, "fuel_out_penalty": cfg.fuel_out_penalty,
            "train_minutes": round(run.clock / 60.0, 3),
            "steps": {s: int(run.sides[s].agent.steps_trained) for s in run.learners},
            "history": run.history, "best": run.best,
            "flight_model": {"red": run.sides["red"].flight, "history": run.flight_history},
            "final_scores": {s: run.sides[s].pool.scores for s in run.learners}}


def choose_final(run: SelfPlay) -> dict[str, Any]:
    """Each learner's last weights (``<side>_last.npz``) and its kept snapshot as ``trained_<side>.npz``
    (the last weights when no validation kept one), loaded."""
    final: dict[str, Any] = {}
    for side in run.learners:
        last = save_checkpoint(run, side, run.out_dir / f"{side}_last.npz")
        chosen = Path(run.best[side]["path"]) if side in run.best else last
        target = run.out_dir / f"trained_{side}.npz"
        target.write_bytes(chosen.read_bytes())
        final[side] = load_policy(target)
        run.log(f"trained_{side}.npz: {chosen.name} (validation guarantee {run.best.get(side, {}).get('guarantee')})")
    return final


def final_league(run: SelfPlay, final: dict[str, Any], record: dict[str, Any]) -> None:
    """Every script and the trained agents in the scenario's own game, ``league_episodes`` per pair
    from seed 0 (league.json, league.md, league.png); the results go into ``record``."""
    cfg = run.cfg
    if cfg.league_episodes <= 0:
        return
    tick = time.monotonic()
    extra = {**extra_opponents(cfg, "red", run.game), **extra_opponents(cfg, "blue", run.game)}
    result = play_league({f"trained_{s}": final[s] for s in final}, cfg.league_episodes, cfg.scenario, cfg.threads,
                         cfg.progress, extra_evaders=list(extra_opponents(cfg, "red", run.game)),
                         extra_pursuers=list(extra_opponents(cfg, "blue", run.game)), extra=extra)
    result.write(run.out_dir)
    record["league_wall_s"] = round(time.monotonic() - tick, 1)
    rates = {"red": {e: result.rate("trained_red", e) for e in EVADERS} if "red" in final else {},
             "blue": {p: result.rate(p, "trained_blue") for p in PURSUERS} if "blue" in final else {}}
    record["league"] = {"rates": rates, "guarantee": guarantees(rates), "value": result.value()}
    if "red" in final and "blue" in final:
        record["league"]["trained_red_vs_trained_blue"] = result.rate("trained_red", "trained_blue")
    run.log(result.to_markdown())


def self_play(config: SelfPlayConfig, out: str | Path, log: Callable[[str], None] = print) -> dict[str, Any]:
    """Run self-play as :class:`SelfPlayConfig` says and write its outputs under ``out``; return the record
    (also ``selfplay.json``). Needs PyTorch."""
    run = start(config, out, log)
    try:
        if run.warm_red:
            warm_start(run)
            fitted = fit_flight(run)
            fine_tune_noise(run)
            if not fitted:  # (the fit's own validations cover the starting red)
                validate(run)
            critic_warmup(run)
        alternate(run)
    finally:
        if run.bar is not None:
            run.bar.close()
    record = summary(run)
    final = choose_final(run)
    final_league(run, final, record)
    record["wall_minutes"] = round((time.monotonic() - run.started) / 60.0, 3)
    _write_json(run.out_dir / "selfplay.json", record)
    if run.writer is not None:
        run.writer.close()
    return record
