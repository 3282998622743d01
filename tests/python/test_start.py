"""How a function's child starts: the fork server, and the default that
forks where that is safe and goes to the fork server where it is not."""
import inspect
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import taskgauge
from taskgauge.launch import _forkserver, api
from conftest import FAKE_DIR, HERE, run_python
from process_counts import (children_of, fork_servers_of, is_running, processes_with,
                            stat_fields)
from test_launch import V1_MEMORY_GROUP

NATIVE_POOL = FAKE_DIR.parent / "native_pool" / "libnative_pool.so"


@pytest.fixture
def native_pool() -> str:
    if not NATIVE_POOL.exists():
        pytest.fail(f"the native pool library is not built in {NATIVE_POOL.parent}; run scripts/test.sh")
    return str(NATIVE_POOL)


def test_a_caller_whose_native_pool_has_run(native_pool):
    """A fork copies the pool's state but not its worker thread, so the call
    waits for a thread that is not there until its time-out; the default
    start and the fork server complete it."""
    code = f"""
import ctypes, json, sys
sys.path.insert(0, {str(HERE)!r})
import taskgauge
from process_counts import fork_servers_of
assert ctypes.CDLL({native_pool!r}).pool_double(1) == 2

def pool_double(library, x):
    import ctypes
    return ctypes.CDLL(library).pool_double(x)

forked = taskgauge.run(pool_double, {native_pool!r}, 21, start="fork", timeout=1)
chosen = taskgauge.run(pool_double, {native_pool!r}, 21, timeout=30)
servers = fork_servers_of(__import__("os").getpid())
served = taskgauge.run(pool_double, {native_pool!r}, 4, start="forkserver", timeout=30)
print(json.dumps([forked.timed_out, chosen.result, len(servers), served.result]))
"""
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [True, 42, 1, 8]


def sum_to(n):
    return sum(range(n))


def test_the_fork_server_serves_calls_from_several_threads():
    """Each thread's call gets a server of its own (one is started for a
    call while the others are busy); every server is reused afterwards."""
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        first = list(pool.map(lambda n: taskgauge.run(sum_to, n, start="forkserver",
                                                      timeout=30).result, range(6)))
    servers = fork_servers_of(os.getpid())
    pooled = {server.process.pid: server for server in _forkserver._pool.idle}
    again = [taskgauge.run(sum_to, 10, start="forkserver", timeout=30).result for _ in range(3)]
    after = fork_servers_of(os.getpid())
    assert first == [sum_to(n) for n in range(6)] and again == [45] * 3
    # A server missing afterwards is said with what is known of its end.
    missing = {pid: {"state and parent": (stat_fields(pid) or [None, None])[:2],
                     "exit status": pid in pooled and pooled[pid].process.poll()}
               for pid in servers - after}
    assert 1 <= len(servers) <= 3 and after == servers, (sorted(pooled), missing)


def test_servers_that_died_are_reaped_and_replaced():
    taskgauge.run(sum_to, 3, start="forkserver")
    servers = fork_servers_of(os.getpid())
    for pid in servers:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 5
    while any(map(is_running, servers)) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert taskgauge.run(sum_to, 4, start="forkserver", timeout=30).result == 6
    assert [c for c in children_of(os.getpid()) if c[1] == "Z"] == []


def test_a_call_that_cannot_cross_is_forked_with_a_warning_in_a_threaded_caller():
    lock = threading.Lock()
    release = threading.Event()
    other = threading.Thread(target=release.wait)
    other.start()
    try:
        with pytest.warns(RuntimeWarning, match=r"runs \d+ threads.*lock another thread holds"):
            m = taskgauge.run(lambda held: held.locked(), lock, timeout=30)
    finally:
        release.set()
        other.join()
    assert m.result is False


def test_a_single_threaded_caller_forks_without_pickling():
    # In a fresh interpreter: this one runs whatever threads earlier tests'
    # libraries started and keep (numpy's BLAS pool, on some versions).
    result = run_python(
        "import threading, taskgauge\nfrom taskgauge.launch import api\n"
        "lock = threading.Lock()\n"
        "assert taskgauge.run(lambda held: held.locked(), lock, timeout=30).result is False\n"
        "assert api._choose_start(sum, (1,), {}) == ('fork', None)\nprint('forked')",
        env={"PYTHONWARNINGS": "error"})
    assert result.returncode == 0 and result.stdout == "forked\n", result.stderr


@pytest.mark.memory_figures
def test_from_a_large_caller_a_call_carries_one_copy_or_none():
    """From a caller holding 1 GiB: a forked call's peak is one copy of the
    caller plus what it adds, never two; a fork server's call is its own."""
    code = f"""
import json, sys
sys.path.insert(0, {str(HERE)!r})
import taskgauge
held = bytearray(1 << 30)
for i in range(0, len(held), 4096):
    held[i] = 1

def add_100_mib():
    block = bytearray(100 << 20)
    for i in range(0, len(block), 4096):
        block[i] = 1
    return len(block)

with open("/proc/self/status") as f:
    rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) << 10
forked = taskgauge.run(add_100_mib, start="fork", timeout=60)
served = taskgauge.run(add_100_mib, start="forkserver", timeout=60)
print(json.dumps([rss, forked.result, forked.peak_process_rss_bytes, forked.max_processes,
                  served.result, served.peak_process_rss_bytes]))
"""
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    rss, forked, forked_peak, forked_processes, served, served_peak = json.loads(done.stdout)
    mib = 1 << 20
    assert forked == served == 100 * mib
    assert rss + 90 * mib <= forked_peak < rss + 300 * mib, (rss, forked_peak)
    assert forked_processes == 1
    assert 100 * mib <= served_peak < 250 * mib


def where_and_what():
    return os.getcwd(), os.environ.get("TASKGAUGE_TEST_SETTING")


def test_a_fork_server_call_runs_in_the_callers_folder_and_environment(tmp_path, monkeypatch):
    """As a forked call does: the server started earlier, elsewhere. The
    environment goes to the server only when it has changed."""
    taskgauge.run(sum_to, 1, start="forkserver", timeout=30)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TASKGAUGE_TEST_SETTING", "now")
    m = taskgauge.run(where_and_what, start="forkserver", timeout=30)
    assert m.result == (str(tmp_path), "now")
    assert taskgauge.run(where_and_what, start="forkserver", timeout=30).result == (str(tmp_path), "now")
    monkeypatch.delenv("TASKGAUGE_TEST_SETTING")
    assert taskgauge.run(where_and_what, start="forkserver", timeout=30).result == (str(tmp_path), None)


def sleep_after_writing_pid(path):
    with open(path + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(path + ".tmp", path)
    # Short sleeps: a signal whose handler ran just before a sleep began
    # (the interpreter checks for one only between its instructions) would
    # not end a long one, and the sender signals as soon as it sees the file.
    for _ in range(600):
        time.sleep(0.05)


@pytest.mark.parametrize("start", ["fork", "forkserver"])
def test_ctrl_c_in_the_call_raises_there_and_the_fork_server_ignores_it(tmp_path, start):
    """The terminal sends Ctrl-C to every process of its group: the call's
    child raises KeyboardInterrupt in the callable, and the fork server,
    which holds the signal back, goes on serving."""
    import threading
    pid_file = str(tmp_path / "pid")
    taskgauge.run(sum_to, 1, start=start, timeout=30)
    servers = fork_servers_of(os.getpid())

    def interrupt() -> None:
        deadline = time.monotonic() + 20
        while not os.path.exists(pid_file) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(pid_file) as f:
            child = int(f.read())
        for pid in [child, *servers]:
            os.kill(pid, signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    m = taskgauge.run(sleep_after_writing_pid, pid_file, start=start, timeout=20)
    sender.join()
    assert not m.timed_out and m.error is not None
    assert m.error.type_name == "KeyboardInterrupt"
    assert taskgauge.run(sum_to, 4, start=start, timeout=30).result == 6
    assert fork_servers_of(os.getpid()) == servers


def test_a_fork_server_that_runs_threads_still_puts_each_call_in_its_group(tmp_path):
    """A call's unpickling imported a module that starts a thread in the
    server: its children are then forked by the C library (whose fork hooks
    a thread's locks need) and join their group, as a lone thread's are born
    in it."""
    (tmp_path / "starts_a_thread.py").write_text(
        "import threading, time\n"
        "threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()\n"
        "def answer():\n    return 42\n")
    code = f"""
import json, os, sys
sys.path[:0] = [{str(tmp_path)!r}, {str(HERE)!r}]
import taskgauge
from process_counts import fork_servers_of

def lone():
    return 1

first = taskgauge.run(lone, start="forkserver", timeout=30)
(server,) = fork_servers_of(os.getpid())
import starts_a_thread
calls = [taskgauge.run(starts_a_thread.answer, start="forkserver", timeout=30) for _ in range(2)]
with open(f"/proc/{{server}}/status") as f:
    threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
print(json.dumps([first.accounting, threads, fork_servers_of(os.getpid()) == {{server}},
                  [(m.result, m.accounting, m.max_processes) for m in calls]]))
"""
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    accounting, threads, same_server, calls = json.loads(done.stdout)
    assert threads == 2 and same_server
    assert calls == [[42, accounting, 1]] * 2


def test_a_measured_call_ends_the_fork_server_it_started():
    """The server is a member of the measured call's tree: the call ends it
    as it returns, so waiting for the whole tree does not wait for it."""
    def uses_the_server():
        return taskgauge.run(sum_to, 5, start="forkserver", timeout=30).result

    m = taskgauge.run(uses_the_server, start="fork", wait="tree", timeout=30)
    assert m.result == 10 and not m.timed_out
    assert m.leftover_processes == 0


def touch_mib(size: int) -> int:
    block = bytearray(size << 20)
    for i in range(0, len(block), 4096):
        block[i] = 1
    return len(block)


@pytest.mark.memory_figures
@pytest.mark.skipif(V1_MEMORY_GROUP is None, reason="no writable v1 memory hierarchy here")
@pytest.mark.parametrize("start", ["fork", "forkserver"])
def test_the_memory_a_container_limit_needs(start):
    """The function's own v1 memory group charges what it touches from its
    first instruction: pages it shares with the process it was forked from
    were charged to that one."""
    m = taskgauge.run(touch_mib, 300, start=start, timeout=60)
    assert m.result == 300 << 20 and m.start_method == start
    assert 300 << 20 <= m.peak_cgroup_memory_bytes <= 360 << 20, m.peak_cgroup_memory_bytes
    assert list(V1_MEMORY_GROUP.glob(f"taskgauge-{os.getpid()}-*")) == []


def test_the_abrupt_end_of_a_forked_child_in_the_tree_tier(tmp_path):
    """Without a v2 group, the v1 memory group (where there is one) still
    holds what an abruptly ended child left: it is ended and counted."""
    if V1_MEMORY_GROUP is None:
        pytest.skip("no writable v1 memory hierarchy here")
    marker = f"abrupt-tree-{os.getpid()}"

    def work():
        import subprocess
        subprocess.Popen(["sh", "-c", f"trap '' TERM; sleep 300; : {marker}"])
        time.sleep(0.2)
        os._exit(4)

    from taskgauge import _engine
    from taskgauge.launch import _outcome
    r = _engine.measure_fork(lambda: _outcome.capture(work, (), {}), interval=0.05,
                             cgroup_parent=str(tmp_path))
    assert r["accounting"] == "tree" and r["exit_code"] == 4
    assert r["leftover_processes"] >= 1
    deadline = time.monotonic() + 5
    while processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert processes_with(marker) == []


def write_and_sync(path: str, size: int) -> None:
    with open(path, "wb") as f:
        f.write(b"x" * size)
        f.flush()
        os.fsync(f.fileno())


@pytest.mark.parametrize("start", ["fork", "forkserver"])
def test_a_functions_exact_totals_of_storage_faults_and_switches(tmp_path, start):
    """The bytes it wrote and synced, and the faults of touching 16 MiB,
    from the reaper's accounts (the child's own, after its reaps)."""
    def work(path):
        write_and_sync(path, 8 << 20)
        touched = touch_mib(16)
        return touched

    m = taskgauge.run(work, str(tmp_path / "written"), start=start, timeout=60)
    assert m.result == 16 << 20
    assert 8 << 20 <= m.io_write_bytes < 9 << 20
    assert m.page_faults_minor >= (16 << 20) // 4096
    assert m.context_switches_voluntary is not None and m.context_switches_involuntary is not None


def chatty(lines: int, big: int) -> int:
    import subprocess
    import sys
    for i in range(lines):
        print("line", i)
    print("to stderr", file=sys.stderr)
    sys.stdout.write("x" * big + "\n")
    subprocess.run(["echo", "from a subprocess"], check=True)
    return lines


def measured_chatty(start: str, lines: int, big: int) -> int:
    """chatty(lines, big) under run(start=...), or as a command of its own
    under run_command (start "command"): its output follows the caller's
    streams the same way."""
    if start == "command":
        # -u: the program's own prints reach descriptor 1 in order with
        # what its subprocess writes there.
        program = inspect.getsource(chatty) + f"chatty({lines}, {big})"
        m = taskgauge.run_command([sys.executable, "-u", "-c", program], timeout=60)
        assert m.ok
        return lines
    m = taskgauge.run(chatty, lines, big, start=start, timeout=60)
    assert m.start_method == start
    return m.result


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn", "command"])
@pytest.mark.parametrize("capture", ["capsys", "capfd"])
def test_a_calls_output_follows_the_callers_streams(request, start, capture):
    """capsys replaces sys.stdout with an object of its own (the call's output
    is copied into it), capfd points descriptor 1 at a file (the child gets
    that file): either way the output is all there, after what the caller
    printed first and before what it prints next, more than a pipe holds
    included, and the copy leaves no thread or descriptor behind."""
    captured = request.getfixturevalue(capture)
    measured_chatty(start, 0, 0)
    captured.readouterr()
    threads, descriptors = threading.active_count(), open_descriptors()
    print("before")
    assert measured_chatty(start, 3, 200_000) == 3
    print("after")
    out, err = captured.readouterr()
    lines = [f"line {i}\n" for i in range(3)]
    assert out == "".join(["before\n", *lines, "x" * 200_000 + "\n", "from a subprocess\n",
                           "after\n"])
    assert err == "to stderr\n"
    assert (threading.active_count(), open_descriptors()) == (threads, descriptors)


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn", "command"])
def test_a_calls_output_goes_to_a_redirected_stdout(start):
    import contextlib
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        assert measured_chatty(start, 2, 10) == 2
    assert buffer.getvalue() == "line 0\nline 1\n" + "x" * 10 + "\nfrom a subprocess\n"


class SeesReady(io.StringIO):
    """A replaced sys.stdout that answers a line as it arrives."""

    def __init__(self, answer: str) -> None:
        super().__init__()
        self.answer = answer

    def write(self, text: str) -> int:
        written = super().write(text)
        if "ready\n" in self.getvalue():
            open(self.answer, "a").close()
        return written


def waits_for_an_answer(path: str) -> bool:
    print("ready")
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_a_calls_output_is_copied_while_it_runs(tmp_path, monkeypatch, start):
    """A line reaches the caller's replaced stream as it is printed, not when
    the call ends: the call waits for the answer its line brings. (Python
    writes to a pipe in blocks unless told otherwise, as here it is not.)"""
    import contextlib
    monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)
    stream = SeesReady(str(tmp_path / "answer"))
    with contextlib.redirect_stdout(stream):
        m = taskgauge.run(waits_for_an_answer, str(tmp_path / "answer"), start=start, timeout=30)
    assert m.result is True and stream.getvalue() == "ready\n"


def tells_its_server(path: str, seconds: float) -> int:
    """Writes its parent's pid (the fork server's) to path, then works a while."""
    with open(path + ".tmp", "w") as f:
        f.write(str(os.getppid()))
    os.rename(path + ".tmp", path)
    time.sleep(seconds)
    return 7


def server_of(path: str) -> int:
    with open(path) as f:
        return int(f.read())


def signal_the_server(path: str, number: int) -> None:
    deadline = time.monotonic() + 20
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.005)
    os.kill(server_of(path), number)


def test_a_stopped_fork_server_does_not_hold_the_call(tmp_path):
    """SIGSTOP of the server mid-call: the call comes back when its work
    ends, not when someone continues the server (here 10 s later)."""
    path = str(tmp_path / "server")
    stopper = threading.Thread(target=signal_the_server, args=(path, signal.SIGSTOP))
    stopper.start()
    # Continued after 10 s: a call that waits for that shows as slow, not stuck,
    # and a loaded host's slow start stays far inside the bound.
    continuer = threading.Timer(10, lambda: continue_if_there(server_of(path)))
    continuer.start()
    try:
        began = time.monotonic()
        m = taskgauge.run(tells_its_server, path, 0.3, start="forkserver", timeout=5,
                          interval=0.02)
        took = time.monotonic() - began
    finally:
        stopper.join()
        continuer.cancel()
    continue_if_there(server_of(path))
    assert took < 8
    assert m.result == 7


STOPS_ITS_SERVER = """
import os, signal, sys
from taskgauge import _engine

def work(marker):
    open(marker, "w").close()
    return 1

# Only in the fork server (its command line carries the engine's mark): it
# stops itself between its fork of the call's child and its report of the
# child's pid, and the child says where it is.
if _engine.fork_server_mark in sys.argv:
    def _child_says_where(path=os.environ["TASKGAUGE_TEST_CHILD_PID"]):
        with open(path, "w") as f:
            f.write(str(os.getpid()))
    os.register_at_fork(after_in_parent=lambda: os.kill(os.getpid(), signal.SIGSTOP),
                        after_in_child=_child_says_where)
"""


def test_a_server_stopped_before_it_reports_the_call_runs_nothing_of_it(tmp_path, monkeypatch):
    """The server stops right after its fork of the call's child, before
    the caller learns the child's pid: the caller ends the server and says
    the call did not run, and so it did not; the child is gone."""
    (tmp_path / "stops_its_server.py").write_text(STOPS_ITS_SERVER)
    monkeypatch.syspath_prepend(str(tmp_path))
    child_pid = tmp_path / "child"
    monkeypatch.setenv("TASKGAUGE_TEST_CHILD_PID", str(child_pid))
    import stops_its_server
    marker = tmp_path / "ran"
    began = time.monotonic()
    with pytest.raises(RuntimeError, match=r"was stopped .* before it started the call, so it "
                                           r"was ended; the call did not run"):
        taskgauge.run(stops_its_server.work, str(marker), start="forkserver", timeout=30)
    assert time.monotonic() - began < 20
    child = int(child_pid.read_text())
    deadline = time.monotonic() + 20
    while is_running(child) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not is_running(child)
    assert not marker.exists()


def test_a_waiting_child_ends_with_its_caller_though_a_fork_of_the_caller_holds_its_pipe(tmp_path):
    """The caller is killed while the stopped server has not reported the
    call's child, and a process the caller forked meanwhile still holds the
    child's control pipe: the caller's end alone tells the child to go."""
    (tmp_path / "stops_its_server.py").write_text(STOPS_ITS_SERVER)
    child_pid, holder_pid = tmp_path / "child", tmp_path / "holder"
    code = f"""
import os, signal, sys, threading, time
sys.path.insert(0, {str(tmp_path)!r})
import taskgauge, stops_its_server

def fork_a_holder_then_die():
    while not os.path.exists({str(child_pid)!r}):
        time.sleep(0.005)
    holder = os.fork()
    if holder == 0:
        time.sleep(60)
        os._exit(0)
    with open({str(holder_pid)!r}, "w") as f:
        f.write(str(holder))
    os.kill(os.getpid(), signal.SIGKILL)

threading.Thread(target=fork_a_holder_then_die).start()
# The caller looks at its server's state once a minute here, not every 50 ms:
# it is to be killed while it waits, before it finds the server stopped.
from taskgauge.launch import _forkserver
_forkserver._CHECK_SECONDS = 60
taskgauge.run(stops_its_server.work, {str(tmp_path / "ran")!r}, start="forkserver", timeout=30)
"""
    # Not run_python: the processes left behind hold its output pipes open.
    with open(tmp_path / "stderr", "w") as stderr:
        caller = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=stderr,
                                  env={**os.environ, "TASKGAUGE_TEST_CHILD_PID": str(child_pid)})
    assert caller.wait(timeout=60) == -signal.SIGKILL, (tmp_path / "stderr").read_text()
    child, holder = int(child_pid.read_text()), int(holder_pid.read_text())
    server = int(stat_fields(child)[1])  # its parent
    try:
        deadline = time.monotonic() + 20
        while is_running(child) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not is_running(child)
        assert not (tmp_path / "ran").exists()
    finally:
        for pid in (holder, server):
            if is_running(pid):
                os.kill(pid, signal.SIGKILL)


def open_stat_state(pid: int) -> str:
    with open(f"/proc/{pid}/stat", "rb") as f:
        return chr(f.read().rsplit(b")", 1)[1].split()[0][0])


def continue_if_there(pid: int) -> None:
    if os.path.exists(f"/proc/{pid}"):
        os.kill(pid, signal.SIGCONT)


def test_a_stopped_idle_fork_server_is_replaced():
    taskgauge.run(sum_to, 1, start="forkserver", timeout=30)
    stopped = fork_servers_of(os.getpid())
    for server in stopped:
        os.kill(server, signal.SIGSTOP)
    # SIGSTOP takes effect a moment after kill() returns.
    while any(open_stat_state(server) != "T" for server in stopped):
        time.sleep(0.005)
    # Continued after 10 s, so a call that waits for it shows as slow, not stuck.
    continuers = [threading.Timer(10, continue_if_there, (server,)) for server in stopped]
    for continuer in continuers:
        continuer.start()
    try:
        began = time.monotonic()
        m = taskgauge.run(sum_to, 3, start="forkserver", timeout=5)
        assert time.monotonic() - began < 8
        assert m.result == sum_to(3)
        assert stopped.isdisjoint(fork_servers_of(os.getpid()))
    finally:
        for continuer in continuers:
            continuer.cancel()
        for server in stopped:
            continue_if_there(server)


def test_a_fork_server_killed_mid_call_is_named_in_the_outcome(tmp_path):
    path = str(tmp_path / "server")
    killer = threading.Thread(target=signal_the_server, args=(path, signal.SIGKILL))
    killer.start()
    try:
        m = taskgauge.run(tells_its_server, path, 30, start="forkserver", timeout=20,
                          interval=0.02)
    finally:
        killer.join()
    assert not m.ok
    with pytest.raises(taskgauge.TaskFailed, match=r"its fork server \(pid \d+\) was killed by "
                                                   r"SIGKILL \(9\) before it reported"):
        m.result


# ---- A large call: pickled once into a memory file the child reads --------

class Blob:
    """An object that pickles its bytes as a PickleBuffer (protocol 5), as
    numpy's arrays do: out of band, it is rebuilt over the child's mapping."""

    def __init__(self, data) -> None:
        self.data = data

    def __reduce_ex__(self, protocol):
        import pickle
        return type(self), (pickle.PickleBuffer(self.data),)


def _blob_of(size: int) -> Blob:
    return Blob(bytearray(os.urandom(size)))


def echo_and_scribble(value):
    """Hands the value back, then writes into a writable buffer it was given:
    the caller's copy must not change."""
    back = value
    if isinstance(value, Blob):
        back = Blob(bytes(value.data))
        memoryview(value.data)[0] ^= 0xFF
    elif type(value).__module__ == "numpy" and value.flags.writeable:
        back = value.copy()
        value.flat[0] += 1
    return back, type(value).__name__


def _numpy_arrays():
    np = pytest.importorskip("numpy")
    fortran = np.asfortranarray(np.arange(300_000, dtype=np.float32).reshape(600, 500))
    read_only = np.arange(200_000, dtype=np.int64)
    read_only.flags.writeable = False
    return [np.arange(1 << 18, dtype=np.float64), fortran, read_only]


LARGE = 3 << 20


@pytest.mark.parametrize("start", ["forkserver", "spawn"])
@pytest.mark.parametrize("make", [
    lambda: os.urandom(LARGE),
    lambda: bytearray(os.urandom(LARGE)),
    lambda: memoryview(os.urandom(LARGE)),
    lambda: _blob_of(LARGE),
    lambda: _numpy_arrays(),
], ids=["bytes", "bytearray", "memoryview", "picklebuffer", "numpy"])
def test_a_large_argument_round_trips_exactly_and_the_childs_writes_stay_its_own(start, make):
    value = make()
    values = value if isinstance(value, list) else [value]
    before = [bytes(v.data) if isinstance(v, Blob) else (v.copy() if hasattr(v, "flags") else v)
              for v in values]
    taskgauge.run(sum_to, 1, start=start, timeout=30)
    descriptors = open_descriptors()
    for v, kept in zip(values, before):
        m = taskgauge.run(echo_and_scribble, v, start=start, timeout=60)
        back, type_name = m.result
        if isinstance(v, Blob):
            assert (back.data, type_name) == (kept, "Blob")
            assert bytes(v.data) == kept
        elif hasattr(v, "flags"):
            import numpy as np
            assert type_name == "ndarray"
            assert back.dtype == kept.dtype and back.shape == kept.shape
            assert np.array_equal(back, kept) and np.array_equal(v, kept)
        else:
            # A memoryview crosses as its bytes, as cloudpickle has always sent it.
            assert back == (bytes(v) if isinstance(v, memoryview) else v)
            assert type_name == ("bytes" if isinstance(v, memoryview) else type(v).__name__)
    assert open_descriptors() == descriptors


def _status_kib(pid: int | str, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


@pytest.mark.memory_figures
@pytest.mark.parametrize("kind", ["bytes", "numpy"])
def test_a_large_call_grows_neither_the_callers_peak_nor_the_fork_servers(kind):
    """Kernel-exact peaks (VmHWM) of a fresh caller and of its fork server
    around a call carrying 200 MiB: the server never reads the call, and
    the caller writes it into the memory file from the argument's own
    memory. (The call was pickled three times in the caller, and the server
    held both its pickle and the unpickled call: each grew by twice the
    payload.)"""
    if kind == "numpy":
        pytest.importorskip("numpy")
    make = {"bytes": "os.urandom(200 << 20)",
            "numpy": "__import__('numpy').ones(200 << 17)"}[kind]
    code = f"""
import json, os, sys
sys.path.insert(0, {str(HERE)!r})
import taskgauge
from process_counts import fork_servers_of

def size(value):
    return len(value) * getattr(value, "itemsize", 1)

def hwm(pid):
    with open(f"/proc/{{pid}}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) << 10

payload = {make}
# The server imports what the call names (numpy) at a first, small call.
assert taskgauge.run(size, payload[:10], start="forkserver", timeout=60).result == size(payload[:10])
(server,) = fork_servers_of(os.getpid())
caller_before, server_before = hwm("self"), hwm(server)
m = taskgauge.run(size, payload, start="forkserver", timeout=60)
print(json.dumps([m.result, size(payload), hwm("self") - caller_before, hwm(server) - server_before]))
"""
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    result, payload, caller_growth, server_growth = json.loads(done.stdout)
    assert result == payload == 200 << 20
    assert caller_growth < payload // 4, caller_growth
    assert server_growth < payload // 20, server_growth


def test_a_call_that_pickles_large_is_said_once_per_size_class(monkeypatch):
    """The threshold lowered to 1 MiB: two calls of 1.5 MiB are said once,
    with the size and start='fork'; one of 5 MiB (four times the class)
    again; one of 2 MiB not."""
    import warnings
    monkeypatch.setattr(api, "LARGE_CALL_BYTES", 1 << 20)
    monkeypatch.setattr(api, "_large_calls_said", set())
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        for size in (3 << 19, 3 << 19, 5 << 20, 2 << 20):
            assert taskgauge.run(len, bytes(size), start="forkserver", timeout=30).result == size
        taskgauge.run(len, bytes(100), start="forkserver", timeout=30)
    texts = [str(w.message) for w in said]
    assert len(texts) == 2, texts
    assert all(w.category is RuntimeWarning and w.filename == __file__ for w in said)
    assert "pickles to 2 MiB" in texts[0] and "pickles to 5 MiB" in texts[1]
    assert all("start='fork'" in t and "fork server" in t for t in texts)


def unpickles_badly():
    raise ValueError("this object does not rebuild")


class BreaksInTheChild:
    def __reduce__(self):
        return unpickles_badly, ()


@pytest.mark.parametrize("start", ["fork", "forkserver", "spawn"])
def test_launch_seconds_spans_the_call_to_the_functions_first_line(start):
    """After the call began and before it returned; longer than the
    function's own wait would make it were it counted in; None where the
    function never began."""
    import time as clock
    taskgauge.run(sum_to, 1, start=start, timeout=30)
    before = clock.monotonic()
    m = taskgauge.run(clock.sleep, 0.3, start=start, timeout=30)
    elapsed = clock.monotonic() - before
    assert m.ok and 0 < m.launch_seconds < elapsed - 0.3, (m.launch_seconds, elapsed)
    assert m.to_dict()["launch_seconds"] == m.launch_seconds
    if start != "fork":
        broken = taskgauge.run(sum_to, BreaksInTheChild(), start=start, timeout=30)
        assert broken.error.type_name == "ValueError" and broken.launch_seconds is None



def waiting_children_of(server: int) -> list[int]:
    """The children a fork server has forked ahead of its next call."""
    found = []
    for name in os.listdir("/proc"):
        fields = stat_fields(int(name)) if name.isdigit() else None
        if fields and int(fields[1]) == server and fields[0] not in ("Z", "X"):
            found.append(int(name))
    return found


def a_server_and_its_waiting_child() -> tuple[int, int]:
    """After a call, this process's one fork server and the child it forked
    ahead of the next call, once that child is there."""
    # Servers earlier tests left idle (several threads' calls start several).
    _forkserver.close_servers()
    taskgauge.run(sum_to, 1, start="forkserver", timeout=30)
    [server] = fork_servers_of(os.getpid())
    deadline = time.monotonic() + 10
    while not waiting_children_of(server) and time.monotonic() < deadline:
        time.sleep(0.005)
    [waiting] = waiting_children_of(server)
    return server, waiting


def test_a_call_goes_to_the_child_its_server_forked_ahead_of_it():
    server, waiting = a_server_and_its_waiting_child()
    m = taskgauge.run(os.getpid, start="forkserver", timeout=30)
    assert m.result == waiting
    # The next call's child was forked while this one ran; the one that ran
    # is reaped.
    assert waiting not in waiting_children_of(server) and not is_running(waiting)


# A module whose import makes every child its fork server forks spend 0.3 s
# of CPU as it starts (an after-fork hook, as a library may have).
BURNS_AT_FORK = """
import os, time

def _burn():
    with open(f"/proc/{os.getppid()}/cmdline", "rb") as f:
        if b"taskgauge.launch._forkserver import serve" not in f.read():
            return
    began = time.process_time()
    while time.process_time() - began < 0.3:
        pass

os.register_at_fork(after_in_child=_burn)

def own_pid():
    return os.getpid()
"""


def test_what_a_waiting_child_spent_before_its_call_is_not_the_calls(tmp_path, monkeypatch):
    (tmp_path / "burns_at_fork.py").write_text(BURNS_AT_FORK)
    monkeypatch.syspath_prepend(str(tmp_path))
    import burns_at_fork
    # A new server each time, as the module is imported into it by the first call.
    _forkserver.close_servers()
    # The module is new to the server, so the first call's child is forked on
    # the spot, after the import: its start is its own, inside its wall.
    first = taskgauge.run(burns_at_fork.own_pid, start="forkserver", timeout=30, interval=0.02)
    # The second goes to the child forked while the first ran, whose start
    # came before its call.
    second = taskgauge.run(burns_at_fork.own_pid, start="forkserver", timeout=30, interval=0.02)
    assert first.ok and second.ok and first.result != second.result
    assert first.cpu_seconds >= 0.29, first.summary()
    assert second.cpu_seconds < 0.15, second.summary()
    assert second.page_faults_minor < first.page_faults_minor
    cores = os.cpu_count()
    assert all(v <= 100.0 * cores for v in second.timeline.cpu_percent)
    # Its process's own line in the table of processes counts from there too.
    assert sum(p.cpu_seconds for p in second.top_processes) < 0.15, second.top_processes


KILLED_BETWEEN_CALLS = """
import json, os, signal, sys, time
import taskgauge
from taskgauge.launch import _forkserver
taskgauge.run(os.getpid, start="forkserver", timeout=30)
[server] = [s.process.pid for s in _forkserver._pool.idle]

def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None  # gone meanwhile

deadline = time.monotonic() + 10
waiting = []
while not waiting and time.monotonic() < deadline:
    waiting = [int(p) for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == server]
with open(f"/proc/{waiting[0]}/cgroup") as f:
    group = f.read()
print(json.dumps({"server": server, "waiting": waiting, "group": group}), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_nothing_is_left_when_the_caller_is_killed_between_calls():
    done = run_python(KILLED_BETWEEN_CALLS)
    assert done.returncode == -signal.SIGKILL, done.stderr
    seen = json.loads(done.stdout)
    left = [seen["server"], *seen["waiting"]]
    deadline = time.monotonic() + 20
    while any(is_running(pid) for pid in left) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not any(is_running(pid) for pid in left), seen
    # The waiting child's own group, where one was made for it, went with it.
    from taskgauge import _engine
    own = "/sys/fs/cgroup" if os.path.exists("/sys/fs/cgroup/cgroup.procs") else "/sys/fs/cgroup/unified"
    for line in seen["group"].splitlines():
        path = line.split(":", 2)[2]
        if line.startswith("0::") and "taskgauge-" in path:
            assert not os.path.exists(own + path), seen


def test_a_waiting_child_ends_with_its_server():
    server, waiting = a_server_and_its_waiting_child()
    os.kill(server, signal.SIGKILL)
    deadline = time.monotonic() + 20
    while is_running(waiting) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not is_running(waiting)
    # The next call gets a new server, and its own child.
    assert taskgauge.run(sum_to, 4, start="forkserver", timeout=30).result == sum_to(4)

def dies_by_sigkill(blob):
    os.kill(os.getpid(), signal.SIGKILL)


def _descriptor_targets(pid) -> list[str]:
    """What pid's descriptors name; sockets by kind alone, as a fork server
    holds a new one to the child it forks ahead of each call."""
    folder = f"/proc/{pid}/fd"
    targets = []
    for name in os.listdir(folder):
        try:
            target = os.readlink(f"{folder}/{name}")
        except OSError:
            continue
        targets.append("socket" if target.startswith("socket:") else target)
    return sorted(targets)


@pytest.mark.parametrize("start", ["forkserver", "spawn"])
def test_a_large_call_whose_child_is_killed_leaves_no_descriptor_behind(start):
    """Its memory file is the caller's until the call returns and the
    child's until it ends: neither the caller nor the server keeps it."""
    taskgauge.run(sum_to, 1, start=start, timeout=30)
    servers = fork_servers_of(os.getpid()) if start == "forkserver" else set()
    before = {pid: _descriptor_targets(pid) for pid in ["self", *servers]}
    m = taskgauge.run(dies_by_sigkill, _blob_of(LARGE), start=start, timeout=30)
    assert m.signal == signal.SIGKILL and m.launch_seconds > 0
    assert {pid: _descriptor_targets(pid) for pid in ["self", *servers]} == before
    assert not any("taskgauge-call" in t for targets in before.values() for t in targets)
