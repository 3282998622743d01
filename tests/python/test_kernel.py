"""A real notebook kernel (ipykernel, driven through jupyter_client) that
measures calls: the start the default picks there, the figures, the magics."""
import ast
import base64
import json
import time
from dataclasses import dataclass, field

import pytest

pytest.importorskip("ipykernel")
jupyter_client = pytest.importorskip("jupyter_client")

MiB = 1 << 20
# Every wait on the kernel ends: a kernel start costs a second or two, far
# more on a loaded host or under the sanitizer.
WAIT = 120


@dataclass
class Cell:
    """What a cell sent back: its streams in order, its value (and the value's
    forms by MIME type), what it displayed, its error."""

    streams: list[tuple[str, str]] = field(default_factory=list)
    value: object = None
    data: dict = field(default_factory=dict)
    displayed: list[dict] = field(default_factory=list)
    error: str | None = None

    def text(self, name: str) -> str:
        return "".join(text for stream, text in self.streams if stream == name)


class Kernel:
    def __init__(self, client) -> None:
        self.client = client

    def run(self, code: str) -> Cell:
        """Runs one cell; its last expression's value is read back as a Python
        literal where it is one."""
        msg_id = self.client.execute(code)
        cell = Cell()
        deadline = time.monotonic() + WAIT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the kernel did not finish the cell in {WAIT} s:\n{code}")
            msg = self.client.get_iopub_msg(timeout=left)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            if kind == "stream":
                cell.streams.append((content["name"], content["text"]))
            elif kind == "execute_result":
                cell.data = content["data"]
                try:
                    cell.value = ast.literal_eval(content["data"]["text/plain"])
                except (ValueError, SyntaxError):
                    cell.value = None
            elif kind == "display_data":
                cell.displayed.append(content["data"])
            elif kind == "error":
                cell.error = "\n".join(content["traceback"])
            elif kind == "status" and content["execution_state"] == "idle":
                break
        self.client.get_shell_msg(timeout=WAIT)
        assert cell.error is None, cell.error
        return cell


@pytest.fixture(scope="module")
def kernel():
    manager = jupyter_client.KernelManager(kernel_name="python3")
    manager.start_kernel()
    client = manager.client()
    try:
        client.start_channels()
        client.wait_for_ready(timeout=WAIT)
        yield Kernel(client)
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=False)
        assert not manager.is_alive()


def test_the_default_start_in_a_kernel_is_the_fork_server(kernel):
    """A kernel runs several threads (its I/O, heartbeat and control), so a
    call goes to the fork server: it runs, and its figures are its own."""
    cell = kernel.run(
        "import json, os, taskgauge\n"
        "def hold(size, seconds):\n"
        "    import time\n"
        "    block = bytearray(size)\n"
        "    block[::4096] = b'x' * len(block[::4096])\n"
        "    end = time.process_time() + seconds\n"
        "    while time.process_time() < end:\n"
        "        pass\n"
        "    return len(block)\n"
        "threads = taskgauge.launch.api._callers_threads()\n"
        "m = taskgauge.run(hold, 64 << 20, 0.3, timeout=60, interval=0.05)\n"
        "json.dumps([threads, m.result, m.start_method, m.timed_out, m.cpu_seconds,\n"
        "            m.wall_seconds, m.peak_rss_bytes, m.peak_uss_bytes, os.getpid()])")
    threads, result, start, timed_out, cpu, wall, peak, uss, kernel_pid = json.loads(cell.value)
    assert threads > 1
    assert (result, start, timed_out) == (64 * MiB, "forkserver", False)
    # CPU seconds spent, not wall time: on a loaded host the spin gets a share of a core.
    assert 0.3 <= cpu <= wall + 0.5 and wall < 60
    # The unique pages are sampled less often than the resident size (their
    # read costs more), so a sample may see the block partly touched.
    assert peak >= 64 * MiB and 32 * MiB <= uss <= peak


def test_the_magics_in_a_kernel(kernel):
    kernel.run("%load_ext taskgauge")
    cell = kernel.run("%%taskgauge --no-plot -i 0.02\n"
                      "total = sum(range(10**6))\n"
                      "print('the cell ran', total)\n")
    out = cell.text("stdout")
    assert "the cell ran 499999500000" in out
    assert "peak RSS" in out and "ran to its end" in out
    value = kernel.run("y = %taskgauge --no-plot sum(range(10))\n"
                       "(y, _taskgauge.ok, _taskgauge.result, _taskgauge.start_method)").value
    assert value == (45, True, 45, None)


def test_a_plot_shows_in_a_fresh_kernel_without_pyplot(kernel):
    """No %matplotlib inline, no pyplot: the figure shows itself as a PNG."""
    cell = kernel.run("import sys, taskgauge\n"
                      "m = taskgauge.run_command(['true'], interval=0.01)\n"
                      "assert 'matplotlib.pyplot' not in sys.modules\n"
                      "m.plot()")
    png = base64.b64decode(cell.data["image/png"])
    assert png.startswith(b"\x89PNG") and len(png) > 10_000
    assert kernel.run("'matplotlib.pyplot' in sys.modules").value is False


def test_a_cell_that_awaits_is_measured(kernel):
    kernel.run("%load_ext taskgauge")
    cell = kernel.run("%%taskgauge --no-plot -o -i 0.02\n"
                      "import asyncio\n"
                      "async def later(x):\n"
                      "    await asyncio.sleep(0.2)\n"
                      "    return x\n"
                      "got = await later(5)\n"
                      "print('awaited', got)\n")
    assert "awaited 5" in cell.text("stdout") and "peak RSS" in cell.text("stdout")
    assert cell.data["text/plain"].startswith("<Measurement")  # -o: the cell's value
    assert kernel.run("(got, _taskgauge.ok, _taskgauge.wall_seconds >= 0.2)").value == (
        5, True, True)


@pytest.mark.parametrize("start", ["forkserver", "fork", "spawn"])
def test_a_calls_output_shows_in_the_cell(kernel, start):
    """The kernel's sys.stdout is a stream of its own that sends the cell's
    output: what the call and the processes it starts print arrives there,
    whole and before what the cell prints after the call."""
    cell = kernel.run(
        "import sys, taskgauge\n"
        "def chatty(x):\n"
        "    import os, sys\n"
        "    print('from the call', x)\n"
        "    print('to stderr', x, file=sys.stderr)\n"
        "    os.system('echo from a subprocess')\n"
        "    return x\n"
        f"m = taskgauge.run(chatty, 7, start={start!r}, timeout=60)\n"
        "print('after the call')\n"
        "m.result")
    assert cell.value == 7
    assert cell.text("stdout") == "from the call 7\nfrom a subprocess\nafter the call\n"
    assert cell.text("stderr") == "to stderr 7\n"
