#!/usr/bin/env python3
"""Runs a command and prints the I/O it did, from /proc (its threads and children included).

Usage: python3 bench/io_counts.py COMMAND [ARGUMENTS...]

Prints the command's exit code and the differences of this process's /proc/self/io counters
across the run: a waited-for child's counters are added to its parent's, so they are the
command's own (plus the few bytes this script reads of /proc). rchar/wchar: bytes passed to read
and write calls of any kind (page cache or not); syscr/syscw: the number of those calls;
read_bytes/write_bytes: bytes the command made the block layer fetch or made dirty for it to
write.
"""
import subprocess
import sys


def counters():
    with open("/proc/self/io") as f:
        return {key: int(value) for key, value in (line.split(": ") for line in f)}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    before = counters()
    code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
    after = counters()
    print(f"exit {code}")
    for key in ("rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes",
                "cancelled_write_bytes"):
        value = after[key] - before[key]
        print(f"{key:22s} {value:>14,d}" + (f"  ({value / 2**20:,.1f} MiB)" if "char" in key or
                                                "bytes" in key else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
