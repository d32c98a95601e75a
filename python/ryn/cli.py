"""The ``ryn`` command (also ``python -m ryn``).

``ryn rollout`` plays episodes of a scripted pursuer against an evader, shows a progress bar, prints a
summary table and writes ``summary.json`` with two PNG plots (and, with ``--html``, the interactive
replay ``replay.html`` of :mod:`ryn.replay`).

``ryn league`` plays every pursuer against every evader on the C++ batch over a fixed seed set and
writes ``league.json``, ``league.md`` and a heat-map ``league.png`` (see :mod:`ryn.league`).

``ryn train`` trains red, blue or both by self-play (:mod:`ryn.selfplay`; needs PyTorch, imported only
by this command) and plays the league with the trained agents.

Exit statuses: 0 when everything was written; 1 when the simulator or a write failed during the run;
2 for a usage error (unknown option, unknown settings key, a value that does not parse or that
validation refuses, an output directory that cannot be used), reported on one line on stderr before
any episode runs; 130 after Ctrl-C. Ctrl-C during the episodes keeps the episodes finished so far:
their summary (marked ``"interrupted": true``) and plots are written before the command stops.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from . import __version__

if TYPE_CHECKING:
    from .rollout import RolloutSummary

__all__ = ["main", "build_parser", "EXIT_OK", "EXIT_FAILURE", "EXIT_USAGE", "EXIT_INTERRUPTED"]

PROG = "ryn"

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
#: 128 + SIGINT, what a shell reports for a command stopped by Ctrl-C.
EXIT_INTERRUPTED = 130


class _UsageError(Exception):
    """Bad command-line input; reported on one line with exit status 2."""


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _key_value(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key.strip():
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    return key.strip(), value.strip()


class _Parser(argparse.ArgumentParser):
    """argparse that reports errors on a single line (the usage text goes to ``--help`` only)."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``ryn`` command."""
    # Imported here rather than at module level, so that Ctrl-C during this import (numpy) is
    # caught by main() like any other interruption at start-up.
    parser = _Parser(
        prog=PROG,
        description="Two-satellite pursuit-evasion in Earth orbit.",
        epilog="exit status: 0 done, 1 run failed, 2 usage error, 130 interrupted (Ctrl-C)",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    _add_rollout(commands)
    _add_league(commands)
    _add_train(commands)
    _add_exploit(commands)
    _add_population(commands)
    return parser


def _add_rollout(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    from _ryn_py import policy_names

    from .scenarios import SCENARIOS

    pursuers, evaders = policy_names("pursuer"), policy_names("evader")
    run = commands.add_parser(
        "rollout",
        help="play episodes of a pursuer against an evader and summarise them",
        description=(
            "Play episodes of a red pursuer against a blue evader on the simulator, print a "
            "summary and write summary.json, trajectory.png and distance.png. Episode k uses "
            "random_seed = SEED + k, so each one can be replayed alone. Ctrl-C during the episodes "
            "writes the results of the finished ones, marked as interrupted, and exits with status 130."
        ),
    )
    run.add_argument("--episodes", type=_positive_int, default=20, metavar="N", help="number of episodes (default 20)")
    run.add_argument("--pursuer", default="hill", metavar="NAME",
                     help=f"red policy: {', '.join(pursuers)}, a trained policy's .npz / SB3 .zip, or "
                          "module:callable (default hill)")
    run.add_argument("--evader", default="passive", metavar="NAME",
                     help=f"blue policy: {', '.join(evaders)}, a trained policy's .npz / SB3 .zip, or "
                          "module:callable (default passive)")
    run.add_argument(
        "--seed", type=int, default=None, metavar="S",
        help="seed of the first episode (default: the random_seed setting, 42)",
    )
    run.add_argument(
        "--set", dest="overrides", type=_key_value, action="append", default=[], metavar="KEY=VALUE",
        help=("override a settings key, e.g. --set capture_distance=3 (repeatable); random_seed, year, month, "
              "day, hour and minute take integers, every other key a number"),
    )
    run.add_argument("--out", type=Path, default=Path("out/rollout"), metavar="DIR",
                     help="output directory, created when missing; checked before the first episode "
                          "(default out/rollout)")
    run.add_argument("--scenario", choices=list(SCENARIOS), default="default",
                     help="settings bundle of ryn.scenarios written before --set (default: default)")
    run.add_argument("--html", action="store_true",
                     help="also write replay.html, an interactive 3D replay of the first episodes that opens in a "
                          "browser without a network (needs plotly)")
    run.add_argument("--no-progress", action="store_true", help="do not show the progress bar")


def _add_league(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    from _ryn_py import policy_names

    from .league import DEFAULT_EPISODES, DEFAULT_SEED
    from .scenarios import SCENARIOS

    pursuers, evaders = policy_names("pursuer"), policy_names("evader")
    league = commands.add_parser(
        "league",
        help="play every pursuer against every evader and write the capture-rate table",
        description=(
            "Play every pursuer against every evader on the C++ batch, EPISODES episodes per pair with "
            "random_seed = SEED .. SEED + EPISODES - 1 (the same starting geometries for every pair), and "
            "write league.json, league.md and league.png. A policy is a built-in name, a checkpoint (.npz, SB3 "
            ".zip) or module:callable (a factory of a policy, see ryn.policy). Seeds 0..99999 are kept for "
            "evaluation."
        ),
    )
    league.add_argument("--pursuers", type=_name_list, default=None, metavar="A,B",
                        help=f"red policies (default: all built-ins, {','.join(pursuers)})")
    league.add_argument("--evaders", type=_name_list, default=None, metavar="A,B",
                        help=f"blue policies (default: all built-ins, {','.join(evaders)})")
    league.add_argument("--episodes", type=_positive_int, default=DEFAULT_EPISODES, metavar="N",
                        help=f"episodes per pair (default {DEFAULT_EPISODES})")
    league.add_argument("--scenario", choices=list(SCENARIOS), default="default",
                        help="settings bundle of ryn.scenarios (default: default)")
    league.add_argument("--seed", type=_non_negative_int, default=DEFAULT_SEED, metavar="S",
                        help=f"seed of the first episode of every pair (default {DEFAULT_SEED})")
    league.add_argument("--set", dest="overrides", type=_key_value, action="append", default=[], metavar="KEY=VALUE",
                        help="override a settings key over the scenario's (repeatable)")
    _add_sensing(league, "every game")
    _add_randomize(league, "draw each game's values from ranges, the same draws for every pair", "")
    league.add_argument("--threads", type=_non_negative_int, default=0, metavar="T",
                        help="worker threads of the batch (default 0: the hardware's)")
    league.add_argument("--out", type=Path, default=Path("out/league"), metavar="DIR",
                        help="output directory, created when missing (default out/league)")
    league.add_argument("--no-progress", action="store_true", help="do not show the progress bar")


def _add_train(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    from _ryn_py import policy_names

    from .league import DEFAULT_EPISODES
    from .scenarios import SCENARIOS

    train = commands.add_parser(
        "train",
        help="train red and/or blue by self-play (needs PyTorch: the 'train' extra of ryn-orbit)",
        description=(
            "Train a pursuer (red), an evader (blue) or both by self-play with PPO against a pool of the "
            "other side's scripts and past selves, on training seeds from 1,000,000 (red's intercept base first "
            "learns, by an evolution strategy, how far to trust the direction blue keeps burning in). Writes "
            "trained_red.npz / "
            "trained_blue.npz (ryn.checkpoint), periodic checkpoints, progress.json / progress.png (each "
            "side's guarantee against the scripts over training time) and, at the end, the league with the "
            "trained agents (league.json, league.md, league.png)."
        ),
    )
    train.add_argument("--side", choices=["red", "blue", "both"], default="both", help="which side learns (default both)")
    train.add_argument("--minutes", type=_positive_float, default=25.0, metavar="M",
                       help="training time in minutes, evaluations excluded (default 25)")
    train.add_argument("--scenario", choices=list(SCENARIOS), default="balanced",
                       help="settings bundle of ryn.scenarios (default: balanced)")
    train.add_argument("--seed", type=_non_negative_int, default=0, metavar="S",
                       help="training seed: networks and training episodes (default 0)")
    train.add_argument("--envs", type=_positive_int, default=512, metavar="N",
                       help="copies per learner, shared among its opponents (default 512)")
    train.add_argument("--eval-episodes", type=_positive_int, default=500, metavar="N",
                       help="episodes per pair of the validation league played during training (default 500)")
    train.add_argument("--league-episodes", type=_non_negative_int, default=DEFAULT_EPISODES, metavar="N",
                       help=f"episodes per pair of the final league, seeds 0..N-1; 0 skips it (default {DEFAULT_EPISODES})")
    train.add_argument("--red-base", choices=[*policy_names("pursuer"), "none"], default="intercept", metavar="NAME",
                       help="red learns a correction to this built-in pursuer, or 'none' to learn from scratch "
                            "(default intercept)")
    train.add_argument("--evaders", type=_name_list, default=None, metavar="A,B",
                       help="evaders red also trains against, beyond the scripts (checkpoints or module:callable; "
                            "they join the final league)")
    train.add_argument("--pursuers", type=_name_list, default=None, metavar="A,B",
                       help="pursuers blue also trains against, beyond the scripts (as --evaders)")
    train.add_argument("--out", type=Path, default=Path("out/selfplay"), metavar="DIR",
                       help="output directory, created when missing (default out/selfplay)")
    train.add_argument("--no-progress", action="store_true", help="do not show the progress bar")


def _recipe_copies() -> str:
    from .exploit import RECIPES

    return " and ".join(f"{recipe.num_envs} for {side}" for side, recipe in RECIPES.items())


def _json_object(text: str) -> dict[str, Any]:
    """A JSON object given on the command line."""
    try:
        value = json.loads(text)
    except json.JSONDecodeError as e:
        raise argparse.ArgumentTypeError(f"not JSON: {e}") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError(f"expected a JSON object, got {text!r}")
    return value


def _sensing_spec(text: str) -> dict[str, Any]:
    """--sensing: a JSON object of ryn.settings.Sensing fields, checked at once."""
    from .settings import Sensing

    spec = _json_object(text)
    try:
        Sensing.of(spec)
    except (TypeError, ValueError) as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return spec


def _randomize_spec(text: str) -> Any:
    """--randomize: a name of ranges ('default') or a JSON object of them, checked at once."""
    from .randomization import check_randomize

    spec: Any = _json_object(text) if text.lstrip().startswith("{") else text
    try:
        check_randomize(spec)
    except (TypeError, ValueError) as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return spec


def _add_sensing(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("--sensing", type=_sensing_spec, default=None, metavar="JSON",
                        help=f"imperfect sensing of {what}, as a JSON object of ryn.settings.Sensing fields, "
                             "e.g. '{\"noise\": true, \"delay_steps\": 2}' (default: exact states)")


def _add_randomize(parser: argparse.ArgumentParser, what: str, after: str) -> None:
    parser.add_argument("--randomize", type=_randomize_spec, default=None, metavar="SPEC",
                        help=f"{what}: 'default' (ryn.randomization.DEFAULT_RANDOMIZATION) or a JSON object of "
                             f"ranges and scenarios{after}")


def _add_exploit(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    from .league import DEFAULT_EPISODES, DEFAULT_SEED
    from .scenarios import SCENARIOS

    run = commands.add_parser(
        "exploit",
        help="train a best response against a policy and report how much it gains over the best script",
        description=(
            "Train a best response (PPO from scratch, 'tracking' observation, outcome reward) against POLICY "
            "for --steps environment steps, then play it and every script of its side against POLICY on held-out "
            "seeds and print each one's capture rate with its 95 % interval and the exploitability estimate. "
            "Needs PyTorch. Writes exploit.json and the best response's checkpoint under --out."
        ),
    )
    run.add_argument("policy", metavar="POLICY",
                     help="the policy to exploit: a built-in name, a checkpoint, a .mixture.json or module:callable")
    run.add_argument("--side", choices=["red", "blue"], required=True, help="the side POLICY plays")
    run.add_argument("--steps", type=_positive_int, default=2_000_000, metavar="N",
                     help="the best response's training budget in environment steps (default 2,000,000)")
    run.add_argument("--episodes", type=_positive_int, default=DEFAULT_EPISODES, metavar="N",
                     help=f"evaluation episodes per pair (default {DEFAULT_EPISODES})")
    run.add_argument("--seed", type=_non_negative_int, default=DEFAULT_SEED, metavar="S",
                     help=f"first evaluation seed (default {DEFAULT_SEED}; seeds 0..99999 are held out)")
    run.add_argument("--scenario", choices=list(SCENARIOS), default="balanced",
                     help="settings bundle of ryn.scenarios (default: balanced)")
    run.add_argument("--envs", type=_positive_int, default=None, metavar="N",
                     help=f"training copies (default: the learning side's recipe's, {_recipe_copies()})")
    _add_sensing(run, "the game, in training and evaluation")
    _add_randomize(run, "train over randomised games", "; the held-out games stay the scenario's")
    run.add_argument("--out", type=Path, default=Path("out/exploit"), metavar="DIR",
                     help="output directory, created when missing (default out/exploit)")


def _add_population(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    from .scenarios import SCENARIOS

    run = commands.add_parser(
        "population",
        help="an approximate equilibrium: populations of both sides grown by best responses (needs PyTorch)",
        description=(
            "Policy-space response oracles: both sides' populations start with their scripts; each iteration "
            "solves the meta-game of the payoff table exactly and trains each side's best response (PPO, from "
            "scratch unless --warm-start; --steps env-steps, or --red-steps / --blue-steps) against the other's "
            "equilibrium mixture. Writes the populations, the "
            "mixtures (red.mixture.json, blue.mixture.json), population.json (value, payoff table, exploitability "
            "per iteration), the final league on held-out seeds and progress.png under --out."
        ),
    )
    run.add_argument("--iterations", type=_positive_int, default=4, metavar="N", help="iterations (default 4)")
    run.add_argument("--steps", type=_positive_int, default=2_000_000, metavar="N",
                     help="each best response's budget in environment steps (default 2,000,000)")
    for side in ("red", "blue"):
        run.add_argument(f"--{side}-steps", type=_positive_int, default=None, metavar="N",
                         help=f"{side}'s best responses' own budget in environment steps (default: --steps)")
    run.add_argument("--warm-start", action="store_true",
                     help="each response goes on training from its side's previous one rather than from scratch")
    run.add_argument("--scenario", choices=list(SCENARIOS), default="balanced",
                     help="settings bundle of ryn.scenarios (default: balanced)")
    run.add_argument("--eval-episodes", type=_positive_int, default=300, metavar="N",
                     help="episodes per pair of the payoff tables during training (default 300)")
    run.add_argument("--league-episodes", type=_non_negative_int, default=1000, metavar="N",
                     help="episodes per pair of the final league, seeds 0..N-1; 0 skips it (default 1000)")
    run.add_argument("--envs", type=_positive_int, default=None, metavar="N",
                     help=f"training copies (default: the learning side's recipe's, {_recipe_copies()})")
    run.add_argument("--seed", type=_non_negative_int, default=0, metavar="S", help="training seed (default 0)")
    _add_randomize(run, "train the best responses over randomised games",
                   "; the payoff tables and the league stay the scenario's")
    run.add_argument("--ray-address", default=None, metavar="ADDR",
                     help="run the best responses as tasks on this Ray cluster ('auto', 'local' or host:port)")
    run.add_argument("--out", type=Path, default=Path("out/selfplay"), metavar="DIR",
                     help="output directory, created when missing (default out/selfplay)")


def _population(args: argparse.Namespace) -> int:
    _require_torch("the population trainer needs")
    from .population import PopulationConfig, train_population

    out: Path = args.out
    _prepare_output_dir(out)
    config = PopulationConfig(scenario=args.scenario, iterations=args.iterations, br_steps=args.steps,
                              red_steps=args.red_steps, blue_steps=args.blue_steps, warm_start=args.warm_start,
                              num_envs=args.envs, eval_episodes=args.eval_episodes,
                              league_episodes=args.league_episodes, seed=args.seed, ray_address=args.ray_address,
                              randomize=args.randomize)
    record = train_population(config, out)
    print(f"value {record['value']:.3f}; exploitability by iteration "
          + ", ".join(f"{h['exploitability']:.3f}" for h in record["history"]))
    print(f"wrote {out}")
    return EXIT_OK


def _exploit(args: argparse.Namespace) -> int:
    _require_torch("a best response is trained with")
    from .checkpoint import save_policy
    from .exploit import exploit
    from .scenarios import scenario_settings

    _user_modules_importable()
    target = _resolved(args.policy, args.side, scenario_settings(args.scenario))
    out: Path = args.out
    _prepare_output_dir(out)
    result = exploit(target, args.side, args.steps, episodes=args.episodes, seed=args.seed, scenario=args.scenario,
                     num_envs=args.envs, sensing=args.sensing, randomize=args.randomize)
    for label, pair in (("best response", result.best_response), (f"best script ({result.script})", result.best_script)):
        low, high = pair.capture_rate_ci95
        print(f"{label:<28} capture rate {100 * pair.capture_rate:5.1f} % [{100 * low:.1f}, {100 * high:.1f}]")
    print(f"exploitability estimate      {100 * result.exploitability:.1f} points "
          f"({result.steps:,} env-steps, {result.train_seconds:.0f} s)")
    (out / "exploit.json").write_text(json.dumps({"policy": args.policy, **result.to_dict()}, indent=2) + "\n")
    policy = result.policy
    save_policy(out / "best_response.npz", policy.layers, policy.meta)
    print(f"wrote {out / 'exploit.json'}, {out / 'best_response.npz'}")
    return EXIT_OK


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}")
    return value


def _name_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected comma-separated names, got {text!r}")
    return names


def _prepare_output_dir(out: Path) -> None:
    """Create ``out`` if needed and make sure files can be written in it; :class:`_UsageError` if not."""
    try:
        is_file = out.exists() and not out.is_dir()
    except OSError as exc:  # e.g. a name too long for the file system
        raise _UsageError(f"--out {out}: cannot use the path ({exc.strerror or exc})") from None
    if is_file:
        raise _UsageError(f"--out {out}: exists and is not a directory")
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise _UsageError(f"--out {out}: cannot create the directory ({exc.strerror or exc})") from None
    try:
        with tempfile.TemporaryFile(dir=out, prefix=".ryn-write-check-"):
            pass
    except OSError as exc:
        raise _UsageError(f"--out {out}: cannot write in the directory ({exc.strerror or exc})") from None


def _write_results(summary: RolloutSummary, out: Path) -> list[Path]:
    """Write ``summary.json`` and, with matplotlib installed, the two plots; returns the paths."""
    written = [out / "summary.json"]
    written[0].write_text(json.dumps(summary.to_dict(), indent=2) + "\n", encoding="utf-8")
    try:
        from .plots import plot_distances, plot_relative_trajectory
    except ImportError:
        print(f"{PROG} rollout: note: matplotlib is not installed; no plots (pip install '.[rl]')", file=sys.stderr)
    else:
        written.append(plot_relative_trajectory(summary, out / "trajectory.png"))
        written.append(plot_distances(summary, out / "distance.png"))
    return written


def _require_torch(what: str) -> None:
    """A usage error naming ``what`` needs PyTorch (the trainer's dependency, imported only by the
    commands that train) when it is not installed."""
    try:
        import torch  # noqa: F401
    except ImportError:
        raise _UsageError(f"{what} PyTorch: install the 'train' extra of ryn-orbit "
                          "(pip install '.[train]' in its source tree)") from None


def _resolved(name: str, side: str, settings: Any) -> Any:
    """The policy ``name`` plays ``side`` with (:func:`ryn.loading.resolve_policy`), or a usage error
    of one line."""
    from .loading import resolve_policy

    try:
        return resolve_policy(name, side, settings)
    except (ValueError, OSError) as exc:
        raise _UsageError(" ".join(str(exc).split())) from None


def _user_modules_importable() -> None:
    """``module:callable`` names are looked up from the working directory too, as ``python -m`` does."""
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())


def _rollout(args: argparse.Namespace) -> int:
    from .rollout import RolloutInterrupted, SettingsError, format_summary, plan_rollout

    _user_modules_importable()
    try:
        plan = plan_rollout(
            episodes=args.episodes,
            pursuer=args.pursuer,
            evader=args.evader,
            seed=args.seed,
            overrides=dict(args.overrides),
            scenario=args.scenario,
        )
    except SettingsError as exc:
        raise _UsageError(str(exc)) from None
    if args.html:
        try:
            import plotly  # noqa: F401  (the replay's dependency; checked before any episode runs)
        except ImportError:
            raise _UsageError("--html needs plotly (pip install plotly)") from None
    out: Path = args.out
    _prepare_output_dir(out)

    try:
        summary = plan.run(progress=not args.no_progress)
    except RolloutInterrupted as stop:
        summary = stop.summary
    if summary.episodes == 0:
        print(f"{PROG} rollout: interrupted before the first episode finished; nothing written", file=sys.stderr)
        return EXIT_INTERRUPTED

    print(format_summary(summary))
    written = _write_results(summary, out)
    if args.html:
        from .replay import write_replay

        written.append(write_replay(summary, out / "replay.html"))
    print("wrote " + ", ".join(str(p) for p in written))
    if summary.interrupted:
        print(
            f"{PROG} rollout: interrupted after {summary.episodes} of {summary.episodes_requested} episodes; "
            f"wrote partial results to {out}",
            file=sys.stderr,
        )
        return EXIT_INTERRUPTED
    return EXIT_OK


def _league(args: argparse.Namespace) -> int:
    from _ryn_py import policy_names

    from . import league
    from .scenarios import scenario_settings
    from .settings import SettingsError, check_setting_key, parse_setting_value

    try:
        overrides = {key: parse_setting_value(check_setting_key(key), value) for key, value in args.overrides}
        settings = scenario_settings(args.scenario, overrides)
        league.check_settings(settings)
        league.check_ranges(args.randomize, settings)
    except (SettingsError, ValueError) as exc:
        raise _UsageError(" ".join(str(exc).split())) from None
    if args.seed + args.episodes > 2**31:
        raise _UsageError(f"seeds {args.seed}..{args.seed + args.episodes - 1} do not fit a 32-bit integer")
    _user_modules_importable()
    for names, side in ((args.pursuers, "red"), (args.evaders, "blue")):
        role = "pursuer" if side == "red" else "evader"
        builtins = policy_names(role)
        for name in names or []:
            if name not in builtins and ":" not in name and not name.endswith((".npz", ".zip")) and "/" not in name \
                    and not Path(name).is_file():
                raise _UsageError(
                    f"unknown {role} {name!r}; choose from {', '.join(builtins)}, a checkpoint path or module:callable"
                )
            _resolved(name, side, settings)
    out: Path = args.out
    _prepare_output_dir(out)
    result = league.play(
        pursuers=args.pursuers,
        evaders=args.evaders,
        episodes=args.episodes,
        scenario=args.scenario,
        seed=args.seed,
        settings=overrides,
        threads=args.threads,
        progress=not args.no_progress,
        sensing=args.sensing,
        randomize=args.randomize,
    )
    print(result.to_markdown(), end="")
    written = result.write(out)
    if not any(p.suffix == ".png" for p in written):
        print(f"{PROG} league: note: matplotlib is not installed; no league.png (pip install '.[rl]')", file=sys.stderr)
    print("wrote " + ", ".join(str(p) for p in written))
    return EXIT_OK


def _train(args: argparse.Namespace) -> int:
    _require_torch("training needs")
    from .scenarios import scenario_settings
    from .selfplay import SelfPlayConfig, self_play

    _user_modules_importable()
    for names, side in ((args.evaders, "blue"), (args.pursuers, "red")):
        for name in names or []:
            _resolved(name, side, scenario_settings(args.scenario))
    out: Path = args.out
    _prepare_output_dir(out)
    config = SelfPlayConfig(side=args.side, minutes=args.minutes, scenario=args.scenario, seed=args.seed,
                            num_envs=args.envs, eval_episodes=args.eval_episodes,
                            league_episodes=args.league_episodes, progress=not args.no_progress,
                            red_base=None if args.red_base == "none" else args.red_base,
                            extra_evaders=tuple(args.evaders or ()), extra_pursuers=tuple(args.pursuers or ()))
    record = self_play(config, out)
    summary = record.get("league", {}).get("guarantee") or (record["history"][-1]["guarantee"] if record["history"] else {})
    print("guarantee " + ", ".join(f"{side} {value:.3f}" for side, value in summary.items()))
    print(f"wrote {out}")
    return EXIT_OK


def _run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # argparse: --help or --version (0) or a usage error (2), already reported
        return exc.code if isinstance(exc.code, int) else EXIT_USAGE
    try:
        if args.command == "train":
            return _train(args)
        if args.command == "exploit":
            return _exploit(args)
        if args.command == "population":
            return _population(args)
        return _league(args) if args.command == "league" else _rollout(args)
    except _UsageError as exc:
        print(f"{PROG} {args.command}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except (RuntimeError, ValueError, OSError) as exc:
        message = " ".join(str(exc).split())
        print(f"{PROG} {args.command}: error: {type(exc).__name__}: {message}", file=sys.stderr)
        return EXIT_FAILURE


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``ryn`` command with ``argv`` (default: ``sys.argv[1:]``); returns the exit status."""
    try:
        return _run(argv)
    except KeyboardInterrupt:
        # Ctrl-C outside the episode loop (start-up, settings, writing): one line, no traceback.
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    raise SystemExit(main())
