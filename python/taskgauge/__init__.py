"""taskgauge: measure the CPU, memory and GPU cost of Python work while it runs.

``taskgauge.run(fn, *args)`` runs a call in a child process and returns a
Measurement holding its return value, CPU seconds, exact peak memory, GPU use
and a timeline; ``taskgauge.run_command(argv)`` does the same for a command;
``with taskgauge.watch() as m:`` measures a block of this process in place.
In IPython, ``%load_ext taskgauge`` adds the ``%taskgauge`` and
``%%taskgauge`` magics.

The two original extension modules, ``combined_taskgauge`` and
``taskgauge_pid``, stay importable on their own; ``python3 -m taskgauge`` is
the command line.
"""
from typing import Any

from .launch.api import run, run_command, watch
from .measurement import (GpuStats, HostInfo, Measurement, MeasurementDataError, TaskError,
                          TaskFailed, Timeline, TimedOut, TopProcess)

__version__ = "0.1.0"

__all__ = [
    "GpuStats", "HostInfo", "Measurement", "MeasurementDataError", "TaskError", "TaskFailed",
    "Timeline", "TimedOut", "TopProcess", "load_ipython_extension", "run", "run_command",
    "watch",
]


def load_ipython_extension(ipython: Any) -> None:
    """``%load_ext taskgauge``: registers the %taskgauge and %%taskgauge magics."""
    from .magic import register
    register(ipython)
