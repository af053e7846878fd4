#!/usr/bin/env python3
"""Each function's own instructions per device round from two qemu block counts.

   qemu-symbols.py LD_DEBUG_LOG EXE EXE_BASE BLOCKS_1 BLOCKS_3 ROUNDS [MOST]

LD_DEBUG_LOG: the guest's standard error with LD_DEBUG=files (each library's load base and
size); EXE and EXE_BASE: the program and where qemu loaded it; BLOCKS_N: "address count" lines,
the instructions run in each translated block. A block is put to the function whose symbol is at
or below its address, in the library holding it (libraries without a symbol table by their
exported symbols: a static function counts to the exported one before it). Prints the functions,
largest first (the MOST largest, default all), as "count<TAB>own<TAB>library: function", per device
round.
"""
import bisect
import collections
import os
import re
import subprocess
import sys


def library_path(name, exe):
    if name.startswith("/"):
        return name
    for d in ("/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf", os.path.dirname(exe),
              os.path.join(os.path.dirname(exe), "framework", "standin")):
        p = os.path.join(d, name)
        if os.path.exists(p):
            return p
    return name


def symbols(path):
    out = ""
    for args in (["--defined-only"], ["-D", "--defined-only"]):
        try:
            out = subprocess.run(["arm-linux-gnueabihf-nm", "-C"] + args + [path], capture_output=True,
                                 text=True, check=False).stdout
        except OSError:
            return [], []
        if out.strip():
            break
    table = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("T", "t", "W", "w"):
            table.append((int(parts[0], 16) & ~1, parts[2]))
    table.sort()
    return [a for a, _ in table], [n for _, n in table]


def main():
    log, exe, exe_base, one, three, rounds = sys.argv[1:7]
    most = int(sys.argv[7]) if len(sys.argv) > 7 else None
    libs = [(int(exe_base, 16), 0x01000000, exe)]
    name = None
    for line in open(log, errors="replace"):
        m = re.search(r"file=(\S+) \[0\];  generating link map", line)
        if m:
            name = m.group(1)
            continue
        m = re.search(r"base: (0x[0-9a-f]+)\s+size: (0x[0-9a-f]+)", line)
        if m and name:
            libs.append((int(m.group(1), 16), int(m.group(2), 16), name))
            name = None
    table = {}
    for base, size, lib in libs:
        path = library_path(lib, exe)
        table[base] = (size, os.path.basename(path)) + symbols(path)
    bases = sorted(table)

    def function(pc):
        i = bisect.bisect_right(bases, pc) - 1
        if i >= 0:
            size, lib, addresses, names = table[bases[i]]
            if pc < bases[i] + size:
                j = bisect.bisect_right(addresses, pc - bases[i]) - 1
                return lib + ": " + (names[j] if j >= 0 else "?")
        return "elsewhere (the loader, the signal trampoline)"

    def load(path):
        counts = collections.Counter()
        for line in open(path):
            pc, n = line.split()
            counts[function(int(pc, 16))] += int(n)
        return counts

    a, b = load(one), load(three)
    per = {f: (b[f] - a.get(f, 0)) / float(rounds) for f in b}
    for f, v in sorted(per.items(), key=lambda x: -x[1])[:most]:
        print("%.0f\town\t%s" % (v, f))


if __name__ == "__main__":
    main()
