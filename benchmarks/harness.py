"""Timing rounds, CPU-time medians, page-fault counts, child processes, and the three
implementations that the workloads run side by side: the floor extension (imported by path), the
module, and the pure-Python peer."""

import gc
import importlib.util
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
IS_PYPY = platform.python_implementation() == "PyPy"
SEED = 20240611

# CPU time of this process by default: the machine is shared, and time spent waiting for a core
# is not the code's. use_wall_clock() switches to elapsed time.
CLOCK = time.process_time


def use_wall_clock():
    global CLOCK
    CLOCK = time.perf_counter


def load_by_path(name, path):
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def load_decoder():
    """The test suite's pure-Python reader of the byte form."""
    return load_by_path("decoder", os.path.join(ROOT, "tests", "python", "decoder.py"))


# One copy of the loops per implementation, compiled separately, so that PyPy traces each
# implementation's calls on its own instead of stacking bridges onto one shared trace.
LOOP_SOURCE = """
def add_node(d, ids, updates):
    for i, u in zip(ids, updates):
        d.add_node(i, u)

def add_edge(d, froms, tos, weights):
    for f, t, w in zip(froms, tos, weights):
        d.add_edge(f, t, w)

def delete_edge(d, froms, tos):
    for f, t in zip(froms, tos):
        d.delete_edge(f, t)

def delete_node(d, ids):
    for i in ids:
        d.delete_node(i)

def build_edges(d, froms, tos, weights):
    for f, t, w in zip(froms, tos, weights):
        d.add_edge(f, t, w)

def build_nodes(d, ids, updates):
    for i, u in zip(ids, updates):
        d.add_node(i, u)
"""


class Impl:
    def __init__(self, name, cls, module=None):
        self.name = name
        self.cls = cls
        self.module = module
        namespace = {}
        exec(compile(LOOP_SOURCE, "<loops of %s>" % name, "exec"), namespace)
        self.loops = namespace


def load_floor(folder):
    for entry in sorted(os.listdir(folder)):
        if entry.startswith("vorel_floor.") and entry.endswith(".so"):
            return load_by_path("vorel_floor", os.path.join(folder, entry))
    raise SystemExit("no vorel_floor module in %s: run benchmarks/run.sh" % folder)


def load_impls(floor_dir, wanted=("floor", "vorel", "peer")):
    impls = {}
    if "floor" in wanted:
        floor = load_floor(floor_dir)
        impls["floor"] = Impl("floor", floor.PyGraphDiff, floor)
    if "vorel" in wanted:
        import vorel_api

        impls["vorel"] = Impl("vorel", vorel_api.PyGraphDiff, vorel_api)
    if "peer" in wanted:
        peer = load_by_path("peer", os.path.join(HERE, "peer.py"))
        impls["peer"] = Impl("peer", peer.PyGraphDiff, peer)
    return impls


# ---- Clocks ------------------------------------------------------------------------------------


def _spin():
    total = 0
    for i in range(20_000):
        total += i
    return total


def settle():
    """On PyPy, collects garbage and lets the interpreter finish with it before a clock starts:
    PyPy frees the C-side proxies of dead objects lazily, on later bytecodes, which would
    otherwise bill one workload's garbage to the next timed loop. CPython frees by reference
    count already, and a full collection there would walk every live input object and leave the
    caches cold for the timed loop."""
    if IS_PYPY:
        for _ in range(2):
            gc.collect()
            _spin()


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


_last_faults = [0]


def clock(function, *args):
    """Seconds that function(*args) takes; its minor page faults go to last_faults()."""
    settle()
    faults = minor_faults()
    start = CLOCK()
    function(*args)
    seconds = CLOCK() - start
    _last_faults[0] = minor_faults() - faults
    return seconds


def last_faults():
    return _last_faults[0]


class Contender:
    """A named way of doing a workload's work; `prepare()` is not timed, `run(*prepared)` is."""

    def __init__(self, name, prepare, run):
        self.name, self.prepare, self.run = name, prepare, run


def rounds(contenders, reps, body=None):
    """Runs every contender reps + 1 times, the first round dropped (it warms up PyPy's JIT), in
    an order that rotates from round to round so that drift hits all of them alike. `body(c)`
    returns the seconds of one timed run; by default it prepares c and clocks c.run. Returns
    {name: [seconds]} and {name: [minor faults]}."""
    if body is None:

        def body(contender):
            return clock(contender.run, *contender.prepare())

    times = {c.name: [] for c in contenders}
    faults = {c.name: [] for c in contenders}
    for rep in range(reps + 1):
        shift = rep % len(contenders)
        for contender in contenders[shift:] + contenders[:shift]:
            seconds = body(contender)
            if rep:
                times[contender.name].append(seconds)
                faults[contender.name].append(last_faults())
    return times, faults


class Row:
    """The figures of one workload: a value per column (an implementation or a variant), with the
    column that the others are shown as a ratio to. `missing` gives the reason for a column that
    could not be timed (e.g. an input form the module does not read yet), for the verdicts."""

    def __init__(
        self, key, label, unit, values, base=None, spread=None, faults=None, note="", missing=None
    ):
        self.key = key
        self.label = label
        self.unit = unit
        self.values = values
        self.base = base if base is not None else next(iter(values), None)
        self.spread = spread or {}
        self.faults = faults or {}
        self.note = note
        self.missing = missing or {}

    def ratio(self, top, bottom):
        a, b = self.values.get(top), self.values.get(bottom)
        if a is None or b is None or b == 0:
            return None
        return a / b


def timed_row(key, label, measured, items, scale=1e9, unit="ns/call", base=None):
    """A row from rounds()'s result: medians per item, their spread, page faults per item."""
    times, faults = measured
    values, spread, per_item_faults = {}, {}, {}
    for name, ts in times.items():
        middle = statistics.median(ts)
        values[name] = middle / items * scale
        spread[name] = (max(ts) - min(ts)) / middle if middle else 0.0
        if faults.get(name):
            per_item_faults[name] = statistics.median(faults[name]) / items
    return Row(key, label, unit, values, base, spread, per_item_faults)


# ---- Child processes -----------------------------------------------------------------------


def run_child(arguments):
    """Runs bench.py with these arguments in a fresh interpreter (same environment, so the same
    module) and returns the JSON object that it prints last, or None if it failed."""
    command = [sys.executable, os.path.join(HERE, "bench.py")] + arguments
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
