"""rgb_array rendering of both environments and the reusable plotting function: both views of the
path (orbital plane and cross-track), the status block (time, distance, budgets, end reason)."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from ryn import PursuerEnv, PursuitEvasionEnv
from ryn.render import FrameStatus, RelativeTrajectoryRenderer, draw_relative_trajectory, frame_status, view_half_width

TAB_RED = np.array([214, 39, 40])  # matplotlib "tab:red", the colour of red's path
TAB_BLUE = np.array([31, 119, 180])  # matplotlib "tab:blue", the colour of blue and the capture circle
DARK_RED = np.array([139, 0, 0])  # "darkred", the end reason's colour
CAPTURE_KM = 5.0
HEIGHT, WIDTH = 480, 640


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


@pytest.mark.parametrize(("plane", "across", "xlabel"),
                         [("orbital", 1, "along-track"), ("cross-track", 2, "cross-track")], ids=["orbital", "cross-track"])
def test_plot_on_callers_figure(plane: str, across: int, xlabel: str) -> None:
    """A script can draw either view on a figure of its own: empty, 2-column and 3-column paths."""
    figure = Figure(figsize=(4, 3), dpi=50)
    canvas = FigureCanvasAgg(figure)
    for path in (np.empty((0, 3)), np.array([[1.0, 8.0], [0.5, 6.0]]), np.array([[1.0, 8.0, 0.1]])):
        figure.clear()
        ax = figure.add_subplot()
        draw_relative_trajectory(ax, path, capture_distance=5.0, time_s=120.0, plane=plane)
        canvas.draw()
        assert ax.get_title(loc="right") == "t = 120 s"
        assert plane.replace("-", " ").split()[0] in ax.get_title(loc="left")  # the title names the view
        assert ax.get_xlabel().startswith(xlabel) and ax.get_ylabel().startswith("radial")
        assert ax.get_xlim()[1] >= 5.0  # the capture circle is in view
        red_path = next(line for line in ax.get_lines() if line.get_label() == "red path")
        expected = np.zeros(len(path)) if np.asarray(path).shape[-1] <= across else np.asarray(path)[:, across]
        np.testing.assert_array_equal(red_path.get_xdata(), expected)
    with pytest.raises(ValueError, match="shape"):
        draw_relative_trajectory(figure.add_subplot(), np.zeros(3), 5.0, 0.0)
    with pytest.raises(ValueError, match="plane"):
        draw_relative_trajectory(figure.add_subplot(), np.zeros((1, 3)), 5.0, 0.0, plane="top")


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


def point(radial_km: float, along_km: float, cross_km: float = 0.0) -> np.ndarray:
    return np.array([[radial_km, along_km, cross_km]])


def panel(renderer: RelativeTrajectoryRenderer, frame: np.ndarray, name: str = "orbital") -> np.ndarray:
    top, bottom, left, right = renderer.panels[name]
    return frame[top:bottom, left:right]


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
    assert frame.shape == (HEIGHT, WIDTH, 3) and frame.dtype == np.uint8 and frame.flags.c_contiguous
    for name in ("orbital", "cross-track"):  # blue and the capture circle are always drawn, in both views
        assert colour_mask(panel(renderer, frame, name), TAB_BLUE).any()
    again = renderer.render(point(0.0, 2.0), CAPTURE_KM, 40.0)
    assert not np.array_equal(frame, again)
    assert np.array_equal(frame, RelativeTrajectoryRenderer().render(path, CAPTURE_KM, 30.0))  # no aliasing


def test_frame_geometry(renderer) -> None:
    """Red's marker lands where its LVLH position says, in both views, on one equal scale, with the
    capture circle around blue: along-track across the orbital plane, cross-track across the other,
    radial up in both."""
    empty = renderer.render(np.empty((0, 3)), CAPTURE_KM, 0.0)

    def marker_centre(name: str, radial_km: float, along_km: float, cross_km: float = 0.0) -> np.ndarray:
        frame = renderer.render(point(radial_km, along_km, cross_km), CAPTURE_KM, 0.0)
        changed = np.argwhere(np.any(panel(renderer, frame, name) != panel(renderer, empty, name), axis=-1))
        return changed.mean(axis=0)  # (row, column) within the view

    origin = marker_centre("orbital", 0.0, 0.0)
    along = marker_centre("orbital", 0.0, 3.0) - origin
    radial = marker_centre("orbital", 3.0, 0.0) - origin
    px_per_3km = along[1]
    assert px_per_3km > 20.0
    assert abs(along[0]) < 1.0  # along-track is the horizontal axis, growing to the right
    assert abs(radial[1]) < 1.0 and radial[0] == pytest.approx(-px_per_3km, abs=1.0)  # radial grows upwards
    # A point off the orbital plane sits on blue in the orbital view and off it in the cross-track view.
    assert np.allclose(marker_centre("orbital", 0.0, 0.0, 3.0), origin, atol=1.0)
    cross_origin = marker_centre("cross-track", 0.0, 0.0)
    cross = marker_centre("cross-track", 0.0, 0.0, 3.0) - cross_origin
    assert abs(cross[0]) < 1.0 and cross[1] == pytest.approx(px_per_3km, abs=1.0)  # the same scale
    cross_radial = marker_centre("cross-track", 3.0, 0.0) - cross_origin
    assert abs(cross_radial[1]) < 1.0 and cross_radial[0] == pytest.approx(-px_per_3km, abs=1.0)

    rows, cols = np.nonzero(colour_mask(panel(renderer, empty), TAB_BLUE))
    radius_px = np.hypot(rows - origin[0], cols - origin[1])
    expected = px_per_3km * CAPTURE_KM / 3.0
    on_ring = np.abs(radius_px - expected) < 2.0
    assert on_ring.sum() > 0.25 * 2.0 * np.pi * expected  # a dashed circle: about half of it is ink
    angles = np.arctan2(rows[on_ring] - origin[0], cols[on_ring] - origin[1])
    assert len(np.unique(np.floor(angles / (np.pi / 2)))) == 4  # all the way round blue


@pytest.mark.parametrize(
    ("before", "after"),
    [
        ((100.0, None), (3600.0, None)),
        ((100.0, FrameStatus(12.0, (0.2, 0.2), (0.2, 0.2))), (100.0, FrameStatus(12.0, (0.1, 0.05), (0.2, 0.2)))),
        ((100.0, FrameStatus(12.0)), (100.0, FrameStatus(4.0))),
        ((100.0, FrameStatus(4.0)), (100.0, FrameStatus(4.0, end_reason="captured"))),
    ],
    ids=["clock", "budgets", "distance", "end-reason"],
)
def test_status_changes_only_the_status_block(renderer, before, after) -> None:
    path = outward_path(30, 20.0)
    first = renderer.render(path, CAPTURE_KM, *before)
    later = renderer.render(path, CAPTURE_KM, *after)
    rows = np.nonzero(np.any(first != later, axis=(1, 2)))[0]
    assert len(rows) and rows.max() < 0.15 * first.shape[0]


@pytest.mark.parametrize(
    ("status", "texts"),
    [
        (None, ["t = 60 s", "distance 20.00 km", "", ""]),
        (FrameStatus(7.25, (0.1234, 0.05), (0.2, 0.25)),
         ["t = 60 s", "distance 7.25 km", "delta-v left (km/s): blue 0.123 of 0.200, red 0.050 of 0.250", ""]),
        ({"distance_km": 4.5, "dv_remain": (0.0, 0.1), "end_reason": "captured"},
         ["t = 60 s", "distance 4.50 km", "delta-v left (km/s): blue 0.000, red 0.100", "CAPTURED"]),
        (FrameStatus(30.0, (0.2, 0.0), end_reason="fuel_out"),
         ["t = 60 s", "distance 30.00 km", "delta-v left (km/s): blue 0.200, red 0.000", "RED OUT OF FUEL"]),
        (FrameStatus(30.0, end_reason="time_limit"), ["t = 60 s", "distance 30.00 km", "", "TIME LIMIT"]),
    ],
    ids=["path-only", "budgets", "mapping-captured", "fuel-out", "time-limit"],
)
def test_status_texts(renderer, status, texts) -> None:
    renderer.render(point(0.0, 20.0), CAPTURE_KM, 60.0, status)
    block = renderer._artists
    shown = [block.clock.get_text(), block.budgets.get_text(), block.end.get_text()]
    clock, distance, budgets, end = texts
    assert shown[0].startswith(clock) and shown[0].endswith(distance)
    assert shown[1].startswith(budgets) and (budgets or not shown[1])
    assert shown[2] == end


def test_env_frames_report_how_the_episode_ends() -> None:
    """The environment's frames carry the core's distance and budgets, and the end reason once it ends."""
    env = PursuerEnv(render_mode="rgb_array", evader="flee", settings={"terminal_time": 30.0})
    _, info = env.reset(seed=3)
    running = env.render()
    top_right = (slice(0, int(0.15 * HEIGHT)), slice(WIDTH // 2, WIDTH))
    assert not colour_mask(running[top_right], DARK_RED).any()
    status = frame_status(env.unwrapped.interface)
    assert status.distance_km == pytest.approx(info["distance"]) and status.end_reason is None
    truncated = False
    while not truncated:
        _, _, _, truncated, info = env.step(np.array([0.0, 1.0, 0.0]))
    ended = env.render()
    status = frame_status(env.unwrapped.interface)
    assert status.end_reason == info["end_reason"] == "time_limit"
    assert status.dv_remain is not None and status.dv_remain[1] == pytest.approx(info["dv_remain"])
    assert status.dv_budget == pytest.approx((0.2, 0.2))
    assert colour_mask(ended[top_right], DARK_RED).sum() > 50  # "TIME LIMIT" in the top right corner
    env.close()


def test_view_grows_with_the_path(renderer) -> None:
    """Leaving the first view does not clip the path: the newest point's marker is whole in every frame."""
    path = outward_path()
    for k in (1, 40, 80, 120):
        frame = renderer.render(path[:k], CAPTURE_KM, 10.0 * k)
        rows, cols = np.nonzero(colour_mask(panel(renderer, frame), TAB_RED))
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
    frames = [(path[:k], CAPTURE_KM, 10.0 * k, FrameStatus(None, (0.2 - k / 1e3, 0.2), (0.2, 0.2)))
              for k in (0, 1, 2, 30, 31, 60, 61, 119, 120)]
    frames += [(path[:1], CAPTURE_KM, 0.0, None), (path[:1], 8.0, 0.0, FrameStatus(end_reason="captured")),
               (np.empty((0, 3)), 8.0, 0.0, None), (path, 8.0, 5.0, FrameStatus(end_reason="time_limit"))]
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
