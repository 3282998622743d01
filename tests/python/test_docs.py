"""The documentation site: every example in it runs as printed, and the built
site (scripts/docs.sh, site/) opens offline with every internal link whole.

Examples are the fenced ``python``, ``shell`` and ``ipython`` blocks of
docs/**/*.md. A page's blocks run in order in one folder of their own, so a
later block may use what an earlier one wrote. An HTML comment on the line
before a block changes what happens to it:

    <!-- docs-example: file NAME -->          the block is written to NAME, not run
    <!-- docs-example: not run (REASON) -->   the block is left out (a GPU, a server)
"""
import html.parser
import os
import re
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
SITE = ROOT / "site"
PAGES = sorted(DOCS.rglob("*.md"))

BLOCK = re.compile(r"(?:<!-- docs-example: (?P<note>[^>]*?) -->\n)?"
                   r"^```(?P<lang>[\w-]*)\n(?P<code>.*?)^```$", re.M | re.S)
RUNNABLE = ("python", "shell", "ipython")

# What a page's examples print, where the text is the point of the example.
PRINTS = {
    # Every column the table selects is printed whole (to_string()), none cut.
    "guides/dask.md": lambda out: (out.splitlines()[0].split()
                                   == ["ok", "wall_seconds", "cpu_seconds", "peak_rss_bytes"]
                                   and "..." not in out),
}


def examples(page: Path) -> list[tuple[str, str, str]]:
    """(language, note, code) of each fenced block of a page, in order."""
    return [(m["lang"], m["note"] or "", m["code"]) for m in BLOCK.finditer(page.read_text())]


# IPython's own shell runs each cell (a paragraph of the block) as a notebook
# would, the magics included; a cell that fails stops the run.
IPYTHON_RUNNER = """
import sys
from IPython.core.interactiveshell import InteractiveShell
shell = InteractiveShell.instance()
for cell in open(sys.argv[1]).read().split("\\n\\n"):
    outcome = shell.run_cell(cell, store_history=True)
    if not outcome.success:
        sys.exit(f"cell failed: {cell!r}")
"""


def run_block(lang: str, code: str, folder: Path, number: int) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "FAKE_NVML_SCENARIO"}
    # `taskgauge` and `python3` in a shell example are this interpreter's.
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    env["MPLBACKEND"] = "Agg"
    if lang == "python":
        script = folder / f"example_{number}.py"
        script.write_text(code)
        argv = [sys.executable, str(script)]
    elif lang == "ipython":
        script = folder / f"example_{number}.ipy"
        script.write_text(code)
        argv = [sys.executable, "-c", IPYTHON_RUNNER, str(script)]
    else:
        argv = ["bash", "-e", "-o", "pipefail", "-c", code]
    return subprocess.run(argv, cwd=folder, env=env, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(DOCS)) for p in PAGES])
def test_every_example_of_a_page_runs_as_printed(page, tmp_path):
    blocks = examples(page)
    ran, printed = 0, ""
    for number, (lang, note, code) in enumerate(blocks):
        if note.startswith("file "):
            (tmp_path / note.split(None, 1)[1]).write_text(code)
            continue
        if note.startswith("not run") or lang not in RUNNABLE:
            continue
        assert note == "", f"{page.name}: unknown docs-example note {note!r}"
        if lang == "ipython":
            pytest.importorskip("IPython")
        if "taskgauge.dask" in code:
            pytest.importorskip("distributed")
        result = run_block(lang, code, tmp_path, number)
        assert result.returncode == 0, (
            f"{page.relative_to(DOCS)}, block {number} ({lang}):\n{code}\n"
            f"--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
        ran += 1
        printed += result.stdout
    check = PRINTS.get(str(page.relative_to(DOCS)))
    assert check is None or check(printed), printed
    if not ran:
        pytest.skip("no runnable example on this page")


def test_examples_are_marked_with_notes_the_test_knows():
    """A typo in a note (`not-run`, `files`) would quietly run or skip a block."""
    comments = [(page.name, m.group(1)) for page in PAGES
                for m in re.finditer(r"<!-- docs-example: ([^>]*?) -->", page.read_text())]
    assert comments, "the notes the module docstring describes are used somewhere"
    odd = [(name, note) for name, note in comments
           if not re.fullmatch(r"file [\w.-]+|not run \(.+\)", note)]
    assert odd == []
    unpaired = [page.name for page in PAGES
                if re.search(r"<!-- docs-example: [^>]*-->\n(?!```)", page.read_text())]
    assert unpaired == [], "a note must stand on the line just before its block"


def test_the_readmes_links_into_the_docs_name_pages_that_exist():
    """The README links to docs/*.md by relative paths, so they work where the
    repository is read (a forge's file view) as well as in the site."""
    readme = (ROOT / "README.md").read_text()
    links = re.findall(r"\]\(([^)\s]+)\)", readme)
    local = [urlsplit(link).path for link in links if not urlsplit(link).scheme]
    assert any(path.startswith("docs/") and path.endswith(".md") for path in local)
    assert [path for path in local if not (ROOT / path).is_file()] == []


# ------------------------------------------------------------ the built site

needs_site = pytest.mark.skipif(not (SITE / "index.html").exists(),
                                reason="site/ is not built (bash scripts/docs.sh builds it)")


class _References(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.found: list[tuple[str, str]] = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value is not None:
                self.found.append((tag, value))


def references(page: Path) -> list[tuple[str, str]]:
    parser = _References()
    parser.feed(page.read_text())
    return parser.found


@needs_site
def test_the_start_page_renders_in_a_browser(tmp_path):
    from browser import dom
    shown = dom(SITE / "index.html", tmp_path)
    assert re.search(r"<title>\s*taskgauge\s*</title>", shown), shown[:500]
    assert re.search(r"<h1[^>]*>\s*Getting started", shown)
    # The theme's script ran: the search box it wires up is in the document.
    assert 'data-md-component="search"' in shown


@needs_site
def test_every_internal_link_of_every_page_resolves_to_a_file_of_the_site():
    pages = sorted(SITE.rglob("*.html"))
    assert len(pages) > 10
    broken = []
    for page in pages:
        for tag, value in references(page):
            parts = urlsplit(value)
            if parts.scheme or parts.netloc or not parts.path:
                continue        # a remote address (its own test) or a link within the page
            # A path from the root (the 404 page's, served at any address)
            # is taken from the site's root folder.
            base = SITE if parts.path.startswith("/") else page.parent
            target = (base / unquote(parts.path).lstrip("/")).resolve()
            if target.is_dir():
                target = target / "index.html"
            if not target.is_file():
                broken.append(f"{page.relative_to(SITE)}: <{tag}> {value}")
    assert broken == []


@needs_site
def test_nothing_in_the_site_is_fetched_from_elsewhere():
    from browser import remote_references
    loaded = [f for f in SITE.rglob("*") if f.suffix in (".html", ".css")]
    found = {str(f.relative_to(SITE)): remote_references(f.read_text()) for f in loaded}
    assert {name: refs for name, refs in found.items() if refs} == {}
    # Fonts are the usual thing a theme fetches; none is asked for.
    assert not any("fonts.g" in f.read_text() for f in loaded)


@needs_site
def test_the_field_reference_lists_every_field_of_the_measurement():
    from taskgauge import Measurement
    page = (SITE / "reference" / "fields.html").read_text()
    missing = [f.name for f in Measurement.FIELDS if f"<code>{f.name}</code>" not in page]
    assert missing == []
