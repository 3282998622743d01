"""Idle process trees of fixed shapes for the benchmark.

The same code builds a tree inside the callable that taskgauge monitors and
inside a helper process that the psutil loop and the floor reader sample, so
every monitor reads a tree of the same shape. Members sleep in sigwait; a
SIGTERM makes a member stop its own children first, reap them and exit, so a
tree comes down whole and leaves no orphan behind. Members also ask for
SIGTERM when their parent dies, so a killed benchmark does not leak them.

As a helper: python tree.py SHAPE
builds the tree with itself as root, prints "ready", and tears the tree down
when its standard input closes or it receives SIGTERM.
"""

from __future__ import annotations

import ctypes
import os
import signal
import sys

PR_SET_NAME = 15
PR_SET_PDEATHSIG = 1
# Every process this file starts carries a name with this prefix, so the
# benchmark can prove at the end that none of them outlived it.
NAME_PREFIX = "tgbench-"

# A shape is the list of a node's children, each itself a shape.
Shape = list


def fan_out(members: int) -> Shape:
    return [[] for _ in range(members - 1)]


def chain(depth: int, leaves: int) -> Shape:
    node: Shape = [[] for _ in range(leaves)]
    for _ in range(depth - 1):
        node = [node] + [[] for _ in range(leaves)]
    return node


SHAPES: dict[str, Shape] = {
    "1": fan_out(1),
    "32": fan_out(32),
    # 8 nodes in a line, each with 3 idle leaves: 8 + 24 = 32 members.
    "32chain": chain(8, 3),
    "128": fan_out(128),
}


def members(shape: Shape) -> int:
    return 1 + sum(members(child) for child in shape)


_libc = ctypes.CDLL(None, use_errno=True)


def _hold_forever(children: list[int]) -> None:
    """A non-root member's life after its subtree is built; never returns."""
    try:
        signal.sigwait({signal.SIGTERM})
        teardown(children)
    finally:
        os._exit(0)


def grow(shape: Shape) -> list[int]:
    """Forks this process's part of the tree; returns the direct children.

    Each child reports on a pipe once its own subtree stands, so the tree is
    complete when this returns. SIGTERM is blocked before each fork so a
    member cannot miss it between its birth and its sigwait.
    """
    children: list[int] = []
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    try:
        for child_shape in shape:
            r, w = os.pipe()
            parent = os.getpid()
            pid = os.fork()
            if pid == 0:
                try:
                    os.close(r)
                    _libc.prctl(PR_SET_NAME, (NAME_PREFIX + "member").encode(), 0, 0, 0)
                    signal.signal(signal.SIGINT, signal.SIG_IGN)
                    _libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
                    if os.getppid() != parent:
                        os._exit(0)
                    mine = grow(child_shape)
                    os.write(w, b"1")
                    os.close(w)
                    _hold_forever(mine)
                finally:
                    os._exit(1)
            os.close(w)
            children.append(pid)
            ready = os.read(r, 1)
            os.close(r)
            if ready != b"1":
                raise RuntimeError(f"tree member {pid} failed to start")
    except BaseException:
        teardown(children)
        raise
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
    return children


def survivors() -> list[int]:
    """Pids of every process on the host that this file started and that still exists."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().startswith(NAME_PREFIX):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def teardown(children: list[int]) -> None:
    """Stops the subtrees under these children and reaps the children."""
    for pid in children:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for pid in children:
        while True:
            try:
                os.waitpid(pid, 0)
                break
            except ChildProcessError:
                break
            except InterruptedError:
                continue


def main() -> None:
    shape_name = sys.argv[1]
    shape = SHAPES[shape_name] if shape_name in SHAPES else fan_out(int(shape_name))
    _libc.prctl(PR_SET_NAME, (NAME_PREFIX + "root").encode(), 0, 0, 0)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The helper is itself told to go by SIGTERM or by its stdin closing.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parent = os.getppid()
    _libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
    if os.getppid() != parent:
        return
    children = grow(shape)
    try:
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        sys.stdin.read()
    finally:
        teardown(children)


if __name__ == "__main__":
    main()
