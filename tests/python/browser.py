"""Headless Chromium for the HTML reports: the DOM after the page's scripts
ran, a screenshot read back as pixels, and the page's remote references."""
import html
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

# A reference that would make the browser fetch something: a src or href
# attribute, or a CSS url(), that names a scheme-qualified or
# protocol-relative address.
REMOTE = re.compile(r"""(?:\b(?:src|href|xlink:href|action)\s*=\s*["']?\s*|url\(\s*["']?\s*)"""
                    r"""(?:[a-z][a-z0-9+.-]*:)?//""", re.IGNORECASE)


def chromium(*args, tmp_path: Path, timeout: float = 90) -> subprocess.CompletedProcess:
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if binary is None:
        pytest.skip("chromium is not installed (scripts/test.sh installs it)")
    # The browser is not ours: the sanitizer run's preloaded runtime and its
    # options stay out of it (Chromium does not start with them).
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}
    # A profile folder of the test's own, so concurrent runs share no lock.
    return subprocess.run(
        [binary, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--no-first-run", "--disable-extensions", f"--user-data-dir={tmp_path / 'profile'}",
         *args], capture_output=True, text=True, timeout=timeout, check=True, env=env)


def dom(page: Path, tmp_path: Path) -> str:
    """The document as the browser holds it once loaded (scripts run)."""
    return chromium("--dump-dom", page.resolve().as_uri(), tmp_path=tmp_path).stdout


def screenshot(page: Path, tmp_path: Path, width: int = 1000, height: int = 900):
    """The page drawn at width x height, as an RGB(A) array of floats in 0..1."""
    image = pytest.importorskip("matplotlib.image")
    png = tmp_path / f"{page.stem}.png"
    chromium(f"--screenshot={png}", f"--window-size={width},{height}", page.resolve().as_uri(),
             tmp_path=tmp_path)
    return image.imread(png)


def pixels_near(pixels, rgb, tolerance=0.12) -> int:
    """How many pixels have about the colour rgb (0..255 each)."""
    import numpy
    target = numpy.array(rgb) / 255.0
    return int((abs(pixels[..., :3] - target) < tolerance).all(axis=-1).sum())


def remote_references(text: str) -> list[str]:
    return [m.group(0) for m in REMOTE.finditer(text)]


def measured(page: Path, tmp_path: Path, script: str, width: int = 1000, height: int = 900):
    """What ``script`` finds in the laid-out page: run in the browser after the
    page's own scripts at width x height (as screenshot() draws it), its
    value (``return``ed from a function body) read back as JSON."""
    import json
    probe = tmp_path / f"{page.stem}-probe.html"
    probe.write_text(page.read_text().replace(
        "</body>", "<script>(function () { var out = (function () {" + script + "})();"
        "var pre = document.createElement('pre'); pre.id = 'probe-result';"
        "pre.textContent = JSON.stringify(out); document.body.appendChild(pre); })();"
        "</script></body>"))
    text = chromium("--dump-dom", f"--window-size={width},{height}", probe.resolve().as_uri(),
                    tmp_path=tmp_path).stdout
    found = re.search(r'<pre id="probe-result">(.*?)</pre>', text, re.S)
    assert found, "the probe script did not run"
    return json.loads(html.unescape(found.group(1)))
