#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Pairs the library's benchmarks with their raw twins and prints one table.

Reads Google Benchmark JSON files (run with repetitions, aggregates only) and
an optional sizes file, prints per path the library's median, the
baseline's median, their ratio and the goal, and ends with one summary line.
With --check, a goal missed by more than the noise margin makes the exit
status non-zero. With --svg, the table's ratios are also drawn as a chart.
"""
import argparse
import html
import json
import math
import re
import sys

# Noise margins used by --check: a ratio may exceed its goal by this
# fraction, a lateness difference by this many microseconds. Allocation
# counts and sizes are exact and get no margin.
RATIO_MARGIN = 0.15
LATENESS_MARGIN_US = 10.0

# (path pattern, goal on the ratio library / raw of medians)
RATIO_GOALS = [
    # The default lane with a slow-job threshold on: what reading the clock
    # around every job costs, read beside the row without it; no goal.
    (r".*_slowjobs$", None),
    # The batched job lane (SetJobLane(JOB_LANE_BATCHED)), end to end; its
    # Invoke rows are held against the same job through raw asio::post
    # (SAME_JOB_ACCEPTED).
    (r"invoke_12B_e2e_.*_lane$", 0.60),
    (r"post_e2e_.*_lane$", 0.50),
    (r"post_self_lane$", 0.70),
    (r"post_idle_lane$", 1.10),
    (r"invoke_12B_pingpong$", 1.3),
    (r"invoke_.*", 1.10),
    # The job queue timed until the loop has run every job: the library's
    # default configuration against raw asio::post at 1, 4 and 8 producers.
    (r"post_e2e_.*", 1.05),
    (r"post_.*", 1.05),
    (r"call_roundtrip$", 1.10),
    (r"invokable_.*", 1.10),
    (r"timer_start_stop.*", 1.2),
    (r"semaphore_uncontended$", 2.0),
    (r"semaphore_pingpong$", 1.3),
    (r"event_pingpong$", 1.2),
    (r"run_to_first_job$", 1.5),
    (r"process_true$", 1.10),
    (r"process_true_discard$", 1.10),
    (r"fd_watch_wakeup$", 1.05),
    (r"pool_roundtrip$", 1.10),
    # The batched lane, the running-job record and slow-job clock, the
    # output slices and the burst slabs added 12-16 KB on each architecture
    # (a uniform -Os build would take it back, at 15-50 % on the hot
    # paths), and the stripped file grows in 4 KiB steps (page-aligned
    # segments): the goals leave one step of room above the features.
    (r"size_native$", 1.60),
    (r"size_armhf$", 1.70),
]
# Goals that the calls' own signatures keep out of reach, and what holds
# them instead, so that a regression still shows (bench/README.md says why):
# Invoke (of an executor or an invokable) takes the caller's callback as a
# std::function, which every job of a busy loop then carries; the row passes
# as "interface" when the library adds at most the goal over raw asio::post
# of that same job (the "vs same job" row).
SAME_JOB_ACCEPTED = [r"invoke_.*_busy_.*", r"invoke_.*_e2e_.*", r"invokable_.*"]
# Goals on the ratio library / libuv's locked queue ("vs libuv" rows) and on
# the ratio of the p99s of paths that report one, as (pattern, goal). The
# default configuration has none (libuv and the floor are for the record);
# the batched lane meets libuv at 1 and 4 producers, and wakes a sleeping
# loop as fast as raw asio::post at the p99 too.
UV_RATIO_GOALS = [(r"post_e2e_.*_(1p|4p)_lane$", 1.00)]
P99_GOALS = [(r"post_idle_lane$", 1.10)]
# Paths whose allocations per operation may not exceed the raw side's.
ALLOC_NOT_ABOVE_RAW = [r"invoke_.*", r"invokable_.*", r"post_.*", r"call_roundtrip"]
# Paths that must not allocate at all once warm.
ALLOC_ZERO = [r"timer_start_stop.*", r"timer_burst_.*"]
# Paths whose figure is a latency: the median and the p99 over all samples.
LATENCY = [r".*pingpong$", r"timer_lateness_.*"]


def first_goal(path, goals):
    for pattern, goal in goals:
        if re.fullmatch(pattern, path):
            return goal
    return None


def matches(path, patterns):
    return any(re.fullmatch(p, path) for p in patterns)


def load(files):
    """{path: {"lib": record, "raw": record[, "samejob": record]}} from the
    median aggregates."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    pairs = {}
    for name in files:
        with open(name) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
                continue
            paired = re.match(r"([^/]+)/paired", b["run_name"])
            if paired:
                # Sides measured in shuffled rounds of one benchmark; a side
                # with a p99 reports its median as its time.
                for side in ("lib", "raw", "samejob", "uv", "floor"):
                    if side + "_ns" in b:
                        p99 = b.get(side + "_p99_ns")
                        pairs.setdefault(paired.group(1), {})[side] = {
                            "time_ns": b[side + "_ns"],
                            "allocs": b.get(side + "_allocs"),
                            "median_ns": b[side + "_ns"] if p99 is not None else None,
                            "p99_ns": p99,
                        }
                continue
            m = re.match(r"([^/]+)/(lib|raw)", b["run_name"])
            if not m:
                continue
            path, side = m.groups()
            record = {
                "time_ns": b["real_time"] * scale[b.get("time_unit", "ns")],
                "allocs": b.get("allocs_per_op"),
                "median_ns": b.get("median_ns"),
                "p99_ns": b.get("p99_ns"),
            }
            pairs.setdefault(path, {})[side] = record
    return pairs


FIXED_RATE_MARGIN_MS = 0.5


def fixed_rate_medians(files):
    """(fixed-rate late ms, repeat-mode late ms) of timer_fixed_rate_1ms, the
    median aggregate when there is one, else the single run."""
    found = None
    for name in files:
        with open(name) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if not b["run_name"].startswith("timer_fixed_rate_1ms/"):
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if "lib_late_ms" in b:
                found = (b["lib_late_ms"], b["raw_late_ms"])
                if b.get("run_type") == "aggregate":
                    return found
    return found


def fmt_ns(ns):
    if ns is None:
        return "-"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e4:
        return "%.1f us" % (ns / 1e3)
    return "%.1f ns" % ns


class Table:
    """Rows and verdicts. With check, a goal missed within its noise margin
    counts as met; with exact_only, only exact rows (allocations, sizes)
    give verdicts, and timing rows are shown without one."""

    def __init__(self, check, exact_only=False):
        self.rows = []
        self.check = check
        self.exact_only = exact_only
        self.met = 0
        self.missed = []
        self.accepted = []

    def add(self, path, lib, raw, ratio, goal_text, ok, ok_with_margin,
            accepted=None, exact=False):
        """accepted: None, or the reason a missed goal is held to a bound
        instead, when the row is within that bound."""
        verdict = ""
        if ok is not None and self.exact_only and not exact:
            verdict = "not checked"
        elif ok is not None:
            if ok:
                verdict = "met"
            elif accepted:
                verdict = "missed (%s)" % accepted
            elif ok_with_margin:
                verdict = "missed (within noise)"
            else:
                verdict = "MISSED"
            if ok:
                self.met += 1
            elif accepted:
                self.accepted.append(path)
            elif self.check and ok_with_margin:
                self.met += 1
            else:
                self.missed.append(path)
        self.rows.append((path, lib, raw, ratio, goal_text, verdict))

    def print(self):
        head = ("path", "library", "baseline", "ratio", "goal", "result")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(6)]
        line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, head))
        print(line)
        print("-" * len(line))
        for r in self.rows:
            print("  ".join("%-*s" % (w, c) for w, c in zip(widths, r)))


# The chart: one bar per row whose ratio is a number, on a log2 axis
# around 1.0, coloured by verdict; the rows against libuv and the floor in
# colours of their own, the goal as a tick.
SVG_COLOURS = [
    ("met", "#4c9a2a", "goal met"),
    ("within", "#e0a020", "missed within noise"),
    ("missed", "#c8322a", "missed"),
    ("accepted", "#7aa6c2", "out of reach, within its bound"),
    ("none", "#9a9a9a", "no goal"),
    ("libuv", "#2a62c8", "vs libuv (for the record)"),
    ("floor", "#8a3ab9", "vs floor (for the record)"),
]


def svg_kind(label, verdict):
    if label.endswith(" vs libuv"):
        return "libuv"
    if label.endswith(" vs floor"):
        return "floor"
    if verdict == "met":
        return "met"
    if verdict == "missed (within noise)":
        return "within"
    if verdict == "MISSED":
        return "missed"
    if verdict.startswith("missed ("):
        return "accepted"
    return "none"


def write_svg(table, path, title):
    bars = []
    for label, _lib, _raw, ratio, goal_text, verdict in table.rows:
        try:
            value = float(ratio)
        except ValueError:
            continue  # allocation counts, lateness differences
        if value <= 0 or math.isinf(value):
            continue
        goal = re.match(r"<= ([\d.]+)$", goal_text)
        bars.append((label, value, float(goal.group(1)) if goal else None,
                     svg_kind(label, verdict)))
    if not bars:
        return
    values = [v for _, v, g, _ in bars] + [g for _, _, g, _ in bars if g]
    low = max(-6, math.floor(math.log2(min(values))))
    high = min(6, max(1, math.ceil(math.log2(max(values)))))
    low = min(low, -1)
    label_w, plot_w, row_h, top = 330, 560, 16, 70
    width = label_w + plot_w + 70
    height = top + row_h * len(bars) + 30
    colours = {kind: colour for kind, colour, _ in SVG_COLOURS}

    def x_of(value):
        clipped = min(max(math.log2(value), low), high)
        return label_w + (clipped - low) / (high - low) * plot_w

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="monospace" font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="18" font-size="13">%s</text>' % html.escape(
               title or "library / baseline, medians (log scale)")]
    for i, (kind, colour, text) in enumerate(SVG_COLOURS):
        x = 10 + (i % 4) * 220
        y = 34 + (i // 4) * 16
        out.append('<rect x="%d" y="%d" width="10" height="10" fill="%s"/>'
                   '<text x="%d" y="%d">%s</text>' % (x, y - 9, colour, x + 14, y, text))
    for e in range(low, high + 1):
        x = x_of(2.0 ** e)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s"/>' % (
            x, top - 4, x, height - 24, "#444" if e == 0 else "#ddd"))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (
            x, height - 10, 2.0 ** e))
    one = x_of(1.0)
    for i, (label, value, goal, kind) in enumerate(bars):
        y = top + i * row_h
        x = x_of(value)
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (
            label_w - 6, y + 11, html.escape(label)))
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>' % (
            min(x, one), y + 2, max(abs(x - one), 1.0), row_h - 4, colours[kind]))
        text_x = max(x, one)
        if goal:
            gx = x_of(goal)
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="black" '
                       'stroke-width="2"/>' % (gx, y, gx, y + row_h))
            text_x = max(text_x, gx)
        out.append('<text x="%.1f" y="%d">%.2f</text>' % (text_x + 4, y + 11, value))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def ratio_row(table, path, lib_ns, raw_ns, label=None, show=fmt_ns, accepted=None,
              goals=RATIO_GOALS):
    goal = first_goal(path, goals)
    ratio = lib_ns / raw_ns if raw_ns else float("inf")
    ok = None if goal is None else ratio <= goal
    ok_margin = None if goal is None else ratio <= goal * (1 + RATIO_MARGIN)
    table.add(label or path, show(lib_ns), show(raw_ns), "%.2f" % ratio,
              "<= %.2f" % goal if goal else "", ok, ok_margin, accepted=accepted)


def same_job_accepted(path, sides):
    """"interface" when the library adds no more than the path's goal (with
    the noise margin) over raw asio::post of the job its interface builds."""
    if not matches(path, SAME_JOB_ACCEPTED) or "samejob" not in sides:
        return None
    goal = first_goal(path, RATIO_GOALS)
    ratio = sides["lib"]["time_ns"] / sides["samejob"]["time_ns"]
    return "interface" if ratio <= goal * (1 + RATIO_MARGIN) else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("json", nargs="+")
    parser.add_argument("--sizes", help="JSON {path: {lib: bytes, raw: bytes}}")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--exact-only", action="store_true",
                        help="verdicts on allocation counts and sizes only")
    parser.add_argument("--svg", help="also draw the ratios as a chart into this file")
    parser.add_argument("--title", help="the chart's title")
    args = parser.parse_args()

    pairs = load(args.json)
    table = Table(args.check, args.exact_only)
    for path in sorted(pairs):
        sides = pairs[path]
        if "lib" not in sides or "raw" not in sides:
            continue
        lib, raw = sides["lib"], sides["raw"]
        if matches(path, LATENCY) and lib["median_ns"] is not None:
            if path.startswith("timer_lateness_"):
                diff_us = (lib["median_ns"] - raw["median_ns"]) / 1e3
                table.add(path + " median", fmt_ns(lib["median_ns"]),
                          fmt_ns(raw["median_ns"]), "%+.1f us" % diff_us,
                          "<= +20 us", diff_us <= 20,
                          diff_us <= 20 + LATENESS_MARGIN_US)
            else:
                ratio_row(table, path, lib["median_ns"], raw["median_ns"],
                          label=path + " median")
            table.add(path + " p99", fmt_ns(lib["p99_ns"]), fmt_ns(raw["p99_ns"]),
                      "%.2f" % (lib["p99_ns"] / raw["p99_ns"]), "", None, None)
        else:
            ratio_row(table, path, lib["time_ns"], raw["time_ns"],
                      accepted=same_job_accepted(path, sides))
            if lib["p99_ns"] is not None and raw["p99_ns"] is not None:
                ratio_row(table, path, lib["p99_ns"], raw["p99_ns"],
                          label=path + " p99", goals=P99_GOALS)
        if "samejob" in sides:
            # What the library adds beyond the job its interface makes the
            # caller build: no goal, read beside the ratio above.
            same = sides["samejob"]["time_ns"]
            table.add(path + " vs same job", fmt_ns(lib["time_ns"]), fmt_ns(same),
                      "%.2f" % (lib["time_ns"] / same), "", None, None)
        if "uv" in sides:
            # libuv's locked queue and uv_async_send(), for the record.
            ratio_row(table, path, lib["time_ns"], sides["uv"]["time_ns"],
                      label=path + " vs libuv", goals=UV_RATIO_GOALS)
        if "floor" in sides:
            # A bare lock-free queue (bench/support/floor_loop.h), for the record.
            floor = sides["floor"]["time_ns"]
            table.add(path + " vs floor", fmt_ns(lib["time_ns"]), fmt_ns(floor),
                      "%.2f" % (lib["time_ns"] / floor), "", None, None)
        if lib["allocs"] is not None and raw["allocs"] is not None:
            label = path + " allocs/op"
            la, ra = lib["allocs"], raw["allocs"]
            if matches(path, ALLOC_ZERO):
                table.add(label, "%.3f" % la, "%.3f" % ra, "", "0", la < 0.01, la < 0.01,
                          exact=True)
            elif matches(path, ALLOC_NOT_ABOVE_RAW):
                table.add(label, "%.3f" % la, "%.3f" % ra, "", "<= raw",
                          la <= ra + 0.01, la <= ra + 0.01, exact=True)
            else:
                table.add(label, "%.3f" % la, "%.3f" % ra, "", "", None, None)
            for other, name in (("uv", "libuv"), ("floor", "floor")):
                if sides.get(other, {}).get("allocs") is not None:
                    table.add("%s vs %s" % (label, name), "%.3f" % la,
                              "%.3f" % sides[other]["allocs"], "", "", None, None)

    lib10 = pairs.get("timer_start_stop_10", {}).get("lib")
    lib1000 = pairs.get("timer_start_stop_1000", {}).get("lib")
    if lib10 and lib1000:
        r = lib1000["time_ns"] / lib10["time_ns"]
        table.add("timer lookup 1000 vs 10 (library)", fmt_ns(lib1000["time_ns"]),
                  fmt_ns(lib10["time_ns"]), "%.2f" % r, "<= 1.50", r <= 1.5,
                  r <= 1.5 * (1 + RATIO_MARGIN))

    # Fixed-rate timer (bench/fixed_rate_bench.cpp): how late the last of
    # 10,000 periods of 1 ms comes, against the repeat-after-notification
    # mode, whose periods stretch by the notification's cost.
    fixed = fixed_rate_medians(args.json)
    if fixed:
        late, drift = fixed
        table.add("timer_fixed_rate_1ms last expiry late", "%.2f ms" % late,
                  "%.2f ms" % drift, "", "<= 1 period", late <= 1.0,
                  late <= 1.0 + FIXED_RATE_MARGIN_MS)

    if args.sizes:
        with open(args.sizes) as f:
            sizes = json.load(f)
        for path in sorted(sizes):
            lib, raw = sizes[path]["lib"], sizes[path]["raw"]
            goal = first_goal(path, RATIO_GOALS)
            r = lib / raw
            table.add(path, "%d B" % lib, "%d B" % raw, "%.2f" % r, "<= %.2f" % goal,
                      r <= goal, r <= goal, exact=True)

    table.print()
    print()
    if args.svg:
        write_svg(table, args.svg, args.title)
    mode = "check-bench" if args.check else "bench"
    margin = "ratio margin %d%%, lateness margin %g us" % (RATIO_MARGIN * 100, LATENESS_MARGIN_US)
    if args.exact_only:
        mode += " (allocations and sizes only)"
    accepted = ""
    if table.accepted:
        accepted = "; %d out of reach and within their bounds: %s" % (
            len(table.accepted), ", ".join(table.accepted))
    if table.missed:
        print("%s: %d goals met, %d missed (%s): %s%s" % (
            mode, table.met, len(table.missed), margin, ", ".join(table.missed), accepted))
    else:
        print("%s: %d goals met, none missed (%s)%s" % (mode, table.met, margin, accepted))
    return 1 if (args.check and table.missed) else 0


if __name__ == "__main__":
    sys.exit(main())
