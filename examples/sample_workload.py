"""Checks that both taskgauge modules import and shows what they offer."""
import combined_taskgauge
import taskgauge_pid

print("combined_taskgauge:", combined_taskgauge.__doc__)
print("taskgauge_pid functions:", [n for n in dir(taskgauge_pid) if not n.startswith("_")])
