"""Where a measured call's printed output goes: the caller's sys.stdout and sys.stderr.

A call's child (forked, a fork server's, spawned) writes to its descriptors
1 and 2, and so do the processes it starts. Where the caller's sys.stdout
writes to the process's own descriptor 1, or to the same file (a capturing
test runner points both at one file), the child is given the stream's own
descriptor, so its output lands where the caller's would, in order. Where
sys.stdout was replaced by an object that has no such descriptor (a notebook
cell's stream, pytest's capsys, contextlib.redirect_stdout into a StringIO),
nothing a process writes to a descriptor would reach it: the child writes
to a pipe instead, and a thread of the caller copies what arrives into that
object while the call runs. Once the call's tree has ended, everything it
wrote sits in the pipes, so the copy drains them, joins and closes them.
The same for sys.stderr.
"""
from __future__ import annotations

import codecs
import io
import os
import sys
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import threading

# Both ends of the copy use UTF-8: the child's rebound streams write it and
# the copier decodes it; bytes that are not UTF-8 (a program's own output)
# are shown replaced rather than dropped.
_ENCODING = "utf-8"
# At the end a process outside the measurement that still holds a pipe (it
# moved itself out of the tree's reach) could keep writing; the final drain
# reads what is there and this much at most.
_DRAIN_READS = 64


def _own_descriptor(stream: Any, fd: int) -> int | None:
    """The stream's descriptor where its writes reach the process's own descriptor fd's file."""
    try:
        own = int(stream.fileno())
        # A notebook's stream answers with a copy of the terminal it
        # replaced, which is not where its text goes: only a descriptor of
        # the very file that fd is counts (and only an open one).
        theirs, mine = os.fstat(own), os.fstat(fd)
    except (AttributeError, OSError, ValueError):
        return None
    return own if (theirs.st_dev, theirs.st_ino) == (mine.st_dev, mine.st_ino) else None


class CallStreams:
    """The call's standard output and error, as its child should get them.

    ``child_fds`` are the descriptors the child makes its 1 and 2 (take them
    there with ``take_in_child``); ``rebind`` says, per stream, whether they
    are pipes to a replaced stream. Use as a context manager around the
    whole call: leaving it copies the rest and closes everything.
    """

    def __init__(self) -> None:
        self.child_fds: list[int] = []
        self.rebind: list[bool] = []
        self._opened: list[int] = []
        # (read end, write end, the stream the text goes to) per pipe.
        self._pipes: list[tuple[int, int, Any]] = []
        self._wake: tuple[int, int] | None = None
        self._thread: threading.Thread | None = None

    def __enter__(self) -> CallStreams:
        try:
            self._open()
        except BaseException:
            self._close_all()
            raise
        return self

    def _open(self) -> None:
        for fd, stream in ((1, sys.stdout), (2, sys.stderr)):
            # What the caller printed before the call comes before the call's output.
            try:
                if stream is not None:
                    stream.flush()
            except Exception:
                pass
            own = _own_descriptor(stream, fd) if stream is not None else None
            if own is not None:
                self.child_fds.append(own)
                self.rebind.append(False)
            elif stream is None:
                # The caller discards this stream; so does the child.
                null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
                self._opened.append(null)
                self.child_fds.append(null)
                self.rebind.append(False)
            else:
                read_end, write_end = os.pipe2(os.O_CLOEXEC)
                self._opened += [read_end, write_end]
                self._pipes.append((read_end, write_end, stream))
                self.child_fds.append(write_end)
                self.rebind.append(True)
        if self._pipes:
            # Imported here: a spawned interpreter takes this module for
            # rebind_streams alone.
            import threading
            self._wake = os.pipe2(os.O_CLOEXEC)
            self._opened += list(self._wake)
            self._thread = threading.Thread(target=self._copy, name="taskgauge-output",
                                            daemon=True)
            self._thread.start()

    def take_in_child(self) -> None:
        """In a forked child: the call's descriptors become 1 and 2, and a
        stream that goes through a pipe is rebound to it (the caller's
        replaced object, copied into the child, would keep the text)."""
        if self._opened:
            take_in_child(self.child_fds, self.rebind, close=self._opened)

    def handed_over(self) -> None:
        """The child (or the process that forks it) holds its write ends now:
        the caller's copies go, so a pipe ends when the call's tree has."""
        for _, write_end, _ in self._pipes:
            if write_end in self._opened:
                os.close(write_end)
                self._opened.remove(write_end)

    def _copy(self) -> None:
        import select
        assert self._wake is not None
        decoders = {read_end: codecs.getincrementaldecoder(_ENCODING)("replace")
                    for read_end, _, _ in self._pipes}
        streams = {read_end: stream for read_end, _, stream in self._pipes}
        poller = select.poll()
        for read_end in streams:
            poller.register(read_end, select.POLLIN)
        poller.register(self._wake[0], select.POLLIN)
        live = set(streams)
        stopping = False
        while live and not stopping:
            for fd, _ in poller.poll():
                if fd == self._wake[0]:
                    stopping = True
                elif fd in live and not self._copy_once(fd, streams[fd], decoders[fd]):
                    poller.unregister(fd)
                    live.discard(fd)
        # The call's tree has ended, so what it wrote is in the pipes now.
        for fd in live:
            os.set_blocking(fd, False)
            for _ in range(_DRAIN_READS):
                if not self._copy_once(fd, streams[fd], decoders[fd]):
                    break
        for fd, stream in streams.items():
            _write(stream, decoders[fd].decode(b"", final=True))
            try:
                stream.flush()
            except Exception:
                pass

    @staticmethod
    def _copy_once(fd: int, stream: Any, decoder: codecs.IncrementalDecoder) -> bool:
        """Copies one read's worth; False at the pipe's end (or nothing there yet, at the drain)."""
        try:
            data = os.read(fd, 1 << 16)
        except BlockingIOError:
            return False
        except OSError:
            return False
        if not data:
            return False
        _write(stream, decoder.decode(data))
        return True

    def __exit__(self, *exc: object) -> None:
        self._close_all()

    def _close_all(self) -> None:
        if self._thread is not None:
            assert self._wake is not None
            os.write(self._wake[1], b"x")
            self._thread.join()
            self._thread = None
        for fd in self._opened:
            os.close(fd)
        self._opened = []


def _write(stream: Any, text: str) -> None:
    if not text:
        return
    try:
        stream.write(text)
    except Exception:
        # A stream the caller closed meanwhile: the text has nowhere to go,
        # and the copy must still drain the pipe.
        pass


def take_in_child(fds: list[int], rebind: list[bool], close: list[int]) -> None:
    """Makes fds the child's descriptors 1 and 2, closes those named in
    ``close`` (the ends it was handed or inherited), and points the streams
    that go through a pipe at it, line by line, so a notebook shows them as
    they are printed."""
    for target, fd in zip((1, 2), fds):
        if fd != target:
            os.dup2(fd, target)
    for fd in set(close) - {1, 2}:
        os.close(fd)
    rebind_streams(rebind)


def rebind_streams(rebind: list[bool]) -> None:
    """Points sys.stdout and sys.stderr, where rebind says so, at new
    streams on descriptors 1 and 2 that write UTF-8 line by line."""
    for target, name, rebound in zip((1, 2), ("stdout", "stderr"), rebind):
        if not rebound:
            continue
        setattr(sys, name, io.TextIOWrapper(
            io.FileIO(target, "w", closefd=False), encoding=_ENCODING,
            errors="backslashreplace" if target == 2 else "strict", line_buffering=True))
