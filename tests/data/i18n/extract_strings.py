#!/usr/bin/env python3
"""Regenerate strings.json, the reference copy of the built-in string table.

Usage: extract_strings.py DOCUMENT.md [OUTPUT.json]

Reads the two key/Chinese/English tables and the list of filter texts from
the Markdown reference text and writes one JSON array of
{"table": 1|2, "key": ..., "zh": ..., "en": ...} in table order. Inside the
quoted texts, \\" stands for a quote; every other backslash is literal
(the frame-end hint shows \\r\\n as two characters each).
The unit test reads only the JSON file; this script exists to rebuild it.
"""
import json
import re
import sys

QUOTED = r'"((?:[^"\\]|\\.)*)"'
ROW = re.compile(r'^\| `([A-Z0-9_]+)` \| (?:' + QUOTED + r'|see below) \| (?:' + QUOTED + r'|see below) \|\s*$')
FILTER = re.compile(r'^- `([A-Z0-9_]+)`: Chinese ' + QUOTED + r'; English ' + QUOTED + r'\s*$')
TABLE = re.compile(r'^Table ([12]) \((\d+) rows\):')


def unquote(s):
    return None if s is None else s.replace('\\"', '"')


def extract(lines):
    rows = []
    counts = {}
    table = None
    filters = {}
    for line in lines:
        m = TABLE.match(line)
        if m:
            table = int(m.group(1))
            counts[table] = int(m.group(2))
            continue
        if table is None:
            continue
        if line.startswith('**Interfaces**'):
            break
        m = ROW.match(line)
        if m:
            rows.append({"table": table, "key": m.group(1),
                         "zh": unquote(m.group(2)), "en": unquote(m.group(3))})
            continue
        m = FILTER.match(line)
        if m:
            filters[m.group(1)] = (unquote(m.group(2)), unquote(m.group(3)))
    for r in rows:
        if r["zh"] is None or r["en"] is None:
            r["zh"], r["en"] = filters.pop(r["key"])
    if filters:
        raise SystemExit("filter texts without a table row: %s" % sorted(filters))
    for t, n in counts.items():
        got = sum(1 for r in rows if r["table"] == t)
        if got != n:
            raise SystemExit("table %d: expected %d rows, found %d" % (t, n, got))
    return rows


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    rows = extract(lines)
    out = sys.argv[2] if len(sys.argv) > 2 else __file__.rsplit("/", 1)[0] + "/strings.json"
    with open(out, "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print("%d rows written to %s" % (len(rows), out))


if __name__ == "__main__":
    main()
