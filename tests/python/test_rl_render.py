"""rgb_array rendering of both environments and the reusable plotting function."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ryn import PursuerEnv, PursuitEvasionEnv
from ryn.render import RelativeTrajectoryRenderer, draw_relative_trajectory, view_half_width

TAB_RED = np.array([214, 39, 40])  # matplotlib "tab:red", the colour of red's path
TAB_BLUE = np.array([31, 119, 180])  # matplotlib "tab:blue", the colour of blue and the capture circle
CAPTURE_KM = 5.0


def colour_mask(frame: np.ndarray, colour: np.ndarray) -> np.ndarray:
    return np.all(np.abs(frame.astype(int) - colour) < 30, axis=-1)


def red_pixels(frame: np.ndarray) -> int:
    return int(np.sum(colour_mask(frame, TAB_RED)))


def pursuit_frames() -> list[np.ndarray]:
    env = PursuitEvasionEnv(render_mode="rgb_array")
    env.reset(seed=6)
    frames = [env.render()]
    for _ in range(40):
        if not env.agents:  # red ran dry: the episode is over
            break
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
        assert ax.get_title(loc="right") == "t = 120 s"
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


def outward_path(points: int = 120, far_km: float = 100.0) -> np.ndarray:
    """A straight walk along-track from 3 km to ``far_km`` (radial 0), columns radial, along-track, normal."""
    along = np.linspace(3.0, far_km, points)
    return np.stack([np.zeros(points), along, np.zeros(points)], axis=1)


def point(radial_km: float, along_km: float) -> np.ndarray:
    return np.array([[radial_km, along_km, 0.0]])


@pytest.fixture
def renderer():
    r = RelativeTrajectoryRenderer()
    yield r
    r.close()


@pytest.mark.parametrize(
    "path",
    [np.empty((0, 3)), np.empty((0, 2)), [[1.0, 8.0, 0.1]], [[1.0, 8.0], [0.5, 6.0]], outward_path()],
    ids=["empty", "empty-2-columns", "one-point", "2-columns", "many-points"],
)
def test_frame_contract(renderer, path) -> None:
    frame = renderer.render(path, CAPTURE_KM, 30.0)
    assert frame.shape == (480, 480, 3) and frame.dtype == np.uint8 and frame.flags.c_contiguous
    assert colour_mask(frame, TAB_BLUE).any()  # blue and the capture circle are always drawn
    again = renderer.render(point(0.0, 2.0), CAPTURE_KM, 40.0)
    assert not np.array_equal(frame, again)
    assert np.array_equal(frame, RelativeTrajectoryRenderer().render(path, CAPTURE_KM, 30.0))  # no aliasing


def test_frame_geometry(renderer) -> None:
    """Red's marker lands where its LVLH position says, on equal scales, with the capture circle around blue."""
    empty = renderer.render(np.empty((0, 3)), CAPTURE_KM, 0.0)

    def marker_centre(radial_km: float, along_km: float) -> np.ndarray:
        changed = np.argwhere(np.any(renderer.render(point(radial_km, along_km), CAPTURE_KM, 0.0) != empty, axis=-1))
        return changed.mean(axis=0)  # (row, column)

    origin = marker_centre(0.0, 0.0)
    along = marker_centre(0.0, 3.0) - origin
    radial = marker_centre(3.0, 0.0) - origin
    px_per_3km = along[1]
    assert px_per_3km > 20.0
    assert abs(along[0]) < 1.0  # along-track is the horizontal axis, growing to the right
    assert abs(radial[1]) < 1.0 and radial[0] == pytest.approx(-px_per_3km, abs=1.0)  # radial grows upwards

    rows, cols = np.nonzero(colour_mask(empty, TAB_BLUE))
    radius_px = np.hypot(rows - origin[0], cols - origin[1])
    expected = px_per_3km * CAPTURE_KM / 3.0
    on_ring = np.abs(radius_px - expected) < 2.0
    assert on_ring.sum() > 0.25 * 2.0 * np.pi * expected  # a dashed circle: about half of it is ink
    angles = np.arctan2(rows[on_ring] - origin[0], cols[on_ring] - origin[1])
    assert len(np.unique(np.floor(angles / (np.pi / 2)))) == 4  # all the way round blue


def test_clock_changes_only_the_title_line(renderer) -> None:
    path = outward_path(30, 20.0)
    first = renderer.render(path, CAPTURE_KM, 100.0)
    later = renderer.render(path, CAPTURE_KM, 3600.0)
    rows = np.nonzero(np.any(first != later, axis=(1, 2)))[0]
    assert len(rows) and rows.max() < 0.1 * first.shape[0]


def test_view_grows_with_the_path(renderer) -> None:
    """Leaving the first view does not clip the path: the newest point's marker is whole in every frame."""
    path = outward_path()
    for k in (1, 40, 80, 120):
        frame = renderer.render(path[:k], CAPTURE_KM, 10.0 * k)
        rows, cols = np.nonzero(colour_mask(frame[: int(0.8 * frame.shape[0])], TAB_RED))  # above the legend
        tip = cols >= cols.max() - 2
        assert np.ptp(rows[tip]) >= 4, f"{k} points: the far end is a clipped line, not the marker"


def test_view_ladder() -> None:
    path = outward_path(360, 60.0)
    halves = [view_half_width(path[:k], CAPTURE_KM) for k in range(1, 361)]
    assert halves[0] == pytest.approx(CAPTURE_KM * 1.1)  # a path inside the capture circle: the circle sets the view
    for k, half in enumerate(halves, start=1):
        assert half >= 1.1 * np.abs(path[:k, :2]).max() - 1e-12
        assert half <= 1.5 * 1.1 * max(CAPTURE_KM, np.abs(path[:k, :2]).max()) + 1e-12  # never needlessly wide
    assert halves == sorted(halves) and len(set(halves)) <= 8  # grows in a few steps, not every frame
    # Only the points matter, not the history: a new short episode gets the small view back.
    assert view_half_width(path[:1], CAPTURE_KM) == halves[0]
    with_gap = np.vstack([path[:1], [[np.nan, np.inf, 0.0]]])
    assert view_half_width(with_gap, CAPTURE_KM) == halves[0]  # non-finite points are left out of the view


def test_cached_background_matches_full_redraws() -> None:
    """Frames drawn over the cached background equal whole-figure draws, through view changes both ways."""
    path = outward_path()
    frames = [(path[:k], CAPTURE_KM, 10.0 * k) for k in (0, 1, 2, 30, 31, 60, 61, 119, 120)]
    frames += [(path[:1], CAPTURE_KM, 0.0), (path[:1], 8.0, 0.0), (np.empty((0, 3)), 8.0, 0.0), (path, 8.0, 5.0)]
    blitting, redrawing = RelativeTrajectoryRenderer(), RelativeTrajectoryRenderer(blit=False)
    for i, args in enumerate(frames):
        assert np.array_equal(blitting.render(*args), redrawing.render(*args)), f"frame {i}"
    blitting.close()
    redrawing.close()


def test_close() -> None:
    r = RelativeTrajectoryRenderer()
    r.render(point(0.0, 8.0), CAPTURE_KM, 0.0)
    r.close()
    r.close()
    with pytest.raises(RuntimeError, match="closed"):
        r.render(point(0.0, 8.0), CAPTURE_KM, 0.0)


def test_bad_path_shape(renderer) -> None:
    with pytest.raises(ValueError, match="shape"):
        renderer.render(np.zeros(3), CAPTURE_KM, 0.0)
