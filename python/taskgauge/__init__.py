"""taskgauge: measure the CPU, memory and GPU cost of Python work while it runs.

The measuring lives in two extension modules, importable on their own:
``combined_taskgauge`` and ``taskgauge_pid``. This package adds the command
line (``python3 -m taskgauge``) and the type information.
"""

__version__ = "0.1.0"
