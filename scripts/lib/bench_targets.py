"""The benchmark's goals next to what this run measured.

Usage: bench_targets.py WORK_DIR SMOKE   (prints Markdown)
With SMOKE=1 (a few calls of everything) the figures are too few to judge
by: the table states them and the goals, and gives no verdict.  The gate
that CI enforces is scripts/check-performance (instructions per call).
"""
import csv
import json
import sys

work, smoke = sys.argv[1], sys.argv[2] == "1"
rows = list(csv.DictReader(open(work + "/comparison.tsv"), delimiter="\t"))
targets = []  # (goal, measured, reached)


def rate(call, size, client):
    for r in rows:
        if r["call"] == call and r["reply"] == size and r["client"] == client:
            return r


def size_label(size):
    size = int(size)
    return "%d KiB" % (size // 1024) if size >= 1024 else "%d B" % size


for r in rows:
    if r["client"] == "library":
        ratio = float(r["ratio"])
        targets.append(("%s %s: throughput no more than 3%% below sd-bus fresh" % (
            r["call"], size_label(r["reply"])), "%.3f" % ratio, ratio >= 0.97))
for line in open(work + "/instructions.tsv"):
    call, size, kind, ratio = line.split("\t")
    if kind == "library":
        ratio = float(ratio)
        targets.append(("%s %s: instructions no more than 2%% above sd-bus fresh" % (
            call, size_label(size)), "%.4f" % ratio, ratio <= 1.02))
for r in rows:
    if r["client"] == "library" and r["call"] == "GetMetadata":
        for other in ("gdbus-fresh", "libdbus-fresh"):
            o = rate(r["call"], r["reply"], other)
            ours, theirs = float(r["calls_per_s"]), float(o["calls_per_s"])
            targets.append(("%s %s: faster than %s" % (r["call"], size_label(r["reply"]), other),
                            "%.0f vs %.0f calls/s" % (ours, theirs), ours > theirs))
summary = json.load(open(work + "/processes.json"))
tavrin = summary["tavrin metadata"]["median"]
for name in ("gdbus call", "dbus-send --print-reply"):
    other = summary[name]
    targets.append(("`tavrin metadata` faster than `%s`" % name, "%.2f vs %.2f ms; ratio %.2f" % (
        tavrin, other["median"], other["ratio"]), other["ratio"] > 1))
playback = json.load(open(work + "/playback.json"))
first = playback["first_byte_ms"]
cpu = playback["cpu_ms_per_clip"]
gap = playback["gap_ms"]
APLAY, CACHE = "`aplay` per clip", "sample cache: `pa_context_play_sample` on a kept context"
TAVRIN_PLAY, LIBRARY, KEPT = ("`tavrin play CLIP` (service running), cold",
                              "`tavrin_play_clip()` in a running process, cold",
                              "`StartPlayingClip` on a kept sd-bus connection, cold")
TAVRIN_WARM, LIBRARY_WARM, KEPT_WARM = (name[:-len("cold")] + "warm" for name in (TAVRIN_PLAY, LIBRARY, KEPT))
play, aplay, gst = first[TAVRIN_WARM], first[APLAY], first["`gst-launch-1.0 playbin` per clip"]
play_cold = first[TAVRIN_PLAY]
targets.append(("the service adds at most 5 ms between the call and the first audio byte (cold)",
                "%.2f ms (at most)" % playback["service_added_ms"], playback["service_added_ms"] <= 5))
targets.append(("warm: `StartPlayingClip` on a kept connection to the first byte at most 0.5 ms, level with the "
                "sample cache (trials %g ms apart)" % gap, "%.2f ms; the sample cache %.2f ms" % (
                    first[KEPT_WARM], first[CACHE]), first[KEPT_WARM] <= 0.5))
targets.append(("warm: `tavrin_play_clip()`, its fresh connection included, to the first byte at most 0.9 ms",
                "%.2f ms" % first[LIBRARY_WARM], first[LIBRARY_WARM] <= 0.9))
targets.append(("cold (the sink let go): `StartPlayingClip` on a kept connection to the first byte at most 1.5 ms",
                "%.2f ms; `tavrin_play_clip()` cold %.2f ms" % (first[KEPT], first[LIBRARY]), first[KEPT] <= 1.5))
service_cpu, cache_cpu = cpu[KEPT_WARM]["the clip service"], cpu[CACHE]["pulseaudio"]
targets.append(("the service's own CPU per played clip (clips back to back, kept connection) at most the sample "
                "cache daemon's", "%.2f vs %.2f ms" % (service_cpu, cache_cpu), service_cpu <= cache_cpu))
targets.append(("warm: `tavrin play` to the first audio byte no slower than spawning aplay (trials %g ms apart)" % gap,
                "%.2f vs %.2f ms; ratio %.2f (cold %.2f ms)" % (play, aplay, play / aplay, play_cold), play <= aplay))
targets.append(("warm: `tavrin play` to the first audio byte within 1.5× of spawning aplay (trials %g ms apart)" % gap,
                "%.2f vs %.2f ms; ratio %.2f" % (play, aplay, play / aplay), play <= 1.5 * aplay))
targets.append(("`tavrin play` well ahead of spawning gst-launch-1.0 playbin",
                "%.2f vs %.2f ms; ratio %.2f" % (play, gst, gst / play), gst >= 2 * play))
for label, value in playback["format_first_byte"].items():
    targets.append(("a short %s clip: from the call (kept connection) to the first byte within 1.5 ms" % label,
                    "%.2f ms" % value["median"], value["median"] <= 1.5))

if smoke:
    print("A smoke run: a few calls of each, for information only (no verdicts).\n")
    print("| goal | measured |\n|---|---|")
    for goal, measured, _ in targets:
        print("| %s | %s |" % (goal, measured))
else:
    print("| goal | measured | |\n|---|---|---|")
    for goal, measured, reached in targets:
        print("| %s | %s | %s |" % (goal, measured, "met" if reached else "not met in this run"))
print("\nThe goals on the kept connection (0.5 ms), the library call (0.9 ms) and `tavrin play`")
print("against aplay are those of a warm start: a start within `sink-idle-timeout` of the previous")
print("clip's end, the service's sink kept open. The cold rows are starts after the sink was let go")
print("(here by a stop; after an idle period the same). CPU per clip is taken over clips played back")
print("to back, which the service plays warm but for the first.")
alone = summary["sd-bus alone (floor)"]["median"]
glib = summary["sd-bus with GLib loaded (floor)"]["median"]
print("\nThe two floor programs make the same call directly on sd-bus: loading GLib,")
print("which every user of this library loads because its messages go through g_log,")
print("costs %.2f ms per process here (%.2f against %.2f ms); `tavrin metadata` takes" % (glib - alone, glib, alone))
print("%.2f ms, %+.2f ms from the floor with GLib." % (tavrin, tavrin - glib))
share = playback["process_share_ms"]
library_first = first[LIBRARY]
print("\nOf `tavrin play`'s %.2f ms to the first audio byte (cold), %.2f ms pass before its call" % (
    play_cold, share))
print("goes out (starting the process, loading its libraries, GLib among them) and")
print("%.2f ms from the call to the first byte; aplay takes %.2f ms for all of it. With" % (library_first, aplay))
print("the service adding nothing, `tavrin play` would still take the process's share")
print("plus a bus round trip: %.2f ms, %.2f× aplay." % (share + playback["metadata_call_ms"],
                                                   (share + playback["metadata_call_ms"]) / aplay))
