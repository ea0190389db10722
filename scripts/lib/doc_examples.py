#!/usr/bin/env python3
"""Writes the command and code examples of the READMEs and manual pages, as
printed, into files that scripts/lib/booted-examples.sh runs.

Usage: doc_examples.py OUT_DIR DOCUMENT...

A Markdown document gives its ```sh and ```c blocks; a manual page the
.nf/.fi blocks of its EXAMPLES section, with roff's escapes undone.  Each
block becomes OUT_DIR/NAME.N (NAME the document's path, - for /; N counting from
0 in the document's order), and OUT_DIR/index lists them with their kind.
"""
import pathlib
import re
import sys

ROFF_ESCAPES = [("\\-", "-"), ("\\(dq", '"'), ("\\(aq", "'"), ("\\&", ""), ("\\e", "\\")]


def markdown_blocks(text):
    for match in re.finditer(r"^```(sh|c)\n(.*?)^```$", text, re.S | re.M):
        yield match.group(1), match.group(2)


def roff_blocks(text):
    section = re.search(r"^\.SH EXAMPLES?\n(.*?)(?=^\.SH |\Z)", text, re.S | re.M)
    if not section:
        return
    for block in re.findall(r"^\.nf\n(.*?)^\.fi$", section.group(1), re.S | re.M):
        lines = []
        for line in block.splitlines():
            if re.match(r"\.(RS|RE|PP|br)\b", line):
                continue
            for escape, plain in ROFF_ESCAPES:
                line = line.replace(escape, plain)
            lines.append(line)
        body = "\n".join(lines) + "\n"
        kind = "c" if "#include" in body or re.search(r"^\w[\w *]*=.*;$", body, re.M) else "sh"
        yield kind, body


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    index = []
    for document in map(pathlib.Path, sys.argv[2:]):
        text = document.read_text()
        blocks = markdown_blocks(text) if document.suffix == ".md" else roff_blocks(text)
        for number, (kind, body) in enumerate(blocks):
            name = f"{str(document).replace('/', '-')}.{number}"
            (out / name).write_text(body)
            index.append(f"{name} {kind}\n")
    (out / "index").write_text("".join(index))


if __name__ == "__main__":
    main()
