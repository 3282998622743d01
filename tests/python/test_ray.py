"""taskgauge.ray on a real local Ray instance: measured tasks, where they ran, the tables.

One Ray instance for the module, of 2 CPUs. This module and the tasks'
are pickled by value for Ray's workers, which need not import them.
"""
from __future__ import annotations

import functools
import operator
import os
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

ray = pytest.importorskip("ray", reason="Ray is not installed for this Python "
                                        "(pip install 'taskgauge[ray]')")
pandas = pytest.importorskip("pandas")

import cluster_tasks  # noqa: E402
from cluster_tasks import OUTCOMES, MiB, check_outcome, survivors, task  # noqa: E402
from process_counts import fork_servers_of  # noqa: E402

import taskgauge.ray as tgr  # noqa: E402
from taskgauge import Measurement, TaskFailed, TimedOut  # noqa: E402

# Every test here compares resident sizes or runs into an address-space
# limit, in worker processes that the sanitizer would inflate.
pytestmark = pytest.mark.memory_figures

TIMEOUT = 3.0
INTERVAL = 0.02
# Each kind once: the outcome table, on two workers of one CPU each.
KINDS = [*OUTCOMES, "hang"]


def whoami(pause: float) -> tuple[str, int]:
    time.sleep(pause)
    return ray.get_runtime_context().get_worker_id(), os.getpid()


@pytest.fixture(scope="module")
def instance() -> Iterator[None]:
    # Ray starts its workers at nice 15: beside a busy host's work at nice 0
    # a worker gets next to no CPU, and the outcome table's time-outs (a
    # few seconds for a task of well under one) would fire on a loaded
    # CI host. At nice 0 the workers share the host as Dask's do.
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             _system_config={"worker_niceness": 0})
    ray.cloudpickle.register_pickle_by_value(cluster_tasks)
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        yield
    finally:
        ray.cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
        ray.cloudpickle.unregister_pickle_by_value(cluster_tasks)
        ray.shutdown()


@pytest.fixture(scope="module")
def refs(instance: None) -> list[Any]:
    out = tgr.map(task, KINDS, timeout=TIMEOUT, interval=INTERVAL)
    ray.wait(out, num_returns=len(out))
    return out


@pytest.fixture(scope="module")
def mixed(refs: list[Any]) -> dict[str, tgr.RayMeasurement]:
    return dict(zip(KINDS, ray.get(refs)))


def alive_workers(wanted: set[str]) -> dict[str, int]:
    """Ray's workers that take plain tasks now, by id (with their pids),
    asked until every wanted one has answered or 2 s have passed."""
    seen: dict[str, int] = {}
    whoami_remote = ray.remote(whoami)
    deadline = time.monotonic() + 2
    while not wanted <= seen.keys() and time.monotonic() < deadline:
        # Two at once, each holding its CPU a moment, so both workers answer.
        seen.update(ray.get([whoami_remote.remote(0.05) for _ in range(2)]))
    return seen


# ----------------------------------------------------------------- map

@pytest.mark.parametrize("kind", list(OUTCOMES))
def test_each_task_reports_its_own_outcome(mixed: dict[str, tgr.RayMeasurement],
                                           kind: str) -> None:
    check_outcome(mixed[kind], kind)


def test_a_task_past_its_timeout_is_stopped_with_its_tree(
        mixed: dict[str, tgr.RayMeasurement]) -> None:
    m = mixed["hang"]
    assert m.timed_out and not m.ok
    assert TIMEOUT <= m.wall_seconds < TIMEOUT + 2
    assert m.max_processes >= 2  # the task and the sleeper it started
    with pytest.raises(TimedOut):
        m.result


def test_figures_of_the_kinds(mixed: dict[str, tgr.RayMeasurement]) -> None:
    assert mixed["alloc"].peak_process_rss_bytes >= 200 * MiB
    assert mixed["tree"].max_processes >= 3  # the task, its python child and grandchild
    assert mixed["orphan"].leftover_processes >= 1


def test_each_names_its_task_node_and_worker_and_the_workers_serve_on(
        refs: list[Any], mixed: dict[str, tgr.RayMeasurement]) -> None:
    measurements = list(mixed.values())
    assert [m.task_id for m in measurements] == [r.task_id().hex() for r in refs]
    assert {m.name for m in measurements} == {"task"}  # fn's name, not the wrapper's
    assert {m.node for m in measurements} == {ray.get_runtime_context().get_node_id()}
    # The workers that ran calls which raised, exited, were killed or ran out
    # of address space are the same processes, and take plain tasks now.
    workers = {m.worker for m in measurements}
    alive = alive_workers(workers)
    assert workers <= alive.keys(), mixed
    for pid in alive.values():
        children = {int(c) for f in Path(f"/proc/{pid}/task").glob("*/children")
                    for c in f.read_text().split()}
        # The calls went to the workers' fork servers, which stay for their
        # next calls; nothing else is left.
        assert children <= fork_servers_of(pid), f"worker {pid} still has children"
    assert survivors() == []


def test_options_go_to_ray_and_keywords_to_fn(instance: None) -> None:
    (plain, named) = ray.get(tgr.map(int, ["ff"], kwargs={"base": 16}, interval=INTERVAL)
                             + tgr.map(int, ["7"], name="parse", num_cpus=0.5))
    assert (plain.result, plain.name) == (255, "int")
    assert (named.result, named.name) == (7, "parse")
    # A function that pickles large is stored once for every call, not sent with each.
    large = functools.partial(operator.add, b"x" * 200_000)
    assert [m.result for m in ray.get(tgr.map(large, [b"y", b"z"]))] == [
        b"x" * 200_000 + b"y", b"x" * 200_000 + b"z"]
    with pytest.raises(ValueError, match="start"):
        tgr.map(int, [1], start="thread")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="callable"):
        tgr.map(42, [1])  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="kwargs"):
        tgr.map(int, [1], kwargs=[("base", 2)])  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="no_such_option"):
        tgr.map(int, [1], no_such_option=1)


def test_a_measurement_from_a_task_round_trips(mixed: dict[str, tgr.RayMeasurement]) -> None:
    m = mixed["raises"]
    again = tgr.RayMeasurement.from_dict(m.to_dict(include_result=True))
    assert (again.task_id, again.name, again.node, again.worker) == (
        m.task_id, m.name, m.node, m.worker)
    assert again == m
    with pytest.raises(TaskFailed, match="raised on purpose"):
        again.result


# ----------------------------------------------------------------- tables

def test_table_summary_and_page_of_ray_tasks(refs: list[Any],
                                             mixed: dict[str, tgr.RayMeasurement],
                                             tmp_path: Path) -> None:
    from browser import dom

    measurements = list(mixed.values())
    plain = Measurement.from_dict(measurements[0].to_dict())  # no placement
    frame = tgr.table([*refs, plain])  # references are fetched, Measurements taken as they are
    assert list(frame.columns[:5]) == ["task_id", "name", "node", "worker", "ok"]
    assert list(frame["task_id"][:-1]) == [m.task_id for m in measurements]
    assert frame["task_id"].isna().iloc[-1] and frame["name"].iloc[-1] == plain.subject
    assert [None if code is pandas.NA else code
            for code in frame["exit_code"][:-1]] == [m.exit_code for m in measurements]
    assert list(frame["peak_rss_bytes"][:-1]) == [m.peak_rss_bytes for m in measurements]

    stats = tgr.summary(frame[:-1], ["cpu_seconds", "peak_rss_bytes"], by="name")
    assert stats.loc[("task", "sum"), "cpu_seconds"] == pytest.approx(
        sum(m.cpu_seconds for m in measurements))
    assert stats.loc[("task", "max"), "peak_rss_bytes"] == max(
        m.peak_rss_bytes for m in measurements)

    page = tmp_path / "ray.html"
    assert tgr.to_html(measurements, page) is None
    shown = dom(page, tmp_path)
    assert "taskgauge: Ray tasks" in shown and f"{len(measurements)} tasks" in shown
    for m in measurements:
        assert f'data-v="{m.task_id}"' in shown and f'data-v="{m.worker}"' in shown
    with pytest.raises(TypeError, match="Measurements"):
        tgr.table([ray.put(1)])
