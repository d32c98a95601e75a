"""An approximate equilibrium of the game by policy-space response oracles.

Each side keeps a population of policies, seeded with its scripts. Every iteration:

1. the payoff table of the two populations is played (the league's protocol on the validation
   seeds from :data:`VALIDATION_SEED`, ``eval_episodes`` per pair; pairs met before are not
   played again);
2. the meta-game, the table as a zero-sum matrix game, is solved exactly
   (:func:`ryn.meta_game.solve_matrix_game`): each side's equilibrium mixture over its population;
3. each side trains a best response by PPO from scratch against the other side's mixture
   (:func:`ryn.exploit.best_response`, a budget of ``br_steps`` environment steps, or the side's own
   ``red_steps`` / ``blue_steps``); with ``warm_start`` it goes on training from its side's previous
   response instead of from scratch, so a side's learning adds up over the iterations while each
   frozen response stays in its population;
4. the exploitability estimate (NashConv) of the mixtures is what the two responses gain on them:
   ``(v(red response, blue mixture) - v) + (v - v(red mixture, blue response))``, ``v`` the meta-game's
   value, in capture-rate points;
5. both responses join their populations.

The two responses of an iteration are independent: with ``ray_address`` they run as tasks on a
Ray cluster (``"auto"``, ``"local"`` or a ``host:port``), else one after the other in this process.

:func:`train_population` writes under ``out``: each side's population (``population/*.npz``), each
side's final mixture (``red.mixture.json``, ``blue.mixture.json``, loadable wherever a policy is),
``population.json`` (the iterations, the payoff table with intervals, the value with its interval,
the exploitability curve), the final league of both populations and both mixtures on the held-out
seeds ``0 .. league_episodes - 1`` (``league.json``, ``league.md``, ``league.png``) and
``progress.png``. Needs PyTorch.
"""

from __future__ import annotations

import json
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .checkpoint import save_policy
from .exploit import best_response
from .league import LeagueResult, PairResult, play_pair
from .meta_game import solve_matrix_game
from .mixtures import MixturePolicy
from .scenarios import scenario_dynamics, scenario_settings

__all__ = ["VALIDATION_SEED", "PopulationConfig", "train_population"]

#: First seed of the payoff tables played during training (held out from the final league's).
VALIDATION_SEED = 90_000
#: The scripts each population starts with (the ones that play the game, not the passive or random).
SEED_PURSUERS = ("intercept", "zem", "hill")
SEED_EVADERS = ("flee", "orbit_raise", "cw", "evade", "sidestep")


@dataclass
class PopulationConfig:
    """The population trainer's settings; budgets in environment steps."""

    scenario: str = "balanced"
    iterations: int = 4
    #: Each best response's training budget (environment steps).
    br_steps: int = 2_000_000
    #: Red's and blue's own budgets (None: ``br_steps``): red's recipe learns more slowly per env-step.
    red_steps: int | None = None
    blue_steps: int | None = None
    #: Each side's response starts from its previous response's weights (and goes on training
    #: against the new mixture) rather than from scratch; the populations keep every frozen response.
    warm_start: bool = False
    #: Each best response's training copies (None: its side's recipe's, :data:`ryn.exploit.RECIPES`).
    num_envs: int | None = None
    #: Episodes per pair of the payoff tables during training, and of the final league (0: skip it).
    eval_episodes: int = 300
    league_episodes: int = 1000
    seed: int = 0
    threads: int = 1
    pursuers: tuple[str, ...] = SEED_PURSUERS
    evaders: tuple[str, ...] = SEED_EVADERS
    #: A Ray cluster for the best responses (None: in this process).
    ray_address: str | None = None
    #: The coast between burns, ``"two_body"`` or ``"j2"`` (None: the scenario's).
    dynamics: str | None = None
    #: The best responses' training games drawn from ranges (``"default"`` or a dict, see
    #: :mod:`ryn.randomization`; None: the scenario's); the payoff tables and the league stay the scenario's.
    randomize: Any = None


@dataclass
class _State:
    """The populations, every pair played so far and the iterations' records."""

    cfg: PopulationConfig
    game: dict[str, Any]
    dynamics: str
    policies: dict[str, Any] = field(default_factory=dict)
    red: list[str] = field(default_factory=list)
    blue: list[str] = field(default_factory=list)
    pairs: dict[tuple[str, str], PairResult] = field(default_factory=dict)
    history: list[dict[str, Any]] = field(default_factory=list)
    #: Each side's last response's PyTorch agent (what a warm start goes on training).
    agents: dict[str, Any] = field(default_factory=dict)

    def steps(self, side: str) -> int:
        own = self.cfg.red_steps if side == "red" else self.cfg.blue_steps
        return self.cfg.br_steps if own is None else own


def _pair(state: _State, red: str, blue: str) -> PairResult:
    """A pair of the payoff table, played once on the validation seeds."""
    if (red, blue) not in state.pairs:
        cfg = state.cfg
        state.pairs[(red, blue)] = play_pair(state.policies.get(red, red), state.policies.get(blue, blue),
                                             cfg.eval_episodes, VALIDATION_SEED, state.game, cfg.threads,
                                             names=(red, blue), dynamics=state.dynamics)
    return state.pairs[(red, blue)]


def payoff_table(state: _State) -> np.ndarray:
    """Capture rates (red population x blue population) on the validation seeds."""
    return np.array([[_pair(state, r, b).capture_rate for b in state.blue] for r in state.red])


def mixtures(state: _State, solution: Any) -> tuple[MixturePolicy, MixturePolicy]:
    """Each side's equilibrium mixture of its population as a policy."""
    red = MixturePolicy([state.policies.get(n, n) for n in state.red], solution.rows, "red", seed=state.cfg.seed,
                        name="red_mixture")
    blue = MixturePolicy([state.policies.get(n, n) for n in state.blue], solution.columns, "blue",
                         seed=state.cfg.seed, name="blue_mixture")
    return red, blue


def _respond(opponent: Any, side: str, steps: int, scenario: str, num_envs: int | None, seed: int,
             dynamics: str, randomize: Any = None, agent: Any = None) -> tuple[Any, Any]:
    """One best response's frozen policy and agent, trained on from ``agent`` when given (a function
    Ray can run as a task)."""
    options = None if randomize is None else {"randomize": randomize}
    response = best_response(opponent, side, steps, scenario=scenario, seed=seed, num_envs=num_envs,
                             dynamics=dynamics, env_options=options, agent=agent)
    return response.policy, response.agent


def responses(state: _State, red_mix: MixturePolicy, blue_mix: MixturePolicy, it: int) -> tuple[Any, Any]:
    """Red's best response to blue's mixture and blue's to red's, in parallel on Ray when asked."""
    cfg = state.cfg
    seeds = {"red": cfg.seed * 1000 + 2 * it, "blue": cfg.seed * 1000 + 2 * it + 1}
    jobs = [(mix, side, state.steps(side), cfg.scenario, cfg.num_envs, seeds[side], state.dynamics, cfg.randomize,
             state.agents.get(side) if cfg.warm_start else None) for mix, side in ((blue_mix, "red"), (red_mix, "blue"))]
    if cfg.ray_address is None:
        done = [_respond(*job) for job in jobs]
    else:
        import ray

        if not ray.is_initialized():
            ray.init(address=None if cfg.ray_address == "local" else cfg.ray_address, include_dashboard=False,
                     log_to_driver=False)
        task = ray.remote(num_cpus=1)(_respond)
        done = ray.get([task.remote(*job) for job in jobs])
    (red, state.agents["red"]), (blue, state.agents["blue"]) = done
    return red, blue


def iterate(state: _State, it: int, log: Callable[[str], None]) -> None:
    """One iteration (see the module docstring)."""
    tick = time.monotonic()
    table = payoff_table(state)
    solution = solve_matrix_game(table)
    red_mix, blue_mix = mixtures(state, solution)
    red_br, blue_br = responses(state, red_mix, blue_mix, it)
    cfg = state.cfg
    gain_red = play_pair(red_br, blue_mix, cfg.eval_episodes, VALIDATION_SEED, state.game, cfg.threads,
                         dynamics=state.dynamics).capture_rate
    gain_blue = play_pair(red_mix, blue_br, cfg.eval_episodes, VALIDATION_SEED, state.game, cfg.threads,
                          dynamics=state.dynamics).capture_rate
    # NashConv's two terms: what each side's response gains on the other's mixture.
    red_gain, blue_gain = max(gain_red - solution.value, 0.0), max(solution.value - gain_blue, 0.0)
    nash_conv = red_gain + blue_gain
    names = (f"red_br{it + 1}", f"blue_br{it + 1}")
    for name, policy, pop in ((names[0], red_br, state.red), (names[1], blue_br, state.blue)):
        state.policies[name] = policy
        pop.append(name)
    state.history.append({
        "iteration": it + 1, "value": solution.value, "exploitability": nash_conv, "red_gain": red_gain,
        "blue_gain": blue_gain,
        "red_response_vs_mixture": gain_red, "blue_response_vs_mixture": gain_blue,
        "red_mixture": _weights(state.red[:-1], solution.rows), "blue_mixture": _weights(state.blue[:-1], solution.columns),
        "seconds": round(time.monotonic() - tick, 1)})
    log(f"iteration {it + 1}: value {solution.value:.3f}, exploitability {nash_conv:.3f} "
        f"(red response {gain_red:.3f}, blue response {gain_blue:.3f})")


def _weights(names: list[str], weights: np.ndarray) -> dict[str, float]:
    return {n: round(float(w), 4) for n, w in zip(names, weights, strict=True) if round(float(w), 4) > 0}


def write_outputs(state: _State, out: Path, log: Callable[[str], None]) -> dict[str, Any]:
    """The final meta-game, the populations, the mixtures, the league and the record (see the module docstring)."""
    cfg = state.cfg
    table = payoff_table(state)
    solution = solve_matrix_game(table)
    (out / "population").mkdir(parents=True, exist_ok=True)
    files = {}
    for name, policy in state.policies.items():
        files[name] = str(save_policy(out / "population" / f"{name}.npz", policy.layers, policy.meta).relative_to(out))
    specs = {n: str(out / files[n]) if n in files else n for n in [*state.red, *state.blue]}
    red_mix = MixturePolicy([specs[n] for n in state.red], solution.rows, "red", seed=cfg.seed, name="red_mixture")
    blue_mix = MixturePolicy([specs[n] for n in state.blue], solution.columns, "blue", seed=cfg.seed,
                             name="blue_mixture")
    red_mix.save(out / "red.mixture.json")
    blue_mix.save(out / "blue.mixture.json")
    record: dict[str, Any] = {"config": asdict(cfg), "dynamics": state.dynamics, "history": state.history, "red": state.red, "blue": state.blue,
                              "payoff_table": table.tolist(), "value": solution.value,
                              "red_mixture": _weights(state.red, solution.rows),
                              "blue_mixture": _weights(state.blue, solution.columns)}
    if cfg.league_episodes > 0:
        league = final_league(state, red_mix, blue_mix)
        league.write(out)
        record["league"] = league.value()
        log(league.to_markdown())
    plot_progress(state.history, out / "progress.png")
    (out / "population.json").write_text(json.dumps(record, indent=2) + "\n")
    return record


def final_league(state: _State, red_mix: MixturePolicy, blue_mix: MixturePolicy) -> LeagueResult:
    """Both populations and both mixtures on the held-out seeds ``0 ..``, under the run's coast."""
    cfg = state.cfg
    policies = {**state.policies, "red_mixture": red_mix, "blue_mixture": blue_mix}
    red, blue = [*state.red, "red_mixture"], [*state.blue, "blue_mixture"]
    tick = time.perf_counter()
    pairs = [play_pair(policies.get(r, r), policies.get(b, b), cfg.league_episodes, 0, state.game, cfg.threads,
                       names=(r, b), dynamics=state.dynamics) for r in red for b in blue]
    return LeagueResult(scenario=cfg.scenario, episodes=cfg.league_episodes, seed=0, settings=state.game, pursuers=red,
                        evaders=blue, pairs=pairs, wall_time_s=time.perf_counter() - tick)


def plot_progress(history: list[dict[str, Any]], path: Path) -> None:
    """The meta-game's value and the exploitability estimate per iteration (matplotlib, headless)."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(6.5, 3.8))
    try:
        its = [h["iteration"] for h in history]
        ax.plot(its, [h["exploitability"] for h in history], marker="o", color="black", label="exploitability (NashConv)")
        for side in ("red", "blue"):
            ax.plot(its, [h[f"{side}_gain"] for h in history], ls="--", marker=".", color=f"tab:{side}",
                    label=f"{side} response's gain")
        ax.plot(its, [h["value"] for h in history], marker="s", color="tab:purple", label="meta-game value (capture rate)")
        ax.set_xlabel("iteration")
        ax.set_ylabel("capture-rate points")
        ax.set_ylim(0, 1)
        ax.set_title("policy-space response oracles: value and exploitability")
        ax.legend(loc="best", fontsize=8)
        fig.tight_layout()
        fig.savefig(path, dpi=120)
    finally:
        plt.close(fig)


def train_population(config: PopulationConfig, out: str | Path, log: Callable[[str], None] = print) -> dict[str, Any]:
    """Run the population trainer (see the module docstring) and write its outputs under ``out``."""
    out_dir = Path(out)
    out_dir.mkdir(parents=True, exist_ok=True)
    state = _State(config, scenario_settings(config.scenario), scenario_dynamics(config.scenario, config.dynamics),
                   red=list(config.pursuers), blue=list(config.evaders))
    for it in range(config.iterations):
        iterate(state, it, log)
    return write_outputs(state, out_dir, log)
