"""The opening of docs/benchmarks.md: what to pick to play a clip, and why,
with the figures of this run that decide it.

Usage: bench_choice.py WORK_DIR   (prints Markdown; reads playback.json)
"""
import json
import sys

playback = json.load(open(sys.argv[1] + "/playback.json"))
first, cpu, gap = playback["first_byte_ms"], playback["cpu_ms_per_clip"], playback["gap_ms"]
KEPT = "`StartPlayingClip` on a kept sd-bus connection, warm"
LIBRARY = "`tavrin_play_clip()` in a running process, warm"
TAVRIN = "`tavrin play CLIP` (service running), warm"


def cold(name):
    return name[:-len("warm")] + "cold"


APLAY, PAPLAY = "`aplay` per clip", "`paplay` per clip"
GST = "`gst-launch-1.0 playbin` per clip"
CACHE, CACHE_FRESH = ("sample cache: `pa_context_play_sample` on a kept context",
                      "sample cache: `pa_context_play_sample`, a new context per call")
PACTL = "sample cache: `pactl play-sample` per clip"


def fig(name):
    """Time to the first byte and CPU per clip, as the tables give them."""
    return "%.2f ms to the first byte, %.2f ms of CPU per clip" % (first[name], cpu[name]["total"])


slowest = max(first[n] for n in first if n != GST)
print("## What to pick")
print()
print("Measured in one run on this machine, trials %g ms apart (the tables below). The service's" % gap)
print("figures are warm starts, a start within `sink-idle-timeout` (5 s by default) of the previous")
print("clip's end, when the service has kept its sink open; after the sink was let go (a stop, or the")
print("idle time passed) a start is cold: %.2f ms on a kept connection, %.2f ms through" % (
    first[cold(KEPT)], first[cold(LIBRARY)]))
print("`tavrin_play_clip()`, %.2f ms through `tavrin play`. CPU per clip is over clips played back to back." %
      first[cold(TAVRIN)])
print()
print("- **In a program that runs anyway, the library**: `tavrin_play_clip()` (%s)," % fig(LIBRARY))
print("  or `StartPlayingClip` on a connection the program keeps (%s)." % fig(KEPT))
print("  No process is started per clip; the clip is decoded once and kept by the service.")
print("- **From a script, `tavrin play`** (%s): one process per clip, of which" % fig(TAVRIN))
print("  %.2f ms pass before its call goes out (where they go: *Where the time of a process goes*)." %
      playback["process_share_ms"])
difference = first[TAVRIN] - first[APLAY]
print("- **Spawning a player per clip**: `aplay` (%s) is %.2f ms %s than `tavrin play`," % (
    fig(APLAY), abs(difference), "quicker" if difference > 0 else "slower"))
print("  but plays WAV only and opens the device itself (a plain ALSA device takes one program at a")
print("  time); `paplay` (%s) needs a sound server; `gst-launch-1.0 playbin` (%s)" % (fig(PAPLAY), fig(GST)))
print("  pays for building a pipeline in a new process every time.")
quickest = min(first, key=first.get)
print("- **A sound server's sample cache**, where the system runs such a server anyway, on a kept context")
print("  (%s; %s the quickest way here); with a new context per call" % (
    fig(CACHE), "the cache is" if quickest == CACHE else "%s is" % quickest))
print("  %s, and `pactl play-sample` per clip %s." % (fig(CACHE_FRESH), fig(PACTL)))
print()
print("Could a listener hear the difference? Every way but `gst-launch-1.0` puts the first sample at")
print("the sink within %.1f ms of the call, and these differences are a few milliseconds: well below the" % slowest)
print("tens of milliseconds at which a delay between a press and its sound begins to be noticed, and")
print("smaller than the output buffer of a sound card (typically 5 to 20 ms), which comes on top of every")
print("figure here alike. `gst-launch-1.0` (%.0f ms) is the one way that approaches that range. What" % first[GST])
print("does differ in a way that matters is the CPU per clip on a small device, and that a spawned")
print("player or a sample cache needs the device or a sound server of its own.")
