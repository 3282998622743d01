"""combined_resource_monitor against trees that make /proc awkward: members
with names that look like stat fields, members that come and go between
cycles, and a tree that ignores SIGTERM at its time-out. Figures must stay
sane, nothing may crash, and nothing may survive the call."""
import math
import os
import random
import signal
import time

import pytest

import process_counts
from combined_taskgauge import combined_resource_monitor

# What a process can call itself (the kernel keeps 15 bytes): blanks, ')',
# a name that reads like the fields after it, and a newline.
HOSTILE_NAMES = ["a b", ")", ") x", "a\nb", ") R 1 1 1 0 -1 9"]


def assert_sane(result):
    for key in ("cpu_max", "cpu_avg", "ram_max", "ram_avg"):
        assert math.isfinite(result[key]) and result[key] >= 0, (key, result[key])
    assert result["cpu_avg"] <= result["cpu_max"]
    assert result["ram_avg"] <= result["ram_max"]
    assert result["sample_count"] > 0
    assert result["ram_max"] > 0


def assert_nothing_left(pids):
    assert process_counts.children_of(os.getpid()) == []
    # A SIGKILL takes effect when its target is next scheduled, a moment
    # after kill() returns: wait for that rather than for a fixed time.
    deadline = time.monotonic() + 10
    while any(map(process_counts.is_running, pids)) and time.monotonic() < deadline:
        time.sleep(0.005)
    assert [pid for pid in pids if process_counts.is_running(pid)] == []


def test_members_with_hostile_names(tmp_path):
    report = tmp_path / "names"

    def target():
        release_r, release_w = os.pipe()
        ready_r, ready_w = os.pipe()
        pids = []
        for name in HOSTILE_NAMES:
            pid = os.fork()
            if pid == 0:
                os.close(release_w)
                with open("/proc/self/comm", "w") as comm:
                    comm.write(name)
                os.write(ready_w, b"x")
                os.read(release_r, 1)
                os._exit(0)
            pids.append(pid)
        for _ in pids:
            os.read(ready_r, 1)
        with open(report, "w") as f:
            f.write(repr([open(f"/proc/{pid}/comm").read()[:-1] for pid in pids]))
        # Every member alive with its name for many cycles.
        time.sleep(0.3)
        os.close(release_w)
        for pid in pids:
            os.waitpid(pid, 0)

    result = combined_resource_monitor(target, 10, 0.01)
    assert eval(report.read_text()) == [name[:15] for name in HOSTILE_NAMES]
    assert (result["process_completed"], result["exit_code"]) == (True, 0)
    assert result["max_process_count"] == 1 + len(HOSTILE_NAMES)
    assert_sane(result)
    assert_nothing_left([])


@pytest.mark.parametrize("interval, seconds", [(0.001, 2.0), (0.05, 0.5)],
                         ids=["1 ms while churning", "members gone between cycles"])
def test_a_churning_tree_of_200_short_lived_members(tmp_path, interval, seconds):
    started = tmp_path / "started"

    def target():
        # 200 members over `seconds`, each living 0 to 5 ms, so they are
        # born and gone between samples and while one is being read.
        rng = random.Random(7)
        pids = []
        pace = seconds / 200
        for _ in range(200):
            pid = os.fork()
            if pid == 0:
                time.sleep(rng.random() * 0.005)
                os._exit(0)
            pids.append(pid)
            time.sleep(pace)
        for pid in pids:
            os.waitpid(pid, 0)
        with open(started, "w") as f:
            f.write(repr(pids))

    # The time-out only guards the test: 200 forks of this process under the
    # sanitizer, beside other builds on 2 cores, took past 30 s once.
    began = time.monotonic()
    result = combined_resource_monitor(target, 300, interval)
    took = time.monotonic() - began
    assert (result["process_completed"], result["exit_code"]) == (True, 0), (
        f"{took:.1f} s, {result['sample_count']} samples")
    assert 1 <= result["max_process_count"] <= 201
    assert_sane(result)
    assert_nothing_left(eval(started.read_text()))


def test_time_out_of_a_tree_that_ignores_sigterm(tmp_path):
    pid_file = tmp_path / "pids"

    def target():
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        pids = [os.getpid()]
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                while True:
                    time.sleep(1)
            pids.append(pid)
        with open(f"{pid_file}.tmp", "w") as f:
            f.write(repr(pids))
        os.rename(f"{pid_file}.tmp", pid_file)
        while True:
            time.sleep(1)

    result = combined_resource_monitor(target, 0.5, 0.01)
    pids = eval(pid_file.read_text())
    try:
        assert (result["process_completed"], result["exit_code"]) == (False, 0)
        assert result["max_process_count"] == 3
        assert_sane(result)
        assert_nothing_left(pids)
    finally:
        for pid in pids:
            if process_counts.is_running(pid):
                os.kill(pid, signal.SIGKILL)


def running_with_argument(argument: bytes) -> list[int]:
    """The pids of running processes with `argument` in their command line."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if argument in words and process_counts.is_running(int(name)):
            found.append(int(name))
    return found


def test_time_out_of_a_tree_that_keeps_starting_processes():
    """The callable ignores SIGTERM and starts a process every millisecond,
    so some start while the time-out's rounds end the tree: every one of
    them ends with the call, none is handed to init. (Before the child was
    held until its tree had ended, one round in three or four left one.)"""
    # A sleep long enough to outlive the test, told apart by its argument.
    mark = f"{random.randrange(10**6, 10**7)}.5"

    def target():
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            if os.fork() == 0:
                os.execv("/bin/sleep", ["sleep", mark])
            time.sleep(0.001)

    for _ in range(6):
        result = combined_resource_monitor(target, 0.2, 0.02)
        assert result["process_completed"] is False
        # A child forked just before its parent's end execs a moment later.
        time.sleep(0.1)
        left = running_with_argument(mark.encode())
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        assert left == []
