"""The replay page in a real browser: headless Chromium (Debian's ``chromium`` and ``chromium-driver``)
opens ``replay.html`` with every host name unresolvable, logs no console error, draws the
trajectories in the 3D scene (not a blank canvas), and moves red along its path with the slider.

The test skips where Chromium, its driver or Selenium is missing, unless ``RYN_EXPECT_BROWSER`` is set
(as ``make py-test`` sets it, having installed them): there a missing browser fails it. It never runs
in the sanitizer run, whose preloaded runtime the browser would inherit.
"""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path

import numpy as np
import pytest

from ryn.rollout import rollout

EXPECT_BROWSER = bool(os.environ.get("RYN_EXPECT_BROWSER"))
RED = np.array([214, 39, 40])  # the red team's colour (#d62728) of the paths and markers
BLUE = np.array([31, 119, 180])  # the blue team's (#1f77b4): blue and the capture sphere

if os.environ.get("RYN_EXPECT_SANITIZED"):
    pytest.skip("the browser is not run under the sanitizers' preloaded runtime", allow_module_level=True)


def _missing() -> str | None:
    try:
        import plotly  # noqa: F401
        import selenium  # noqa: F401
    except ImportError as exc:
        return f"needs {exc.name} (pip install plotly selenium)"
    if _browser() is None or shutil.which("chromedriver") is None:
        return "needs Chromium and its driver (apt-get install chromium chromium-driver)"
    return None


def _browser() -> str | None:
    return shutil.which("chromium") or shutil.which("chromium-browser")


MISSING = _missing()
if MISSING is not None:
    if EXPECT_BROWSER:
        pytest.fail(f"RYN_EXPECT_BROWSER is set but the browser test cannot run: {MISSING}", pytrace=False)
    pytest.skip(MISSING, allow_module_level=True)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

from ryn.replay import write_replay  # noqa: E402

#: The page's plot, once plotly has drawn it.
PLOT = "document.querySelector('.js-plotly-plot')"
#: The 3D scene's box in the page (CSS pixels): left, top, right, bottom.
SCENE_BOX = f"""
var gd = {PLOT}, size = gd._fullLayout._size, domain = gd._fullLayout.scene.domain;
var page = gd.getBoundingClientRect();
return [page.left + size.l + domain.x[0] * size.w, page.top + size.t + (1 - domain.y[1]) * size.h,
        page.left + size.l + domain.x[1] * size.w, page.top + size.t + (1 - domain.y[0]) * size.h];
"""


@pytest.fixture(scope="module")
def page(tmp_path_factory: pytest.TempPathFactory):
    folder = tmp_path_factory.mktemp("replay")
    summary = rollout(3, pursuer="hill", evader="random", seed=0)
    path = write_replay(summary, folder / "replay.html")
    options = webdriver.ChromeOptions()
    options.binary_location = _browser()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900",
                     "--enable-unsafe-swiftshader", "--use-angle=swiftshader",
                     "--host-resolver-rules=MAP * ~NOTFOUND"):  # the page must need no network
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
    try:
        driver.set_page_load_timeout(60)
        driver.get(path.as_uri())
        _wait(lambda: driver.execute_script(f"var gd = {PLOT}; return !!(gd && gd._fullLayout && gd._fullLayout.scene)")
              or None, "the plot was not drawn")
        yield driver, summary, folder
    finally:
        driver.quit()


def _wait(condition, message: str, timeout_s: float = 30.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = condition()
        if value is not None and value is not False:
            return value
        time.sleep(0.2)
    pytest.fail(message)


def _scene_pixels(driver, folder: Path, name: str) -> np.ndarray:
    from matplotlib.image import imread

    shot = folder / f"{name}.png"
    driver.save_screenshot(str(shot))
    image = (imread(shot)[:, :, :3] * 255).round().astype(int)
    ratio = image.shape[1] / driver.execute_script("return window.innerWidth")
    left, top, right, bottom = (round(v * ratio) for v in driver.execute_script(SCENE_BOX))
    return image[top:bottom, left:right]


def _count(pixels: np.ndarray, colour: np.ndarray) -> int:
    return int(np.all(np.abs(pixels - colour) < 40, axis=-1).sum())


def test_page_draws_the_trajectories_without_console_errors(page) -> None:
    driver, summary, folder = page
    scene = _wait(lambda: (lambda p: p if _count(p, RED) > 150 else None)(_scene_pixels(driver, folder, "loaded")),
                  "the 3D scene shows no trajectory (a blank canvas?)")
    assert _count(scene, BLUE) > 40  # blue
    assert int(np.sum(scene[:, :, 2] - scene[:, :, 0] > 40)) > 1000  # and the translucent capture sphere
    assert scene.std() > 10  # not one flat colour
    errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []


def test_slider_moves_red_to_the_end(page) -> None:
    driver, summary, folder = page
    index = driver.execute_script(f"return {PLOT}.data.findIndex(t => t.name === 'red now')")
    names = driver.execute_script(f"return {PLOT}._transitionData._frames.map(f => f.name)")
    before = _scene_pixels(driver, folder, "start")
    driver.execute_script(
        f"Plotly.animate({PLOT}, [arguments[0]], {{mode: 'immediate', frame: {{duration: 0, redraw: true}}, "
        "transition: {duration: 0}});", names[-1])
    first = summary.results[0]
    end = first.relative_trajectory[-1]
    moved = _wait(lambda: (lambda x: x if len(x) and abs(x[0] - end[1]) < 1e-9 else None)(
        driver.execute_script(f"return Array.from({PLOT}._fullData[arguments[0]].x)", index)), "the slider did not move red")
    assert moved[0] == pytest.approx(end[1])
    _wait(lambda: None if np.array_equal(_scene_pixels(driver, folder, "end"), before) else True,
          "the scene was not redrawn")
    assert [e for e in driver.get_log("browser") if e["level"] == "SEVERE"] == []
