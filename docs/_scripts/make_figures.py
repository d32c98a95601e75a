"""Draw the figures of the site and the README (docs/images/) from fixed seeds.

    .venv/bin/python docs/_scripts/make_figures.py [--only NAME ...]

trajectory.png  the first episode of hill against random, seed 42
distance.png    200 episodes of hill against random, seeds 42..241
league.png      the balanced league of the built-in policies, 1000 episodes per pair, seeds 0..999
progress.png    self-play's progress, from docs/data/selfplay_progress.json (a short run's record)
frame.png       a render frame of EvaderEnv (hill pursuer, seed 1) after blue burned cross-track
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np

DOCS = Path(__file__).resolve().parents[1]
IMAGES = DOCS / "images"
#: The scripted guarantees of the balanced league (seeds 0..999), the progress figure's references.
REFERENCE = {"red": 0.523, "blue": 0.523}


def trajectory() -> None:
    from ryn.plots import plot_relative_trajectory
    from ryn.rollout import plan_rollout

    summary = plan_rollout(1, pursuer="hill", evader="random", seed=42).run()
    plot_relative_trajectory(summary, IMAGES / "trajectory.png")


def distance() -> None:
    from ryn.plots import plot_distances
    from ryn.rollout import rollout

    plot_distances(rollout(200, pursuer="hill", evader="random", seed=42), IMAGES / "distance.png")


def league() -> None:
    from ryn import league as play

    play.play(scenario="balanced", episodes=1000, seed=0).heatmap(IMAGES / "league.png")


def progress() -> None:
    from ryn.selfplay.evaluation import plot_progress

    history = json.loads((DOCS / "data" / "selfplay_progress.json").read_text())
    plot_progress(history, IMAGES / "progress.png", REFERENCE, episodes=500)


def frame() -> None:
    from matplotlib.image import imsave

    from ryn import EvaderEnv

    env = EvaderEnv(pursuer="hill", render_mode="rgb_array")
    env.reset(seed=1)
    terminated = truncated = False
    while not (terminated or truncated):
        _, _, terminated, truncated, _ = env.step(np.array([0.0, 0.0, 1.0]))
    imsave(IMAGES / "frame.png", env.render())
    env.close()


FIGURES = {"trajectory": trajectory, "distance": distance, "league": league, "progress": progress, "frame": frame}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", nargs="+", choices=list(FIGURES), default=list(FIGURES))
    args = parser.parse_args()
    IMAGES.mkdir(exist_ok=True)
    for name in args.only:
        FIGURES[name]()
        print(f"wrote {IMAGES / name}.png")


if __name__ == "__main__":
    main()
