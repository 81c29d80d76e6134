#!/usr/bin/env python3
"""Checks every project include of the layers against the tables of docs/architecture.md.

The "## Layers" section of that page holds three tables, each with a "may use" column: the
layers, the kits among themselves, and the parts of installer/. Every `#include "..."` (and
`#include <...>` naming a project folder) in a file below a layer's folder must name its own
layer or one the table lets it use; inside kits/ a kit may use only the kits its row names,
inside installer/ a part only the parts its row names. Every include that breaks a rule is
printed as "<file>:<line>: <include>: <why>", and the exit status is 1.

Usage: check_layers.py SOURCE_ROOT      checks the tree
       check_layers.py --self-test      checks the check on a small tree of its own
"""

import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# The header cell of each table tells which table it is.
TABLES = {"layer (folder)": "layers", "kit": "kits", "part of installer/": "installer"}
NOTHING = {"", "-", "—", "nothing", "system libraries only"}
TOP_FILES = "top files"  # the installer's part made of the files directly in installer/


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def names(cell):
    """The names of a "may use" cell: "common, report" or "—"."""
    if cell.lower() in NOTHING:
        return set()
    return {n.strip().strip("`").strip("/") for n in cell.split(",") if n.strip()}


def read_tables(doc_path):
    """{"layers": {layer: allowed}, "kits": {kit: allowed}, "installer": {part: allowed}}."""
    tables = {kind: {} for kind in TABLES.values()}
    in_section = False
    kind = None
    column = None
    with open(doc_path, encoding="utf-8") as doc:
        for line in doc:
            if line.startswith("## "):
                in_section = line.strip() == "## Layers"
                kind = None
                continue
            if not in_section:
                continue
            if not line.startswith("|"):
                kind = None
                continue
            row = cells(line)
            if kind is None:
                kind = TABLES.get(row[0])
                column = row.index("may use") if kind and "may use" in row else None
                if kind and column is None:
                    raise SystemExit(f"{doc_path}: the {row[0]} table has no 'may use' column")
                continue
            if set(row[0]) <= set("-: "):
                continue  # the separator row
            key = re.search(r"`([^`]+)`", row[0])
            if not key:
                raise SystemExit(f"{doc_path}: a row without a `name`: {line.strip()}")
            name = key.group(1).strip("/")
            if kind == "kits":
                name = name.removeprefix("kits/")
            if kind == "installer":
                name = TOP_FILES if name == "installer" else name.removeprefix("installer/")
            tables[kind][name] = names(row[column])
    for kind, table in tables.items():
        if not table:
            raise SystemExit(f"{doc_path}: no {kind} table with a 'may use' column under '## Layers'")
    return tables


def installer_part(rel, parts):
    """The part of installer/ a path below installer/ belongs to."""
    inner = rel.split("/", 1)[1]
    if inner in parts:
        return inner  # a file with a row of its own (main.cpp)
    return inner.split("/", 1)[0] if "/" in inner else TOP_FILES


def kit_of(rel):
    pieces = rel.split("/")
    return pieces[1] if len(pieces) > 2 else None


def check_include(rel, include, tables):
    """Why `include` in the file `rel` (relative to the root) breaks the tables, or None."""
    layers = tables["layers"]
    own = rel.split("/", 1)[0]
    target = include.split("/", 1)[0]
    if "/" not in include:
        return "not named from the source root"
    if target not in layers:
        return f"{own}/ includes from {target}/, which is not a layer"
    if target != own:
        if target not in layers[own]:
            return f"{own}/ may not use {target}/"
        return None
    if own == "kits":
        kit, other = kit_of(rel), kit_of(include)
        if kit and other and kit != other:
            if kit not in tables["kits"]:
                return f"kits/{kit}/ has no row in the kits table"
            if other not in tables["kits"][kit]:
                return f"kits/{kit}/ may not use kits/{other}/"
    if own == "installer":
        parts = tables["installer"]
        part, other = installer_part(rel, parts), installer_part(include, parts)
        if part != other:
            if part not in parts:
                return f"installer part '{part}' has no row in the installer table"
            if other not in parts[part]:
                return f"installer part '{part}' may not use '{other}'"
    return None


def check_tree(root, tables, out):
    failures = 0
    for layer in sorted(tables["layers"]):
        for folder, dirs, files in os.walk(os.path.join(root, layer)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        quote, include = match.groups()
                        if quote == "<" and include.split("/", 1)[0] not in tables["layers"]:
                            continue  # a system or library header
                        why = check_include(rel, include, tables)
                        if why:
                            failures += 1
                            print(f"{rel}:{number}: {include}: {why}", file=out)
    return failures


SELF_TEST_DOC = """# Map

## Layers

| layer (folder) | library | may use | holds |
|---|---|---|---|
| `installer/` | i | report, base, kits | |
| `report/` | r | vantor_sdk, base | |
| `vantor_sdk/` | v | base | |
| `base/` | b | kits | |
| `kits/` | k | — | |

| kit | may use | holds |
|---|---|---|
| `kits/low/` | — | |
| `kits/high/` | low | |

| part of installer/ | may use | holds |
|---|---|---|
| `installer/main.cpp` | flow, services, top files | |
| `installer/flow/` | services, top files | |
| `installer/services/` | top files | |
| `installer/` (top files) | — | |

## Next
| layer (folder) | library | may use | holds |
|---|---|---|---|
| `ignored/` | x | anything | |
"""

# (file, include, refused?)
SELF_TEST_CASES = [
    ("installer/flow/a.cpp", "report/r.h", False),
    ("installer/flow/a.cpp", "base/b.h", False),
    ("installer/flow/a.cpp", "kits/high/h.h", False),
    ("installer/flow/a.cpp", "vantor_sdk/v.h", True),  # skips report, its facade
    ("base/b.cpp", "report/r.h", True),  # upwards
    ("base/b.cpp", "tests/support/t.h", True),  # not a layer
    ("base/b.cpp", "b.h", True),  # not named from the root
    ("kits/high/h.cpp", "kits/low/l.h", False),
    ("kits/low/l.cpp", "kits/high/h.h", True),
    ("installer/flow/a.cpp", "installer/services/s.h", False),
    ("installer/flow/a.cpp", "installer/flow/b.h", False),
    ("installer/services/s.cpp", "installer/flow/a.h", True),
    ("installer/services/s.cpp", "installer/config.h", False),
    ("installer/config.cpp", "installer/services/s.h", True),
    ("installer/main.cpp", "installer/flow/a.h", False),
    ("installer/extra/x.cpp", "installer/flow/a.h", True),  # a part without a row
]


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        doc = os.path.join(root, "architecture.md")
        with open(doc, "w", encoding="utf-8") as out:
            out.write(SELF_TEST_DOC)
        tables = read_tables(doc)
        if "ignored" in tables["layers"]:
            print("a table after the Layers section was read")
            failures += 1
        for rel, include, refused in SELF_TEST_CASES:
            why = check_include(rel, include, tables)
            if bool(why) != refused:
                print(f"{rel} including {include}: expected {'refused' if refused else 'allowed'}, got {why}")
                failures += 1
        # The walk finds an include in a file and names file, line and include.
        path = os.path.join(root, "base", "deep", "b.cpp")
        os.makedirs(os.path.dirname(path))
        with open(path, "w", encoding="utf-8") as source:
            source.write('#include <vector>\n#include "base/b.h"\n#  include <report/r.h>\n')

        class Lines(list):
            def write(self, text):
                self.append(text)

        lines = Lines()
        found = check_tree(root, tables, lines)
        if found != 1 or not "".join(lines).startswith("base/deep/b.cpp:3: report/r.h:"):
            print(f"the walk reported {found}: {''.join(lines)!r}")
            failures += 1
    print("self-test passed" if not failures else f"self-test: {failures} failures")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    tables = read_tables(os.path.join(root, "docs", "architecture.md"))
    failures = check_tree(root, tables, sys.stdout)
    if failures:
        print(f"{failures} includes the tables of docs/architecture.md (## Layers) do not allow")
        return 1
    print("every include follows the tables of docs/architecture.md")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
