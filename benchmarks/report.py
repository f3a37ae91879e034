"""Prints every figure with its ratio to its row's base column, then the targets of targets.py
that apply to the running interpreter, each with pass or fail."""

from targets import TARGETS, Target


def figure(value):
    if value is None:
        return "-"
    if value >= 1000:
        return "%.0f" % value
    if value >= 100:
        return "%.1f" % value
    return "%.2f" % value


def print_rows(title, rows):
    print(title)
    for row in rows:
        print("  %-48s %s" % (row.label, row.unit))
        for name, value in row.values.items():
            ratio = row.ratio(name, row.base) if row.base else None
            cells = "    %-32s %10s" % (name, figure(value))
            cells += "  %8s" % ("" if ratio is None else "%.2fx" % ratio)
            spread = row.spread.get(name)
            if spread is not None:
                cells += "  spread %3.0f%%" % (spread * 100)
            faults = row.faults.get(name)
            if faults is not None:
                cells += "  faults %s" % figure(faults)
            print(cells.rstrip())
        if row.note:
            print("    (%s)" % row.note)
    print()


def measure(row, top, bottom):
    if row is None:
        return None
    if bottom is None:
        return row.values.get(top)
    return row.ratio(top, bottom)


def meets(value, op, limit):
    return value >= limit if op == ">=" else value <= limit


def expression(top, bottom, value):
    if bottom is None:
        return "%s = %.2f" % (top, value)
    return "%s/%s = %.2fx" % (top, bottom, value)


def judge(target, rows):
    """(measured text, verdict) for one target."""
    row = rows.get(target.row)
    value = measure(row, target.top, target.bottom)
    if value is None:
        reasons = [row.missing[c] for c in (target.top, target.bottom) if c in row.missing]
        return "-", reasons[0] if reasons else "not measured"
    shown = expression(target.top, target.bottom, value)
    if meets(value, target.op, target.limit):
        return shown, "pass"
    # With the best possible (the floor, or the target's own best column) in vorel's place, or
    # in top's place where the target does not name vorel: if even that misses, nothing can meet
    # the target.
    best = target.best
    named = "vorel" in (target.top, target.bottom)
    if best in row.values and (named or best != Target._field_defaults["best"]):
        top = best if target.top == "vorel" or not named else target.top
        bottom = best if target.bottom == "vorel" else target.bottom
        if top != bottom:
            reachable = measure(row, top, bottom)
            if reachable is not None and not meets(reachable, target.op, target.limit):
                return shown, "unreachable: %s" % expression(top, bottom, reachable)
    # The factor by which the figure must improve to meet the target.
    factor = target.limit / value if target.op == ">=" else value / target.limit
    return shown, "FAIL (needs %.2fx)" % factor


def print_targets(rows, interpreter):
    """Returns the number of targets failed (unreachable ones not counted)."""
    rows = {row.key: row for row in rows}
    judged = [t for t in TARGETS if interpreter in t.interpreters and t.row in rows]
    counts = (interpreter, len(judged), len(TARGETS))
    print("targets on %s (%d of %d apply and were measured)" % counts)
    failed = 0
    for target in judged:
        shown, verdict = judge(target, rows)
        failed += verdict.startswith("FAIL")
        print("  %-40s %-46s %s" % (verdict, shown, target.text))
    return failed
