"""taskgauge.run, run_command and watch against the real engine."""
import asyncio
import inspect
import json
import mmap
import os
import pathlib
import pickle
import signal
import subprocess
import sys
import threading
import time

import pytest

import taskgauge
from conftest import wait_for_more_listings
from forking_work import HOLDS_300_MIB, POOL_FUNCTIONS
from process_counts import fork_servers_of
from taskgauge import TaskFailed, TimedOut

MiB = 1024 * 1024
TEN_MIB = bytes(range(256)) * (10 * MiB // 256)


def fresh_resident_block(size: int) -> mmap.mmap:
    """Memory that becomes resident now: an anonymous mapping of its own, every
    page written. (A freed bytearray can leave pages in the heap that a new
    one reuses while they are still resident, so RSS would not rise.)"""
    block = mmap.mmap(-1, size)
    block[::4096] = b"x" * len(range(0, size, 4096))
    return block


def rss_now() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS line")


def busy_then_allocate(n, *, size_mib):
    deadline = time.process_time() + 0.2
    while time.process_time() < deadline:
        pass
    block = fresh_resident_block(size_mib * MiB)
    return n * 2, len(block)


def chained_failure():
    try:
        {}["root-cause-key"]
    except KeyError as error:
        raise RuntimeError("loading the model failed") from error


def ten_mib():
    return TEN_MIB


def exit_quietly():
    os._exit(3)


def kill_self():
    os.kill(os.getpid(), signal.SIGKILL)


def sleep_long():
    time.sleep(30)


def leave_a_grandchild():
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.6)"])
    time.sleep(0.15)    # a few samples see both processes at once
    return "returned"


# --- bad arguments: refused before anything starts


def touch(path):
    open(path, "w").close()


@pytest.mark.parametrize("call, error, text", [
    (lambda f: taskgauge.run(42), TypeError, "fn must be callable"),
    (lambda f: taskgauge.run(touch, f, interval=0), ValueError, "interval"),
    (lambda f: taskgauge.run(touch, f, interval="0.1"), TypeError, "interval"),
    (lambda f: taskgauge.run(touch, f, timeout=-1), ValueError, "timeout"),
    (lambda f: taskgauge.run(touch, f, timeout="5"), TypeError, "timeout"),
    (lambda f: taskgauge.run(touch, f, start="thread"), ValueError, "start must be one of"),
    (lambda f: taskgauge.run(touch, f, wait="all"), ValueError, "wait must be one of"),
    (lambda f: taskgauge.run(touch, f, gpu="yes"), TypeError, "gpu"),
    (lambda f: taskgauge.run(touch, f, threading.Lock(), start="spawn"), TypeError,
     "positional argument 1 .*cannot be pickled"),
    (lambda f: taskgauge.run(touch, f, lock=threading.Lock(), start="spawn"), TypeError,
     "keyword argument 'lock' .*cannot be pickled"),
    (lambda f: taskgauge.run_command("touch " + f), TypeError, "argv must be a list of str"),
    (lambda f: taskgauge.run_command([]), ValueError, "argv must not be empty"),
    (lambda f: taskgauge.run_command(["touch", 3, f]), TypeError, r"argv\[1\] must be str"),
    (lambda f: taskgauge.run_command(["touch", f], interval=-0.5), ValueError, "interval"),
    (lambda f: taskgauge.run_command(["touch", f], progress="yes"), TypeError, "progress"),
    (lambda f: taskgauge.run_command(["taskgauge-no-such-program", f]), FileNotFoundError,
     "taskgauge-no-such-program"),
    (lambda f: taskgauge.run_command(["/nonexistent/bin/touch", f]), FileNotFoundError,
     "/nonexistent/bin/touch"),
    (lambda f: taskgauge.watch(interval=0), ValueError, "interval"),
    (lambda f: taskgauge.watch(pid="1"), TypeError, "pid"),
    (lambda f: taskgauge.watch(touch), TypeError, "with the parentheses"),
])
def test_bad_arguments_are_refused_by_name_before_anything_runs(tmp_path, call, error, text):
    marker = tmp_path / "ran"
    with pytest.raises(error, match=text):
        call(str(marker))
    assert not marker.exists()


# --- run()


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_run_hands_back_the_value_and_the_cost(start):
    m = taskgauge.run(busy_then_allocate, 21, size_mib=64, start=start, interval=0.02, timeout=30)
    assert m.ok, m.summary()
    assert m.result == (42, 64 * MiB)
    assert m.exit_code == 0 and m.signal is None and not m.timed_out
    assert m.cpu_seconds >= 0.15
    # The first samples come from the busy loop, before the block exists.
    assert m.peak_rss_bytes >= min(m.timeline.rss_bytes) + 60 * MiB
    assert m.peak_process_rss_bytes >= 64 * MiB
    assert len(m.timeline) >= 2
    assert m.timeline.t[-1] <= m.wall_seconds
    assert m.subject == "busy_then_allocate"


def test_spawn_runs_a_lambda_in_a_fresh_interpreter():
    parent = os.getpid()
    m = taskgauge.run(lambda: (os.getpid(), sys.modules.get("pytest") is not None),
                      start="spawn", timeout=30)
    child, has_pytest = m.result
    assert child != parent
    assert has_pytest is False          # a fresh interpreter, not a copy of this one


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_an_exception_fails_with_its_chained_root_cause(start):
    m = taskgauge.run(chained_failure, start=start, timeout=30)
    assert not m.ok and m.exit_code == 1
    with pytest.raises(TaskFailed) as caught:
        m.result
    failure = caught.value
    assert failure.type_name == "RuntimeError"
    assert "KeyError: 'root-cause-key'" in failure.traceback
    assert "direct cause of the following exception" in str(failure)
    assert 'in chained_failure\n    {}["root-cause-key"]' in failure.traceback
    assert isinstance(failure.exception, RuntimeError)


def local_failure():
    def parse(text):
        number = int(text)  # the line a traceback must show
        return number
    return parse


def notebook_failure():
    ipython = pytest.importorskip("IPython.core.interactiveshell")
    shell = ipython.InteractiveShell.instance()
    try:
        shell.run_cell("def parse(text):\n"
                       "    number = int(text)  # the line a traceback must show\n"
                       "    return number\n")
        return shell.user_ns["parse"]
    finally:
        ipython.InteractiveShell.clear_instance()


# Functions pickled by value (cloudpickle renames their file "<dynamic-code>"):
# one from a notebook cell, whose lines live only in this process, and a
# local one from this file.
@pytest.mark.parametrize("make", [notebook_failure, local_failure])
def test_a_spawned_calls_traceback_shows_its_source_lines(make):
    parse = make()
    m = taskgauge.run(parse, "not a number", start="spawn", timeout=30)
    with pytest.raises(TaskFailed) as caught:
        m.result
    traceback = caught.value.traceback
    assert "<dynamic-code>" not in traceback
    assert (f'File "{parse.__code__.co_filename}", line {parse.__code__.co_firstlineno + 1}, '
            "in parse\n    number = int(text)  # the line a traceback must show") in traceback


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_a_ten_mib_result_arrives_whole(start):
    assert taskgauge.run(ten_mib, start=start, timeout=30).result == TEN_MIB


@pytest.mark.parametrize("fn, exit_code, sig, text", [
    (exit_quietly, 3, None, "exit status 3 without handing back a result"),
    (kill_self, None, signal.SIGKILL, "ended by SIGKILL"),
])
@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_a_process_that_dies_without_a_result_says_how(start, fn, exit_code, sig, text):
    m = taskgauge.run(fn, start=start, timeout=30)
    assert not m.ok
    assert (m.exit_code, m.signal) == (exit_code, sig)
    with pytest.raises(TaskFailed, match=text) as caught:
        m.result
    assert caught.value.traceback is None


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_a_time_out_stops_the_work_and_raises_timed_out(start):
    began = time.monotonic()
    m = taskgauge.run(sleep_long, start=start, timeout=0.5, interval=0.05)
    assert time.monotonic() - began < 20         # a hang guard, not a speed check
    assert m.timed_out and not m.ok
    with pytest.raises(TimedOut, match="time-out of 0.5 s"):
        m.result


@pytest.mark.parametrize("wait", ["child", "tree"])
def test_wait_tree_measures_until_the_grandchild_ends(wait):
    m = taskgauge.run(leave_a_grandchild, wait=wait, interval=0.02, timeout=30)
    assert m.result == "returned"
    assert m.max_processes >= 2
    if wait == "tree":
        assert m.wall_seconds >= 0.5 and m.leftover_processes == 0
    else:
        assert m.leftover_processes >= 1     # still running at the child's end, then stopped


def test_other_threads_keep_running_while_a_call_is_measured():
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        began = time.monotonic()
        taskgauge.run(time.sleep, 1.5, interval=0.05, timeout=30)
        ended = time.monotonic()
    finally:
        stop.set()
        counter.join()
    during = [began] + [t for t in ticks if began <= t <= ended] + [ended]
    gaps = [b - a for a, b in zip(during, during[1:])]
    # Had the call held the interpreter lock, the counter would stand still
    # for the whole 1.5 s; a loaded host keeps a waking thread from a core
    # for far less than a second.
    assert max(gaps) < 1.0, max(gaps)


def test_a_real_measurement_pickles_and_round_trips_through_json():
    m = taskgauge.run(busy_then_allocate, 1, size_mib=8, interval=0.02, timeout=30)
    assert pickle.loads(pickle.dumps(m)) == m
    back = taskgauge.Measurement.from_dict(json.loads(m.to_json(include_result=True)),
                                           unpickle_result=True)
    assert back == m and back.result == (2, 8 * MiB)


# --- run_command()


@pytest.mark.parametrize("argv, exit_code, sig, text", [
    ([sys.executable, "-c", "pass"], 0, None, None),
    ([sys.executable, "-c", "import sys; sys.exit(3)"], 3, None, "exit status 3"),
    (["sh", "-c", "kill -TERM $$"], None, signal.SIGTERM, "ended by SIGTERM"),
])
def test_run_command_reports_how_the_command_ended(argv, exit_code, sig, text):
    m = taskgauge.run_command(argv, timeout=30)
    assert (m.exit_code, m.signal) == (exit_code, sig)
    assert m.kind == "command" and m.subject.startswith(argv[0])
    if text is None:
        assert m.ok and m.result is None
    else:
        assert not m.ok
        with pytest.raises(TaskFailed, match=text):
            m.result


def test_run_command_reports_progress_while_it_runs():
    calls = []
    m = taskgauge.run_command([sys.executable, "-c", "import time; time.sleep(0.8)"],
                              interval=0.05, progress=lambda *figures: calls.append(figures))
    assert m.ok
    assert calls, "no progress reported during 0.8 s"
    seconds, cpu, rss, processes, gpu = calls[-1]
    assert 0 < seconds <= m.wall_seconds and rss > 0 and processes >= 1


# What the program writes: its arguments' bytes, as exec gave them.
ECHO_ARGV = "import os, sys; os.write(1, repr([os.fsencode(a) for a in sys.argv[1:]]).encode())"
NOT_UTF8 = b"\xff\xfe odd \xe2\x82"


@pytest.mark.parametrize("argument", [
    os.fsdecode(NOT_UTF8),  # as sys.argv holds it: lone surrogates
    NOT_UTF8,
    pathlib.Path(os.fsdecode(NOT_UTF8)),
], ids=["str with surrogates", "bytes", "PathLike"])
def test_run_command_passes_arguments_as_subprocess_does(capfd, argument):
    m = taskgauge.run_command([sys.executable, "-c", ECHO_ARGV, argument, "x" * 100_000],
                              timeout=30)
    assert m.ok
    assert capfd.readouterr().out == repr([NOT_UTF8, b"x" * 100_000])
    # The subject shows the odd bytes escaped, so it always prints.
    assert "\\xff\\xfe odd" in m.subject
    m.summary().encode("utf-8")


@pytest.mark.parametrize("argv, message", [
    (["echo", "x" * 100_000, 3], "argv[2] must be str, bytes or os.PathLike, not int"),
    (["echo", None], "argv[1] must be str, bytes or os.PathLike, not NoneType"),
])
def test_run_command_names_a_wrong_argument_in_a_short_message(argv, message):
    with pytest.raises(TypeError) as raised:
        taskgauge.run_command(argv)
    assert str(raised.value) == message


def test_the_command_line_runs_an_argument_that_is_not_utf8():
    result = subprocess.run([sys.executable, "-m", "taskgauge", "run", "--", sys.executable,
                             "-c", ECHO_ARGV, NOT_UTF8], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(repr([NOT_UTF8]).encode())
    assert b"Traceback" not in result.stderr


def test_run_command_time_out():
    m = taskgauge.run_command(["sleep", "30"], timeout=0.3, interval=0.05)
    assert m.timed_out
    with pytest.raises(TimedOut):
        m.result


# --- watch()


def test_watch_sees_this_process_allocate():
    before = rss_now()
    with taskgauge.watch(interval=0.02) as m:
        time.sleep(0.05)
        block = fresh_resident_block(200 * MiB)
        time.sleep(0.15)
        block.close()
    assert m.complete and m.ok and m.result is None
    assert m.peak_rss_bytes >= before + 150 * MiB
    rss = list(m.timeline.rss_bytes)
    assert max(rss) >= rss[0] + 150 * MiB
    assert m.max_processes >= 1


@pytest.mark.memory_figures
@pytest.mark.parametrize("server_starts", ["before the watch", "during the watch"])
def test_watch_of_this_process_leaves_its_fork_servers_out(server_starts):
    from taskgauge.launch import _forkserver
    _forkserver.close_servers()
    if server_starts == "before the watch":
        _forkserver.start_server()
    before = rss_now()
    with taskgauge.watch(interval=0.02) as m:
        if server_starts == "during the watch":
            _forkserver.start_server()
        # A server holds tens of MiB of its own, and its call's child is
        # measured by that call: neither is the block's.
        call = taskgauge.run(time.sleep, 0.2, interval=0.02, start="forkserver")
    assert fork_servers_of(os.getpid())
    # The call's child takes its own name back from the server's mark.
    python = os.path.basename(sys.executable)[:15]  # the kernel keeps 15 bytes of a name
    assert call.ok and [p.name for p in call.top_processes] == [python]
    assert abs(m.rss_start_bytes - before) < 16 * MiB
    assert m.peak_rss_bytes < before + 16 * MiB
    assert m.max_processes == 1


@pytest.mark.memory_figures
@pytest.mark.parametrize("subject", ["watch", "command"])
def test_a_caller_that_starts_commands_is_not_counted_twice(subject):
    # subprocess starts each command from a vfork child, which runs in the
    # caller's address space until its exec: a sample that falls there read
    # the caller's 200 MiB twice (at a 1 ms interval, in nearly every run).
    script = ("import mmap, subprocess\n"
              "block = mmap.mmap(-1, 200 << 20)\n"
              "block[::4096] = b'x' * len(range(0, 200 << 20, 4096))\n"
              "for _ in range(200):\n"
              "    subprocess.run(['/bin/true'])\n")
    if subject == "watch":
        block = fresh_resident_block(200 * MiB)
        with taskgauge.watch(interval=0.001) as m:
            for _ in range(200):
                subprocess.run(["/bin/true"])
        block.close()
        own = m.rss_start_bytes
    else:
        m = taskgauge.run_command([sys.executable, "-c", script], interval=0.001)
        own = m.peak_process_rss_bytes
    assert m.ok and own > 200 * MiB
    assert m.peak_rss_bytes < own + 64 * MiB


# A process of 300 MiB whose watched block forks a pool: each worker starts
# as a copy of it, and its resident size counts the 300 MiB again.
WATCH_FORKS = """
import json, multiprocessing, re, sys, time
import taskgauge
""" + HOLDS_300_MIB + POOL_FUNCTIONS + """
with taskgauge.watch(interval=0.05) as m:
    with multiprocessing.get_context("fork").Pool(2) as pool:
        if sys.argv[1] == "pool":
            assert sum(pool.map(square, range(20))) == 2470
        else:
            assert pool.apply(allocate, (200,)) == 200 << 20
summary = m.summary()
print(json.dumps({"summary": summary, "added": m.to_dict().get("added_rss_bytes"),
                  "rss_added": m.peak_rss_bytes - m.rss_start_bytes,
                  "shown": float(re.search(r"memory +: ([0-9.]+) MiB added", summary)[1])}))
"""


@pytest.mark.memory_figures
@pytest.mark.parametrize("block, low, high", [
    ("pool", 0, 64),                   # the copies added nothing of their own
    ("a child allocates", 190, 280),   # what a copy writes itself still counts
])
def test_what_a_watched_block_added_leaves_its_forked_copies_shared_pages_out(block, low, high):
    out = subprocess.run([sys.executable, "-c", WATCH_FORKS, block], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    figures = json.loads(out.stdout)
    assert figures["rss_added"] > 500 * MiB, figures["summary"]  # the copies were seen
    assert low <= figures["shown"] <= high, figures["summary"]
    assert abs(figures["added"] / MiB - figures["shown"]) < 0.1


def test_watch_records_an_exception_from_the_block_and_lets_it_through():
    with pytest.raises(KeyError):
        with taskgauge.watch(interval=0.02) as m:
            {}["missing"]
    assert not m.ok
    with pytest.raises(TaskFailed, match="KeyError: 'missing'"):
        m.result


def test_watch_as_a_decorator_measures_every_call():
    @taskgauge.watch(interval=0.02)
    def allocate(mib):
        block = fresh_resident_block(mib * MiB)
        time.sleep(0.1)
        return len(block)

    assert allocate(16) == 16 * MiB
    first = allocate.last_measurement
    assert allocate(32) == 32 * MiB
    second = allocate.last_measurement
    assert first is not second and first.complete and second.complete
    assert second.wall_seconds >= 0.1


async def holds_memory_awhile():
    block = fresh_resident_block(100 * MiB)
    await asyncio.sleep(0.25)
    return len(block)


def yields_while_holding_memory():
    block = fresh_resident_block(100 * MiB)
    for item in range(5):
        time.sleep(0.05)
        yield item
    return len(block)


async def yields_asynchronously_while_holding_memory():
    block = fresh_resident_block(100 * MiB)
    for item in range(5):
        await asyncio.sleep(0.05)
        yield item
    block.close()


async def gather(items):
    return [item async for item in items]


def stop_after_one(items):
    next(items)
    time.sleep(0.25)
    items.close()


@pytest.mark.memory_figures
@pytest.mark.parametrize("fn, consume, value", [
    (holds_memory_awhile, asyncio.run, 100 * MiB),
    (yields_while_holding_memory, list, 100 * MiB),
    (yields_while_holding_memory, stop_after_one, None),   # the consumer stops early
    (yields_asynchronously_while_holding_memory, lambda items: asyncio.run(gather(items)), None),
])
def test_watch_as_a_decorator_measures_what_awaiting_or_iterating_does(fn, consume, value):
    measured = taskgauge.watch(interval=0.02)(fn)
    assert inspect.iscoroutinefunction(measured) == inspect.iscoroutinefunction(fn)
    assert inspect.isasyncgenfunction(measured) == inspect.isasyncgenfunction(fn)
    before = rss_now()
    consume(measured())
    m = measured.last_measurement
    assert m.complete and m.ok and m.result == value
    assert m.wall_seconds >= 0.2
    assert m.peak_rss_bytes >= before + 64 * MiB


def test_watch_a_given_pid():
    child = subprocess.Popen([sys.executable, "-c",
                              "import mmap, sys; b = mmap.mmap(-1, 96 << 20);"
                              " b[::4096] = b'x' * len(b[::4096]);"
                              " print('ready', flush=True); sys.stdin.read()"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"     # the block is resident now
        with taskgauge.watch(child.pid, interval=0.02) as m:
            time.sleep(0.15)
    finally:
        child.communicate("", timeout=10)
    assert m.peak_rss_bytes >= 96 * MiB
    assert m.subject == f"pid {child.pid}"


# --- GPU figures, through the GPU library test double


def register_on_gpu(register_path, log_path, device, memory, utils):
    """Lists the calling process on a GPU of the double ("DEVICE PID MEM UTIL,..."),
    then stays until the engine has listed the GPUs' processes a few more
    times, however late a loaded host lets it sample."""
    with open(register_path, "a") as register:
        register.write(f"{device} {os.getpid()} {memory} {utils}\n")
    wait_for_more_listings(log_path, 6, 10.0)
    return device


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_run_reports_the_gpu_its_child_used(gpu, start):
    gpu.use("device total=17179869184 name=A", "device total=8589934592 name=B",
            "process 0 1 8589934592 90,90,90,90")
    # One reading: the engine asks with a moving time stamp, on which the
    # double repeats a process's current reading rather than stepping on.
    m = taskgauge.run(register_on_gpu, str(gpu.register_path), str(gpu.log_path), 1, 3 * MiB,
                      "40", start=start, interval=0.02, timeout=30)
    assert m.result == 1
    first, second = m.gpus
    # Read, and untouched by the tree: zeros, not unknowns.
    assert (first.name, first.peak_memory_bytes, first.util_max) == ("A", 0, 0.0)
    assert (second.name, second.total_memory_bytes) == ("B", 8589934592)
    assert second.peak_memory_bytes == 3 * MiB
    # Samples before the child listed itself read 0% for the tree, so the
    # mean over the run sits below the one reading.
    assert second.util_max == 40.0 and 0 < second.util_mean <= 40.0
    assert len(m.timeline.gpu_util) == len(m.timeline.gpu_memory_bytes) == 2
    assert max(v for v in m.timeline.gpu_util[1] if v == v) == 40.0
    assert max(m.timeline.gpu_memory_bytes[1]) == 3 * MiB
    gpu.assert_balanced()


def test_watch_reports_the_gpu_this_process_uses(gpu):
    gpu.use("device total=17179869184 name=A")
    with taskgauge.watch(interval=0.02) as m:
        register_on_gpu(gpu.register_path, gpu.log_path, 0, 5 * MiB, "35")
    (only,) = m.gpus
    assert only.peak_memory_bytes == 5 * MiB and only.util_max == 35.0
