"""Pictures of an encounter: red's path as seen from blue, drawn with matplotlib.

Only the object-oriented matplotlib API is used (``Figure`` with an Agg canvas), never ``pyplot``, so
importing or using this module changes no global matplotlib state (backend, current figure, rcParams).
The environments use :class:`RelativeTrajectoryRenderer` for ``render_mode="rgb_array"``; scripts that
want a file can call :func:`draw_relative_trajectory` on axes of their own figure and save it.

A frame shows red's path around blue in all three axes of blue's LVLH frame, in two panels on one
scale: the orbital plane (along-track across, radial up) and the cross-track view (cross-track
across, radial up), each with the capture sphere's section around blue. A status block above them
gives the simulated time, the distance, both satellites' delta-v left of their budgets and, once the
episode is over, how it ended (:class:`FrameStatus`).

The renderer is called once per environment step, so it builds its figure and artists once and
only moves data between frames. The view is a square of half-width taken from a fixed geometric
ladder (see :func:`view_half_width`): it changes only when the path crosses a rung, and then the
static part of the picture (axes, ticks, grid, capture circles, legend, labels) is drawn again and
cached; every other frame restores that cached background and draws the paths, red's markers and the
status on it.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from matplotlib.artist import Artist
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.patches import Circle

__all__ = [
    "FrameStatus",
    "RelativeTrajectoryRenderer",
    "draw_relative_trajectory",
    "frame_status",
    "view_half_width",
]

#: Indices of the components of an LVLH vector (x radial out, y along-track, z cross-track).
RADIAL, ALONG_TRACK, CROSS_TRACK = 0, 1, 2

#: The two views of a frame: name, (horizontal, vertical) components, axis labels.
PLANES: dict[str, tuple[int, int, str, str]] = {
    "orbital": (ALONG_TRACK, RADIAL, "along-track [km]", "radial [km]"),
    "cross-track": (CROSS_TRACK, RADIAL, "cross-track [km]", "radial [km]"),
}
PLANE_TITLES = {"orbital": "orbital plane", "cross-track": "cross-track view"}

#: Room left around the farthest point (and around the capture circle), as a factor on its distance.
VIEW_MARGIN = 1.1
#: Ratio between successive view half-widths; the view grows by this factor when the path leaves it.
VIEW_STEP = 1.5

TITLE = "red relative to blue (blue LVLH)"
#: The simulated time, shown at the start of the status line (and in the title of a single panel).
CLOCK = "t = {:.0f} s"

#: How each end reason reads on a frame.
END_TEXT = {"captured": "CAPTURED", "fuel_out": "RED OUT OF FUEL", "time_limit": "TIME LIMIT"}


@dataclass(frozen=True)
class FrameStatus:
    """What a frame reports beside the picture.

    ``distance_km``: distance between the satellites (None: taken from the path's last point).
    ``dv_remain``: delta-v left, (blue, red) km/s; ``dv_budget``: the budgets at the reset, (blue, red)
    km/s (either may be None: not shown). ``end_reason``: None while the episode runs, else
    ``"captured"``, ``"fuel_out"`` or ``"time_limit"``.
    """

    distance_km: float | None = None
    dv_remain: tuple[float, float] | None = None
    dv_budget: tuple[float, float] | None = None
    end_reason: str | None = None


def frame_status(iface: Any) -> FrameStatus:
    """The :class:`FrameStatus` of a core interface's current state (a ``_ryn_py.RYNInterface``)."""
    _, blue, red, captured, distance = iface.status()
    if captured:
        end: str | None = "captured"
    elif iface.is_terminal():
        end = "fuel_out"
    elif iface.is_truncated():
        end = "time_limit"
    else:
        end = None
    return FrameStatus(
        distance_km=float(distance),
        dv_remain=(float(blue), float(red)),
        dv_budget=(float(iface.getFloat("dv_init_blue")), float(iface.getFloat("dv_init_red"))),
        end_reason=end,
    )


def _as_points(rel_lvlh: npt.ArrayLike) -> np.ndarray:
    """``rel_lvlh`` as a float (N, 3) array (a missing cross-track column is 0); raises ValueError on
    any other shape."""
    points = np.asarray(rel_lvlh, dtype=np.float64)
    if points.size == 0:
        return np.empty((0, 3))
    if points.ndim != 2 or points.shape[1] not in (2, 3):
        raise ValueError(f"rel_lvlh must have shape (N, 2) or (N, 3), got {points.shape}")
    if points.shape[1] == 2:
        points = np.hstack([points, np.zeros((len(points), 1))])
    return points


def view_half_width(rel_lvlh: npt.ArrayLike, capture_distance: float) -> float:
    """Half-width (km) of the square views that hold the capture circle and the whole path.

    The result is ``VIEW_MARGIN * capture_distance * VIEW_STEP**n`` for the smallest n >= 0 that keeps
    every finite point at least a ``VIEW_MARGIN`` factor inside the view in every axis (without a
    positive capture distance the view just fits the path). It depends only on the arguments, so a
    given path is always drawn the same way, and along a growing path it changes only a few times.
    """
    points = _as_points(rel_lvlh)
    finite = points[np.isfinite(points).all(axis=1)]
    far = float(np.max(np.abs(finite))) if len(finite) else 0.0
    needed = max(capture_distance, far) * VIEW_MARGIN
    base = capture_distance * VIEW_MARGIN if capture_distance > 0.0 else needed
    if base <= 0.0:
        return 1.0  # nothing to show: any scale will do
    if needed <= base:
        return base
    rungs = math.ceil(math.log(needed / base) / math.log(VIEW_STEP))
    half = base * VIEW_STEP**rungs
    return half if half >= needed else half * VIEW_STEP  # guard against rounding in the logarithms


class _PanelArtists:
    """The artists of one view of the path on ``ax``, created once and updated in place."""

    def __init__(self, ax: Axes, plane: str) -> None:
        self.ax = ax
        self.horizontal, self.vertical, xlabel, ylabel = PLANES[plane]
        self.capture = Circle((0.0, 0.0), 1.0, fill=False, linestyle="--", color="tab:blue", label="capture sphere")
        ax.add_patch(self.capture)
        ax.plot([0.0], [0.0], marker="o", color="tab:blue", linestyle="none", label="blue")
        (self.path,) = ax.plot([], [], color="tab:red", linewidth=1.2, label="red path")
        (self.head,) = ax.plot([], [], marker="o", color="tab:red", linestyle="none", label="red")
        ax.set_aspect("equal", adjustable="box")
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.grid(True, linewidth=0.4, alpha=0.5)

    @property
    def moving(self) -> tuple[Artist, ...]:
        return (self.path, self.head)

    def set_frame(self, points: np.ndarray) -> None:
        across, up = points[:, self.horizontal], points[:, self.vertical]
        self.path.set_data(across, up)
        self.head.set_data(across[-1:], up[-1:])

    def set_view(self, capture_distance: float, half_width: float) -> None:
        self.capture.set_radius(capture_distance)
        self.ax.set_xlim(-half_width, half_width)
        self.ax.set_ylim(-half_width, half_width)


def _status_lines(points: np.ndarray, time_s: float, status: FrameStatus | None) -> tuple[str, str, str]:
    """The status block's texts: clock and distance, the budgets, the end reason."""
    status = status or FrameStatus()
    distance = status.distance_km
    if distance is None and len(points) and np.isfinite(points[-1]).all():
        distance = float(np.linalg.norm(points[-1]))
    first = CLOCK.format(time_s) + ("" if distance is None else f"    distance {distance:.2f} km")
    if status.dv_remain is None:
        budgets = ""
    else:
        totals = status.dv_budget or (None, None)
        parts = []
        for name, left, total in zip(("blue", "red"), status.dv_remain, totals):
            parts.append(f"{name} {left:.3f}" + ("" if total is None else f" of {total:.3f}"))
        budgets = "delta-v left (km/s): " + ", ".join(parts)
    end = "" if status.end_reason is None else END_TEXT.get(status.end_reason, status.end_reason.upper())
    return first, budgets, end


class _FrameArtists:
    """Both views and the status block on ``figure`` (positions in figure fractions)."""

    def __init__(self, figure: Figure, width_px: int, height_px: int) -> None:
        self.figure = figure
        size = 0.41 * width_px  # each view is a square of this many pixels
        bottom = 76.0 / height_px
        self.panels: dict[str, _PanelArtists] = {}
        for name, left_px in (("orbital", 0.1 * width_px), ("cross-track", 0.57 * width_px)):
            ax = figure.add_axes((left_px / width_px, bottom, size / width_px, size / height_px))
            ax.set_title(PLANE_TITLES[name], fontsize="small", loc="left")
            self.panels[name] = _PanelArtists(ax, name)
        self.panels["cross-track"].ax.set_ylabel("")  # the radial axis is the orbital plane's, on the same scale
        handles, labels = self.panels["orbital"].ax.get_legend_handles_labels()
        figure.legend(handles, labels, loc="lower center", ncols=4, fontsize="small", frameon=False,
                      handlelength=1.5, columnspacing=1.2, bbox_to_anchor=(0.5, 0.0))
        top = 1.0 - 6.0 / height_px
        figure.text(0.02, top, TITLE, ha="left", va="top", fontsize="small", color="0.35")
        self.clock = figure.text(0.02, top - 19.0 / height_px, "", ha="left", va="top", fontsize="medium")
        self.budgets = figure.text(0.02, top - 40.0 / height_px, "", ha="left", va="top", fontsize="medium")
        self.end = figure.text(0.98, top - 19.0 / height_px, "", ha="right", va="top", fontsize="large",
                               fontweight="bold", color="darkred")

    @property
    def moving(self) -> tuple[Artist, ...]:
        return (*(a for p in self.panels.values() for a in p.moving), self.clock, self.budgets, self.end)

    def set_frame(self, points: np.ndarray, time_s: float, status: FrameStatus | None) -> None:
        for panel in self.panels.values():
            panel.set_frame(points)
        first, budgets, end = _status_lines(points, time_s, status)
        self.clock.set_text(first)
        self.budgets.set_text(budgets)
        self.end.set_text(end)

    def set_view(self, capture_distance: float, half_width: float) -> None:
        for panel in self.panels.values():
            panel.set_view(capture_distance, half_width)


def draw_relative_trajectory(
    ax: Axes,
    rel_lvlh: npt.ArrayLike,
    capture_distance: float,
    time_s: float,
    plane: str = "orbital",
) -> None:
    """Draw one view of red's path relative to blue on ``ax``.

    The legend is a single row just below the axes: leave room for it under the x label (for example
    ``figure.subplots_adjust(bottom=0.2)``). The title names the view; the simulated time sits at its
    right end.

    Args:
        ax: Axes to draw on; they are not cleared first.
        rel_lvlh: Red's positions in blue's LVLH frame, shape (N, 3) or (N, 2), km, oldest first
            (columns: radial, along-track[, cross-track]), as in elements 6 to 8 of blue's
            observation. N may be 0.
        capture_distance: Radius of the capture sphere around blue, km; its section in the view's
            plane is drawn as a circle.
        time_s: Simulated time shown in the title, seconds.
        plane: ``"orbital"`` (along-track across, radial up) or ``"cross-track"`` (cross-track
            across, radial up); draw both to show all three axes.
    """
    if plane not in PLANES:
        raise ValueError(f"plane must be one of {', '.join(PLANES)}, got {plane!r}")
    points = _as_points(rel_lvlh)
    artists = _PanelArtists(ax, plane)
    artists.set_frame(points)
    artists.set_view(capture_distance, view_half_width(points, capture_distance))
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncols=4, fontsize="small", frameon=False,
              handlelength=1.5, columnspacing=1.2)
    ax.set_title(f"{TITLE}, {PLANE_TITLES[plane]}", loc="left", fontsize="medium")
    ax.set_title(CLOCK.format(time_s), loc="right", fontsize="medium")


class RelativeTrajectoryRenderer:
    """Renders frames of both views and the status block into RGB arrays from one off-screen figure.

    With ``blit`` (the default) the static background is drawn only when the view or the capture
    distance changes; ``blit=False`` draws the whole figure every frame, with the same result.
    """

    def __init__(self, width_px: int = 640, height_px: int = 480, dpi: int = 100, *, blit: bool = True) -> None:
        """Create the off-screen figure of ``width_px`` x ``height_px`` pixels."""
        self._figure: Figure | None = Figure(figsize=(width_px / dpi, height_px / dpi), dpi=dpi)
        self._canvas = FigureCanvasAgg(self._figure)
        self._artists = _FrameArtists(self._figure, width_px, height_px)
        self._blit = blit
        for artist in self._artists.moving:
            artist.set_animated(blit)
        self._background: Any = None  # canvas region saved after the last full draw (blit only)
        self._view: tuple[float, float] | None = None  # (capture distance, half-width) of that draw

    @property
    def panels(self) -> dict[str, tuple[int, int, int, int]]:
        """Where each view sits in a frame: ``{name: (top row, bottom row, left column, right column)}``,
        pixels of the returned arrays (rows from the top)."""
        if self._figure is None:
            raise RuntimeError("the renderer has been closed")
        height = self._figure.bbox.height
        boxes = {}
        for name, panel in self._artists.panels.items():
            x0, y0, x1, y1 = panel.ax.get_position().transformed(self._figure.transFigure).extents
            boxes[name] = (round(height - y1), round(height - y0), round(x0), round(x1))
        return boxes

    def render(self, rel_lvlh: npt.ArrayLike, capture_distance: float, time_s: float,
               status: FrameStatus | Mapping[str, Any] | None = None) -> np.ndarray:
        """Draw a frame and return it as a new (H, W, 3) uint8 RGB array.

        ``rel_lvlh``, ``capture_distance`` and ``time_s`` as for :func:`draw_relative_trajectory`;
        ``status`` what the status block reports (a :class:`FrameStatus` or a mapping of its fields;
        None shows the time and the distance of the path's last point).
        """
        if self._figure is None:
            raise RuntimeError("the renderer has been closed")
        if isinstance(status, Mapping):
            status = FrameStatus(**status)
        points = _as_points(rel_lvlh)
        view = (float(capture_distance), view_half_width(points, capture_distance))
        artists = self._artists
        artists.set_frame(points, time_s, status)
        canvas = self._canvas
        if not self._blit:
            artists.set_view(*view)
            canvas.draw()
        else:
            if view != self._view or self._background is None:
                artists.set_view(*view)
                canvas.draw()  # animated artists are left out of a full draw
                self._background = canvas.copy_from_bbox(self._figure.bbox)
                self._view = view
            else:
                canvas.restore_region(self._background)
            for artist in artists.moving:
                self._figure.draw_artist(artist)
        return np.asarray(canvas.buffer_rgba())[:, :, :3].copy()

    def close(self) -> None:
        """Release the figure; closing twice is allowed."""
        if self._figure is not None:
            self._figure.clear()
            self._figure = None
            self._background = None
