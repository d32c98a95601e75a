"""rgb_array rendering of both environments and the reusable plotting function."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ryn import PursuerEnv, PursuitEvasionEnv
from ryn.render import draw_relative_trajectory

TAB_RED = np.array([214, 39, 40])  # matplotlib "tab:red", the colour of red's path


def red_pixels(frame: np.ndarray) -> int:
    return int(np.sum(np.all(np.abs(frame.astype(int) - TAB_RED) < 30, axis=-1)))


def pursuit_frames() -> list[np.ndarray]:
    env = PursuitEvasionEnv(render_mode="rgb_array")
    env.reset(seed=6)
    frames = [env.render()]
    for _ in range(40):
        env.step({"red_sat": np.array([0.0, 1.0, 0.0])})
    frames.append(env.render())
    env.close()
    env.close()  # closing twice is allowed
    return frames


def pursuer_frames() -> list[np.ndarray]:
    env = PursuerEnv(render_mode="rgb_array")
    env.reset(seed=6)
    frames = [env.render()]
    for _ in range(40):
        env.step(np.array([0.0, 1.0, 0.0]))
    frames.append(env.render())
    env.close()
    return frames


@pytest.mark.parametrize("make_frames", [pursuit_frames, pursuer_frames], ids=["parallel-env", "pursuer-env"])
def test_rgb_frames_follow_the_episode(make_frames) -> None:
    first, later = make_frames()
    for frame in (first, later):
        assert frame.ndim == 3 and frame.shape[2] == 3 and frame.dtype == np.uint8
        assert frame.flags.c_contiguous
    assert first.shape == later.shape
    assert not np.array_equal(first, later)
    assert red_pixels(later) > red_pixels(first)  # the path has grown


@pytest.mark.parametrize("env_class", [PursuitEvasionEnv, PursuerEnv])
def test_render_modes(env_class) -> None:
    env = env_class()
    env.reset(seed=0)
    with pytest.warns(UserWarning, match="render_mode"):
        assert env.render() is None
    with pytest.raises(ValueError, match="render_mode"):
        env_class(render_mode="human")


def test_plot_on_callers_figure() -> None:
    """The CLI can draw on a figure of its own: empty, 2-column and 3-column paths."""
    figure = Figure(figsize=(4, 3), dpi=50)
    canvas = FigureCanvasAgg(figure)
    for path in (np.empty((0, 3)), np.array([[1.0, 8.0], [0.5, 6.0]]), np.array([[1.0, 8.0, 0.1]])):
        figure.clear()
        ax = figure.add_subplot()
        draw_relative_trajectory(ax, path, capture_distance=5.0, time_s=120.0)
        canvas.draw()
        assert "t = 120 s" in ax.get_title()
        assert ax.get_xlim()[1] >= 5.0  # the capture circle is in view
    with pytest.raises(ValueError, match="shape"):
        draw_relative_trajectory(figure.add_subplot(), np.zeros(3), 5.0, 0.0)


def test_rendering_leaves_pyplot_alone() -> None:
    code = (
        "import sys, numpy as np\n"
        "from ryn import PursuitEvasionEnv\n"
        "env = PursuitEvasionEnv(render_mode='rgb_array')\n"
        "env.reset(seed=0)\n"
        "assert env.render().dtype == np.uint8\n"
        "print('matplotlib.pyplot' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"
