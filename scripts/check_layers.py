#!/usr/bin/env python3
"""Checks every project include of the layers against the tables of docs/architecture.md, and
that the page's map names every header.

The "## Layers" section of that page holds three tables, each with a "may use" column: the
layers, the kits among themselves, and the parts of installer/. Every `#include "..."` (and
`#include <...>` naming a project folder) in a file below a layer's folder must name its own
layer or one the table lets it use; inside kits/ a kit may use only the kits its row names,
inside installer/ a part only the parts its row names. Every include that breaks a rule is
printed as "<file>:<line>: <include>: <why>", and the exit status is 1.

The "## Where each concept lives" section maps each layer's folder, one "### " part per layer
(or several layers), in table rows and "- `name`: ..." items. Every header below a layer's
folder must be named there, by the rule the page states under "## Layers": by its path (a row's
`name.*`, `name.h` or `folder/name.*`), or by its stem in a row that names its folder; a folder
whose rows name none of the headers in it is described as a whole, with everything below it
that no row names. Each header the map lacks is printed with what to add, and the exit status
is 1.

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


MAP_SECTION = "## Where each concept lives"
HEADER_SUFFIXES = (".h", ".hpp")
NAME = re.compile(r"`([^`]+)`")


class MapRow:
    """One row (or item) of the map: its part's heading and layers, where its paths start, the
    folders it names and the files it names by path (both relative to the source root), and the
    stems it names (a trailing "*" stands for any ending)."""

    def __init__(self, heading, layers, key):
        self.heading = heading
        self.layers = layers
        self.key = key  # its first name, as written
        self.key_folder = None  # the folder that name is, if it is one
        self.folders = set()
        self.paths = set()
        self.stems = set()

    def names_stem(self, stem):
        return any(stem == s or (s.endswith("*") and stem.startswith(s[:-1])) for s in self.stems)


def map_name(name, base, layers):
    """A name of a row as (kind, value): ("folder", root path), ("path", root path without
    suffix) or ("stem", stem); None for what names no file (`/proc`, `teemo::Teemo`)."""
    name = name.strip()
    if not name or name.startswith(("/", ".")) or " " in name or "::" in name:
        return None
    for suffix in (".*", ".hpp", ".h", ".cpp"):
        name = name.removesuffix(suffix)
    first = name.split("/", 1)[0]
    # From the source root when it begins with a layer's folder: the row's own layer, or any
    # layer where the row has no folder yet (an item's first name).
    if "/" in name and (first == base.split("/", 1)[0] if base else first in layers):
        full = name
    elif "/" in name:
        full = f"{base}/{name}" if base else name
    else:
        return ("stem", name)
    full = full.rstrip("/") if name.endswith("/") else full
    return ("folder", full) if name.endswith("/") else ("path", full)


def read_map(doc_path, layers):
    """The rows of the map: table rows and "- `name`" items under each "### " heading that
    names layers."""
    rows = []
    in_section = False
    heading, part_layers = None, []
    with open(doc_path, encoding="utf-8") as doc:
        for line in doc:
            if line.startswith("## "):
                in_section = line.strip() == MAP_SECTION
                part_layers = []
                continue
            if not in_section:
                continue
            if line.startswith("### "):
                heading = line.strip()
                words = [w.strip("`,").rstrip("/") for w in line[4:].split()]
                part_layers = [w for w in words if w in layers]
                continue
            if not part_layers:
                continue
            if line.startswith("|"):
                row = cells(line)
                if set(row[0]) <= set("-: "):
                    continue
                keys, rest = NAME.findall(row[0]), " | ".join(row[1:])
                if not keys:
                    continue  # the heading row
                base = part_layers[0] if len(part_layers) == 1 else ""
            elif line.startswith("- `"):
                key = NAME.match(line[2:]).group(1)
                keys, rest = [key], line[2 + len(key) + 2:]
                base = ""
            else:
                continue
            entry = MapRow(heading, part_layers, keys[0])
            inner_base = base
            for number, name in enumerate(keys + NAME.findall(rest)):
                # The first cell's names are from the part's layer, the rest of the row's from
                # the folder the row is for.
                named = map_name(name, base if number < len(keys) else inner_base, layers)
                if named is None:
                    continue
                kind, value = named
                if number == 0 and kind == "folder":
                    entry.key_folder = inner_base = value
                if kind == "folder":
                    entry.folders.add(value)
                elif kind == "path":
                    entry.paths.add(value)
                elif number < len(keys) and base:
                    entry.paths.add(f"{base}/{value}")  # a file of the part's layer: `identity.*`
                else:
                    entry.stems.add(value)
            rows.append(entry)
    return rows


def missing_from_map(root, layers, rows):
    """Each header below a layer's folder that the map does not name, with what to add."""
    headers = {}
    for layer in sorted(layers):
        for folder, dirs, files in os.walk(os.path.join(root, layer)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(HEADER_SUFFIXES):
                    rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                    headers[rel] = layer
    stems_in = {}  # folder -> the stems of the headers directly in it
    for rel in headers:
        stems_in.setdefault(os.path.dirname(rel), set()).add(os.path.splitext(os.path.basename(rel))[0])
    found = []
    for rel, layer in sorted(headers.items()):
        path = os.path.splitext(rel)[0]
        folder, stem = os.path.dirname(rel), os.path.basename(path)
        own = [r for r in rows if layer in r.layers]
        if any(path in r.paths for r in own):
            continue
        # The deepest folder, the header's own or one above it, that a row names.
        named, naming = folder, []
        while True:
            naming = [r for r in own if named in r.folders]
            if naming or named == layer or "/" not in named:
                break
            named = os.path.dirname(named)
        if not naming:
            heading = own[0].heading if own else f"### {layer}/"
            inner = path.split("/", 1)[1]
            if folder == layer:
                add = f"a row `{inner}.*`"
            else:
                add = f"a row `{folder.split('/', 1)[1]}/` naming `{stem}`, or a row `{inner}.*`,"
            found.append(f"{rel}: not in the map of docs/architecture.md; add {add} under \"{heading}\"")
            continue
        whole = not any(r.names_stem(s) for r in naming for s in stems_in.get(named, ()))
        if whole or (named == folder and any(r.names_stem(stem) for r in naming)):
            continue
        row = naming[0]
        where = f"the row `{row.key}`" if row.key_folder == named else f"the row `{row.key}` where it names `{named}/`"
        add = stem if named == folder else os.path.relpath(path, named)
        found.append(f"{rel}: not in the map of docs/architecture.md; add `{add}` (with what it holds) to {where} "
                     f"under \"{row.heading}\"")
    return found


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

## Where each concept lives

### base/ — services
| folder | what |
|---|---|
| `log/` | the log |
| `text/` | encodings (`convert`), lines (`lines.h`), `/proc` |
| `paths/product.*` | paths |

### report/, vantor_sdk/
- `report/`: the reporter (`reporter`), the events (`events*`), the probes (`probes/`)
- `vantor_sdk/`: the kit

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

# header -> None when the map of SELF_TEST_DOC names it, else what the failure must say
MAP_CASES = {
    "base/log/logger.h": None,  # a folder described as a whole
    "base/log/sub/deep.h": None,  # and what is below it
    "base/text/convert.h": None,  # by stem
    "base/text/lines.h": None,  # by file name
    "base/text/md5.h": "add `md5` (with what it holds) to the row `text/` under \"### base/ — services\"",
    "base/paths/product.h": None,  # by path
    "base/paths/other.h": "add a row `paths/` naming `other`, or a row `paths/other.*`, under",
    "base/top.h": "add a row `top.*` under \"### base/ — services\"",
    "report/reporter.h": None,  # an item's stem
    "report/events_a.h": None,  # a stem so begun
    "report/setup.h": "add `setup` (with what it holds) to the row `report/`",
    "report/probes/gpu.h": None,  # a folder named inside an item
    "vantor_sdk/src/x.h": None,
}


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
        # The map: each header named, or the advice for it.
        for header in MAP_CASES:
            path = os.path.join(root, header)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w", encoding="utf-8").close()
        missing = missing_from_map(root, tables["layers"], read_map(doc, tables["layers"]))
        got = {line.split(":", 1)[0]: line for line in missing}
        for header, advice in MAP_CASES.items():
            if (advice is None) != (header not in got) or (advice and advice not in got[header]):
                print(f"the map's check for {header}: expected {advice or 'named'}, got {got.get(header)}")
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
    doc = os.path.join(root, "docs", "architecture.md")
    tables = read_tables(doc)
    failures = check_tree(root, tables, sys.stdout)
    missing = missing_from_map(root, tables["layers"], read_map(doc, tables["layers"]))
    for line in missing:
        print(line)
    if failures:
        print(f"{failures} includes the tables of docs/architecture.md (## Layers) do not allow")
    if missing:
        print(f"{len(missing)} headers the map of docs/architecture.md ({MAP_SECTION}) does not name")
    if failures or missing:
        return 1
    print("every include follows the tables of docs/architecture.md, and its map names every header")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
