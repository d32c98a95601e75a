"""Milliseconds per rgb_array frame of RelativeTrajectoryRenderer, three ways, measured in one run.

* ``rebuild``: a new axes and new artists every frame (figure cleared, drawn from scratch), 640x480,
  the way frames were made before the renderer kept its artists;
* ``full``: the renderer with ``blit=False``, reusing its artists but drawing the whole figure;
* ``blit``: the renderer as the environments use it (cached background, only the moving artists drawn).

Each repeat plays the same growing path (up to 360 points, one episode of the default settings) to
every variant in turn, so a change of machine load hits all of them alike; the figure printed is the
median over all frames of all repeats. ``--env`` also times ``PursuitEvasionEnv.render()`` along a
real episode (path copy included). The load average is printed before and after.

    python bench/render_bench.py [--frames N] [--repeats R] [--env]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import time
from collections.abc import Callable

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ryn.render import RelativeTrajectoryRenderer, draw_relative_trajectory

CAPTURE_KM = 5.0  # default capture distance
STEP_S = 10.0  # default time step
PATH_POINTS = 361  # the first observation and 360 steps


def episode_path() -> np.ndarray:
    """A path that starts 20 km along-track, swings out to about 45 km and closes in (km, blue's LVLH)."""
    s = np.linspace(0.0, 1.0, PATH_POINTS)
    along = 20.0 + 25.0 * np.sin(np.pi * s) - 17.0 * s
    radial = 6.0 * np.sin(3.0 * np.pi * s)
    return np.stack([radial, along, np.zeros_like(s)], axis=1)


class Rebuild:
    """Frames made by clearing the figure and drawing everything anew each time."""

    def __init__(self) -> None:
        self.figure = Figure(figsize=(6.4, 4.8), dpi=100)
        self.canvas = FigureCanvasAgg(self.figure)

    def render(self, path: np.ndarray, capture_distance: float, time_s: float) -> np.ndarray:
        self.figure.clear()
        draw_relative_trajectory(self.figure.add_subplot(), path, capture_distance, time_s)
        self.canvas.draw()
        return np.asarray(self.canvas.buffer_rgba())[:, :, :3].copy()

    def close(self) -> None:
        self.figure.clear()


def frame_times(make: Callable[[], object], path: np.ndarray, counts: np.ndarray) -> list[float]:
    """Seconds per frame for frames showing the first ``counts[i]`` points of ``path``."""
    renderer = make()
    times = []
    for k in counts:
        start = time.perf_counter()
        renderer.render(path[:k], CAPTURE_KM, STEP_S * max(int(k) - 1, 0))  # type: ignore[attr-defined]
        times.append(time.perf_counter() - start)
    renderer.close()  # type: ignore[attr-defined]
    return times


def env_render_times(steps: int) -> list[float]:
    """Seconds per PursuitEvasionEnv.render() call, one call after reset and after each step."""
    from ryn import PursuitEvasionEnv

    env = PursuitEvasionEnv(render_mode="rgb_array")
    env.reset(seed=0)
    rng = np.random.default_rng(0)
    times = []
    for _ in range(steps):
        start = time.perf_counter()
        env.render()
        times.append(time.perf_counter() - start)
        env.step({name: rng.uniform(-1.0, 1.0, 3) for name in env.agents})
        if not env.agents:
            env.reset()
    env.close()
    return times


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--frames", type=int, default=200, help="frames per repeat (path prefixes)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--env", action="store_true", help="also time env.render() along real episodes")
    args = parser.parse_args()

    path = episode_path()
    counts = np.linspace(0, PATH_POINTS, args.frames).round().astype(int)  # an empty path first
    variants: dict[str, Callable[[], object]] = {
        "rebuild": Rebuild,
        "full": lambda: RelativeTrajectoryRenderer(blit=False),
        "blit": RelativeTrajectoryRenderer,
    }
    print(f"load before: {uptime()}")
    times: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(args.repeats):
        for name, make in variants.items():
            times[name] += frame_times(make, path, counts)
    if args.env:
        times["env.render"] = []
        for _ in range(args.repeats):
            times["env.render"] += env_render_times(args.frames)
    print(f"load after:  {uptime()}")
    print(f"{'variant':<12}{'median ms':>11}{'p90 ms':>9}{'max ms':>9}  ({args.frames} frames x {args.repeats})")
    for name, seconds in times.items():
        ms = np.array(seconds) * 1e3
        print(f"{name:<12}{statistics.median(ms):>11.2f}{np.percentile(ms, 90):>9.2f}{ms.max():>9.2f}")


if __name__ == "__main__":
    main()
