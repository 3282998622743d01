"""The tasks both cluster test modules (Dask's and Ray's) measure, and what
each one's Measurement must say: one that computes, allocates, starts a
tree of processes or leaves one behind, hangs past its time-out, raises,
exits, is killed, or runs out of address space.

Every process a task starts carries MARKER in its command line, so a test
can look for survivors in /proc. The modules pickle this one by value for
their workers, so the marker is the test process's wherever a task runs.
"""
from __future__ import annotations

import glob
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from taskgauge import Measurement, TaskFailed

MiB = 1024 * 1024
MARKER = f"tgtask-leftover-probe-{os.getpid()}"
HOLD = 0.2  # long enough for several samples at a 20 ms interval to see a plateau
SLEEPER = [sys.executable, "-c", "import time; time.sleep(60)", MARKER]


def spin(n: int) -> int:
    total = 0
    for i in range(n):
        total += i
    return total


def hold_bytes(size: int) -> int:
    # Bytes built by repetition are written, so every page is resident.
    block = b"\x01" * size
    time.sleep(HOLD)
    return len(block)


def tree() -> int:
    inner = f"import subprocess, sys; subprocess.run({[sys.executable, '-c', 'import time; time.sleep(0.3)', MARKER]!r}, check=True)"
    return subprocess.run([sys.executable, "-c", inner, MARKER], check=True).returncode


def orphan() -> int:
    # Returns at once, leaving a child that would sleep for a minute.
    return subprocess.Popen(SLEEPER).pid


def hang() -> None:
    subprocess.Popen(SLEEPER)
    time.sleep(60)


def raise_value_error() -> None:
    raise ValueError("raised on purpose")


def exit_seven() -> None:
    os._exit(7)


def kill_self() -> None:
    os.kill(os.getpid(), signal.SIGKILL)


def past_address_limit() -> int:
    mapped = int(Path("/proc/self/statm").read_text().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 64 * MiB, resource.RLIM_INFINITY))
    return len(bytearray(1 << 30))


TASKS: dict[str, Any] = {
    "cpu": (spin, 1_000_000), "alloc": (hold_bytes, 200 * MiB), "tree": (tree,),
    "orphan": (orphan,), "hang": (hang,), "raises": (raise_value_error,),
    "exit": (exit_seven,), "signal": (kill_self,), "rlimit": (past_address_limit,),
}


def task(kind: str) -> Any:
    fn, *args = TASKS[kind]
    return fn(*args)


RESULTS = {"cpu": spin(1_000_000), "alloc": 200 * MiB, "tree": 0}
# kind: ok, exit_code, signal, error type, what .result raises (the "hang"
# kind times out, which its own tests check).
OUTCOMES: dict[str, tuple[bool, int | None, int | None, str | None,
                          type[BaseException] | None]] = {
    "cpu": (True, 0, None, None, None),
    "alloc": (True, 0, None, None, None),
    "tree": (True, 0, None, None, None),
    "orphan": (True, 0, None, None, None),
    "raises": (False, 1, None, "ValueError", TaskFailed),
    "exit": (False, 7, None, None, TaskFailed),
    "signal": (False, None, signal.SIGKILL, None, TaskFailed),
    "rlimit": (False, 1, None, "MemoryError", TaskFailed),
}


def check_outcome(m: Measurement, kind: str) -> None:
    """That m is what a call of that kind of task must give, outcome and result."""
    ok, exit_code, sig, error_type, raises = OUTCOMES[kind]
    assert isinstance(m, Measurement)
    assert (m.ok, m.exit_code, m.signal, m.timed_out) == (ok, exit_code, sig, False), m
    assert (m.error.type_name if m.error else None) == error_type
    if raises is None:
        assert m.result == RESULTS[kind] if kind in RESULTS else m.result > 0
    else:
        with pytest.raises(raises):
            m.result


def survivors() -> list[str]:
    """/proc entries of processes a task started that still run."""
    found = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            if MARKER.encode() in Path(path).read_bytes():
                found.append(path)
        except OSError:
            pass  # a process that ended while we looked
    return found
