"""CPU, memory and wall-time budgets for tests, checked while they run.

Run it with the plugin (it loads by itself where taskgauge is installed):

    python3 -m pytest -p taskgauge.pytest_plugin examples/pytest_budgets --taskgauge

test_cache_fits passes; test_cache_too_large fails with a message naming
the budget, the peak and when it happened; test_small_after_a_large_cache
passes, since its budget is on what it adds, not on what earlier tests left
in pytest's process. --taskgauge lists the costliest tests at the end;
--taskgauge-json FILE writes every test's figures, and a later run with
--taskgauge-baseline FILE fails a test whose memory or CPU grew since.
"""
import subprocess
import sys
import time

import pytest

KEPT = []


def build_cache(megabytes: int) -> bytearray:
    cache = bytearray(megabytes << 20)
    for offset in range(0, len(cache), 4096):  # touched, so it is resident
        cache[offset] = 1
    time.sleep(0.1)
    return cache


@pytest.mark.taskgauge(max_rss_mb=1000, max_wall_seconds=10)
def test_cache_fits() -> None:
    assert len(build_cache(100)) == 100 << 20


@pytest.mark.taskgauge(max_rss_mb=200)
def test_cache_too_large() -> None:
    build_cache(400)


@pytest.mark.taskgauge(max_cpu_seconds=5)
def test_subprocess_cpu_counts_too() -> None:
    # The child's CPU is the test's CPU: the whole process tree is measured.
    subprocess.run([sys.executable, "-c", "sum(range(10**7))"], check=True)


def test_keeps_a_large_cache() -> None:
    KEPT.append(build_cache(300))


@pytest.mark.taskgauge(max_added_rss_mb=100)
def test_small_after_a_large_cache() -> None:
    assert len(build_cache(50)) == 50 << 20
