"""Hand-made engine Result dicts: the data a Measurement is built from.

They follow taskgauge/_engine.pyi key for key, so the Measurement, Timeline,
plot and export tests run without starting any process.
"""
import math
import pickle
from array import array

MiB = 1024 * 1024


def engine_result(*, samples: int = 40, gpus: int = 1, result=None, **overrides) -> dict:
    """A finished run of `samples` cycles 50 ms apart: CPU climbing to 200%, memory
    rising to a peak at two thirds of the run, PSS unread on the first sample,
    GPU 0 with a utilisation gap. `result` becomes result_bytes as the fork
    child would hand it back (tag byte + pickle)."""
    t = array("d", (i * 0.05 for i in range(samples)))
    peak_at = (2 * samples) // 3
    rss = array("q", (int((20 + 80 * min(i, peak_at) / max(peak_at, 1)
                          - (10 if i > peak_at else 0)) * MiB) for i in range(samples)))
    pss = array("d", (math.nan if i == 0 else v * 0.9 for i, v in enumerate(rss)))
    timeline = {
        "t": t,
        "cpu_percent": array("d", (min(200.0, 10.0 * i) for i in range(samples))),
        "rss_bytes": rss,
        "pss_bytes": pss,
        "processes": array("q", (1 + (i % 3 == 0) for i in range(samples))),
        "gpu_util": [array("d", (math.nan if i % 5 == 4 else float(i % 100) for i in range(samples)))
                     for _ in range(gpus)],
        "gpu_memory_bytes": [array("d", (float(i * MiB) for i in range(samples)))
                             for _ in range(gpus)],
    }
    top = max(rss, default=0)
    data = {
        "accounting": "cgroup",
        "completed": True,
        "exit_code": 0,
        "signal": None,
        "timed_out": False,
        "interrupted": False,
        "start_time": 1765781000.25,
        "wall_seconds": samples * 0.05,
        "cpu_user_seconds": 1.25,
        "cpu_system_seconds": 0.125,
        "cpu_source": "cgroup",
        "cpu_percent_mean": 97.5,
        "cpu_percent_max": 200.0,
        "peak_rss_bytes": top + 3 * MiB,
        "peak_rss_source": "cgroup",
        "peak_process_rss_bytes": max(top - MiB, 0),
        "peak_process_rss_exact": True,
        "peak_pss_bytes": int(top * 0.9),
        "rss_mean_bytes": sum(rss) / samples if samples else 0.0,
        "max_processes": 2,
        "leftover_processes": 0,
        "result_bytes": b"V" + pickle.dumps(result),
        "host": {"cores": 2, "cpu_type": "Test CPU <model> & co", "architecture": "x86_64",
                 "total_ram_bytes": 8 * 1024 * MiB},
        "gpus": [{"index": i, "name": f"Test GPU {i}", "total_memory_bytes": 16 * 1024 * MiB,
                  "util_mean": 47.5, "util_max": 98.0, "peak_memory_bytes": None if i else 39 * MiB,
                  "samples": samples - samples // 5} for i in range(gpus)],
        "gpu_error": "" if gpus else "No GPU support available",
        "timeline": timeline,
    }
    data.update(overrides)
    return data
