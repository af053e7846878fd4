#!/usr/bin/env python3
"""Sets two BENCHMARKS.md side by side: every row of their goal tables, each run's median (or
the row's only figure), and how far the later run is from the earlier one.

usage: bench/compare-runs.py EARLIER.md LATER.md > section.md

A cell's figure is the median of its "min / median / max" triple when it has one, else its first
number; the cells are quoted as the two reports give them, so a reader can check what was taken.
Rows are matched by their section, goal number and goal text. Exit status 0 whatever the result:
the section says which rows differ by more than the limit.
"""
import re
import sys

LIMIT = 0.15  # the largest difference of two medians that counts as reproduced

NUMBER = r"[0-9][0-9,]*(?:\.[0-9]+)?"
TRIPLE = re.compile(rf"({NUMBER})\s*[^0-9/()]*/\s*({NUMBER})\s*[^0-9/()]*/\s*({NUMBER})")


def written(path):
    """The report's "on DATE at commit C" from its opening, or its path."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.search(r"on (\d{4}-\d\d-\d\d \d\d:\d\d UTC) at commit (\w+)", line)
            if m:
                return f"the run of {m.group(1)} at {m.group(2)}"
    return f"`{path}`"


def goal_rows(path):
    """(section, number, goal) -> measured cell, from the report's Goals section."""
    rows = {}
    section = None
    in_goals = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_goals = line.strip() == "## Goals"
                continue
            if not in_goals:
                continue
            if line.startswith("### "):
                section = line[4:].strip()
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 3 or not cells[0] or not cells[0][0].isdigit():
                continue
            key = (section, cells[0], cells[1])
            # The same goal text twice in a section (none today) keeps both, in order.
            while key in rows:
                key = key + ("again",)
            rows[key] = cells[2]
    return rows


def median_of(cell):
    """The cell's median, or its first figure; None when it has no number."""
    plain = re.sub(r"\*\*[^*]*\*\*", "", cell)  # a bold verdict ("**not linear**") is no figure
    # "0.18 s / 0.19 s / 0.20 s; ...": the cell opens with the triple.
    opening = TRIPLE.match(plain.lstrip())
    if opening:
        return float(opening.group(2).replace(",", ""))
    # "longest 5.01 s, ...": the longest is the figure, whatever follows.
    if plain.lstrip().startswith("longest "):
        first = re.search(NUMBER, plain)
        return float(first.group(0).replace(",", "")) if first else None
    m = re.search(r"min / median / max", plain)
    if m:
        # The triple right after the words ("max 31.6 / 31.7 / 31.7", "max: 2.11× / …"), or the
        # last one before them ("0.95 s / 1.05 s / 1.12 s (min / median / max)").
        rest = re.match(r"[\s:]*", plain[m.end():])
        after = TRIPLE.match(plain, m.end() + rest.end())
        before = list(TRIPLE.finditer(plain, 0, m.start()))
        t = after if after else (before[-1] if before else None)
        if t:
            return float(t.group(2).replace(",", ""))
    first = re.search(NUMBER, plain)
    return float(first.group(0).replace(",", "")) if first else None


def shown(x):
    if x is None:
        return "-"
    return f"{x:,.0f}" if x >= 1000 and x == int(x) else f"{x:g}"


def short(cell, width=70):
    cell = cell.replace("|", "\\|")
    return cell if len(cell) <= width else cell[: width - 1] + "…"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    earlier, later = goal_rows(sys.argv[1]), goal_rows(sys.argv[2])
    out = [
        "## Reproduction: this run beside an earlier one",
        "",
        f"Written by `bench/compare-runs.py` from {written(sys.argv[1])} (earlier) and this report. "
        "Each row's figure is the median of its min / median / max, or the row's only figure; "
        f"a difference over {LIMIT:.0%} of the earlier figure is marked.",
        "",
        "| section | # | goal | earlier | this run | difference |",
        "|---|---|---|---|---|---|",
    ]
    differ = 0
    compared = 0
    for key, cell in later.items():
        section, number, goal = key[:3]
        before = earlier.get(key)
        a = median_of(before) if before is not None else None
        b = median_of(cell)
        if a is None or b is None:
            diff = "no figure in both"
        else:
            compared += 1
            rel = (b - a) / a if a != 0 else (0.0 if b == 0 else float("inf"))
            diff = f"{rel:+.1%}"
            if abs(rel) > LIMIT:
                diff += " **over the limit**"
                differ += 1
        out.append(
            f"| {section} | {number} | {short(goal, 60)} | {shown(a)} | {shown(b)} | {diff} |"
        )
    out += [
        "",
        f"{compared} figures compared, {differ} more than {LIMIT:.0%} apart.",
        "",
    ]
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
