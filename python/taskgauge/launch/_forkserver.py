"""run(start="forkserver"): a small interpreter per caller forks one child per call.

The server is started once per calling process (again if it has died; one
more while every server is busy with a call of another thread) with
``python -c "...; serve()"``. It imports the package, cloudpickle and the
modules each call names (its functions' and classes'), and keeps them: a
call then costs a fork of this small process, never a copy of the caller
and never an interpreter start, and it is safe from a caller whose threads
hold locks.

One call: the caller pickles the call once into a memory file (_pickling)
and sends, with a few small options, six descriptors (SCM_RIGHTS): the
child's control, result and report pipe ends, the call's memory file, and
its standard output and error as the caller's sys.stdout and sys.stderr
want them (_streams). The server never reads the call: it hands it to the
child it forked ahead of it (the engine's forked child, its own
subreaper, waiting in groups of its own: _Ahead), or forks one on the spot
where that child cannot take it; the child unpickles the call from the
file once the caller's word comes, and the server tells the caller its pid
and groups, then forks the next call's child while this one runs. The
child's wait status and rusage go back as one record, which ends the
caller's measurement. The outcome and the stop requests travel between
the child and the caller directly. The server ends when its caller does:
it watches the caller's pidfd, and its socket's end at the caller's exit.
"""
from __future__ import annotations

import atexit
import importlib
import os
import pickle
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from typing import Any

from . import _outcome, _pickling, _streams

_HEADER = struct.Struct("!Q")
# Control, result and report pipe ends, the call's memory file, then
# standard output and error.
_CALL_FDS = 6
# The package's folder first on the server's path, so it imports this very taskgauge.
_PROGRAM = ("import sys; sys.path.insert(0, {folder!r}); "
            "from taskgauge.launch._forkserver import serve; serve()")


def _state(pid: int) -> str | None:
    """The state letter of /proc/PID/stat; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return chr(stat[stat.rindex(b")") + 2])
    except (OSError, ValueError, IndexError):
        return None


def _read_exactly(sock: socket.socket, size: int) -> bytes:
    chunks = []
    while size > 0:
        chunk = sock.recv(min(size, 1 << 20))
        if not chunk:
            raise EOFError("the connection ended")
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


# ---- In the server ----------------------------------------------------------

def _call_target(call_fd: int, server_fd: int | None, output: list[int],
                 rebind: list[bool]) -> Any:
    """What the child runs: the call read from its memory file, or the error that reading raised."""

    def target() -> tuple[bytes, int]:
        # The call's child has no business with the caller's connection (a
        # child forked ahead of its call has closed it at its fork).
        if server_fd is not None:
            os.close(server_fd)
        # Its prints go where the caller's sys.stdout and sys.stderr are now,
        # not where the server's were when it started.
        _streams.take_in_child(output, rebind, close=output)
        try:
            fn, args, kwargs = _pickling.load_call(call_fd)
        except BaseException as error:
            os.close(call_fd)
            return _outcome._error_bytes(error, _outcome.EXIT_EXCEPTION), _outcome.EXIT_EXCEPTION
        return _outcome.capture_and_end(fn, args, kwargs,
                                        lambda: _pickling.mark_started(call_fd))
    return target


def _import_named(path: list[str], modules: list[str]) -> bool:
    """The modules a call names, imported here once and kept, so that each
    call's child finds them imported. One that fails is left to the child,
    whose unpickling then reports it. Whether any was imported (or tried)."""
    sys.path[:] = list(path) + [p for p in sys.path if p not in path]
    imported = False
    for name in modules:
        if name not in sys.modules:
            imported = True
            try:
                importlib.import_module(name)
            except BaseException:
                pass
    return imported


def _take_callers_place(cwd: str, environ: dict[str, str] | None) -> bool:
    """The caller's folder and environment as they are now, not as they were
    when the server started. Set in the server, which nothing else of it
    reads, so that a child inherits them without work of its own (each
    object a child touches costs it a copy of its page); the environment
    comes only when it has changed since the last call. Whether either changed."""
    changed = environ is not None
    if changed:
        os.environ.clear()
        os.environ.update(environ)
    try:
        if cwd != os.getcwd():
            os.chdir(cwd)
            changed = True
    except OSError:
        pass
    return changed


class _Ahead:
    """The server's next child, forked ahead of the call it will run.

    It is born in groups the server made for it and waits on its end of a
    datagram pair; a call is then handed to it in one message, and costs no
    fork. Its wait ends with the server's end of the pair (the server ended,
    or let it go) or with the caller's end; it then leaves and removes its
    groups itself. A call it cannot run as a fresh child would (the caller's
    folder or environment changed, the call named modules new to the server,
    or groups of its own) gets a child forked on the spot instead."""

    def __init__(self, caller: int, connection: socket.socket) -> None:
        from .. import _engine
        self.groups = _engine.make_group(None, None)
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            self.pid = _engine.fork_ahead(_ahead_target, handed_on=theirs.detach(),
                                          caller_pidfd=caller,
                                          close_in_child=[connection.fileno(), ours.fileno()],
                                          group=self.groups[0], memory_group=self.groups[1])
        except BaseException:
            ours.close()
            for group in self.groups:
                if group:
                    _engine.remove_group(group)
            raise
        self.sock = ours

    def hand(self, fds: list[int], wait_tree: bool, grace: float,
             rebind: list[bool]) -> list[int] | None:
        """Hands the call over: what the child spent before it, or None where
        it had gone (then it did not take the call, and is reaped)."""
        from .. import _engine
        before = _engine.hand_call(self.sock.fileno(), fds, wait_tree=wait_tree, grace=grace,
                                   rebind_stdout=rebind[0], rebind_stderr=rebind[1])
        self.sock.close()
        if before is None:
            os.waitpid(self.pid, 0)
        return before

    def release(self) -> None:
        """Lets the child go: it removes its groups and ends; reaped here."""
        self.sock.close()
        os.waitpid(self.pid, 0)


def _ahead_target(call_fd: int, stdout_fd: int, stderr_fd: int, rebind_stdout: bool,
                  rebind_stderr: bool) -> tuple[bytes, int]:
    """What a child forked ahead runs once it holds its call."""
    return _call_target(call_fd, None, [stdout_fd, stderr_fd], [rebind_stdout, rebind_stderr])()


def serve() -> None:
    """The server's loop: argv holds the engine's mark, the caller's pid and
    the socket's descriptor.

    Ends with _exit once its caller has gone: it holds nothing worth the
    interpreter's finalisation, which would keep the caller's exit waiting.
    """
    try:
        _serve()
    finally:
        os._exit(0)


def _serve() -> None:
    from .. import _engine
    import cloudpickle  # noqa: F401  (imported once here, not once per call)
    # The terminal's Ctrl-C is the caller's to answer, not the server's: it
    # is held back here and let through in each call's child just before the
    # callable runs, which then answers it as a forked call does. (A signal
    # held back in the server never passes to a child.)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    caller = os.pidfd_open(int(sys.argv[2]))
    sock = socket.socket(fileno=int(sys.argv[3]))
    ahead = _fork_ahead(caller, sock)
    while True:
        ready, _, _ = select.select([sock, caller], [], [])
        if caller in ready:
            return
        header, fds, _, _ = socket.recv_fds(sock, _HEADER.size, _CALL_FDS)
        if len(header) < _HEADER.size or len(fds) != _CALL_FDS:
            return
        (size,) = _HEADER.unpack(header)
        try:
            options = pickle.loads(_read_exactly(sock, size))
        except EOFError:
            return
        changed = _take_callers_place(options.pop("cwd"), options.pop("environ"))
        changed = _import_named(options.pop("path"), options.pop("modules")) or changed
        parents = (options.pop("cgroup_parent"), options.pop("memory_group_parent"))
        rebind = options.pop("rebind")
        started_ns = time.monotonic_ns()
        before = None
        if ahead is not None:
            if not changed and parents == (None, None):
                before = ahead.hand(fds, options["wait_tree"], options["grace"], rebind)
            else:
                ahead.release()
        if before is not None:
            assert ahead is not None
            pid, groups = ahead.pid, ahead.groups
            handed = fds
        else:
            pid, groups = _fork_now(fds, caller, sock, parents, rebind, options)
            # The engine has closed the three pipe ends.
            handed = fds[3:]
        ahead = None
        # The child has its own copies now.
        for fd in handed:
            os.close(fd)
        reply = pickle.dumps((pid, started_ns, groups, before), protocol=pickle.HIGHEST_PROTOCOL)
        sock.sendall(_HEADER.pack(len(reply)) + reply)
        # The next call's child comes up while this call runs, so that a
        # call right after this one finds it waiting.
        ahead = _fork_ahead(caller, sock)
        if pid > 0:
            _engine.wait_call(pid, sock.fileno())


def _fork_ahead(caller: int, sock: socket.socket) -> _Ahead | None:
    try:
        return _Ahead(caller, sock)
    except RuntimeError:
        # Could not fork: the next call is forked on the spot, and fails there.
        return None


def _fork_now(fds: list[int], caller: int, sock: socket.socket,
              parents: tuple[str | None, str | None], rebind: list[bool],
              options: dict[str, Any]) -> tuple[int, tuple[str, str]]:
    """Forks the call's child on the spot: its pid (-1 where it could not be
    forked) and the groups made for it (which the caller removes)."""
    from .. import _engine
    try:
        groups = _engine.make_group(*parents)
    except BaseException:
        for fd in fds[:3]:
            os.close(fd)
        raise
    target = _call_target(fds[3], sock.fileno(), fds[4:], rebind)
    try:
        # Closes the child's three pipe ends here, either way.
        pid = _engine.fork_call(target, control_fd=fds[0], result_fd=fds[1], report_fd=fds[2],
                                caller_pidfd=caller, group=groups[0], memory_group=groups[1],
                                **options)
    except RuntimeError:
        pid = -1
    return pid, groups


# ---- In the caller ----------------------------------------------------------

class _Server:
    def __init__(self) -> None:
        from .. import _engine
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        folder = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        environ = dict(os.environ)
        try:
            # The mark in its command line, there from its exec on, is how a
            # watch of the caller tells the server from the caller's work.
            self.process = subprocess.Popen(
                [sys.executable, "-c", _PROGRAM.format(folder=folder), _engine.fork_server_mark,
                 str(os.getpid()), str(theirs.fileno())],
                pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        self.sock = ours
        # The environment this server last got from its caller (None: not
        # known, so the next call sends it): at first the one it started with.
        self.environ: dict[str, str] | None = environ

    def alive(self) -> bool:
        return self.process.poll() is None

    def gone(self) -> bool:
        """Whether the server has ended, reaped if so. Its socket's end comes
        a moment before the kernel has made it a zombie, so that end is
        what tells, and the wait that follows is short."""
        try:
            ended = (bool(select.select([self.sock], [], [], 0)[0])
                     and self.sock.recv(1, socket.MSG_PEEK) == b"")
        except OSError:
            ended = True
        if ended:
            self.process.wait()
        return ended or not self.alive()

    def stopped(self) -> bool:
        """Whether the server is stopped (SIGSTOP, a debugger): it then
        neither answers nor reaps until something continues it."""
        return _state(self.process.pid) in ("T", "t")

    def kill(self) -> None:
        self.sock.close()
        self.process.kill()
        self.process.wait()

    def how_it_ended(self) -> str:
        from ..measurement._summary import signal_name
        code = self.process.wait()
        if code < 0:
            return f"was killed by {signal_name(-code)} ({-code})"
        return f"ended with exit status {code}"

    def close(self) -> None:
        """Ends the server (its socket's end) and reaps it."""
        self.sock.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class _Pool:
    """The idle servers of this process; a forked copy of the caller starts its own."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.idle: list[_Server] = []
        # The parent's servers, as a forked child inherits them: kept only so
        # that their objects are never finalised here.
        self.inherited: list[_Server] = []
        atexit.register(self.close_all)
        os.register_at_fork(after_in_child=self._after_fork)

    def _after_fork(self) -> None:
        # Another thread may have held the lock at the fork; the servers
        # serve the parent, whose pid they watch.
        self.lock = threading.Lock()
        self.inherited += self.idle
        self.idle = []

    def take(self) -> _Server:
        with self.lock:
            # Servers that died while idle are reaped here, all of them; one
            # found stopped would hold a call until continued, so it is ended.
            dead = [server for server in self.idle if not server.alive() or server.stopped()]
            self.idle = [server for server in self.idle if server not in dead]
            server = self.idle.pop() if self.idle else None
        for gone in dead:
            gone.kill()
        return server if server is not None else _Server()

    def give_back(self, server: _Server) -> None:
        with self.lock:
            self.idle.append(server)

    def close_all(self) -> None:
        with self.lock:
            idle, self.idle = self.idle, []
        for server in idle:
            server.close()


_pool = _Pool()


def close_servers() -> None:
    """Ends this process's idle servers: a measured child does so as its call
    returns, since they are members of its tree that would otherwise be
    waited for (wait="tree") or counted as leftovers."""
    _pool.close_all()


def start_server() -> None:
    """Starts an idle server now, so the first call does not pay for it."""
    _pool.give_back(_pool.take())


def _send_call(server: _Server, options: dict[str, Any],
               fds: list[int]) -> tuple[int, int, tuple[str, str], list[int] | None]:
    """Hands one call to the server: the pid of the call's child (-1: none
    could be forked), when the server started it, the groups it made for it
    (the caller's to remove), and what the child spent before the call where
    it was forked ahead of it."""
    environ = dict(os.environ)
    unchanged = environ == server.environ
    data = pickle.dumps({**options, "environ": None if unchanged else environ},
                        protocol=pickle.HIGHEST_PROTOCOL)
    # Not known once a send has failed part way.
    server.environ = None
    socket.send_fds(server.sock, [_HEADER.pack(len(data))], fds)
    server.sock.sendall(data)
    server.environ = environ
    # A stopped server would keep this wait, and the call, forever.
    while not select.select([server.sock], [], [], _CHECK_SECONDS)[0]:
        if server.stopped():
            raise _ServerStopped()
    (size,) = _HEADER.unpack(_read_exactly(server.sock, _HEADER.size))
    pid, started_ns, groups, before = pickle.loads(_read_exactly(server.sock, size))
    return pid, started_ns, groups, before


# How often a waiting caller looks at its server's state.
_CHECK_SECONDS = 0.05


class _ServerStopped(Exception):
    """The server was found stopped before it answered a call."""


class _Watchdog:
    """Watches a server during a call it has started: the server's record of
    the call's end is what ends the caller's measurement, and a stopped
    server sends none (nor reaps the call's child). Once the child has ended
    and the server is found stopped, the server is ended: its socket's end
    then ends the measurement, without the record."""

    def __init__(self, server: _Server, child: int) -> None:
        self.server = server
        self.child = child
        self.ended_stopped = False
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="taskgauge-server-watch",
                                        daemon=True)
        self._thread.start()

    def _watch(self) -> None:
        while not self._done.wait(_CHECK_SECONDS):
            # The child's end leaves it a zombie of the stopped server.
            if _state(self.child) in (None, "Z", "X") and self.server.stopped():
                self.ended_stopped = True
                self.server.process.kill()
                return

    def __enter__(self) -> _Watchdog:
        return self

    def __exit__(self, *exc: object) -> None:
        self._done.set()
        self._thread.join()


def measure(call: _pickling.CallFile, **options: Any) -> dict[str, Any]:
    """Runs the pickled call (as _pickling.dump_call writes it) in a child of a fork server."""
    # Around the whole call: what the child printed is copied until its end.
    with _streams.CallStreams() as streams:
        return _measure(call, streams, **options)


def _measure(call: _pickling.CallFile, streams: _streams.CallStreams, *, interval: float,
             timeout: float | None, wait_tree: bool, gpu: bool, grace: float = 0.1,
             cgroup_parent: str | None = None, memory_group_parent: str | None = None,
             progress: Any = None) -> dict[str, Any]:
    from .. import _engine
    ends: list[int] = []
    groups: tuple[str, str] = ("", "")
    try:
        control_r, control_w = os.pipe2(os.O_CLOEXEC)
        ends += [control_r, control_w]
        result_r, result_w = os.pipe2(os.O_CLOEXEC)
        ends += [result_r, result_w]
        report_r, report_w = os.pipe2(os.O_CLOEXEC)
        ends += [report_r, report_w]
        options = {"cwd": os.getcwd(), "path": list(sys.path), "modules": sorted(call.modules),
                   "cgroup_parent": cgroup_parent, "memory_group_parent": memory_group_parent,
                   "wait_tree": wait_tree, "grace": grace, "rebind": streams.rebind}
        # A server found idle may have died since (killed, out of memory):
        # the call then goes to a new one, as nothing of it has started.
        for attempt in (1, 2):
            server = _pool.take() if attempt == 1 else _Server()
            try:
                pid, started_ns, groups, before = _send_call(
                    server, options, [control_r, result_w, report_w, call.fd, *streams.child_fds])
                break
            except _ServerStopped:
                # It may have forked the call's child already, which waits
                # for the word below and ends as its control pipe closes
                # instead; not tried again, as that child may still be in
                # the call's group a moment.
                server.kill()
                raise RuntimeError(
                    f"the fork server (pid {server.process.pid}) was stopped (SIGSTOP, or a "
                    f"debugger) before it started the call, so it was ended; the call did "
                    f"not run") from None
            except (OSError, EOFError) as error:
                server.close()
                if attempt == 2:
                    raise RuntimeError(f"the fork server ended before the call started: "
                                       f"{error}") from error
        if pid <= 0:
            raise RuntimeError("the fork server could not fork the call's child")
        # The child runs nothing of the call before the engine's word on its
        # control pipe, so a call whose pid never came here did not run.
        for fd in (control_r, result_w, report_w):
            os.close(fd)
            ends.remove(fd)
        streams.handed_over()
        # The engine owns the caller's three ends and the groups from here. It
        # raises (Ctrl-C) only once the child is reaped and the server's
        # record is read, so the server is then fit for the next call.
        ends.clear()
        measured, groups = groups, ("", "")
        lost = False
        try:
            with _Watchdog(server, pid) as watchdog:
                data: dict[str, Any] = dict(_engine.measure_served(
                    pid, *measured, started_ns=started_ns, end_fd=server.sock.fileno(),
                    control_fd=control_w, result_fd=result_r, report_fd=report_r,
                    interval=interval, timeout=timeout, gpu=gpu, progress=progress,
                    usage_before=before))
        finally:
            # Looked at before another thread can take it for a call.
            lost = server.gone()
            if lost:
                server.sock.close()
            else:
                _pool.give_back(server)
        if lost:
            # The server's record of the call's end never came: say why, as
            # the outcome of a call that handed nothing back.
            how = ("was found stopped (SIGSTOP, or a debugger) once the call's process had "
                   "ended, so it was ended" if watchdog.ended_stopped
                   else server.how_it_ended())
            data["lost"] = (f"its fork server (pid {server.process.pid}) {how} before it "
                            f"reported the call's end")
        return data
    finally:
        for fd in ends:
            os.close(fd)
        for group in groups:
            if group:
                _engine.remove_group(group)
