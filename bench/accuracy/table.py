"""The accuracy benchmark's table: one row per tool or scenario, errors in
microseconds (the value set, or the offset printed, minus the truth)."""

import statistics

HEADER = "%-38s %7s %15s %15s %13s" % ("tool", "runs", "median |error|", "median signed",
                                        "max |error|")
UNITS = "%-38s %7s %15s %15s %13s" % ("", "", "us", "us", "us")


def stats(errors):
    """(median |error|, median error, max |error|), or None without errors."""
    if not errors:
        return None
    magnitudes = [abs(e) for e in errors]
    return statistics.median(magnitudes), statistics.median(errors), max(magnitudes)


def row(label, asked, errors, note=""):
    s = stats(errors)
    runs = "%d/%d" % (len(errors), asked)
    if s is None:
        return "%-38s %7s %15s %15s %13s%s" % (label, runs, "-", "-", "-", note)
    return "%-38s %7s %15.1f %+15.1f %13.1f%s" % (label, runs, s[0], s[1], s[2], note)


def print_table(title, rows):
    print(title)
    print(HEADER)
    print(UNITS)
    for line in rows:
        print(line)
