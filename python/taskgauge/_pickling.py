"""A call pickled for another interpreter, with what its tracebacks need there.

cloudpickle pickles a function that cannot be imported by name (one from a
notebook cell, a script's __main__, a local function) by value, and names
its code's file "<dynamic-code>", so a traceback in the other interpreter
shows neither the file nor its lines. Here the code keeps its own file
name, and the lines of files the other side cannot read (a notebook cell
lives only in this process's line cache) travel with the call and go into
that interpreter's line cache before the call runs.
"""
from __future__ import annotations

import io
import linecache
import os
import pickle
import types
from collections import ChainMap
from typing import Any

Sources = dict[str, list[str]]


def dumps(obj: Any) -> tuple[bytes, Sources]:
    """obj pickled with cloudpickle, and the source lines to hand over with it."""
    import cloudpickle  # type: ignore[import-untyped]

    files: set[str] = set()
    reduce_code = cloudpickle.Pickler.dispatch_table[types.CodeType]

    def code_with_its_file(code: types.CodeType) -> Any:
        constructor, args = reduce_code(code)
        files.add(code.co_filename)
        return constructor, tuple(code.co_filename if isinstance(a, str) and a == "<dynamic-code>"
                                  else a for a in args)

    class Pickler(cloudpickle.Pickler):  # type: ignore[misc]
        dispatch_table = ChainMap({types.CodeType: code_with_its_file},
                                  cloudpickle.Pickler.dispatch_table)

    buffer = io.BytesIO()
    Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL).dump(obj)
    sources = {name: lines for name in files
               if not os.path.isfile(name) and (lines := linecache.getlines(name))}
    return buffer.getvalue(), sources


def keep_sources(sources: Sources) -> None:
    """Puts the caller's lines into this interpreter's line cache. A None
    modification time keeps checkcache from dropping them."""
    for name, lines in sources.items():
        linecache.cache[name] = (sum(map(len, lines)), None, lines, name)
