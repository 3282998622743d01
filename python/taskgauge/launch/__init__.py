"""The launch: how a call, a command or a block comes to be measured.

``api`` checks the arguments and starts the work: a forked child, a fork
server's child (``_forkserver``), a fresh interpreter (``_spawn``), a command
through the supervisor program, or a block in place. The call travels pickled
once (``_pickling``), its printed output goes where the caller's streams go
(``_streams``), and its value or error comes back tagged (``_outcome``).
"""
