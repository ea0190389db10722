"""Time to the first audio at the sink: the clip service against a player
spawned per clip.  Run by scripts/bench inside a private bus (with-private-bus).

Every player writes into the same named pipe, and a reader thread here
stamps the first byte of each writer: the service plays into
`filesink location=PIPE buffer-mode=unbuffered sync=true` behind fixed raw
caps, gst-launch-1.0's playbin into the same sink, aplay into ALSA's file
plugin.  The reader stands where the sound card would be.

Usage: bench_playback.py SERVICE TAVRIN LIBTAVRIN CLIPS_DIR CLIP ROUNDS IDLE_SECONDS OUT_JSON
Prints a Markdown table; writes the figures to OUT_JSON.
"""
import ctypes
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

service, tavrin, library, clips, clip, rounds, idle_seconds, out = sys.argv[1:9]
rounds, idle_seconds = int(rounds), float(idle_seconds)
clip_path = os.path.join(clips, clip)
work = tempfile.mkdtemp()
pipe = os.path.join(work, "sink")
os.mkfifo(pipe)
raw_caps = "audio/x-raw,format=S16LE,rate=48000,channels=1"
gst_sink = "audioconvert ! %s ! filesink location=%s buffer-mode=unbuffered sync=true" % (raw_caps, pipe)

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
lib.tavrin_stop_clip.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.tavrin_get_metadata.restype = ctypes.c_void_p
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def call(function, name):
    response = ctypes.c_void_p()
    status = function(name.encode(), ctypes.byref(response))
    libc.free(response)
    if status < 0:
        raise RuntimeError("%s(%s) failed: %d" % (function.__name__, name, status))


log = open(os.path.join(work, "service.log"), "w")
server = subprocess.Popen([service, "--audio-sink", gst_sink, "--clips-dir", clips], stderr=log)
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
    call(lib.tavrin_play_clip, clip)
    replied = time.monotonic_ns()
    first = first_byte()
    call(lib.tavrin_stop_clip, "")
    writer_closed()
    return ms(first - start), ms(replied - start)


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
        raise RuntimeError("tavrin play failed")
    subprocess.run([tavrin, "stop"], check=True, stdout=subprocess.DEVNULL)


def end_player(process):
    process.terminate()
    process.wait(timeout=10)


kinds = {
    "tavrin play CLIP (service running)": lambda: spawned([tavrin, "play", clip], stop_service_clip),
    "gst-launch-1.0 playbin per clip": lambda: spawned(
        ["gst-launch-1.0", "-q", "playbin", "uri=file://" + os.path.abspath(clip_path),
         "audio-sink=" + gst_sink], end_player),
    "aplay per clip": lambda: spawned(
        ["aplay", "-q", "-D", "file:FILE=%s,FORMAT=raw" % pipe, clip_path], end_player),
}
for _ in range(3):  # warm caches: the service, the plugins, the files
    library_call()
    for kind in kinds.values():
        kind()

times = {name: [] for name in kinds}
library_first, library_reply, metadata = [], [], []
for n in range(rounds):
    names = list(kinds)
    names = names[n % len(names):] + names[:n % len(names)]
    for name in names:
        times[name].append(kinds[name]())
    first, reply = library_call()
    library_first.append(first)
    library_reply.append(reply)
    metadata.append(metadata_call())

# CPU while idle, and per second of playback (clips played to their end).
before = cpu_ticks()
time.sleep(idle_seconds)
idle_ms_per_s = (cpu_ticks() - before) * tick_ms / idle_seconds
rss_idle = status_kib("VmRSS")
plays = max(1, rounds // 2)
before, start = cpu_ticks(), time.monotonic_ns()
played_bytes = 0
for _ in range(plays):
    call(lib.tavrin_play_clip, clip)
    first_byte()
    played_bytes += writer_closed(timeout=30)
played_s = (time.monotonic_ns() - start) / 1e9
playback_ms_per_s = (cpu_ticks() - before) * tick_ms / played_s
rss_peak = status_kib("VmHWM")
server.terminate()
server.wait(timeout=10)
shutil.rmtree(work)

med = statistics.median
result = {
    "rounds": rounds,
    "first_byte_ms": {name: med(v) for name, v in times.items()},
    "first_byte_range_ms": {name: [min(v), max(v)] for name, v in times.items()},
    "library_first_byte_ms": med(library_first),
    "library_reply_ms": med(library_reply),
    "metadata_call_ms": med(metadata),
    "service_added_ms": med(library_first) - med(metadata),
    # What the tavrin process itself adds before its call goes out: exec,
    # loading its libraries, GLib's start-up.
    "process_share_ms": med(times["tavrin play CLIP (service running)"]) - med(library_first),
    "idle_cpu_ms_per_s": idle_ms_per_s,
    "idle_seconds": idle_seconds,
    "playback_cpu_ms_per_s": playback_ms_per_s,
    "played_s": played_s,
    "played_bytes": played_bytes,
    "rss_idle_kib": rss_idle,
    "rss_peak_kib": rss_peak,
}
json.dump(result, open(out, "w"), indent=1)

aplay = result["first_byte_ms"]["aplay per clip"]
print("| from the start of | to the first audio byte at the sink, median ms (min–max) | ratio to aplay |")
print("|:---|---:|---:|")
for name, value in result["first_byte_ms"].items():
    low, high = result["first_byte_range_ms"][name]
    print("| %s | %.2f (%.2f–%.2f) | %.2f |" % (name, value, low, high, value / aplay))
print("| `tavrin_play_clip()` in a running process | %.2f | %.2f |" % (
    result["library_first_byte_ms"], result["library_first_byte_ms"] / aplay))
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
