"""Several watched processes as one measurement: the engine's results of one
Watcher per process, merged into one result of the same shape.

The watchers start one after the other at the same interval, so their
timelines' rows line up by index (to within the few milliseconds between
their starts); a process that ended earlier contributes nothing to later
rows. Figures of the whole (peaks of sums) come from the merged rows;
totals are sums; per-process peaks are the largest.
"""
from __future__ import annotations

import math
from array import array
from typing import Any, Mapping, Sequence


def _columns(results: Sequence[Mapping[str, Any]], name: str,
             gpu: int | None = None) -> list[array[Any]]:
    """Each result's timeline column `name` (of GPU `gpu`), as floats."""
    return [array("d", r["timeline"][name] if gpu is None else r["timeline"][name][gpu])
            for r in results]


def _sum_rows(columns: list[array[Any]], rows: int, *, all_read: bool = False) -> array[Any]:
    """Row-wise sums; a row past a column's end counts as 0. With `all_read`,
    a row where a column that is still running has no reading is NaN."""
    out = array("d")
    for i in range(rows):
        total = 0.0
        for column in columns:
            if i >= len(column):
                continue
            value = column[i]
            if math.isnan(value):
                if all_read:
                    total = math.nan
                    break
                continue
            total += value
        out.append(total)
    return out


def _max_rows(columns: list[array[Any]], rows: int) -> array[Any]:
    """Row-wise largest reading, NaN where no column has one."""
    return array("d", (max((c[i] for c in columns if i < len(c) and not math.isnan(c[i])),
                           default=math.nan) for i in range(rows)))


def _peak(values: Sequence[float]) -> float | None:
    read = [v for v in values if not math.isnan(v)]
    return max(read) if read else None


def _sum_known(values: Sequence[Any]) -> Any:
    """Sum where every part is known, else None: a total of some of the parts is not the total."""
    return None if any(v is None for v in values) else sum(values)


def _top_processes(results: Sequence[Mapping[str, Any]]) -> list[dict[str, Any]] | None:
    if all(r.get("top_processes") is None for r in results):
        return None
    by_name: dict[str, dict[str, Any]] = {}
    for r in results:
        for p in r.get("top_processes") or ():
            entry = by_name.setdefault(p["name"], {"name": p["name"], "processes": 0,
                                                   "cpu_seconds": 0.0, "peak_rss_bytes": 0})
            entry["processes"] += p["processes"]
            entry["cpu_seconds"] += p["cpu_seconds"]
            entry["peak_rss_bytes"] = max(entry["peak_rss_bytes"], p["peak_rss_bytes"])
    return sorted(by_name.values(), key=lambda p: -p["cpu_seconds"])


def _gpus(results: Sequence[Mapping[str, Any]], memory_rows: list[array[Any]]) -> list[dict[str, Any]]:
    gpus = []
    for index, first in enumerate(results[0]["gpus"]):
        mine = [r["gpus"][index] for r in results if len(r["gpus"]) > index]
        maxima = [g["util_max"] for g in mine if g["util_max"] is not None]
        means = [g["util_mean"] for g in mine if g["util_mean"] is not None]
        peak = _peak(memory_rows[index]) if index < len(memory_rows) else None
        gpus.append({
            "index": first["index"], "name": first["name"],
            "total_memory_bytes": first["total_memory_bytes"],
            "util_mean": max(means) if means else None,
            "util_max": max(maxima) if maxima else None,
            "peak_memory_bytes": None if peak is None else int(peak),
            "samples": max(g["samples"] for g in mine),
        })
    return gpus


def combine(results: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """One engine result of the shape a single Watcher gives, from several."""
    if len(results) == 1:
        return dict(results[0])
    longest = max(results, key=lambda r: len(r["timeline"]["t"]))
    rows = len(longest["timeline"]["t"])
    # Each watcher's rows are within the cores, their sum need not be: rows
    # a few milliseconds apart can each count a tick of the same moment.
    ceiling = 100.0 * max(1, results[0]["host"]["cores"])
    cpu = array("d", (min(v, ceiling) for v in _sum_rows(_columns(results, "cpu_percent"), rows)))
    rss = _sum_rows(_columns(results, "rss_bytes"), rows)
    pss = _sum_rows(_columns(results, "pss_bytes"), rows, all_read=True)
    processes = _sum_rows(_columns(results, "processes"), rows)
    gpu_count = min(len(r["timeline"]["gpu_util"]) for r in results)
    # Utilisation is the GPU's, whoever uses it: the busiest reading stands.
    gpu_util = [_max_rows(_columns(results, "gpu_util", g), rows) for g in range(gpu_count)]
    gpu_memory = [_sum_rows(_columns(results, "gpu_memory_bytes", g), rows, all_read=True)
                  for g in range(gpu_count)]
    peak_rows = max(rss, default=0.0)
    pss_peak = _peak(pss)
    return {
        "accounting": "tree",
        "completed": all(r["completed"] for r in results),
        "exit_code": None,
        "signal": None,
        "timed_out": False,
        "interrupted": any(r["interrupted"] for r in results),
        "start_time": min(r["start_time"] for r in results),
        "wall_seconds": max(r["wall_seconds"] for r in results),
        "cpu_user_seconds": sum(r["cpu_user_seconds"] for r in results),
        "cpu_system_seconds": sum(r["cpu_system_seconds"] for r in results),
        "cpu_source": "sampled",
        "cpu_percent_mean": sum(cpu) / rows if rows else 0.0,
        "cpu_percent_max": max(cpu, default=0.0),
        # Each watcher's own peak can lie between rows; the whole is at
        # least the largest of them.
        "peak_rss_bytes": int(max(peak_rows, *(r["peak_rss_bytes"] for r in results))),
        "peak_rss_source": "sampled",
        "peak_process_rss_bytes": max(r["peak_process_rss_bytes"] for r in results),
        "peak_process_rss_exact": all(r.get("peak_process_rss_exact", True) for r in results),
        "peak_pss_bytes": None if pss_peak is None else int(pss_peak),
        "peak_uss_bytes": None,
        "rss_mean_bytes": sum(rss) / rows if rows else 0.0,
        "rss_start_bytes": _sum_known([r.get("rss_start_bytes") for r in results]),
        # What each process added at its own peak: at most that at once.
        "added_rss_bytes": _sum_known([r.get("added_rss_bytes") for r in results]),
        "max_processes": int(max(max(processes, default=0.0),
                                 *(r["max_processes"] for r in results))),
        "leftover_processes": 0,
        "page_faults_minor": _sum_known([r.get("page_faults_minor") for r in results]),
        "page_faults_major": _sum_known([r.get("page_faults_major") for r in results]),
        "context_switches_voluntary": _sum_known(
            [r.get("context_switches_voluntary") for r in results]),
        "context_switches_involuntary": _sum_known(
            [r.get("context_switches_involuntary") for r in results]),
        "io_read_bytes": _sum_known([r.get("io_read_bytes") for r in results]),
        "io_write_bytes": _sum_known([r.get("io_write_bytes") for r in results]),
        "peak_cgroup_memory_bytes": None,
        "start_method": None,
        "top_processes": _top_processes(results),
        "result_bytes": None,
        "host": results[0]["host"],
        "gpus": _gpus(results, gpu_memory),
        "gpu_error": results[0]["gpu_error"],
        "timeline": {"t": array("d", longest["timeline"]["t"]), "cpu_percent": cpu,
                     "rss_bytes": array("q", (int(v) for v in rss)), "pss_bytes": pss,
                     "processes": array("q", (int(v) for v in processes)),
                     "gpu_util": gpu_util, "gpu_memory_bytes": gpu_memory},
    }
