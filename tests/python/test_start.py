"""How a function's child starts: the fork server, and the default that
forks where that is safe and goes to the fork server where it is not."""
import json
import os
import signal

import pytest

import taskgauge
from taskgauge import api
from conftest import FAKE_DIR, HERE, run_python
from process_counts import children_of, fork_servers_of

NATIVE_POOL = FAKE_DIR.parent / "native_pool" / "libnative_pool.so"


@pytest.fixture
def native_pool() -> str:
    if not NATIVE_POOL.exists():
        pytest.fail(f"the native pool library is not built in {NATIVE_POOL.parent}; run scripts/test.sh")
    return str(NATIVE_POOL)


def test_a_caller_whose_native_pool_has_run(native_pool):
    """A fork copies the pool's lock as held, so the call hangs until its
    time-out; the default start and the fork server complete it."""
    code = f"""
import ctypes, json, sys, time
sys.path.insert(0, {str(HERE)!r})
import taskgauge
from process_counts import fork_servers_of
ctypes.CDLL({native_pool!r}).pool_start()
time.sleep(0.05)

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
    again = [taskgauge.run(sum_to, 10, start="forkserver", timeout=30).result for _ in range(3)]
    after = fork_servers_of(os.getpid())
    assert first == [sum_to(n) for n in range(6)] and again == [45] * 3
    assert 1 <= len(servers) <= 3 and after == servers


def test_a_server_that_died_is_replaced():
    taskgauge.run(sum_to, 3, start="forkserver")
    for pid in fork_servers_of(os.getpid()):
        os.kill(pid, signal.SIGKILL)
    assert taskgauge.run(sum_to, 4, start="forkserver", timeout=30).result == 6
    # The dead one was reaped when it was found dead.
    assert [c for c in children_of(os.getpid()) if c[1] == "Z"] == []


def test_a_call_that_cannot_cross_is_forked_with_a_warning_in_a_threaded_caller():
    import threading
    lock = threading.Lock()
    release = threading.Event()
    other = threading.Thread(target=release.wait)
    other.start()
    try:
        with pytest.warns(RuntimeWarning, match="runs 2 threads.*lock another thread holds"):
            m = taskgauge.run(lambda held: held.locked(), lock, timeout=30)
    finally:
        release.set()
        other.join()
    assert m.result is False


def test_a_single_threaded_caller_forks_without_pickling():
    import threading
    lock = threading.Lock()
    assert taskgauge.run(lambda held: held.locked(), lock, timeout=30).result is False
    assert api._choose_start(sum_to, (1,), {}) == ("fork", None)
