"""The measurement and its text: what a measured work cost (Measurement, its
Timeline, the task errors), the one wording of its figures, the files it is
saved to and read from, and several watched processes merged into one."""
from .record import (GpuStats, HostInfo, Measurement, MeasurementDataError, TaskError,
                     TaskFailed, Timeline, TimedOut, TopProcess, fields_markdown)

__all__ = [
    "GpuStats", "HostInfo", "Measurement", "MeasurementDataError", "TaskError", "TaskFailed",
    "Timeline", "TimedOut", "TopProcess", "fields_markdown",
]
