"""What a process holds, read from /proc: open descriptors, threads,
children (zombies included) and resident memory. Used by the leak tests,
in the test process and in fresh interpreters."""
import os
from collections.abc import Iterator


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def stat_fields(pid: int) -> list[str] | None:
    """Fields 3 on of /proc/PID/stat (state first), counted from the last ')'."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    return text[text.rfind(")") + 1:].split()


def children_of(parent: int) -> list[tuple[int, str]]:
    """(pid, state) of every process whose parent is `parent`, zombies too.

    The interpreter's own multiprocessing helpers (the resource tracker and
    the fork server, which a Dask cluster in an earlier test leaves running
    for the life of the test process) are not counted: no call of ours made
    them. Nor are taskgauge's fork servers, which serve the process's calls
    for its whole life by design (see is_fork_server)."""
    return [(pid, state) for pid, state in _children(parent) if not _interpreter_helper(pid)]


def _children(parent: int) -> Iterator[tuple[int, str]]:
    """(pid, state) of every process whose parent is `parent`, zombies too,
    found by each process's parent in its stat line."""
    for name in os.listdir("/proc"):
        fields = stat_fields(int(name)) if name.isdigit() else None
        if fields and int(fields[1]) == parent:
            yield int(name), fields[0]


def tree_listing(root: int) -> str:
    """root and every descendant, one line each (pid, parent, state, command
    line), fork servers too: what a failure's message shows of a tree."""
    table = {}
    for name in os.listdir("/proc"):
        fields = stat_fields(int(name)) if name.isdigit() else None
        if fields is None:
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")[:160]
        except OSError:
            command = "?"
        table[int(name)] = (int(fields[1]), fields[0], command)
    lines, stack = [], [root]
    while stack:
        pid = stack.pop()
        if pid in table:
            parent, state, command = table[pid]
            lines.append(f"{pid} (parent {parent}) {state} {command}")
            stack += [child for child, (p, _, _) in table.items() if p == pid]
    return "\n".join(lines) or f"{root}: gone"


def _interpreter_helper(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read()
    except OSError:
        return False
    return (b"multiprocessing.resource_tracker" in command or b"multiprocessing.forkserver" in command
            or is_fork_server(pid))


def fork_servers_of(parent: int) -> set[int]:
    """The fork servers that parent has started and that still run.

    Found by each process's parent, as children_of finds them: a thread's
    children file is not a reliable list while any of its children are
    running (the kernel's own documentation of it), and a server started by
    a thread that has since ended is listed under another thread."""
    return {pid for pid, state in _children(parent)
            if state not in ("Z", "X") and is_fork_server(pid)}


def is_fork_server(pid: int) -> bool:
    """Whether pid is one of taskgauge's fork servers (run(start="forkserver"))."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"taskgauge.launch._forkserver import serve" in f.read()
    except OSError:
        return False


def is_running(pid: int) -> bool:
    """True while pid exists and has not ended (a zombie has ended)."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def rss_kb() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def under_address_sanitizer() -> bool:
    # ASan keeps freed memory in quarantine and its own bookkeeping, so
    # resident memory grows for reasons of its own there; LeakSanitizer
    # covers native leaks in that run instead.
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def counts() -> dict:
    return {"fds": open_fds(), "threads": threads(), "children": children_of(os.getpid())}


def check_repeated(call, times: int = 300, warm_up: int = 30,
                   rss_slack_kb: int = 2048) -> dict:
    """Calls `call` `times` times; fails if descriptors, threads or children
    do not come back to their starting counts, or if resident memory grows by
    more than the slack after the warm-up calls. Returns the figures."""
    import gc
    before = counts()
    for _ in range(warm_up):
        call()
    gc.collect()
    rss_start = rss_kb()
    for _ in range(times - warm_up):
        call()
    gc.collect()
    growth = rss_kb() - rss_start
    after = counts()
    assert after == before, (before, after)
    if not under_address_sanitizer():
        assert growth < rss_slack_kb, f"resident memory grew by {growth} kB"
    return {"calls": times, "rss_growth_kb": growth, **after}


def processes_with(marker: str) -> list[int]:
    """Live processes, other than this one, whose command line holds marker
    (a zombie's command line is empty, so ended ones are not listed)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found
