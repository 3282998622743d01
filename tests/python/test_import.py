"""Both modules import from the installed package, with or without a GPU library."""
import json

from conftest import run_python


def test_modules_import_from_outside_the_source_tree_without_a_gpu_library():
    result = run_python(
        "import json, combined_taskgauge, taskgauge_pid\n"
        "print(json.dumps([combined_taskgauge.__file__, taskgauge_pid.__file__,"
        " combined_taskgauge.__doc__, taskgauge_pid.__doc__]))")
    assert result.returncode == 0, result.stderr
    combined_file, pid_file, combined_doc, pid_doc = json.loads(result.stdout)
    assert "site-packages" in combined_file and "site-packages" in pid_file
    assert combined_doc == ("Combined CPU, RAM, and GPU resource monitoring with child "
                            "process tracking")
    assert pid_doc is None
