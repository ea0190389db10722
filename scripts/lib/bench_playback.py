"""Time to the first audio at the sink: the clip service against a player
spawned per clip, and against an application's own GStreamer pipeline.
Run by scripts/bench inside a private bus (with-private-bus).

Every player writes into the same named pipe, and a reader thread here
stamps the first byte of each writer: the service plays into
`filesink location=PIPE buffer-mode=unbuffered sync=true` behind fixed raw
caps, gst-launch-1.0's playbin and the application's playbin into the same
sink, aplay into ALSA's file plugin.  The reader stands where the sound card
would be.

Trials are separated by an idle gap, as a user pressing a button meets them:
each hop through the bus has to wake an idle CPU, which trials run back to
back never show.  Every kind runs at every gap of GAPS_MS; the first gap is
the one the main table shows.

Usage: bench_playback.py SERVICE TAVRIN LIBTAVRIN FLOOR FLOOR_WITH_GLIB
       CLIPS_DIR CLIP ROUNDS IDLE_SECONDS GAPS_MS OUT_JSON
(GAPS_MS: comma-separated milliseconds.)  Prints Markdown; writes the
figures to OUT_JSON.
"""
import ctypes
import json
import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

(service, tavrin, library, floor, floor_glib, clips, clip, rounds, idle_seconds, gaps_ms,
 out) = sys.argv[1:12]
rounds, idle_seconds = int(rounds), float(idle_seconds)
gaps_ms = [float(g) for g in gaps_ms.split(",")]
clip_path = os.path.join(clips, clip)
work = tempfile.mkdtemp()
pipe = os.path.join(work, "sink")
os.mkfifo(pipe)
rate = 48000
raw_caps = "audio/x-raw,format=S16LE,rate=%d,channels=1" % rate
gst_sink = "audioconvert ! %s ! filesink location=%s buffer-mode=unbuffered sync=true" % (raw_caps, pipe)

# Short clips of each format, made here: 0.5 s of a tone, 48 kHz mono.
formats = {
    "WAV": ("short.wav", "wavenc"),
    "FLAC": ("short.flac", "flacenc"),
    "Ogg Vorbis": ("short.ogg", "audioconvert ! vorbisenc ! oggmux"),
    "MP3": ("short.mp3", "lamemp3enc"),
}
format_clips = os.path.join(work, "clips")
os.mkdir(format_clips)
for name, encoder in formats.values():
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=%d" % (rate // 2 // 1024),
                    "samplesperbuffer=1024", "!", "audio/x-raw,format=S16LE,rate=%d,channels=1" % rate,
                    "!"] + encoder.split() + ["!", "filesink", "location=" + os.path.join(format_clips, name)],
                   check=True)

# (first byte time in ns, then the byte count at the writer's close), per writer.
firsts, closes = queue.Queue(), queue.Queue()


def read_pipe():
    while True:
        fd = os.open(pipe, os.O_RDONLY)  # waits for the next writer
        chunk = os.read(fd, 65536)
        if chunk:
            firsts.put(time.monotonic_ns())
        total = len(chunk)
        while chunk:
            chunk = os.read(fd, 65536)
            total += len(chunk)
        os.close(fd)
        closes.put(total)


threading.Thread(target=read_pipe, daemon=True).start()


def first_byte(timeout=10):
    return firsts.get(timeout=timeout)


def writer_closed(timeout=10):
    return closes.get(timeout=timeout)


def ms(ns):
    return ns / 1e6


lib = ctypes.CDLL(library)
lib.tavrin_play_clip.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.tavrin_stop_clip.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
lib.tavrin_get_metadata.restype = ctypes.c_void_p
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def play(name):
    response = ctypes.c_void_p()
    status = lib.tavrin_play_clip(name.encode(), ctypes.byref(response))
    libc.free(response)
    if status < 0:
        raise RuntimeError("tavrin_play_clip(%s) failed: %d" % (name, status))


def stop():
    response = ctypes.c_void_p()
    status = lib.tavrin_stop_clip(ctypes.byref(response))
    libc.free(response)
    if status < 0:
        raise RuntimeError("tavrin_stop_clip() failed: %d" % status)


# One sd-bus connection kept open for the per-format calls, so that they
# measure the service, not the connection's set-up.
class BusError(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("message", ctypes.c_char_p), ("_need_free", ctypes.c_int)]


sd = ctypes.CDLL("libsystemd.so.0")
sd.sd_bus_message_unref.argtypes = [ctypes.c_void_p]
kept_bus = ctypes.c_void_p()
if sd.sd_bus_open_system(ctypes.byref(kept_bus)) < 0:
    raise RuntimeError("sd_bus_open_system failed")


def kept_call(member, name):
    error, reply = BusError(), ctypes.c_void_p()
    status = sd.sd_bus_call_method(kept_bus, b"com.korvel.Tavrin", b"/com/korvel/Tavrin",
                                   b"com.korvel.Tavrin", member.encode(), ctypes.byref(error),
                                   ctypes.byref(reply), b"s", name.encode())
    sd.sd_bus_message_unref(reply)
    failure = "%s(%s) on a kept connection failed: %d %s %s" % (member, name, status, error.name, error.message)
    sd.sd_bus_error_free(ctypes.byref(error))
    if status < 0:
        raise RuntimeError(failure)


# The application that plays its clips itself: one playbin, made once in
# this running process and taken from NULL to PLAYING for each clip.
gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gst.gst_parse_launch.restype = ctypes.c_void_p
gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
gst.gst_init(None, None)
GST_STATE_NULL, GST_STATE_PLAYING = 1, 4
app_playbin = gst.gst_parse_launch(('playbin uri=file://%s audio-sink="%s"' % (
    os.path.abspath(clip_path), gst_sink)).encode(), None)
if not app_playbin:
    raise RuntimeError("the application's playbin could not be made")

log = open(os.path.join(work, "service.log"), "w")
server = subprocess.Popen([service, "--audio-sink", gst_sink, "--clips-dir", clips,
                           "--clips-dir", format_clips], stderr=log)
subprocess.run(["gdbus", "wait", "--system", "--timeout", "30", "com.korvel.Tavrin"], check=True)


def cpu_ticks():
    with open("/proc/%d/stat" % server.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def status_kib(key):
    with open("/proc/%d/status" % server.pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])


tick_ms = 1000 / os.sysconf("SC_CLK_TCK")


# One trial per kind: the time from its start to the first byte at the sink.
def library_call():
    start = time.monotonic_ns()
    play(clip)
    first = first_byte()
    stop()
    writer_closed()
    return ms(first - start)


def library_reply():
    start = time.monotonic_ns()
    play(clip)
    replied = time.monotonic_ns()
    first_byte()
    stop()
    writer_closed()
    return ms(replied - start)


def kept_connection(name):
    start = time.monotonic_ns()
    kept_call("StartPlayingClip", name)
    first = first_byte()
    kept_call("StopPlayingClip", "")
    writer_closed()
    return ms(first - start)


def application_playbin():
    start = time.monotonic_ns()
    gst.gst_element_set_state(app_playbin, GST_STATE_PLAYING)
    first = first_byte()
    gst.gst_element_set_state(app_playbin, GST_STATE_NULL)
    writer_closed()
    return ms(first - start)


def metadata_call():
    start = time.monotonic_ns()
    text = lib.tavrin_get_metadata()
    elapsed = time.monotonic_ns() - start
    if not text:
        raise RuntimeError("GetMetadata failed")
    libc.free(text)
    return ms(elapsed)


def spawned(command, stop):
    start = time.monotonic_ns()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = first_byte()
    stop(process)
    writer_closed()
    return ms(first - start)


def stop_service_clip(process):
    if process.wait(timeout=10) != 0:
        raise RuntimeError("%s failed" % process.args[0])
    subprocess.run([tavrin, "stop"], check=True, stdout=subprocess.DEVNULL)


def end_player(process):
    process.terminate()
    process.wait(timeout=10)


TAVRIN_PLAY = "`tavrin play CLIP` (service running)"
APLAY = "`aplay` per clip"
LIBRARY = "`tavrin_play_clip()` in a running process"
APP = "the application's own playbin in a running process"
FLOOR = "sd-bus client program (floor)"
FLOOR_GLIB = "sd-bus client program with GLib (floor)"
kinds = {
    TAVRIN_PLAY: lambda: spawned([tavrin, "play", clip], stop_service_clip),
    FLOOR: lambda: spawned([floor, clip], stop_service_clip),
    FLOOR_GLIB: lambda: spawned([floor_glib, clip], stop_service_clip),
    "`gst-launch-1.0 playbin` per clip": lambda: spawned(
        ["gst-launch-1.0", "-q", "playbin", "uri=file://" + os.path.abspath(clip_path),
         "audio-sink=" + gst_sink], end_player),
    APLAY: lambda: spawned(["aplay", "-q", "-D", "file:FILE=%s,FORMAT=raw" % pipe, clip_path], end_player),
    LIBRARY: library_call,
    APP: application_playbin,
}
# Per format, at the first gap only: from the call on a kept connection.
format_kinds = {label: (lambda name=name: kept_connection(name)) for label, (name, _) in formats.items()}
extra_kinds = {"reply": library_reply, "metadata": metadata_call}

for _ in range(3):  # warm caches: the service, the plugins, the files
    for kind in list(kinds.values()) + list(format_kinds.values()) + list(extra_kinds.values()):
        kind()


def trials(table, gap_ms):
    """ROUNDS rounds of every kind in TABLE, GAP_MS apart, each round in an
    order of its own (shuffled, seeded): in a merely rotated order every kind
    would always follow the same one, and pay for what that one leaves behind
    (the application's playbin going to NULL in this process, say)."""
    times = {name: [] for name in table}
    names = list(table)
    order = random.Random(gap_ms)
    for n in range(rounds):
        order.shuffle(names)
        for name in names:
            time.sleep(gap_ms / 1000)
            times[name].append(table[name]())
    return times


by_gap = {}
for index, gap in enumerate(gaps_ms):
    table = dict(kinds)
    if index == 0:
        table.update(format_kinds)
        table.update(extra_kinds)
    by_gap[gap] = trials(table, gap)

# CPU while idle, and per second of playback (clips played to their end).
before = cpu_ticks()
time.sleep(idle_seconds)
idle_ms_per_s = (cpu_ticks() - before) * tick_ms / idle_seconds
rss_idle = status_kib("VmRSS")
plays = max(1, rounds // 2)
before, start = cpu_ticks(), time.monotonic_ns()
played_bytes = 0
for _ in range(plays):
    play(clip)
    first_byte()
    played_bytes += writer_closed(timeout=30)
played_s = (time.monotonic_ns() - start) / 1e9
playback_ms_per_s = (cpu_ticks() - before) * tick_ms / played_s
rss_peak = status_kib("VmHWM")
server.terminate()
server.wait(timeout=10)
gst.gst_element_set_state(app_playbin, GST_STATE_NULL)
shutil.rmtree(work)

med = statistics.median
main_gap = gaps_ms[0]
main = by_gap[main_gap]
result = {
    "rounds": rounds,
    "gap_ms": main_gap,
    "gaps_ms": gaps_ms,
    "first_byte_ms": {name: med(main[name]) for name in kinds},
    "first_byte_range_ms": {name: [min(main[name]), max(main[name])] for name in kinds},
    "first_byte_ms_by_gap": {str(gap): {name: med(by_gap[gap][name]) for name in kinds} for gap in gaps_ms},
    "format_first_byte_ms": {label: med(main[label]) for label in formats},
    "format_first_byte_range_ms": {label: [min(main[label]), max(main[label])] for label in formats},
    "library_first_byte_ms": med(main[LIBRARY]),
    "library_reply_ms": med(main["reply"]),
    "metadata_call_ms": med(main["metadata"]),
    "service_added_ms": med(main[LIBRARY]) - med(main["metadata"]),
    # What the tavrin process itself adds before its call goes out: exec,
    # loading its libraries, GLib's start-up.
    "process_share_ms": med(main[TAVRIN_PLAY]) - med(main[LIBRARY]),
    "idle_cpu_ms_per_s": idle_ms_per_s,
    "idle_seconds": idle_seconds,
    "playback_cpu_ms_per_s": playback_ms_per_s,
    "played_s": played_s,
    "played_bytes": played_bytes,
    "rss_idle_kib": rss_idle,
    "rss_peak_kib": rss_peak,
}
json.dump(result, open(out, "w"), indent=1)

aplay = result["first_byte_ms"][APLAY]
print("Trials %g ms apart:\n" % main_gap)
print("| from the start of | to the first audio byte at the sink, median ms (min–max) | ratio to aplay |")
print("|:---|---:|---:|")
for name, value in result["first_byte_ms"].items():
    low, high = result["first_byte_range_ms"][name]
    print("| %s | %.2f (%.2f–%.2f) | %.2f |" % (name, value, low, high, value / aplay))
if len(gaps_ms) > 1:
    print()
    print("By the idle gap between trials: median ms, and the ratio to aplay at that gap.\n")
    print("| from the start of | " + " | ".join("%g ms apart" % gap for gap in sorted(gaps_ms)) + " |")
    print("|:---|" + "---:|" * len(gaps_ms))
    for name in kinds:
        cells = []
        for gap in sorted(gaps_ms):
            row = result["first_byte_ms_by_gap"][str(gap)]
            cells.append("%.2f (%.2f×)" % (row[name], row[name] / row[APLAY]))
        print("| %s | %s |" % (name, " | ".join(cells)))
print()
print("Short clips by format (0.5 s, 48 kHz mono, made at bench time), from")
print("`StartPlayingClip` on a kept sd-bus connection to the first byte, trials %g ms apart:\n" % main_gap)
print("| clip | median ms (min–max) |")
print("|:---|---:|")
for label, (name, _) in formats.items():
    low, high = result["format_first_byte_range_ms"][label]
    print("| %s (`%s`) | %.2f (%.2f–%.2f) |" % (label, name, result["format_first_byte_ms"][label], low, high))
print()
print("| the service | |")
print("|:---|---:|")
print("| `tavrin_play_clip()`: call to reply, median | %.2f ms |" % result["library_reply_ms"])
print("| `tavrin_get_metadata()`: a whole round trip, median | %.2f ms |" % result["metadata_call_ms"])
print("| added by the service between the call and the first byte (at most) | %.2f ms |" % result["service_added_ms"])
print("| the `tavrin` process's own share: `tavrin play` minus `tavrin_play_clip()` | %.2f ms |" % result["process_share_ms"])
print("| CPU while idle (%.0f s) | %.2f ms per s |" % (idle_seconds, idle_ms_per_s))
print("| CPU while playing (%.1f s of %s, played to the end) | %.1f ms per s |" % (
    played_s, clip, playback_ms_per_s))
print("| RSS idle, after the trials | %.1f MiB |" % (rss_idle / 1024))
print("| RSS peak | %.1f MiB |" % (rss_peak / 1024))
