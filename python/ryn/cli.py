"""The ``ryn`` command (also ``python -m ryn``).

``ryn rollout`` plays episodes of a scripted pursuer against an evader, shows a progress bar, prints a
summary table and writes ``summary.json`` with two PNG plots. Usage errors (unknown option, unknown
settings key, a value that does not parse or that validation refuses) end with one line on stderr and
exit status 2.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path

from .policies import EVADERS, PURSUERS

__all__ = ["main", "build_parser"]

PROG = "ryn"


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
    parser = _Parser(prog=PROG, description="Two-satellite pursuit-evasion in Earth orbit.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    run = commands.add_parser(
        "rollout",
        help="play episodes of a scripted pursuer against an evader and summarise them",
        description=(
            "Play episodes of a scripted red pursuer against a blue evader on the simulator, print a "
            "summary and write summary.json, trajectory.png and distance.png. Episode k uses "
            "random_seed = SEED + k, so each one can be replayed alone."
        ),
    )
    run.add_argument("--episodes", type=_positive_int, default=20, metavar="N", help="number of episodes (default 20)")
    run.add_argument("--pursuer", choices=PURSUERS, default="hill", help="red policy (default hill)")
    run.add_argument("--evader", choices=EVADERS, default="passive", help="blue policy (default passive)")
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
                     help="output directory (default out/rollout)")
    run.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    return parser


def _rollout(args: argparse.Namespace) -> int:
    from .rollout import SettingsError, format_summary, rollout

    overrides = dict(args.overrides)
    try:
        summary = rollout(
            episodes=args.episodes,
            pursuer=args.pursuer,
            evader=args.evader,
            seed=args.seed,
            overrides=overrides,
            progress=not args.no_progress,
        )
    except SettingsError as exc:
        raise _UsageError(str(exc)) from None

    print(format_summary(summary))
    out: Path = args.out
    out.mkdir(parents=True, exist_ok=True)
    written = [out / "summary.json"]
    written[0].write_text(json.dumps(summary.to_dict(), indent=2) + "\n", encoding="utf-8")
    try:
        from .plots import plot_distances, plot_relative_trajectory
    except ImportError:
        print(f"{PROG} rollout: note: matplotlib is not installed; no plots (pip install 'ryn[rl]')", file=sys.stderr)
    else:
        written.append(plot_relative_trajectory(summary.results[0], summary.capture_distance_km, out / "trajectory.png"))
        written.append(plot_distances(summary.results, summary.capture_distance_km, out / "distance.png"))
    print("wrote " + ", ".join(str(p) for p in written))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``ryn`` command with ``argv`` (default: ``sys.argv[1:]``); returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # argparse: --help (0) or a usage error (2), already reported
        return exc.code if isinstance(exc.code, int) else 2
    try:
        return _rollout(args)
    except _UsageError as exc:
        print(f"{PROG} {args.command}: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except (RuntimeError, ValueError, OSError) as exc:
        message = " ".join(str(exc).split())
        print(f"{PROG} {args.command}: error: {type(exc).__name__}: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
