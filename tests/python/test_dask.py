"""taskgauge.dask on a real LocalCluster: measured tasks, the tables, the worker plugin.

One cluster for the module: 2 worker processes of 1 thread each. The tasks
live in this module; Dask's spawned workers inherit this process's sys.path,
so they import it by name.
"""
from __future__ import annotations

import glob
import math
import mmap
import os
import re
from pathlib import Path
import subprocess
import sys
import time
from collections.abc import Iterator
from typing import Any, Literal

import cloudpickle  # type: ignore[import-untyped]
import pytest

pytest.importorskip("distributed")
pytest.importorskip("pandas")

import distributed  # noqa: E402
from distributed import Client, Future, LocalCluster  # noqa: E402

import taskgauge  # noqa: E402
from process_counts import fork_servers_of  # noqa: E402
import cluster_tasks  # noqa: E402
from cluster_tasks import (MARKER, MiB, OUTCOMES, check_outcome, hold_bytes, spin,  # noqa: E402
                           survivors, task)
import taskgauge.dask as tgd  # noqa: E402
from taskgauge import TaskFailed, TimedOut  # noqa: E402

# Every test here compares resident sizes or runs into an address-space
# limit, or both, in worker processes that the sanitizer would inflate.
pytestmark = pytest.mark.memory_figures

MIXED_TIMEOUT = 3.0
INTERVAL = 0.02
GC_PASS_SECONDS = 0.0025


# ----------------------------------------------------------------- tasks

MIX = {"cpu": 31, "alloc": 5, "tree": 5, "orphan": 3, "raises": 2, "hang": 1,
       "exit": 1, "signal": 1, "rlimit": 1}


def burn(ms: int) -> float:
    """Spins for ms of this thread's CPU time; returns what the thread itself counted."""
    start = time.thread_time()
    while time.thread_time() - start < ms / 1000:
        spin(2000)
    return time.thread_time() - start


def hold_then(size: int, fail: bool) -> int:
    size = hold_bytes(size)
    if fail:
        raise RuntimeError("failed after holding memory")
    return size


# ----------------------------------------------------------------- fixtures

def _pickle_this_module_by_value() -> None:
    # start="spawn" pickles the task for a fresh interpreter; by reference,
    # that interpreter would import this module, and with it pytest, Dask and
    # pandas, whose import costs dwarf the deterministic tasks compared here.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    cloudpickle.register_pickle_by_value(cluster_tasks)


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as c:
        c.wait_for_workers(2)
        c.run(_pickle_this_module_by_value)
        _pickle_this_module_by_value()
        try:
            yield c
        finally:
            cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
            cloudpickle.unregister_pickle_by_value(cluster_tasks)


@pytest.fixture(scope="module")
def worker_pids(client: Client) -> dict[str, int]:
    pids: dict[str, int] = client.run(os.getpid)
    return pids


@pytest.fixture(scope="module")
def mixed_futures(client: Client, worker_pids: dict[str, int]) -> list[Future]:
    kinds = [kind for kind, count in MIX.items() for _ in range(count)]
    futures = tgd.map(client, task, kinds, timeout=MIXED_TIMEOUT, interval=INTERVAL)
    client.gather(futures)
    return futures


@pytest.fixture(scope="module")
def mixed(client: Client,
          mixed_futures: list[Future]) -> dict[str, list[tgd.DaskMeasurement]]:
    kinds = [kind for kind, count in MIX.items() for _ in range(count)]
    by_kind: dict[str, list[tgd.DaskMeasurement]] = {}
    for kind, future in zip(kinds, mixed_futures):
        by_kind.setdefault(kind, []).append(future.result())
    return by_kind


# ----------------------------------------------------------------- map

@pytest.mark.parametrize("kind", list(OUTCOMES))
def test_each_task_reports_its_own_outcome(mixed: dict[str, list[tgd.DaskMeasurement]],
                                           kind: str) -> None:
    for m in mixed[kind]:
        check_outcome(m, kind)


def test_a_task_past_its_timeout_is_stopped_with_its_tree(
        mixed: dict[str, list[tgd.DaskMeasurement]]) -> None:
    (m,) = mixed["hang"]
    assert m.timed_out and not m.ok
    assert MIXED_TIMEOUT <= m.wall_seconds < MIXED_TIMEOUT + 2
    assert m.max_processes >= 2  # the task and the sleeper it started
    with pytest.raises(TimedOut):
        m.result


def test_figures_of_the_kinds(mixed: dict[str, list[tgd.DaskMeasurement]]) -> None:
    for m in mixed["alloc"]:
        assert m.peak_process_rss_bytes >= 200 * MiB
        assert m.peak_rss_bytes >= 200 * MiB
    for m in mixed["tree"]:
        assert m.max_processes >= 3  # the task, its python child and grandchild
        assert m.cpu_seconds > 0.02  # two interpreters started inside the tree
    for m in mixed["orphan"]:
        assert m.leftover_processes >= 1


def test_keys_are_distinct_and_each_names_the_worker_that_ran_it(
        client: Client, mixed_futures: list[Future], worker_pids: dict[str, int]) -> None:
    measurements = [f.result() for f in mixed_futures]
    keys = [m.key for m in measurements]
    assert keys == [f.key for f in mixed_futures]
    assert len(set(keys)) == 50
    assert all(re.fullmatch(r"task-\d+-[0-9a-f]{12}", k) for k in keys)
    who_has = client.who_has(mixed_futures)
    for m in measurements:
        assert m.worker in worker_pids
        assert who_has[m.key] == (m.worker,)


def test_workers_survive_and_nothing_of_the_tasks_is_left(
        client: Client, mixed: dict[str, list[tgd.DaskMeasurement]],
        worker_pids: dict[str, int]) -> None:
    assert client.run(os.getpid) == worker_pids
    for address in worker_pids:
        assert client.submit(spin, 1000, workers=[address], pure=False).result() == spin(1000)
    for pid in worker_pids.values():
        children = {int(c) for f in glob.glob(f"/proc/{pid}/task/*/children")
                    for c in Path(f).read_text().split()}
        # A worker runs tasks on threads, so its calls went to its fork
        # servers, which stay for its next calls; nothing else is left.
        servers = fork_servers_of(pid)
        assert servers, f"worker {pid} ran its calls without a fork server"
        assert children == servers, f"worker {pid} still has children {children - servers}"
    assert survivors() == []


# The same deterministic call on a worker and here, compared figure by figure.
# Peaks are compared for "spawn" only: a forked child's resident size
# includes the pages it shares with whatever process forked it (a Dask
# worker there, pytest here), which differ by far more than 2%.
# CPU seconds are compared for the fixed loop; the allocation's CPU is
# mostly page faults, which vary run to run by more than 5% here. The same
# loop's CPU seconds vary by 10-20% from run to run on this shared 2-core
# machine when other work runs beside it (seen: 0.36 s against 0.30 s), and
# contention only ever adds; so each side runs REPEAT times and the least
# disturbed runs, the minima, are compared. Even the minima differed by a
# quarter with a build running beside the suite (0.290 s against 0.365 s),
# so the margin only tells a figure of the same loop from a lost or
# doubled one.
# The loop is not compared under "spawn": there its CPU seconds include a
# fresh interpreter's start-up, whose cost varied by 6% between two runs
# side by side here.
SAME_TASK = [
    ("fork", (spin, 10_000_000), "cpu"),
    ("spawn", (hold_bytes, 200 * MiB), "peaks"),
]
REPEAT = 5


@pytest.mark.parametrize("start, call, figures", SAME_TASK,
                         ids=[f"{c[0].__name__}-{s}" for s, c, _ in SAME_TASK])
def test_figures_agree_with_a_local_run(client: Client, start: Literal["fork", "spawn"],
                                        call: tuple[Any, ...],
                                        figures: str) -> None:
    fn, arg = call
    remote: list[tgd.DaskMeasurement] = []
    local: list[taskgauge.Measurement] = []
    # One at a time, turn about: two loops at once on this machine's two
    # cores cost each other 10-30% more CPU seconds.
    for _ in range(REPEAT):
        remote += client.gather(tgd.map(client, fn, [arg], interval=INTERVAL, start=start))
        local.append(taskgauge.run(fn, arg, interval=INTERVAL, start=start))
    assert all(m.ok for m in remote + local)
    assert {m.result for m in remote} == {m.result for m in local}

    def least(ms: list[Any], figure: str) -> float:
        return min(getattr(m, figure) for m in ms)

    if figures == "cpu":
        # User seconds: a forked child's system time includes tearing down
        # the address space it inherited, which is the pytest process's here
        # and a smaller worker's there (seen: 0.295 s against 0.327 s).
        assert least(remote, "cpu_user_seconds") == pytest.approx(
            least(local, "cpu_user_seconds"), rel=0.4)
    else:
        for figure in ("peak_rss_bytes", "peak_process_rss_bytes"):
            assert least(remote, figure) == pytest.approx(least(local, figure), rel=0.02)


def test_map_hands_keywords_to_fn_and_checks_its_own_arguments(client: Client) -> None:
    (future,) = tgd.map(client, hold_then, [MiB], fail=True, interval=INTERVAL)
    m = future.result()
    assert not m.ok and m.error is not None and m.error.type_name == "RuntimeError"
    assert list(tgd.table([m])["prefix"]) == ["hold_then"]  # the function's name, underscore kept
    with pytest.raises(ValueError, match="start"):
        tgd.map(client, spin, [1], start="thread")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="interval"):
        tgd.map(client, spin, [1], interval="fast")  # type: ignore[arg-type]


# ----------------------------------------------------------------- tables

def test_table_has_a_row_per_task_and_summary_its_percentiles(
        mixed: dict[str, list[tgd.DaskMeasurement]]) -> None:
    measurements = [m for ms in mixed.values() for m in ms]
    frame = tgd.table(measurements)
    assert list(frame["key"]) == [m.key for m in measurements]
    assert set(frame["prefix"]) == {"task"}  # the function's name, not the token
    assert list(frame["worker"]) == [m.worker for m in measurements]
    assert list(frame["cpu_seconds"]) == [m.cpu_seconds for m in measurements]
    assert list(frame["peak_rss_bytes"]) == [m.peak_rss_bytes for m in measurements]
    assert list(frame["max_processes"]) == [m.max_processes for m in measurements]
    assert frame["ok"].sum() == sum(m.ok for m in measurements)
    # Each call ran in a group of its own, whose stalls are the task's.
    assert all(m.accounting == "cgroup" for m in measurements)
    for figure in ("cpu_stall_seconds", "memory_stall_seconds", "io_stall_seconds"):
        assert list(frame[figure]) == [getattr(m, figure) for m in measurements], figure
        assert all(getattr(m, figure) is not None for m in measurements), figure

    stats = tgd.summary(frame)
    assert list(stats.index) == ["p50", "p90", "p99", "max", "mean", "sum"]
    assert "exit_code" not in stats.columns and "ok" not in stats.columns
    assert stats.loc["sum", "cpu_seconds"] == pytest.approx(sum(m.cpu_seconds for m in measurements))
    walls = sorted(m.wall_seconds for m in measurements)
    assert stats.loc["max", "wall_seconds"] == walls[-1]
    assert stats.loc["p50", "wall_seconds"] == pytest.approx((walls[24] + walls[25]) / 2)
    assert stats.loc["mean", "peak_rss_bytes"] == pytest.approx(
        sum(m.peak_rss_bytes for m in measurements) / 50)


def test_html_report_of_the_table_opens_in_a_browser(
        mixed: dict[str, list[tgd.DaskMeasurement]], tmp_path: Path) -> None:
    from browser import dom, remote_references

    measurements = [m for ms in mixed.values() for m in ms]
    page = tmp_path / "tasks.html"
    assert tgd.to_html(tgd.table(measurements), page) is None
    assert remote_references(page.read_text()) == []
    shown = dom(page, tmp_path)
    assert f"{len(measurements)} tasks" in shown
    for m in measurements:
        assert f'data-v="{m.key}"' in shown and f'data-v="{m.worker}"' in shown
        assert f">{m.peak_rss_bytes / MiB:.1f}<" in shown  # bytes shown in MiB
    assert "<th class=\"\">peak_rss (MiB)</th>" in shown
    # The statistics rows come from summary(): the largest peak is its max.
    assert f">{max(m.peak_rss_bytes for m in measurements) / MiB:.1f}<" in shown
    assert tgd.to_html(measurements) == page.read_text()  # Measurements go through table()


def test_table_codes_are_integers_and_only_seconds_are_summed(
        mixed: dict[str, list[tgd.DaskMeasurement]]) -> None:
    measurements = [m for ms in mixed.values() for m in ms]
    frame = tgd.table(measurements)
    # A code is an integer, missing where there is none (a signal ended the call).
    assert str(frame["exit_code"].dtype) == "Int64" and str(frame["signal"].dtype) == "Int64"
    assert [None if code is tgd._pandas().NA else code for code in frame["exit_code"]] == [
        m.exit_code for m in measurements]
    assert "0.0" not in frame[["exit_code", "signal"]].to_string()
    sums = tgd.summary(frame).loc["sum"]
    for figure in ("wall_seconds", "cpu_seconds", "cpu_user_seconds"):
        assert sums[figure] == pytest.approx(sum(getattr(m, figure) for m in measurements))
    # Peaks reached at different moments, and counts of processes, add up to nothing.
    for figure in ("peak_rss_bytes", "peak_process_rss_bytes", "peak_pss_bytes",
                   "max_processes"):
        assert math.isnan(sums[figure]), figure


# Each cell of a page's task table: its column's header, its text, its
# alignment as drawn, and how many lines its text takes.
CELLS = """
var tables = document.querySelectorAll("table.sortable");
var table = tables[tables.length - 1];
var heads = Array.prototype.map.call(table.querySelectorAll("th"),
                                     function (th) { return th.textContent; });
var out = [];
Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
  Array.prototype.forEach.call(row.cells, function (cell, i) {
    var range = document.createRange(); range.selectNodeContents(cell);
    out.push([heads[i], cell.textContent, getComputedStyle(cell).textAlign,
              range.getClientRects().length]);
  });
});
return out;
"""


def test_task_pages_read_as_tables(client: Client,
                                   mixed: dict[str, list[tgd.DaskMeasurement]],
                                   plugin: None, tmp_path: Path) -> None:
    from browser import measured

    client.gather(client.map(burn, [20] * 3, pure=False))
    records = tgd.collect(client)
    assert str(records["start_time"].dtype) == "datetime64[ns, UTC]"
    measurements = [m for ms in mixed.values() for m in ms]
    for name, frame in (("tasks", tgd.table(measurements)), ("records", records)):
        page = tmp_path / f"{name}.html"
        tgd.to_html(frame, page)
        cells = measured(page, tmp_path, CELLS)
        by_column: dict[str, list[tuple[str, str, int]]] = {}
        for header, text, align, lines in cells:
            by_column.setdefault(header, []).append((text, align, lines))
        assert "thread" not in by_column  # an ident says nothing to a reader
        assert all(lines <= 1 for column in by_column.values() for _, _, lines in column)
        for header, column in by_column.items():
            texts = [text for text, _, _ in column if text]
            numeric = all(re.fullmatch(r"-?[0-9.]+(e[+-]?[0-9]+)?", t) for t in texts)
            assert {align for _, align, _ in column} == {"right" if numeric else "left"}, header
        if name == "tasks":
            codes = {t for t, _, _ in by_column["exit_code"]}
            assert {"", "0", "1", "7"} <= codes and all(re.fullmatch(r"-?\d*", c) for c in codes)
        else:
            assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", t)
                       for t, _, _ in by_column["start_time"])
            assert any(key.startswith("burn-") for key, _, _ in by_column["key"])


def test_a_measurement_from_a_worker_round_trips_through_to_dict(
        mixed: dict[str, list[tgd.DaskMeasurement]]) -> None:
    m = mixed["raises"][0]
    again = tgd.DaskMeasurement.from_dict(m.to_dict(include_result=True))
    assert (again.key, again.worker) == (m.key, m.worker)
    assert again == m
    with pytest.raises(TaskFailed, match="raised on purpose"):
        again.result


# ----------------------------------------------------------------- worker plugin

@pytest.fixture
def plugin(client: Client) -> Iterator[None]:
    client.register_plugin(tgd.TaskGauge(interval=INTERVAL))
    yield
    client.unregister_worker_plugin(tgd.PLUGIN_NAME)


def test_plugin_counts_each_tasks_thread_cpu(client: Client, plugin: None) -> None:
    lengths = [20 + (i * 37) % 81 for i in range(200)]  # 20..100 ms, mixed
    futures = client.map(burn, lengths, pure=False)
    own = dict(zip((f.key for f in futures), client.gather(futures)))
    frame = tgd.collect(client)
    assert sorted(frame["key"]) == sorted(own)
    for row in frame.itertuples():
        assert row.state == "memory"
        # The thread's clock runs from before the task's code to after it, so
        # it never reads less than the task itself counted; above that, Dask's
        # own per-task code on the thread adds 0.1-0.7 ms, and a garbage
        # collection pass that lands in it (seen: 1.6 ms) adds more.
        assert own[row.key] <= row.thread_cpu_seconds, row
        assert row.thread_cpu_seconds <= own[row.key] * 1.05 + GC_PASS_SECONDS, row
        assert row.wall_seconds >= row.thread_cpu_seconds * 0.95
    assert set(frame["worker"]) <= set(client.scheduler_info()["workers"])


def test_plugin_sees_memory_rise_and_failed_tasks(client: Client, plugin: None) -> None:
    sizes = [(100 * MiB, False), (100 * MiB, True), (MiB, False)]
    futures = client.map(hold_then, *zip(*sizes), pure=False)
    client.gather(futures, errors="skip")
    frame = tgd.collect(client, clear=True).set_index("key")
    for future, (size, fail) in zip(futures, sizes):
        row = frame.loc[future.key]
        assert row.state == ("error" if fail else "memory")
        # The worker process's own figures: what else it freed meanwhile
        # (seen: 20 kB) comes off the block's rise.
        assert row.rss_peak_bytes >= row.rss_start_bytes + size - MiB
        assert row.rss_rise_bytes == row.rss_peak_bytes - row.rss_start_bytes
        if size >= 100 * MiB:
            # The block is freed before the task ends: the end is near the start.
            assert row.rss_end_bytes < row.rss_start_bytes + size // 2
    assert tgd.collect(client).empty
    stats = tgd.summary(frame)
    assert stats.loc["max", "rss_rise_bytes"] == frame["rss_rise_bytes"].max()
    assert "thread" not in stats.columns


def hold_free_idle(size: int) -> int:
    size = hold_bytes(size)  # freed when this returns
    time.sleep(0.5)
    return size


def test_plugin_keeps_the_peak_of_samples_cut_while_the_task_ran(client: Client,
                                                                  plugin: None) -> None:
    future = client.submit(hold_free_idle, 100 * MiB, pure=False)
    time.sleep(0.4)  # into the idle half, after the block was freed
    assert tgd.collect(client).empty  # cuts the samples; the task is still running
    future.result()
    (row,) = tgd.collect(client).itertuples()
    assert row.key == future.key
    assert row.rss_peak_bytes >= row.rss_start_bytes + 99 * MiB
    assert row.rss_end_bytes < row.rss_start_bytes + 50 * MiB


def test_plugin_arguments_are_checked() -> None:
    with pytest.raises(ValueError, match="interval"):
        tgd.TaskGauge(interval=0)
    with pytest.raises(TypeError, match="rotate_seconds"):
        tgd.TaskGauge(rotate_seconds="often")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="rotate_seconds"):
        tgd.TaskGauge(rotate_seconds=-1)


def touch_fresh_block(size: int) -> None:
    # Fresh pages from the kernel, whatever the allocator kept from earlier
    # tasks, so the worker's resident size rises by the whole block.
    block = mmap.mmap(-1, size)
    for offset in range(0, size, mmap.PAGESIZE):
        block[offset] = 1
    block.close()


# The kernel keeps a process's resident count per CPU and folds each CPU's
# share in once it passes 32 pages (percpu_counter's batch on hosts of up
# to 16 CPUs, twice the CPU count above), so a reading may miss up to that
# much on every CPU the process ran on; a rise is two readings.
RSS_READING_SLACK = 2 * max(32, 2 * (os.cpu_count() or 1)) * (os.cpu_count() or 1) * mmap.PAGESIZE


def late_block(size: int) -> int:
    time.sleep(10 * INTERVAL)  # samples of the worker without the block
    touch_fresh_block(size)  # held for a moment, just before the task returns
    return size


def block_then_secede(size: int) -> int:
    touch_fresh_block(size)  # a peak that is over before the next task starts
    distributed.secede()  # the worker's one thread takes the next task meanwhile
    time.sleep(0.3)
    return size


def test_plugin_peaks_are_the_kernels_so_a_late_block_is_caught(client: Client,
                                                              plugin: None) -> None:
    futures = client.map(late_block, [20 * MiB] * 10, pure=False)
    client.gather(futures)
    frame = tgd.collect(client)
    assert sorted(frame["key"]) == sorted(f.key for f in futures)
    for row in frame.itertuples():
        assert row.rss_peak_exact and not row.rss_shared, row
        assert row.rss_rise_bytes >= min(19 * MiB, 20 * MiB - RSS_READING_SLACK), row


def test_tasks_that_overlap_say_so_and_keep_their_peaks(client: Client, plugin: None) -> None:
    address = sorted(client.scheduler_info()["workers"])[0]
    first = client.submit(block_then_secede, 20 * MiB, workers=[address], pure=False)
    second = client.submit(burn, 20, workers=[address], pure=False)
    client.gather([first, second])
    frame = tgd.collect(client).set_index("key")
    before, beside = frame.loc[first.key], frame.loc[second.key]
    assert before.rss_shared and beside.rss_shared
    # The second task's start reset the mark: the first keeps the peak it had
    # reached, and the second does not inherit it.
    assert before.rss_rise_bytes >= min(19 * MiB, 20 * MiB - RSS_READING_SLACK)
    assert beside.rss_rise_bytes < 10 * MiB, frame.to_string()


def test_records_carry_the_operation_and_summary_groups_by_it(client: Client,
                                                              plugin: None) -> None:
    import dask.array as da

    client.compute(da.random.random((400, 400), chunks=200).sum()).result()
    client.gather(client.map(burn, [20] * 4, pure=False))
    frame = tgd.collect(client)
    prefixes = set(frame["prefix"])
    assert "burn" in prefixes and any("random_sample" in p for p in prefixes), prefixes
    # Keys like ('random_sample-3f2a...', 0, 1) lose their token and indices.
    assert not any(re.search(r"[0-9a-f]{32}|[(),]", p) for p in prefixes), prefixes

    stats = tgd.summary(frame, ["wall_seconds", "thread_cpu_seconds"], by="prefix")
    assert stats.index.names == ["prefix", "statistic"]
    assert set(stats.index.get_level_values("prefix")) == prefixes
    burns = frame[frame["prefix"] == "burn"]
    assert stats.loc[("burn", "sum"), "thread_cpu_seconds"] == pytest.approx(
        burns["thread_cpu_seconds"].sum())
    assert stats.loc[("burn", "max"), "wall_seconds"] == burns["wall_seconds"].max()
    with pytest.raises(ValueError, match="by"):
        tgd.summary(frame, by="operation")


def children_holding(sizes: list[int], seconds: float) -> int:
    # One after another, each a fresh interpreter that holds its block.
    code = "import sys, time; b = b'\\1' * int(sys.argv[1]); time.sleep(float(sys.argv[2]))"
    for size in sizes:
        subprocess.run([sys.executable, "-c", code, str(size), str(seconds), MARKER], check=True)
    return len(sizes)


def test_plugin_counts_the_processes_a_task_starts_and_says_they_are_sampled(
        client: Client) -> None:
    # A slow sampler whose first sample comes after the task has started its
    # first child: the tree's starting point must not be a sample of it.
    client.register_plugin(tgd.TaskGauge(interval=0.5))
    try:
        future = client.submit(children_holding, [120 * MiB, 40 * MiB], 0.7, pure=False)
        assert future.result() == 2
        (row,) = tgd.collect(client).itertuples()
    finally:
        client.unregister_worker_plugin(tgd.PLUGIN_NAME)
    assert row.rss_rise_bytes >= 120 * MiB, row
    # The children's part is sampled, not the kernel's peak: the record says so.
    assert not row.rss_peak_exact, row
