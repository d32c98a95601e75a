"""Pages the site builds from the code itself (run by the gen-files plugin at every build):

- ``reference/settings.md``: every settings key from the core's own table
  (``_ryn_py.RYNSettings.table()``), the keys that change nothing in a section of their own;
- ``reference/cli.md``: the ``ryn`` command's options, read from its argument parser;
- ``assets/replay.html``: an interactive replay (``ryn.replay``) of a short rollout.

The functions return the pages' text, so the tests can read them without a build.
"""

from __future__ import annotations

import argparse
import tempfile
from collections.abc import Iterable
from pathlib import Path

#: Words of the core's description of a key that reads nothing into the game.
INERT_ROLES = ("not read by any computation", "validated only", "not part of the step reward")

#: The rollout of the site's replay.
REPLAY = {"episodes": 5, "pursuer": "hill", "evader": "random", "seed": 42}


def is_inert(role: str) -> bool:
    """Whether the core says a key with this role changes nothing in the game."""
    return any(words in role for words in INERT_ROLES)


def _settings_rows(rows: Iterable[object]) -> list[str]:
    lines = ["| key | type | default | unit | what reads it |", "|---|---|---|---|---|"]
    for info in rows:
        lines.append(f"| `{info.key}` | {info.type} | {info.default} | {info.unit or '-'} | {info.role} |")
    return lines


def settings_page() -> str:
    """The settings reference, from the core's table."""
    import _ryn_py

    table = list(_ryn_py.RYNSettings.table())
    live = [info for info in table if not is_inert(info.role)]
    inert = [info for info in table if is_inert(info.role)]
    lines = [
        "# Settings",
        "",
        "Every key of the core's settings, as `_ryn_py.RYNSettings.table()` lists them (type, default as",
        "stored, unit, what reads it); this page is generated from that table at every build. Float",
        "settings are 32-bit floats; validation refuses non-finite values and the ranges it checks.",
        "",
        "Settings reach the game from Python (`settings=` of the environments, `options={\"settings\": ...}`",
        "of `reset`, `ryn.scenarios`) and from the command line (`--set KEY=VALUE`), all read by one parser:",
        "an int key takes an `int` (or numpy integer) that fits 32 bits, a float key any finite number that",
        "fits a 32-bit float, and either takes text that parses whole as such a number (`\"7\"`, `\"2.5\"`,",
        "`\"1e-3\"`). Anything else (`\"seven\"`, `\"5 s\"`, `3.5` for an int key, `True`, `None`) raises one",
        "`ValueError` or `TypeError` naming the key and the type it expects, and an unknown key names the",
        "closest valid one (`unknown settings key 'capture_distanse'; did you mean 'capture_distance'?`).",
        "`RYNSettings.set_string` keeps the core's own reading of text.",
        "",
        "## Keys that shape the game",
        "",
        *_settings_rows(live),
        "",
        "## Keys that change nothing",
        "",
        f"These {len(inert)} keys are stored, copied and (some) validated, but no computation of the game reads",
        "them: setting them changes no episode, observation or reward.",
        "",
        *_settings_rows(inert),
        "",
    ]
    return "\n".join(lines)


def _option_row(action: argparse.Action) -> str | None:
    if isinstance(action, argparse._HelpAction) or action.help == argparse.SUPPRESS:
        return None
    flags = ", ".join(f"`{flag}`" for flag in action.option_strings) or f"`{action.dest}`"
    if action.metavar and action.option_strings:
        flags += f" `{action.metavar}`"
    elif action.choices and action.option_strings:
        flags += " `{" + ",".join(str(c) for c in action.choices) + "}`"
    text = " ".join((action.help or "").split()).replace("|", "\\|")
    return f"| {flags} | {text} |"


def cli_page() -> str:
    """The command-line reference, from the ``ryn`` command's parser."""
    from ryn import cli

    parser = cli.build_parser()
    subcommands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    lines = [
        "# Command line",
        "",
        "The `ryn` command (also `python -m ryn`); this page is generated from its argument parser at every",
        "build. `ryn --version` prints the version.",
        "",
        "Exit statuses, for every command:",
        "",
        "| status | when |",
        "|---|---|",
        "| 0 | everything was played and written |",
        "| 1 | the simulator or a write failed during the run (one line on stderr) |",
        "| 2 | a usage error, reported on one line before any episode runs: an unknown option or policy, an "
        "unknown settings key, a value that does not parse or that validation refuses, an unusable `--out` |",
        "| 130 | interrupted by Ctrl-C (a rollout keeps and writes the episodes finished so far) |",
        "",
    ]
    for name, sub in subcommands.choices.items():
        lines += [f"## `ryn {name}`", "", " ".join((sub.description or "").split()), "", "| option | meaning |",
                  "|---|---|"]
        lines += [row for action in sub._actions if (row := _option_row(action)) is not None]
        lines.append("")
    return "\n".join(lines)


def replay_html() -> bytes:
    """The replay of :data:`REPLAY`, as the HTML file ``ryn rollout --html`` writes."""
    from ryn.replay import write_replay
    from ryn.rollout import rollout

    summary = rollout(REPLAY["episodes"], pursuer=REPLAY["pursuer"], evader=REPLAY["evader"], seed=REPLAY["seed"])
    with tempfile.TemporaryDirectory() as folder:
        return write_replay(summary, Path(folder) / "replay.html").read_bytes()


def main() -> None:
    import mkdocs_gen_files

    with mkdocs_gen_files.open("reference/settings.md", "w") as page:
        page.write(settings_page())
    with mkdocs_gen_files.open("reference/cli.md", "w") as page:
        page.write(cli_page())
    with mkdocs_gen_files.open("assets/replay.html", "wb") as page:
        page.write(replay_html())


if __name__ in ("__main__", "<run_path>"):
    main()
