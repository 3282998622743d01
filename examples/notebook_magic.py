"""The notebook magics, driven from a plain script through IPython's shell.

In a notebook or IPython session the same is two cells:

    %load_ext taskgauge

    %%taskgauge -i 0.02
    data = [i * i for i in range(2_000_000)]

The cell runs in the notebook's own process; the summary is printed, the plot
shown inline (with matplotlib), and the Measurement kept in ``_taskgauge``.

    python3 examples/notebook_magic.py
"""
from IPython.core.interactiveshell import InteractiveShell

shell = InteractiveShell.instance()
shell.run_line_magic("load_ext", "taskgauge")
shell.run_cell("%%taskgauge -i 0.02 --no-plot\n"
               "data = [i * i for i in range(2_000_000)]\n")
m = shell.user_ns["_taskgauge"]
print("kept in _taskgauge:", repr(m))

# The line form measures one statement; -o hands the Measurement back.
m = shell.run_line_magic("taskgauge", "-o --no-plot total = sum(data)")
print("total =", shell.user_ns["total"], "in", f"{m.wall_seconds:.3f} s")
