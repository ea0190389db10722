"""The charts of docs/benchmarks.md, drawn with gnuplot from a run of
scripts/bench: calls per second per client (benchmarks.png), the time to the
first byte at the sink of each way to play a clip (playback.png) and the CPU
each way costs per clip (cpu.png).  Every bar is a median with its spread
beside it, named as in the tables.
"""
import argparse
import csv
import json
import math
import os
import subprocess
import tempfile

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--comparison", required=True, help="comparison.tsv of clip-bench")
parser.add_argument("--playback", required=True, help="the JSON of bench/playback.py")
parser.add_argument("--out-dir", required=True, help="where the PNG files go")
args = parser.parse_args()

TERMINAL = 'set terminal pngcairo size 1300,%d font "sans,11" noenhanced\n'
# Colours by what a way is: this project's, a sound server's cache, a
# player or pipeline per clip, a floor program.
COLOURS = {"ours": 0x1f77b4, "cache": 0xff7f0e, "player": 0x7f7f7f, "floor": 0xbcbd22}
CLIENTS = {"library": "libtavrin", "sd-bus": "sd-bus", "gdbus": "GDBus", "libdbus": "libdbus"}


def client_label(key):
    """The table's name of a client of clip-bench: sd-bus-fresh is
    "sd-bus, fresh connection"."""
    name, _, connection = key.rpartition("-")
    if not name:
        return CLIENTS[key]
    return "%s, %s connection" % (CLIENTS[name], connection)


def plain(name):
    return name.replace("`", "")


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def horizontal_bars(rows, path, title, xlabel, logscale=False, margin=0):
    """ROWS: (label, median, low, high, colour), drawn top to bottom as
    bars with the spread as error bars and the median written beside."""
    data = path + ".dat"
    with open(data, "w") as f:
        for i, (label, median, low, high, colour) in enumerate(rows):
            f.write('%d\t"%s"\t%g\t%g\t%g\t%d\n' % (len(rows) - 1 - i, label, median, low, high, colour))
    top = max(row[3] for row in rows)
    bottom = min(row[2] for row in rows)
    script = "set title %s\nset xlabel %s\n" % (json.dumps(title), json.dumps(xlabel))
    script += "set datafile separator '\\t'\nset style fill solid 0.8 border -1\n"
    script += "set ytics scale 0\nset yrange [-0.7:%g]\nset grid xtics mxtics\nunset key\n" % (len(rows) - 0.3)
    if margin:
        script += "set lmargin %d\n" % margin
    if logscale:
        decade = 10 ** math.floor(math.log10(bottom * 0.8))
        base = max(step * decade for step in (1, 2, 5) if step * decade <= bottom * 0.8)
        script += "set logscale x\nset xrange [%g:%g]\nset mxtics 10\n" % (base, top * 2.2)
        script += "set xtics (%s)\n" % ", ".join(
            '"%g" %g' % (t, t) for t in (0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200) if base <= t <= top * 2.2)
    else:
        base = 0
        script += "set xrange [0:%g]\n" % (top * 1.25)  # room for the figures
    # Columns: 1 row, 2 name, 3 median, 4 low, 5 high, 6 colour.
    script += ("plot '%s' using (($3+%g)/2):1:(%g):3:($1-0.35):($1+0.35):6:ytic(2) with boxxyerror lc rgb variable, "
               "'' using 3:1:4:5 with xerrorbars lc rgb 'black' pt 0 lw 1.5, "
               "'' using 5:1:(sprintf('  %%.%df', $3)) with labels left\n") % (
                   data, base, base, 2 if logscale else 0)
    gnuplot(TERMINAL % (140 + 34 * len(rows)) + "set output '%s'\n" % path + script)
    os.unlink(data)


def calls_chart():
    rows = [r for r in csv.DictReader(open(args.comparison), delimiter="\t") if r["call"] == "GetMetadata"]
    out = os.path.join(args.out_dir, "benchmarks.png")
    panels = []
    for size, label in (("100", "100 B reply"), ("65536", "64 KiB reply")):
        bars = [(client_label(r["client"]), float(r["calls_per_s"]), 1e6 / float(r["max_us"]),
                 1e6 / float(r["min_us"]), COLOURS["ours" if r["client"] == "library" else "player"])
                for r in rows if r["reply"] == size]
        panels.append((label, bars))
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for n, (label, bars) in enumerate(panels):
            part = os.path.join(tmp, "%d.png" % n)
            horizontal_bars(bars, part, "GetMetadata, %s: calls per second (higher is better)" % label,
                            "calls per second; bar: median of the rounds, line: slowest to fastest round",
                            margin=26)
            parts.append(part)
        # One image of the two panels, one above the other.
        gnuplot(TERMINAL % (2 * (140 + 34 * len(panels[0][1]))) + "set output '%s'\n" % out +
                "set multiplot layout 2,1\nunset border\nunset tics\nset margins 0,0,0,0\n" +
                "".join("plot '%s' binary filetype=png with rgbimage notitle\n" % p for p in parts) +
                "unset multiplot\n")


def family(name):
    if name.startswith("sample cache") or name.startswith("`paplay"):
        return "cache"
    if "floor" in name:
        return "floor"
    if "tavrin" in name or "StartPlayingClip" in name:
        return "ours"
    return "player"


def playback_charts(playback):
    gap = playback["gap_ms"]
    rows = [(plain(name), v["median"], v["p10"], v["p90"], COLOURS[family(name)])
            for name, v in playback["first_byte"].items()]
    horizontal_bars(rows, os.path.join(args.out_dir, "playback.png"),
                    "Playing a clip, trials %g ms apart: ms from the start to the first byte at the sink "
                    "(lower is better)" % gap, "ms, on a log scale; bar: median, line: p10 to p90", logscale=True,
                    margin=60)
    cpu_chart(playback)


def cpu_chart(playback):
    """Stacked bars: the client's CPU, then its daemons'.  The axis ends
    short of a contender far above the rest, whose figure is written at the
    edge, so that the others can be told apart."""
    cpu = playback["cpu_ms_per_clip"]
    path = os.path.join(args.out_dir, "cpu.png")
    data = path + ".dat"
    totals = sorted(c["total"] for c in cpu.values())
    edge = totals[-1] * 1.2 if totals[-1] < 3 * totals[-2] else totals[-2] * 1.35
    with open(data, "w") as f:
        for i, (name, c) in enumerate(cpu.items()):
            label = ("%.2f" % c["total"]) + (", off the scale" if c["total"] > edge else "")
            f.write('%d\t"%s"\t%g\t%g\t%d\t%s\t%g\n' % (len(cpu) - 1 - i, plain(name), c["client"], c["total"],
                                                       COLOURS[family(name)], label, c["total"] if c["total"] <= edge else edge * 0.5))
    script = TERMINAL % (140 + 34 * len(cpu)) + "set output '%s'\n" % path
    script += ("set title 'CPU per clip played to its end, ms (lower is better): mean of %d clips of each way'\n"
               "set xlabel 'ms of CPU per clip: coloured, the client; grey, its daemons (clip service, dbus-daemon, "
               "pulseaudio)'\n") % playback["cpu_plays"]
    script += "set datafile separator '\\t'\nset style fill solid 0.8 border -1\nset lmargin 60\n"
    script += "set ytics scale 0\nset yrange [-0.7:%g]\nset xrange [0:%g]\nset grid xtics\nunset key\n" % (
        len(cpu) - 0.3, edge)
    # Columns: 1 row, 2 name, 3 client, 4 total, 5 colour, 6 label, 7 where the label goes.
    script += ("plot '%s' using ($3/2):1:(0):3:($1-0.35):($1+0.35):5:ytic(2) with boxxyerror lc rgb variable, "
               "'' using (($3+$4)/2):1:3:4:($1-0.35):($1+0.35) with boxxyerror fs solid 0.3 lc rgb 'black', "
               "'' using 7:1:(sprintf('  %%s', stringcolumn(6))) with labels left\n") % data
    gnuplot(script)
    os.unlink(data)


calls_chart()
playback_charts(json.load(open(args.playback)))
