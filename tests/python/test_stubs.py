"""The installed type stubs describe the built modules exactly."""
import ast
import re
import sysconfig
import typing
from pathlib import Path

import pytest

import combined_taskgauge
import taskgauge_pid

SITE = Path(sysconfig.get_paths()["platlib"])
SIMPLE = {"int": int, "float": float, "str": str, "bool": bool, "list": list}


def stub_tree(module) -> ast.Module:
    return ast.parse((Path(module.__file__).parent / f"{module.__name__}.pyi").read_text())


def stub_functions(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_typeddicts(tree):
    return {node.name: [(item.target.id, ast.unparse(item.annotation))
                        for item in node.body if isinstance(item, ast.AnnAssign)]
            for node in tree.body if isinstance(node, ast.ClassDef)}


def doc_signature(function):
    """(name, type, default) triples from the signature line the binding renders."""
    first = function.__doc__.splitlines()[0]
    inner = re.fullmatch(rf"{function.__name__}\((.*)\) -> (\w+)", first)
    assert inner, first
    params = []
    for part in inner.group(1).split(", "):
        name, _, rest = part.partition(": ")
        annotation, _, default = rest.partition(" = ")
        params.append((name, annotation, ast.literal_eval(default) if default else None))
    return params


@pytest.mark.parametrize("module", [combined_taskgauge, taskgauge_pid])
def test_stubs_are_installed_next_to_the_modules(module):
    assert (Path(module.__file__).parent / f"{module.__name__}.pyi").is_file()
    assert (SITE / "taskgauge" / "py.typed").is_file()


@pytest.mark.parametrize("module", [combined_taskgauge, taskgauge_pid])
def test_stub_signatures_match_the_rendered_signatures(module):
    functions = stub_functions(stub_tree(module))
    public = sorted(name for name in dir(module) if not name.startswith("_"))
    assert sorted(functions) == public
    for name, node in functions.items():
        built = getattr(module, name)
        args = node.args.args
        defaults = [None] * (len(args) - len(node.args.defaults)) + [
            ast.literal_eval(d) for d in node.args.defaults]
        stub = [(a.arg, ast.unparse(a.annotation).split("[")[0], d)
                for a, d in zip(args, defaults)]
        assert stub == doc_signature(built), name
        assert ast.get_docstring(node) in built.__doc__, name


def assert_matches(result: dict, fields: list, typeddicts: dict):
    assert [k for k, _ in fields] == list(result), "keys or their order differ"
    for key, annotation in fields:
        value = result[key]
        if annotation == "Any":
            continue
        outer = annotation.split("[")[0]
        assert isinstance(value, SIMPLE[outer]), (key, annotation, value)
        if outer == "int":
            assert not isinstance(value, bool), key
        if outer == "list":
            item = annotation[len("list["):-1]
            for element in value:
                if item in typeddicts:
                    assert_matches(element, typeddicts[item], typeddicts)
                else:
                    assert isinstance(element, SIMPLE[item]), (key, element)


def test_combined_result_matches_its_typeddicts(gpu):
    gpu.use("device major=8 minor=0 total=1073741824 name=Fake GPU")
    typeddicts = stub_typeddicts(stub_tree(combined_taskgauge))
    result = combined_taskgauge.combined_resource_monitor(lambda: None, 5.0, 0.01)
    assert len(result["gpu_stats"]) == 1
    assert_matches(result, typeddicts["CombinedResult"], typeddicts)


def test_taskgauge_pid_results_match_their_typeddicts(gpu):
    gpu.use("device name=Fake GPU", "process 0 4242 1048576 30")
    typeddicts = stub_typeddicts(stub_tree(taskgauge_pid))
    assert_matches(taskgauge_pid.monitor_gpu_util_by_pid(4242, num_samples=1),
                   typeddicts["GpuUtilResult"], typeddicts)
    listing = taskgauge_pid.list_gpu_processes()
    assert len(listing) == 1
    for entry in listing:
        assert_matches(entry, typeddicts["GpuProcess"], typeddicts)
    assert_matches(taskgauge_pid.run_and_monitor_gpu_on_function(lambda: [1.5]),
                   typeddicts["FunctionRunResult"], typeddicts)


def test_stubs_type_check_a_typical_caller():
    mypy = pytest.importorskip("mypy.api")
    code = (
        "from combined_taskgauge import combined_resource_monitor\n"
        "from taskgauge_pid import list_gpu_processes\n"
        "r = combined_resource_monitor(lambda: None, interval=0.05)\n"
        "x: float = r['cpu_max']\n"
        "n: str = r['sample_count']\n"
        "p: int = list_gpu_processes()[0]['pid']\n")
    # No cache: runs of this test side by side would share one folder.
    out, _, status = mypy.run(["--no-incremental", "--cache-dir=/dev/null", "-c", code])
    assert status == 1, out
    assert "sample_count" in out or "Incompatible types in assignment" in out, out
    assert out.count("error:") == 1, out


def test_the_engine_stub_declares_every_figure_of_the_measurements_fields_table():
    from taskgauge.measurement import Measurement
    import taskgauge
    result = dict(stub_typeddicts(ast.parse(
        (Path(taskgauge.__file__).parent / "_engine.pyi").read_text()))["Result"])
    for field in Measurement.FIELDS:
        if field.engine:
            assert field.name in result, field.name
            # None where unknown in one place means None where unknown in the other.
            assert field.type.endswith("or None") == result[field.name].endswith("| None"), \
                (field.name, field.type, result[field.name])
