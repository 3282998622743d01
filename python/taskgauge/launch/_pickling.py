"""A call pickled once for another interpreter, in a memory file the child reads.

cloudpickle pickles a function that cannot be imported by name (one from a
notebook cell, a script's __main__, a local function) by value, and names
its code's file "<dynamic-code>", so a traceback in the other interpreter
shows neither the file nor its lines. Here the code keeps its own file
name, and the lines of files the other side cannot read (a notebook cell
lives only in this process's line cache) travel with the call and go into
that interpreter's line cache before the call runs.

The call goes into an anonymous memory file (memfd_create), pickled once
(protocol 5) straight into it: a large bytes or bytearray is written from
the caller's own memory and read straight into the child's new object, and
a large writable buffer (a numpy array's, anything that pickles a
PickleBuffer) travels out of band, page-aligned after the stream, where the
child maps it privately and the object is rebuilt over the mapping without
a copy. Nothing of the call is copied in the caller's memory, and whoever
passes the descriptor on (the fork server) never reads it. The file has no
name, so nothing of it outlives the last process holding it: the caller
keeps it until the call returns (to read when the callable began), the
child until the callable begins. A child given no out-of-band buffer cuts
the file to its head once it has read the stream; mapped buffers stay as
long as the child's objects over them do.

The file's layout::

    0   the child's CLOCK_MONOTONIC (ns, 8 bytes) at the callable's first line
    8   the stream's length, then the table's (8 bytes each)
    64  the call's stream, then the table: a standard pickle of (sys.path,
        source lines, [(length, read-only) of each buffer])
        the buffers, each at a page boundary after the table
"""
from __future__ import annotations

import linecache
import mmap
import os
import pickle
import struct
import sys
import time
import types
from collections import ChainMap
from typing import Any, Callable

Sources = dict[str, list[str]]

_STAMP = struct.Struct("=q")
_LENGTHS = struct.Struct("=QQ")
_STREAM_AT = 64
# Writable buffers from this size travel out of band; smaller ones are cheaper
# in the stream than a page of their own.
OUT_OF_BAND_BYTES = 64 << 10
_PAGE = mmap.PAGESIZE


def _align(offset: int) -> int:
    return -(-offset // _PAGE) * _PAGE


def _write_all(fd: int, data: Any, offset: int) -> None:
    view = memoryview(data).cast("B")
    while view:
        written = os.pwrite(fd, view, offset)
        view = view[written:]
        offset += written


class CallFile:
    """The memory file holding one pickled call; closed by close() (or when dropped)."""

    def __init__(self, fd: int, size: int, modules: frozenset[str]) -> None:
        self.fd = fd
        # The stream and the buffers: what the call costs to hand over.
        self.size = size
        # The modules the call names (its functions' and classes'): the fork
        # server imports them once, so a call's child finds them imported.
        self.modules = modules

    def started_ns(self) -> int | None:
        """When the callable's first line ran (CLOCK_MONOTONIC), None until it has."""
        (stamp,) = _STAMP.unpack(os.pread(self.fd, _STAMP.size, 0))
        return stamp or None

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __del__(self) -> None:
        self.close()


def dump_call(fn: Callable[..., Any], args: tuple[Any, ...],
              kwargs: dict[str, Any]) -> CallFile:
    """(fn, args, kwargs) pickled with cloudpickle into a new memory file."""
    import cloudpickle  # type: ignore[import-untyped]

    files: set[str] = set()
    modules: set[str] = set()
    buffers: list[pickle.PickleBuffer] = []
    reduce_code = cloudpickle.Pickler.dispatch_table[types.CodeType]

    def code_with_its_file(code: types.CodeType) -> Any:
        constructor, code_args = reduce_code(code)
        files.add(code.co_filename)
        return constructor, tuple(code.co_filename if isinstance(a, str) and a == "<dynamic-code>"
                                  else a for a in code_args)

    def out_of_band(buffer: pickle.PickleBuffer) -> bool:
        view = buffer.raw()
        if view.readonly or view.nbytes < OUT_OF_BAND_BYTES:
            # A read-only buffer's object (bytes) owns its memory: it is
            # read straight into it from the stream.
            return True
        buffers.append(buffer)
        return False

    class Pickler(cloudpickle.Pickler):  # type: ignore[misc]
        dispatch_table = ChainMap({types.CodeType: code_with_its_file},
                                  cloudpickle.Pickler.dispatch_table)

        def reducer_override(self, obj: Any) -> Any:
            reduced = super().reducer_override(obj)
            # A function or class pickled by reference is imported by name
            # where the call is unpickled; one pickled by value is not.
            if reduced is NotImplemented and isinstance(
                    obj, (type, types.FunctionType, types.BuiltinFunctionType)):
                module = getattr(obj, "__module__", None)
                if isinstance(module, str):
                    modules.add(module)
            return reduced

    fd = os.memfd_create("taskgauge-call", os.MFD_CLOEXEC)
    try:
        with open(fd, "wb", closefd=False) as stream:
            stream.seek(_STREAM_AT)
            Pickler(stream, protocol=5, buffer_callback=out_of_band).dump((fn, args, kwargs))
            stream_length = stream.tell() - _STREAM_AT
            sources = {name: lines for name in files
                       if not os.path.isfile(name) and (lines := linecache.getlines(name))}
            table = pickle.dumps((list(sys.path), sources,
                                  [(b.raw().nbytes, b.raw().readonly) for b in buffers]),
                                 protocol=pickle.HIGHEST_PROTOCOL)
            stream.write(table)
        offset = _align(_STREAM_AT + stream_length + len(table))
        size = stream_length
        for buffer in buffers:
            with buffer.raw() as view:
                _write_all(fd, view, offset)
                offset = _align(offset + view.nbytes)
                size += view.nbytes
            buffer.release()
        if buffers:
            # To the last buffer's page end, which the child maps (a hole: no memory).
            os.ftruncate(fd, offset)
        os.pwrite(fd, _LENGTHS.pack(stream_length, len(table)), _STAMP.size)
    except BaseException:
        os.close(fd)
        raise
    modules.discard("__main__")
    return CallFile(fd, size, frozenset(modules))


def load_call(fd: int) -> tuple[Any, tuple[Any, ...], dict[str, Any]]:
    """(fn, args, kwargs) from a call file, with the caller's path and source lines in place.

    Out-of-band buffers are mapped privately: the child's writes stay its own.
    """
    stream_length, table_length = _LENGTHS.unpack(os.pread(fd, _LENGTHS.size, _STAMP.size))
    table_at = _STREAM_AT + stream_length
    path, sources, layout = pickle.loads(os.pread(fd, table_length, table_at))
    sys.path[:] = list(path) + [p for p in sys.path if p not in path]
    keep_sources(sources)
    views: list[memoryview] = []
    if layout:
        start = _align(table_at + table_length)
        end = start
        for length, _ in layout:
            end = _align(end + length)
        mapping = mmap.mmap(fd, end - start, flags=mmap.MAP_PRIVATE,
                            prot=mmap.PROT_READ | mmap.PROT_WRITE, offset=start)
        whole = memoryview(mapping)
        offset = 0
        for length, readonly in layout:
            view = whole[offset:offset + length]
            views.append(view.toreadonly() if readonly else view)
            offset = _align(offset + length)
    with open(fd, "rb", closefd=False) as stream:
        stream.seek(_STREAM_AT)
        fn, args, kwargs = pickle.Unpickler(stream, buffers=views).load()
    if not layout:
        # The stream has been read into the call's objects: its pages go now,
        # not when the caller closes the file at the call's end.
        os.ftruncate(fd, _STREAM_AT)
    return fn, args, kwargs


def mark_started(fd: int) -> None:
    """Notes in the call file that the callable's first line runs now, and closes it."""
    try:
        os.pwrite(fd, _STAMP.pack(time.monotonic_ns()), 0)
    finally:
        os.close(fd)


def keep_sources(sources: Sources) -> None:
    """Puts the caller's lines into this interpreter's line cache. A None
    modification time keeps checkcache from dropping them."""
    for name, lines in sources.items():
        linecache.cache[name] = (sum(map(len, lines)), None, lines, name)
