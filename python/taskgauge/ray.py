"""taskgauge on Ray: each task's whole process tree measured, wherever Ray runs it.

``map(fn, *iterables)`` runs every call as a Ray task whose body is
``taskgauge.run(fn, ...)``: the call gets a process (and tree) of its own
on the worker, its own time-out and exact totals, and the object
reference's value is a Measurement (a ``RayMeasurement``, which also knows
the Ray task's id and name, its node and its worker). A call that raises,
times out, is killed or runs out of memory yields a Measurement that says
so; the Ray task itself succeeds and its worker serves on.

``table``, ``summary`` and ``to_html`` are the same as ``taskgauge.dask``'s,
with the Ray task's id, name, node and worker where Dask has a key, prefix
and worker: ``summary(..., by="name")`` gives the statistics per function.
"""
from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Callable, Literal

try:
    import ray
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("taskgauge.ray needs Ray and pandas: "
                      "pip install 'taskgauge[ray]'") from error

from . import _tasks
from .launch import api
from .measurement import Measurement

if TYPE_CHECKING:  # pragma: no cover
    import pandas  # type: ignore[import-untyped]

__all__ = ["RayMeasurement", "map", "summary", "table", "to_html"]


class RayMeasurement(_tasks.PlacedMeasurement):
    """A Measurement made in a Ray task: also carries the task's id and name, its node's id and its worker's id.

    In all else it is a Measurement (``isinstance`` holds, the figures and
    ``.result`` are the same); ``to_dict()`` adds ``task_id``, ``name``,
    ``node`` and ``worker``, and ``from_dict()`` reads them back. The ids
    are Ray's own, in hex, as ``ray.get_runtime_context()`` gives them.
    """

    PLACE = ("task_id", "name", "node", "worker")
    task_id: str
    name: str
    node: str
    worker: str

    def __repr__(self) -> str:
        return (f"{super().__repr__()[:-1]}; task {self.name!r} {self.task_id} "
                f"on node {self.node[:8]} worker {self.worker[:8]}>")


def _run_in_task(call: bytes, /, *args: Any) -> RayMeasurement:
    """The Ray task's body: the call under taskgauge.run, stamped with where it ran."""
    # What map pickled on the caller's side with Ray's own pickler (so
    # modules registered with it to pickle by value are), on Ray's own
    # channel, which carries every task's function and arguments anyway.
    fn, options, kwargs = ray.cloudpickle.loads(call)
    measurement = api.run(fn, *args, **options, **kwargs)
    context = ray.get_runtime_context()
    return RayMeasurement._placed(
        measurement, task_id=str(context.get_task_id()), name=str(context.get_task_name()),
        node=str(context.get_node_id()), worker=str(context.get_worker_id()))


# Ray sends a remote function's definition to the workers once per job,
# not with every call. Ray's own retry of a task whose worker died would run
# the call again; here the call's process dies, never the worker, so that
# is off unless the caller asks for it (max_retries=).
_remote = ray.remote(max_retries=0)(_run_in_task)
# Ray's own limit for arguments it carries inside the task's description;
# a larger fn (a closure over data) is put in the object store once.
_INLINE_BYTES = 100 * 1024


def map(fn: Callable[..., Any], *iterables: Iterable[Any], timeout: float | None = None,
        interval: float = 0.1, start: Literal["auto", "fork", "forkserver", "spawn"] = "auto",
        gpu: bool = True, kwargs: dict[str, Any] | None = None,
        **options: Any) -> list[ray.ObjectRef]:
    """Maps fn over the iterables as Ray tasks, each call measured by ``taskgauge.run``.

    Every call runs in a process of its own on a Ray worker (as
    ``taskgauge.run`` starts it: ``start="auto"`` uses the worker's fork
    server, since a Ray worker runs several threads; ``"fork"`` forks the
    worker itself, ``"spawn"`` starts a fresh interpreter), with ``timeout``
    seconds at most (None: no limit) and samples every ``interval``
    seconds; ``gpu=False`` skips the GPU library. Returns one object
    reference per call (``ray.get`` them, or pass them to ``table``); each
    value is a ``RayMeasurement``, whose ``.result`` is fn's return value or
    raises TaskFailed / TimedOut, so a call that fails never fails the Ray
    task nor harms its worker.

    ``options`` go to Ray's own ``.options(...)`` of each task
    (``num_cpus``, ``num_gpus``, ``memory``, ``resources``,
    ``scheduling_strategy``, ``name``, ...); the task's name is fn's name
    unless ``name`` is given. Keyword arguments for fn go in ``kwargs``.
    Ray must be initialised (``ray.init``) or reachable as it would be for
    any remote call.
    """
    if not callable(fn):
        raise TypeError(f"fn must be callable, not {type(fn).__name__}")
    run_options = _tasks.run_options(timeout, interval, start, gpu)
    if kwargs is not None and not isinstance(kwargs, dict):
        raise TypeError(f"kwargs must be a dict of fn's keyword arguments, "
                        f"not {type(kwargs).__name__}")
    columns = [list(iterable) for iterable in iterables]
    if not columns:
        raise TypeError("map needs at least one iterable of arguments")
    options.setdefault("name", _tasks.task_name(fn))
    task = _remote.options(**options)
    # fn and the options pickled once for every call: a small pickle goes
    # with each task (a reference would cost each task a fetch from the
    # object store, 0.2 ms here), a large one is stored once and referred to.
    call: Any = ray.cloudpickle.dumps((fn, run_options, kwargs or {}))
    if len(call) > _INLINE_BYTES:
        call = ray.put(call)
    return [task.remote(call, *args) for args in zip(*columns)]


# ----------------------------------------------------------------- tables

_PLACEMENT_COLUMNS = ("task_id", "name", "node", "worker")


def _place(m: Measurement) -> dict[str, Any]:
    return {"task_id": getattr(m, "task_id", None), "name": getattr(m, "name", None) or m.subject,
            "node": getattr(m, "node", None), "worker": getattr(m, "worker", None)}


def _as_measurements(items: Iterable[Any]) -> list[Measurement]:
    items = list(items)
    refs = [i for i, item in enumerate(items) if isinstance(item, ray.ObjectRef)]
    # One round trip for every reference, not one each.
    for i, value in zip(refs, ray.get([items[i] for i in refs])):
        items[i] = value
    for item in items:
        if not isinstance(item, Measurement):
            raise TypeError(f"table() takes Measurements (or their object references), "
                            f"not {type(item).__name__}")
    return items


def table(measurements: Iterable[Measurement | ray.ObjectRef]) -> pandas.DataFrame:
    """One row per task: task id, name, node, worker, outcome, wall and CPU seconds, exact peaks, processes, GPUs.

    Takes Measurements (those from ``map`` carry where they ran; a plain one
    gets its subject as the name and no task, node or worker) or their
    object references. The columns after ``worker`` are ``taskgauge.dask.table``'s.
    """
    return _tasks.table(_as_measurements(measurements), _place, _PLACEMENT_COLUMNS)


def summary(data: pandas.DataFrame | Iterable[Measurement | ray.ObjectRef],
            columns: Sequence[str] | None = None, by: str | None = None) -> pandas.DataFrame:
    """p50, p90, p99, max, mean and sum of each figure, one row per statistic.

    As ``taskgauge.dask.summary``: sums only of the seconds, ``columns``
    every numeric figure by default; ``by="name"`` groups by the function
    (rows are then (name, statistic) pairs), ``by="node"`` by machine.
    """
    return _tasks.summary(_tasks.as_frame(data, table), columns, by)


def to_html(data: pandas.DataFrame | Iterable[Measurement | ray.ObjectRef],
            path: str | os.PathLike[str] | None = None, *,
            title: str = "taskgauge: Ray tasks") -> str | None:
    """A self-contained HTML report of a table of tasks: ``summary``'s
    statistics, then one sortable row per task (memory in MiB); written to
    ``path``, or returned as text without one."""
    return _tasks.to_html(_tasks.as_frame(data, table), path, title)
