#!/usr/bin/env python3
"""Draws the benchmark curves as SVG charts from bench/run's raw figures.

    bench/charts.py RAW OUTDIR

RAW holds "name value" lines (TUSKEL_BENCH_RAW of bench/run); a name seen more than once
(one line per process) counts with its median. Writes bench-launch-threads.svg,
bench-pending.svg and bench-elf-symbols.svg into OUTDIR; a chart whose figures are all
missing is left out. Python 3 standard library only.
"""

import math
import re
import statistics
import sys
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 720, 440
LEFT, RIGHT, TOP, BOTTOM = 88, 190, 48, 64
COLOURS = ["#c0392b", "#2471a3", "#7d8c8d", "#27ae60", "#8e44ad"]
DASHES = ["", "6 3", "2 3", "8 3 2 3", "4 2"]


def read_medians(path):
    values = {}
    with open(path, encoding="utf-8") as raw:
        for line in raw:
            parts = line.split()
            if len(parts) != 2:
                continue
            try:
                values.setdefault(parts[0], []).append(float(parts[1]))
            except ValueError:
                continue
    return {name: statistics.median(v) for name, v in values.items()}


def count_text(v):
    """A count on the x axis: 1k, 10k, 1M."""
    if v >= 1e6 and v % 1e6 == 0:
        return f"{v / 1e6:g}M"
    if v >= 1e3 and v % 1e3 == 0:
        return f"{v / 1e3:g}k"
    return f"{v:g}"


def value_text(v):
    """A measured value on the y axis: 20, 1,500, 20,000, 0.01."""
    return f"{v:,.0f}" if v >= 100 else f"{v:g}"


def log_ticks(low, high):
    ticks = []
    for decade in range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1):
        for step in (1, 2, 5):
            t = step * 10**decade
            if low <= t <= high:
                ticks.append(t)
    if len(ticks) > 12:
        ticks = [t for t in ticks if math.isclose(10 ** round(math.log10(t)), t)]
    return ticks


def linear_ticks(low, high):
    span = high - low
    step = 10 ** math.floor(math.log10(span / 5))
    for factor in (1, 2, 5, 10):
        if span / (step * factor) <= 6:
            step *= factor
            break
    first = math.ceil(low / step) * step
    return [first + i * step for i in range(int((high - first) / step + 1e-9) + 1)]


class Axis:
    def __init__(self, values, log, start, end, given_ticks=None, from_zero=False):
        low, high = min(values), max(values)
        if log:
            low, high = low / 1.25, high * 1.25
        else:
            low = 0.0 if from_zero else low - 0.08 * (high - low or high)
            high = high + 0.08 * (high - low or high)
        self.log, self.low, self.high, self.start, self.end = log, low, high, start, end
        self.ticks = given_ticks or (log_ticks(low, high) if log else linear_ticks(low, high))

    def at(self, v):
        if self.log:
            f = (math.log10(v) - math.log10(self.low)) / (math.log10(self.high) - math.log10(self.low))
        else:
            f = (v - self.low) / (self.high - self.low)
        return self.start + f * (self.end - self.start)


def chart(path, title, x_label, y_label, series, x_log, y_log, x_ticks=None, note=""):
    series = [(label, [(x, y) for x, y in points if y is not None and y > 0]) for label, points in series]
    series = [(label, points) for label, points in series if points]
    if not series:
        return False
    xs = [x for _, points in series for x, _ in points]
    ys = [y for _, points in series for _, y in points]
    x_axis = Axis(xs, x_log, LEFT, WIDTH - RIGHT, x_ticks)
    y_axis = Axis(ys, y_log, HEIGHT - BOTTOM, TOP, from_zero=not y_log)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
        f'<text x="{WIDTH / 2}" y="24" text-anchor="middle" font-size="15">{escape(title)}</text>',
    ]
    for t in x_axis.ticks:
        x = x_axis.at(t)
        out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{HEIGHT - BOTTOM}" stroke="#e5e5e5"/>')
        out.append(f'<text x="{x:.1f}" y="{HEIGHT - BOTTOM + 18}" text-anchor="middle">{count_text(t)}</text>')
    for t in y_axis.ticks:
        y = y_axis.at(t)
        out.append(f'<line x1="{LEFT}" y1="{y:.1f}" x2="{WIDTH - RIGHT}" y2="{y:.1f}" stroke="#e5e5e5"/>')
        out.append(f'<text x="{LEFT - 8}" y="{y + 4:.1f}" text-anchor="end">{value_text(t)}</text>')
    out.append(
        f'<rect x="{LEFT}" y="{TOP}" width="{WIDTH - RIGHT - LEFT}" height="{HEIGHT - BOTTOM - TOP}" '
        'fill="none" stroke="#333"/>'
    )
    x_scale = " (log scale)" if x_log else ""
    y_scale = " (log scale)" if y_log else ""
    out.append(
        f'<text x="{(LEFT + WIDTH - RIGHT) / 2}" y="{HEIGHT - 22}" text-anchor="middle">'
        f"{escape(x_label + x_scale)}</text>"
    )
    middle = (TOP + HEIGHT - BOTTOM) / 2
    out.append(
        f'<text x="20" y="{middle}" text-anchor="middle" transform="rotate(-90 20 {middle})">'
        f"{escape(y_label + y_scale)}</text>"
    )
    for i, (label, points) in enumerate(series):
        colour, dash = COLOURS[i % len(COLOURS)], DASHES[i % len(DASHES)]
        line = " ".join(f"{x_axis.at(x):.1f},{y_axis.at(y):.1f}" for x, y in points)
        dash_attr = f' stroke-dasharray="{dash}"' if dash else ""
        out.append(f'<polyline points="{line}" fill="none" stroke="{colour}" stroke-width="2"{dash_attr}/>')
        for x, y in points:
            out.append(
                f'<circle cx="{x_axis.at(x):.1f}" cy="{y_axis.at(y):.1f}" r="3.5" fill="{colour}">'
                f"<title>{escape(label)}: {y:g} at {count_text(x)}</title></circle>"
            )
        ly = TOP + 14 + 20 * i
        lx = WIDTH - RIGHT + 14
        out.append(
            f'<line x1="{lx}" y1="{ly}" x2="{lx + 24}" y2="{ly}" stroke="{colour}" stroke-width="2"{dash_attr}/>'
        )
        out.append(f'<text x="{lx + 30}" y="{ly + 4}">{escape(label)}</text>')
    if note:
        for j, text in enumerate(note.split("\n")):
            out.append(
                f'<text x="{WIDTH - RIGHT + 14}" y="{HEIGHT - BOTTOM - 8 - 14 * (len(note.split(chr(10))) - 1 - j)}" '
                f'font-size="10" fill="#555">{escape(text)}</text>'
            )
    out.append("</svg>")
    with open(path, "w", encoding="utf-8") as svg:
        svg.write("\n".join(out) + "\n")
    return True


def counts(m, pattern):
    """The sorted numbers N of the names that match pattern (one group: N)."""
    found = set()
    for name in m:
        match = re.fullmatch(pattern, name)
        if match:
            found.add(int(match.group(1)))
    return sorted(found)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: bench/charts.py RAW OUTDIR\n")
        return 2
    m = read_medians(argv[1])
    out = argv[2].rstrip("/")
    drawn = []

    threads = counts(m, r"collector\.launch_threads(\d+)_ns")
    launch_series = [
        (label, [(t, m.get(f"{who}.launch_threads{t}_ns")) for t in threads])
        for label, who in (
            ("collector", "collector"),
            ("floor (C shim)", "floor"),
            ("pass-through frame", "pass"),
            ("no preload", "none"),
        )
    ]
    if chart(
        f"{out}/bench-launch-threads.svg",
        "rtKernelLaunch: time per launch against threads",
        "threads launching at once, one stream each",
        "ns per launch, as one thread sees it",
        launch_series,
        x_log=True,
        y_log=True,
        x_ticks=threads,
        note="medians of separate processes\nsimulated runtime, cheap mode",
    ):
        drawn.append("bench-launch-threads.svg")

    pending = counts(m, r"pending\.launch_pending(\d+)_ns")
    pending_series = [
        (label, [(n, m.get(f"{prefix}.launch_pending{n}_ns")) for n in pending])
        for label, prefix in (("collector", "pending"), ("floor (C shim)", "floorpending"))
    ]
    if chart(
        f"{out}/bench-pending.svg",
        "rtKernelLaunch: time per launch against launches waiting",
        "launches recorded and not yet synchronised",
        "ns per launch, one thread",
        pending_series,
        x_log=True,
        y_log=False,
        x_ticks=pending,
        note="medians of separate processes",
    ):
        drawn.append("bench-pending.svg")

    symbols = counts(m, r"elf(\d+)\.BM_ProcessObject/real_time")
    elf_series = [
        (label, [(n, m.get(f"elf{n}.{bench}/real_time")) for n in symbols])
        for label, bench in (
            ("ProcessObject", "BM_ProcessObject"),
            ("required memory only", "BM_RequiredMemory"),
            ("libelf, same output", "BM_LibelfSameOutput"),
            ("libelf, names in place", "BM_Libelf"),
        )
    ]
    if chart(
        f"{out}/bench-elf-symbols.svg",
        "Reading the kernel symbols of a device binary",
        "function symbols in the binary",
        "ms per reading",
        elf_series,
        x_log=True,
        y_log=True,
        x_ticks=symbols,
        note="Google Benchmark medians",
    ):
        drawn.append("bench-elf-symbols.svg")

    for name in drawn:
        print(f"{out}/{name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
