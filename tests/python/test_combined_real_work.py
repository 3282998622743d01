"""combined_resource_monitor on the kind of work users measure: children
shorter than the interval, jobs put in the background, a tree that keeps
spawning while it is stopped, intervals near one clock tick, and an end or a
time-out that falls between two samples."""
import json
import os
import resource
import signal
import subprocess
import sys
import time
import uuid

import pytest

from combined_taskgauge import combined_resource_monitor
import process_counts


def _own_cpu_seconds() -> float:
    own = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


def _await_end(pids, seconds: float = 5.0) -> list[int]:
    """The pids still running after up to `seconds` (a SIGKILL takes a moment)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        left = [p for p in pids if process_counts.is_running(p)]
        if not left:
            return []
        time.sleep(0.01)
    return [p for p in pids if process_counts.is_running(p)]


def test_children_shorter_than_the_interval_are_counted(tmp_path):
    # Each child ends between two samples; its time is seen only through the
    # cutime/cstime of the parent that waited for it.
    truth = tmp_path / "truth.json"

    def target():
        for _ in range(6):
            subprocess.run([sys.executable, "-c", "sum(range(10**7))"], check=True)
        truth.write_text(json.dumps(_own_cpu_seconds()))

    result = combined_resource_monitor(target, 60, 0.1)
    assert result["exit_code"] == 0 and result["process_completed"]
    used = json.loads(truth.read_text())
    seen = result["cpu_avg"] / 100 * result["execution_time_seconds"]
    # The first interval is never sampled and the last is cut short, so a
    # noisy 2-core host gets some room; without the children's times this
    # reads about half.
    assert seen == pytest.approx(used, rel=0.15), (seen, used, result["sample_count"])


def test_a_job_left_in_the_background_is_measured_and_stopped(tmp_path):
    # The shell ends at once, so the loop is orphaned; the child adopts it.
    pid_file, spent_file = tmp_path / "busy.pid", tmp_path / "busy.spent"
    # The loop keeps writing the CPU seconds it has had, so the last figure
    # before the time-out's kill is the kernel's count for it.
    busy = (f"{sys.executable} -c 'import os, time\nfd = os.open(\"{spent_file}\", os.O_WRONLY | os.O_CREAT)\n"
            "end = time.monotonic() + 30\nwhile time.monotonic() < end: "
            "os.pwrite(fd, b\"%-12.4f\" % time.process_time(), 0)'")

    def target():
        os.system(f"{busy} > /dev/null 2>&1 & echo $! > {pid_file}")
        time.sleep(30)

    result = combined_resource_monitor(target, 1.5, 0.05)
    orphan = int(pid_file.read_text())
    try:
        assert result["process_completed"] is False
        assert result["max_process_count"] >= 2
        assert _await_end([orphan]) == []
        # The child itself sleeps: nearly all the tree's CPU is the orphan's,
        # whatever share of a core a loaded host gave it. Left out, it reads
        # next to nothing.
        spent = float(spent_file.read_text())
        seen = result["cpu_avg"] / 100 * result["execution_time_seconds"]
        assert spent > 0 and seen == pytest.approx(spent, rel=0.3), (seen, spent, result)
    finally:
        if process_counts.is_running(orphan):
            os.kill(orphan, signal.SIGKILL)


def test_time_out_of_a_spawner_that_ignores_sigterm_leaves_nothing(tmp_path):
    # It keeps starting sleepers through the grace period and while it is
    # being killed; each round of SIGKILL takes the tree as it is then.
    marker = f"299.{uuid.uuid4().int % 10**6:06d}"

    def target():
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            subprocess.Popen(["sleep", marker])
            time.sleep(0.02)

    result = combined_resource_monitor(target, 0.5, 0.02)
    try:
        assert result["process_completed"] is False
        assert result["max_process_count"] >= 3
        assert _await_end(process_counts.processes_with(marker)) == []
    finally:
        for pid in process_counts.processes_with(marker):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("target, timeout, interval, completed", [
    (lambda: time.sleep(300), 1.0, 10.0, False),  # the time-out falls between samples
    (lambda: time.sleep(0.2), 0, 5.0, True),      # so does the child's end
], ids=["time-out", "child-end"])
def test_an_end_between_two_samples_is_seen_when_it_happens(target, timeout, interval, completed):
    began = time.monotonic()
    result = combined_resource_monitor(target, timeout, interval)
    took = time.monotonic() - began
    assert result["process_completed"] is completed
    assert took < 4, took
    assert result["execution_time_seconds"] < 4


def test_one_busy_core_at_an_interval_of_two_milliseconds():
    # The /proc/stat total rarely moves within 2 ms; against the elapsed time
    # the share is right. (Against the total it read about a fifth.)
    def busy():
        # CPU seconds, not wall seconds: a loaded host gives the loop a share
        # of a core, and it still crosses 50 clock ticks.
        end = time.process_time() + 0.5
        while time.process_time() < end:
            pass

    result = combined_resource_monitor(busy, 60, 0.002)
    assert result["sample_count"] > 50
    assert result["cpu_avg"] > 0
    # Not the mean: a monitor that falls behind on a loaded host catches up
    # with back-to-back samples, and the mean of their shares moves with the
    # load (seen: half the loop's CPU seconds). But each of the loop's 50
    # clock ticks (10 ms) shows in one sample, nearly all samples span 2 ms or
    # less, and against that a tick reads 500% or more; against the host's
    # total, which moves by a tick at most in 2 ms on 2 cores, 200% at most.
    assert result["cpu_max"] > 300, result
