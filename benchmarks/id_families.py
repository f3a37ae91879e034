"""Ids built by a simple rule must cost what random ids cost.

For each family of ids (a fixed half, zero halves, equal or complementary halves, counters in
either byte order or in the high bits, time-ordered ids, a half equal to a constant of an earlier
hash), times N add_node calls on a new diff and N add_edge calls from one source, and prints each
family's time as a ratio to random ids measured in the same run. A family over 3x fails the run
(exit status 1): its ids would crowd into few buckets of the hash tables, and the cost of a batch
would grow with the square of its size.

    python benchmarks/id_families.py [N]        (default 80000; vorel_api on the path)
"""

import os
import struct
import sys
import time

from vorel_api import PyGraphDiff

LIMIT = 3.0
OLD_LOW, OLD_HIGH = 0x9E3779B97F4A7C15, 0xD6E8FEB86659FD93
MASK = 2**64 - 1


def halves(low, high):
    return struct.pack("<QQ", low & MASK, high & MASK)


def time_ordered(i):
    millis = 0x018F3C2A1B00 + i // 16
    return struct.pack(">QQ", (millis << 16) | 0x7000 | (i % 16), 0x8000000000000000 | i)


FAMILIES = {
    "random": lambda i: os.urandom(16),
    "first half fixed": lambda i: halves(0x0123456789ABCDEF, i),
    "second half fixed": lambda i: halves(i, 0x0123456789ABCDEF),
    "first half an old constant": lambda i: halves(OLD_LOW, i),
    "second half an old constant": lambda i: halves(i, OLD_HIGH),
    "zero first half": lambda i: halves(0, i),
    "zero second half": lambda i: halves(i, 0),
    "big-endian counter at the end": lambda i: struct.pack(">QQ", 0, i),
    "big-endian counter at the start": lambda i: struct.pack(">QQ", i, 0),
    "counter in the high bits": lambda i: halves(i << 40, i << 40),
    "equal halves": lambda i: halves(i, i),
    "complementary halves": lambda i: halves(i, ~i),
    "time-ordered": time_ordered,
}


def best_of(rounds, work):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def measure(ids):
    update = {"size": 1.0}

    def add_nodes():
        diff = PyGraphDiff()
        for node in ids:
            diff.add_node(node, update)

    def add_edges():
        diff = PyGraphDiff()
        source = ids[0]
        for node in ids:
            diff.add_edge(source, node, 1.0)

    return best_of(3, add_nodes), best_of(3, add_edges)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 80000
    print(f"{count} ids per family; time relative to random ids, best of 3 rounds")
    print(f"{'family':34} {'add_node':>10} {'add_edge':>10}")
    random_ids = [FAMILIES["random"](i) for i in range(count)]
    measure(random_ids)  # warm-up: the allocator grows its heap once
    baseline = measure(random_ids)
    failed = []
    for name, make in FAMILIES.items():
        ids = [make(i) for i in range(count)]
        assert len(set(ids)) == count, name
        ratios = [t / b for t, b in zip(measure(ids), baseline)]
        mark = "  over the limit" if max(ratios) > LIMIT else ""
        print(f"{name:34} {ratios[0]:9.2f}x {ratios[1]:9.2f}x{mark}")
        if mark:
            failed.append(name)
    print(f"random ids: {baseline[0] / count * 1e9:.0f} ns per add_node, "
          f"{baseline[1] / count * 1e9:.0f} ns per add_edge")
    if failed:
        print(f"over {LIMIT}x of random ids: {', '.join(failed)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
