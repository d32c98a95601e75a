"""How the scripted game's value moves with red's budget, scenario by scenario.

For every scenario and every red budget (a multiple of blue's), the league of every built-in pursuer
against every built-in evader is played on the held-out seeds (1000 episodes per pair by default) and
the value of its table recorded: each side's pure guarantee and the value over mixed strategies with
its simultaneous 95 % interval (:meth:`ryn.league.LeagueResult.value`). The curves show where each
scenario's balance lies and how steep the knife edge is; they are the value of the game the scripts
play, which learned policies may move (``ryn population`` estimates the game's own).

Writes ``value_curves.json`` and ``value_curves.png`` (one panel per scenario) to ``--out``.

    python examples/value_curves.py [--out out/value_curves] [--episodes 1000] [--threads 2]
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path
from typing import Any

from ryn.league import play
from ryn.scenarios import SCENARIOS, scenario_settings
from ryn.settings import settings_interface

#: Red's budget as a multiple of blue's.
RATIOS = (0.98, 1.0, 1.01, 1.02, 1.03, 1.05, 1.08, 1.12)


def curve(scenario: str, episodes: int, threads: int) -> list[dict[str, Any]]:
    """One scenario's points: red's budget (km/s and ratio) with the value block of its league."""
    blue_dv = settings_interface(scenario_settings(scenario)).getFloat("dv_init_blue")
    points = []
    for ratio in RATIOS:
        red_dv = round(blue_dv * ratio, 6)
        league = play(episodes=episodes, scenario=scenario, settings={"dv_init_red": red_dv}, threads=threads)
        value = league.value()
        points.append({"ratio": ratio, "dv_init_red": red_dv, "dv_init_blue": blue_dv, **value})
        print(f"{scenario:11s} red {red_dv:.4f} km/s (x{ratio:.2f}): mixed {100 * value['mixed_value']:5.1f} % "
              f"[{100 * value['mixed_value_interval'][0]:.1f}, {100 * value['mixed_value_interval'][1]:.1f}], "
              f"pure {100 * value['pursuer_guarantee']:.1f} / {100 * value['evader_guarantee']:.1f}", flush=True)
    return points


def plot(curves: dict[str, list[dict[str, Any]]], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(curves)
    cols = 4
    rows = (len(names) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(3.2 * cols, 2.8 * rows), sharey=True, squeeze=False)
    for ax, name in zip(axes.flat, names):
        pts = curves[name]
        x = [p["ratio"] for p in pts]
        mixed = [100 * p["mixed_value"] for p in pts]
        low = [100 * p["mixed_value_interval"][0] for p in pts]
        high = [100 * p["mixed_value_interval"][1] for p in pts]
        ax.fill_between(x, low, high, alpha=0.25, color="tab:blue", linewidth=0)
        ax.plot(x, mixed, "o-", color="tab:blue", markersize=3, label="mixed value")
        ax.plot(x, [100 * p["pursuer_guarantee"] for p in pts], "--", color="tab:red", label="red's pure guarantee")
        ax.plot(x, [100 * p["evader_guarantee"] for p in pts], ":", color="tab:green", label="blue's pure guarantee")
        ax.axhline(50, color="grey", linewidth=0.5)
        ax.set_title(name, fontsize=10)
        ax.set_xlabel("red budget / blue budget", fontsize=8)
        ax.tick_params(labelsize=7)
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    axes[0][0].set_ylabel("capture rate %", fontsize=8)
    axes[0][0].legend(fontsize=6, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=150)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out/value_curves")
    parser.add_argument("--episodes", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=0)
    # balanced differs from default in red's budget alone, which the curve sweeps.
    parser.add_argument("--scenarios", default=",".join(n for n in SCENARIOS if n != "balanced"))
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    curves = {name: curve(name, args.episodes, args.threads) for name in args.scenarios.split(",")}
    (out / "value_curves.json").write_text(json.dumps({"episodes": args.episodes, "ratios": RATIOS, "curves": curves},
                                                      indent=1))
    plot(curves, out / "value_curves.png")
    print(f"wrote {out / 'value_curves.json'} and {out / 'value_curves.png'}")


if __name__ == "__main__":
    main()
