"""The README's and docs/'s Python examples run and print what the text shows; their links hold.

An example is a ```python block. The blocks of one document run in order in one namespace, as a
reader runs them one after the other. A line `print(...)  # text` shows what that print writes:
the text exactly; its beginning, when the text ends in "..."; or, for a dict, the same dict in any
order (a seeded run's counts are fixed, the order they print in is not part of the claim).
"""

import ast
import io
import re
import sys
import tokenize
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
README = REPO / "README.md"
DOCUMENTS = [README, *sorted((REPO / "docs").glob("*.md"))]

FENCE = re.compile(r"^```python\n(.*?)^```", re.M | re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")
# A path of the checkout written as code (`scripts/gen-stubs`); build/ and the environments are
# made by commands, so only the committed top-level folders are looked for.
CHECKOUT_PATH = re.compile(r"`((?:scripts|tests|bench|constraints|examples|docs|src|\.ci)/[\w./-]*)`")


def examples(doc):
    """Each ```python block of doc as source padded so that its line numbers are the document's."""
    text = doc.read_text(encoding="utf-8")
    return ["\n" * text.count("\n", 0, m.start(1)) + m.group(1) for m in FENCE.finditer(text)]


def shown_outputs(source):
    """Line number -> the text a trailing comment shows for the print call on that line."""
    shown = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT and token.line[:token.start[1]].lstrip().startswith("print("):
            shown[token.start[0]] = token.string[1:].strip()
    return shown


def agrees(printed, shown):
    if shown.endswith("..."):
        return printed.startswith(shown[:-3].rstrip())
    if printed == shown:
        return True
    try:
        printed_value, shown_value = ast.literal_eval(printed), ast.literal_eval(shown)
    except (ValueError, SyntaxError):
        return False
    return isinstance(shown_value, dict) and printed_value == shown_value


def anchor(heading):
    """The fragment a Markdown renderer gives a heading: lower case, punctuation dropped, '-' for spaces."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("doc", DOCUMENTS, ids=lambda doc: str(doc.relative_to(REPO)))
def test_examples_print_what_the_text_shows(doc):
    blocks = examples(doc)
    if doc == README:
        assert blocks, "README.md has no ```python example"
    namespace = {"__name__": f"docs_{doc.stem.replace('-', '_')}"}
    for source in blocks:
        printed = {}

        def capture(*args, sep=" ", end="\n", file=None, flush=False):
            if file not in (None, sys.stdout):
                print(*args, sep=sep, end=end, file=file, flush=flush)
                return
            lines = printed.setdefault(sys._getframe(1).f_lineno, [])
            lines.append((sep or " ").join(map(str, args)))

        namespace["print"] = capture
        exec(compile(source, str(doc), "exec"), namespace)
        for line, shown in shown_outputs(source).items():
            assert line in printed, f"{doc.name}:{line}: nothing printed, the text shows {shown!r}"
            text = "\n".join(printed[line])
            assert agrees(text, shown), f"{doc.name}:{line}: printed {text!r}, the text shows {shown!r}"


@pytest.mark.parametrize("doc", DOCUMENTS, ids=lambda doc: str(doc.relative_to(REPO)))
def test_links_and_paths_name_what_exists(doc):
    text = doc.read_text(encoding="utf-8")
    headings = {anchor(h) for h in re.findall(r"^#+ (.*)$", FENCE.sub("", text), re.M)}
    for target in LINK.findall(text):
        if "://" in target:
            continue
        path, _, fragment = target.partition("#")
        if path:
            assert (doc.parent / path).exists(), f"{doc.name} links to {path}, which does not exist"
        elif fragment:
            assert fragment in headings, f"{doc.name} links to #{fragment}, a heading it does not have"
    for path in CHECKOUT_PATH.findall(text):
        assert (REPO / path).exists(), f"{doc.name} names {path}, which does not exist"
