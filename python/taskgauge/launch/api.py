"""taskgauge.run, run_command and watch: measure a call, a command or a block.

Arguments are checked here, before anything starts, so a mistake is a
TypeError or ValueError naming the argument rather than a failed
measurement. The waiting happens in the native engine with the interpreter
lock released, so the caller's other threads keep running.
"""
from __future__ import annotations

import functools
import inspect
import math
import os
import shutil
import sys
import time
import warnings
from types import TracebackType
from typing import Any, Callable, Literal, ParamSpec, Sequence, TypeVar, overload

from . import _outcome, _pickling, _streams
from ..measurement import Measurement

__all__ = ["run", "run_command", "watch"]

P = ParamSpec("P")
R = TypeVar("R")

Progress = Callable[[float, float, int, int, "float | None"], None]

# The spawned interpreter's program. It imports the child side's modules
# from this very package folder (whatever is installed elsewhere) under a
# bare package, not the package's API: that import costs about a fifth of an
# interpreter's start, and few calls need it. The bare package goes before
# the call runs, so a call that imports taskgauge gets the whole of it.
_SPAWN_PROGRAM = ("import sys, types; package = types.ModuleType('taskgauge'); "
                  "package.__path__ = [{folder!r}]; sys.modules['taskgauge'] = package; "
                  "from taskgauge.launch._spawn import main; "
                  "del sys.modules['taskgauge'], package; main()")


def _engine() -> Any:
    from .. import _engine as engine
    return engine


def _check_interval(interval: object) -> float:
    if isinstance(interval, bool) or not isinstance(interval, (int, float)):
        raise TypeError(f"interval must be a number of seconds, not {type(interval).__name__}")
    if not math.isfinite(interval) or interval <= 0:
        raise ValueError(f"interval must be a positive number of seconds, got {interval!r}")
    return float(interval)


def _check_timeout(timeout: object) -> float | None:
    """None and 0 both mean no limit."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"timeout must not be negative, got {timeout!r}")
    if timeout == 0 or math.isinf(timeout):
        return None
    return float(timeout)


def _check_choice(name: str, value: object, choices: tuple[str, ...]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be one of {', '.join(map(repr, choices))}, "
                        f"not {type(value).__name__}")
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, got {value!r}")
    return value


def _check_bool(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _check_progress(progress: object) -> None:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable or None, not {type(progress).__name__}")


def _name_of(fn: Callable[..., Any]) -> str:
    name = getattr(fn, "__qualname__", None) or getattr(fn, "__name__", None)
    return str(name) if name else repr(fn)


def _pickled_call(fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any],
                  start: str) -> _pickling.CallFile:
    """The call pickled for another interpreter; a part that does not pickle is named."""
    import cloudpickle  # type: ignore[import-untyped]
    parts: list[tuple[str, Any]] = [("fn", fn)]
    parts += [(f"positional argument {i}", a) for i, a in enumerate(args)]
    parts += [(f"keyword argument {k!r}", v) for k, v in kwargs.items()]
    try:
        return _pickling.dump_call(fn, args, kwargs)
    except Exception:
        # Pickle each part alone to say which one cannot cross.
        for label, value in parts:
            try:
                cloudpickle.dumps(value)
            except Exception as error:
                raise TypeError(f"start={start!r} needs a picklable call, but {label} "
                                f"({type(value).__qualname__}) cannot be pickled: {error}") from error
        raise


# A call that pickles to this much is said to be copied, once for each size
# class (this size, then each four times the last), so a loop of alike calls
# hears of it once and a call that grows markedly hears again.
LARGE_CALL_BYTES = 256 << 20
_large_calls_said: set[int] = set()


def _size_text(size: int) -> str:
    return f"{size / (1 << 30):.1f} GiB" if size >= 1 << 30 else f"{size / (1 << 20):.0f} MiB"


def _say_if_large(call: _pickling.CallFile, start: str) -> None:
    if call.size < LARGE_CALL_BYTES:
        return
    size_class = ((call.size // LARGE_CALL_BYTES).bit_length() - 1) // 2
    if size_class in _large_calls_said:
        return
    _large_calls_said.add(size_class)
    where = "the fork server" if start == "forkserver" else "a spawned interpreter"
    warnings.warn(
        f"this call pickles to {_size_text(call.size)} (its function and arguments), which "
        f"is copied to {where} before it starts (the Measurement's launch_seconds says "
        f"what starting cost); start='fork' hands it over without a copy, where no other "
        f"thread of this process holds a lock the call needs. Said once for calls of "
        f"this size.", RuntimeWarning, stacklevel=3)


# The engine's own sampling thread (watch()) takes no lock a forked child needs.
_ENGINE_THREAD_NAMES = frozenset({b"taskgauge-watch"})
START_METHODS = ("auto", "fork", "forkserver", "spawn")


def _callers_threads() -> int:
    """The threads of this process, the engine's own left out."""
    try:
        with open("/proc/self/stat", "rb") as f:
            stat = f.read()
        # num_threads is field 20, the 18th after the command's closing ')'.
        if int(stat[stat.rfind(b")") + 2:].split()[17]) == 1:
            return 1
        tasks = os.listdir("/proc/self/task")
    except (OSError, ValueError, IndexError):
        import threading
        return threading.active_count()
    count = 0
    for tid in tasks:
        try:
            # Bytes: a thread may name itself with any (prctl).
            with open(f"/proc/self/task/{tid}/comm", "rb") as f:
                name = f.read().rstrip(b"\n")
        except OSError:
            continue
        count += name not in _ENGINE_THREAD_NAMES
    return count


def _choose_start(fn: Callable[..., Any], args: tuple[Any, ...],
                  kwargs: dict[str, Any]) -> tuple[str, _pickling.CallFile | None]:
    """start="auto": fork where only this thread runs; where others do, the fork server.

    A fork copies only the calling thread: a lock another thread held at
    that moment (a native thread pool's, the allocator's of a library that
    has no fork hooks, a logging handler's) stays held in the child forever.
    A call that cannot be pickled is forked all the same, with a warning.
    """
    threads = _callers_threads()
    if threads <= 1:
        return "fork", None
    try:
        return "forkserver", _pickled_call(fn, args, kwargs, "forkserver")
    except TypeError as error:
        warnings.warn(
            f"this process runs {threads} threads, so the call goes to the fork server "
            f"where it can; it cannot ({error}), so it is forked from this process, where "
            f"a lock another thread holds at the fork (a native thread pool's, a "
            f"library's) stays held in the child and can hang it until the time-out. "
            f"Pass start='fork' to choose this knowingly.", RuntimeWarning, stacklevel=3)
        return "fork", None


def run(fn: Callable[..., Any], /, *args: Any, timeout: float | None = None,
        interval: float = 0.1,
        start: Literal["auto", "fork", "forkserver", "spawn"] = "auto",
        wait: Literal["child", "tree"] = "child", gpu: bool = True,
        **kwargs: Any) -> Measurement:
    """Runs fn(*args, **kwargs) in a child process and measures it (and its descendants).

    ``start="fork"`` runs fn in a copy of this process (fast; sees every
    object already in memory). ``start="forkserver"`` runs it in a fork of a
    small server interpreter started once for this process, and
    ``start="spawn"`` in a fresh interpreter: for both, fn and its arguments
    must pickle with cloudpickle (lambdas and local functions do), which is
    checked before anything starts. ``start="auto"`` (the default) forks
    where this process runs one thread and uses the fork server where it
    runs more (a fork copies only the calling thread, and locks other
    threads hold stay held in the child); a call that cannot be pickled is
    then forked with a RuntimeWarning. A pickled call is copied once, into a
    memory file the child reads (large writable buffers, such as numpy
    arrays', are mapped there, not copied again); one of 256 MiB or more is
    said in a RuntimeWarning, once per size class (256 MiB, then each four
    times the last). The Measurement's ``launch_seconds`` is what starting
    cost, from this call to fn's first line.
    ``wait="tree"`` keeps measuring until the processes fn started have
    ended too; with "child" they are stopped when fn's own process ends.
    ``timeout`` (seconds; None or 0 for no limit) stops the whole tree.
    ``gpu=False`` skips the GPU library.

    Returns when the work has ended; the interpreter lock is free meanwhile.
    The Measurement's ``.result`` is fn's return value, or raises TaskFailed
    (fn raised, or its process died) or TimedOut.
    """
    called_ns = time.monotonic_ns()
    if not callable(fn):
        raise TypeError(f"fn must be callable, not {type(fn).__name__}")
    interval = _check_interval(interval)
    limit = _check_timeout(timeout)
    _check_choice("start", start, START_METHODS)
    wait_tree = _check_choice("wait", wait, ("child", "tree")) == "tree"
    gpu = _check_bool("gpu", gpu)
    options: dict[str, Any] = {"interval": interval, "timeout": limit,
                               "wait_tree": wait_tree, "gpu": gpu}
    call = None
    if start == "auto":
        start, call = _choose_start(fn, args, kwargs)
    if start == "fork":
        # The child pickles the outcome with cloudpickle: imported here once,
        # every child has it, rather than importing it afresh in each.
        import cloudpickle  # noqa: F401
        import mmap
        # The child's note of its first line: a page it shares with this process.
        with mmap.mmap(-1, 8) as stamp, _streams.CallStreams() as streams:
            def note_start() -> None:
                stamp[:8] = time.monotonic_ns().to_bytes(8, sys.byteorder)

            def target() -> tuple[bytes, int]:
                streams.take_in_child()
                return _outcome.capture_and_end(fn, args, kwargs, note_start)
            data = _engine().measure_fork(target, **options)
            started_ns = int.from_bytes(stamp[:8], sys.byteorder) or None
    else:
        if call is None:
            call = _pickled_call(fn, args, kwargs, start)
        try:
            _say_if_large(call, start)
            if start == "forkserver":
                from . import _forkserver
                data = _forkserver.measure(call, **options)
            else:
                folder = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
                argv = [sys.executable, "-c", _SPAWN_PROGRAM.format(folder=folder)]
                with _streams.CallStreams() as streams:
                    argv += [name for name, piped in zip(("stdout", "stderr"), streams.rebind)
                             if piped]
                    data = _engine().measure_exec(argv, payload_fd=call.fd,
                                                  stdout_fd=streams.child_fds[0],
                                                  stderr_fd=streams.child_fds[1], **options)
                data["start_method"] = "spawn"
            started_ns = call.started_ns()
        finally:
            call.close()
    data["launch_seconds"] = None if started_ns is None else (started_ns - called_ns) / 1e9
    return Measurement(data, kind="function", subject=_name_of(fn), interval=interval,
                       timeout=limit, error=_supervisor_lost(data))


def _check_argv(argv: object) -> tuple[list[bytes], str]:
    """The command as the bytes exec gets, and as text to show.

    Each argument is str, bytes or os.PathLike, as subprocess takes them; a
    str is encoded as os.fsencode does, so an argument that is not UTF-8
    (sys.argv holds its bytes as lone surrogates) reaches the program as the
    bytes it was. The text shows such bytes as backslash escapes, the way
    process names are shown.
    """
    if isinstance(argv, (str, bytes)) or not isinstance(argv, (list, tuple)):
        raise TypeError(f"argv must be a list of str or bytes (the program and its arguments), "
                        f"not {type(argv).__name__}")
    if not argv:
        raise ValueError("argv must not be empty: it starts with the program to run")
    command: list[bytes] = []
    for i, item in enumerate(argv):
        try:
            command.append(os.fsencode(item))
        except TypeError:
            raise TypeError(f"argv[{i}] must be str, bytes or os.PathLike, "
                            f"not {type(item).__name__}") from None
    for i, word in enumerate(command):
        if b"\0" in word:
            raise ValueError(f"argv[{i}] holds a NUL byte, which no program argument can")
    program = command[0]
    if not program:
        raise ValueError("argv[0] must name the program to run, got ''")
    if shutil.which(program) is None:
        shown = _shown(program)
        if os.sep.encode() in program:
            if not os.path.exists(program):
                raise FileNotFoundError(2, "no such program", shown)
            raise PermissionError(13, "the program is not executable", shown)
        raise FileNotFoundError(2, "program not found on PATH", shown)
    import shlex
    return command, shlex.join(_shown(word) for word in command)


def _shown(word: bytes) -> str:
    """Bytes from the system as text that never fails to print: bytes that
    are not UTF-8 become backslash escapes (as the engine's names do)."""
    return word.decode("utf-8", "backslashreplace")


def run_command(argv: Sequence[str | bytes | os.PathLike[str] | os.PathLike[bytes]], *,
                timeout: float | None = None, interval: float = 0.1,
                wait: Literal["child", "tree"] = "child", gpu: bool = True,
                progress: Progress | None = None) -> Measurement:
    """Runs a command (argv[0] searched on PATH) and measures its whole process tree.

    Arguments are str, bytes or os.PathLike, as subprocess takes them; a str
    is encoded as os.fsencode does, so one holding the lone surrogates of
    bytes that are not UTF-8 (as sys.argv does) passes those bytes. The
    command's output goes to sys.stdout and sys.stderr as they are at the
    call, copied into a replaced stream (capsys, redirect_stdout, a notebook
    cell) as run's is.
    ``progress``, if given, is called from this thread a few times a second
    with (seconds, cpu_percent, rss_bytes, processes, gpu_util_max or None).
    A program that cannot be found raises FileNotFoundError before anything
    starts. ``.result`` is None for exit status 0, else raises TaskFailed
    (or TimedOut); ``.exit_code`` and ``.signal`` say how it ended.
    """
    command, shown = _check_argv(argv)
    interval = _check_interval(interval)
    limit = _check_timeout(timeout)
    wait_tree = _check_choice("wait", wait, ("child", "tree")) == "tree"
    gpu = _check_bool("gpu", gpu)
    _check_progress(progress)
    # The command's output goes where this process's sys.stdout and
    # sys.stderr go now, as a call's does.
    with _streams.CallStreams() as streams:
        data = _engine().measure_exec(command, interval=interval, timeout=limit,
                                      wait_tree=wait_tree, gpu=gpu, progress=progress,
                                      stdout_fd=streams.child_fds[0],
                                      stderr_fd=streams.child_fds[1])
    return Measurement(data, kind="command", subject=shown, interval=interval,
                       timeout=limit, error=_supervisor_lost(data))


def _supervisor_lost(data: dict[str, Any]) -> _outcome.ErrorInfo | None:
    """The outcome where the process that started the work died before the
    work's end was reported: the supervisor program (killed from outside,
    the out-of-memory killer), whose leftovers the engine has ended, or the
    fork server (_forkserver says how, as "lost"). Where the work handed
    back its value or its own error first, that stays the outcome."""
    status = data.get("supervisor_lost_status")
    text = data.get("lost")
    if status is not None:
        from ..measurement._summary import signal_name
        if os.WIFSIGNALED(status):
            number = os.WTERMSIG(status)
            how = f"was killed by {signal_name(number)} ({number})"
        else:
            how = f"ended with exit status {os.WEXITSTATUS(status)}"
        text = (f"its supervisor program (taskgauge-supervisor) {how} before the work "
                f"ended; the processes the work left were ended")
    if text is None or _outcome.is_value(data.get("result_bytes")) \
            or _outcome.is_error(data.get("result_bytes")):
        return None
    return _outcome.ErrorInfo("SupervisorLost", text, "", None)


class watch:
    """Measures this process and its descendants (or another pid) while a block runs.

    Nothing is forked: the block runs here, so this is the way to measure
    code that holds a GPU context or state that cannot be copied. The
    package's own fork servers under the watched process are left out of the
    figures, whenever they started (a call the block makes through one is
    measured by that call). Watching this process resets its own peak
    counter (VmHWM), so that its peak is the block's; no other process's is
    touched, and the peak of one that ran before the block is its highest
    sample (``peak_process_rss_exact`` is then False). As a
    context manager it gives a Measurement that is complete once the block
    has ended (an exception in the block is recorded in it and still
    propagates)::

        with taskgauge.watch() as m:
            train()
        print(m.peak_rss_bytes)

    As a decorator every call is measured; the latest call's Measurement is
    the wrapper's ``last_measurement`` attribute, and its ``result`` the
    call's return value::

        @taskgauge.watch(interval=0.05)
        def step(): ...

    A call's work happens where its result is consumed, so on an ``async
    def`` the measurement spans the awaited coroutine (the wrapper is itself
    ``async def``), and on a generator function (or an async one) the whole
    iteration, from the first item to the last, including what the consumer
    does between items. A consumer that stops early ends the measurement
    there, without an error.
    """

    def __init__(self, pid: int | None = None, interval: float = 0.1, gpu: bool = True) -> None:
        if callable(pid):
            raise TypeError("pid must be an int or None, not a function: "
                            "decorate with @taskgauge.watch(), with the parentheses")
        if pid is not None and (isinstance(pid, bool) or not isinstance(pid, int)):
            raise TypeError(f"pid must be an int or None, not {type(pid).__name__}")
        if pid is not None and pid <= 0:
            raise ValueError(f"pid must be a positive process id, got {pid!r}")
        self.pid = pid
        self.interval = _check_interval(interval)
        self.gpu = _check_bool("gpu", gpu)
        self._watcher: Any = None
        self._measurement: Measurement | None = None

    def __enter__(self) -> Measurement:
        if self._watcher is not None:
            raise RuntimeError("this watch() is already measuring a block; "
                               "nest a new watch() instead")
        pid = self.pid if self.pid is not None else os.getpid()
        subject = f"pid {pid}" if self.pid is not None else f"pid {pid} (this process)"
        self._measurement = Measurement(kind="watch", subject=subject, interval=self.interval)
        # Only this process's own peak counter is reset (documented); a
        # watched program's, or a child's that ran before the block, is its
        # own figure and left alone.
        self._watcher = _engine().Watcher(pid, self.interval, self.gpu,
                                          reset_peak=pid == os.getpid())
        return self._measurement

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> Literal[False]:
        watcher, measurement = self._watcher, self._measurement
        self._watcher = self._measurement = None
        assert watcher is not None and measurement is not None
        data = watcher.stop()
        error = None if exc is None else _outcome.error_from_exception(exc)
        measurement._fill(data, error)
        return False

    def __call__(self, fn: Callable[P, R]) -> Callable[P, R]:
        if not callable(fn):
            raise TypeError(f"watch() decorates a callable, not {type(fn).__name__}")
        # What a call of fn does happens when its result is awaited or
        # iterated, not when fn returns: the measurement spans that.
        if inspect.iscoroutinefunction(fn):
            measured = self._coroutine(fn)
        elif inspect.isasyncgenfunction(fn):
            measured = self._async_generator(fn)
        elif inspect.isgeneratorfunction(fn):
            measured = self._generator(fn)
        else:
            measured = self._plain(fn)
        measured.last_measurement = None  # type: ignore[attr-defined]
        return measured

    def _again(self) -> watch:
        return watch(self.pid, self.interval, self.gpu)

    def _plain(self, fn: Callable[P, R]) -> Callable[P, R]:
        @functools.wraps(fn)
        def measured(*args: P.args, **kwargs: P.kwargs) -> R:
            with self._again() as m:
                try:
                    value = fn(*args, **kwargs)
                finally:
                    measured.last_measurement = m  # type: ignore[attr-defined]
                m._set_value(value)
            return value
        return measured

    def _coroutine(self, fn: Callable[P, Any]) -> Callable[P, Any]:
        @functools.wraps(fn)
        async def measured(*args: P.args, **kwargs: P.kwargs) -> Any:
            with self._again() as m:
                try:
                    value = await fn(*args, **kwargs)
                finally:
                    measured.last_measurement = m  # type: ignore[attr-defined]
                m._set_value(value)
            return value
        return measured

    def _generator(self, fn: Callable[P, Any]) -> Callable[P, Any]:
        @functools.wraps(fn)
        def measured(*args: P.args, **kwargs: P.kwargs) -> Any:
            watcher = self._again()
            m = watcher.__enter__()
            try:
                # yield from passes send(), throw() and close() through.
                value = yield from fn(*args, **kwargs)
            except GeneratorExit:
                # The consumer stopped early: the iteration ended, it did not fail.
                watcher.__exit__(None, None, None)
                raise
            except BaseException as error:
                watcher.__exit__(type(error), error, error.__traceback__)
                raise
            finally:
                measured.last_measurement = m  # type: ignore[attr-defined]
            m._set_value(value)
            watcher.__exit__(None, None, None)
            return value
        return measured

    def _async_generator(self, fn: Callable[P, Any]) -> Callable[P, Any]:
        @functools.wraps(fn)
        async def measured(*args: P.args, **kwargs: P.kwargs) -> Any:
            watcher = self._again()
            m = watcher.__enter__()
            inner = fn(*args, **kwargs)
            try:
                async for item in inner:
                    yield item
            except GeneratorExit:
                await inner.aclose()
                watcher.__exit__(None, None, None)
                raise
            except BaseException as error:
                watcher.__exit__(type(error), error, error.__traceback__)
                raise
            finally:
                measured.last_measurement = m  # type: ignore[attr-defined]
            watcher.__exit__(None, None, None)
        return measured
