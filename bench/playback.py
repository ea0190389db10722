"""Time to the first audio at the sink, CPU and memory per played clip: the
clip service (three ways: `tavrin play`, tavrin_play_clip(), StartPlayingClip
on a kept sd-bus connection) against a player spawned per clip, an
application's own GStreamer pipeline, and a sound server's sample cache (a
PulseAudio instance of this run's own).  Run by scripts/bench inside a private
bus (tests/with-private-bus).

Every sink is a named pipe of its own, and one reader thread here stamps the
first non-zero byte each writer sends: the service, gst-launch-1.0's playbin
and the application's playbin write through `filesink
buffer-mode=unbuffered sync=true` behind fixed raw caps, aplay through ALSA's
file plugin, PulseAudio through `module-pipe-sink`.  The reader stands where
the sound card would be.

Trials are separated by an idle gap, as a user pressing a button meets them:
each hop through the bus has to wake an idle CPU, which trials run back to
back never show.  Every way runs at every gap of --gaps-ms; the first gap is
the one the main table shows.  Prints Markdown; writes the figures to --out.
"""
import argparse
import atexit
import ctypes
import json
import os
import random
import select
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time
import wave

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--service", required=True, help="tavrin-clip-service")
parser.add_argument("--tavrin", required=True, help="the tavrin command, as installed")
parser.add_argument("--library", required=True, help="libtavrin.so.0")
parser.add_argument("--floor", required=True, help="bench/process-floor")
parser.add_argument("--floor-with-glib", required=True, help="bench/process-floor-with-glib")
parser.add_argument("--pulse-play", required=True, help="bench/pulse-play")
parser.add_argument("--rounds", type=int, default=30, help="trials of each way at each gap")
parser.add_argument("--cpu-plays", type=int, default=20, help="clips played to their end per way for CPU")
parser.add_argument("--idle-seconds", type=float, default=10, help="how long the idle CPU is taken")
parser.add_argument("--gaps-ms", default="30", help="comma-separated idle gaps between trials")
parser.add_argument("--trace-runs", type=int, default=20, help="runs under strace per program")
parser.add_argument("--out", required=True, help="where the figures go (JSON)")
args = parser.parse_args()
gaps_ms = [float(g) for g in args.gaps_ms.split(",")]

work = tempfile.mkdtemp(prefix="tavrin-playback.")
children = []  # the daemons started here, stopped by their pid at the end whatever happens


@atexit.register
def clean_up():
    for child in children:
        if child.poll() is None:
            child.terminate()
            child.wait(timeout=10)
    shutil.rmtree(work, ignore_errors=True)


rate = 48000
raw_caps = "audio/x-raw,format=S16LE,rate=%d,channels=1" % rate
CLIP = "short.wav"


def gst_sink(pipe):
    return "audioconvert ! %s ! filesink location=%s buffer-mode=unbuffered sync=true" % (raw_caps, pipe)


# Short clips of each format, made here: 0.5 s of a tone, 48 kHz mono.  The
# tone starts at phase 0, so every writer's first non-zero byte is its
# second sample, alike for all.
formats = {
    "WAV": ("short.wav", "wavenc"),
    "FLAC": ("short.flac", "flacenc"),
    "Ogg Vorbis": ("short.ogg", "audioconvert ! vorbisenc ! oggmux"),
    "MP3": ("short.mp3", "lamemp3enc"),
}
clips = os.path.join(work, "clips")
os.mkdir(clips)
for name, encoder in formats.values():
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=%d" % (rate // 2 // 1024),
                    "samplesperbuffer=1024", "!", raw_caps, "!"] + encoder.split() +
                   ["!", "filesink", "location=" + os.path.join(clips, name)], check=True)
clip_path = os.path.join(clips, CLIP)
with wave.open(clip_path) as w:
    clip_frames = w.readframes(w.getnframes())
clip_raw = os.path.join(work, "short.raw")
with open(clip_raw, "wb") as f:
    f.write(clip_frames)


class Sink:
    """A named pipe and what the reader saw of its current writer."""

    QUIET_NS = 20_000_000  # a server that keeps the pipe open: this long without data ends a clip

    def __init__(self, name, kept_open=False):
        self.path = os.path.join(work, name)
        os.mkfifo(self.path)
        self.kept_open = kept_open
        self.cond = threading.Condition()
        self.reset()

    def reset(self):
        with self.cond:
            self.first, self.last, self.done, self.bytes = None, None, False, 0

    def data(self, chunk, now):
        with self.cond:
            self.bytes += len(chunk)
            self.last = now
            if self.first is None and chunk.strip(b"\0"):
                self.first = now
                self.cond.notify_all()

    def closed(self):
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def check_quiet(self, now):
        if self.kept_open and self.first is not None and not self.done and now - self.last > self.QUIET_NS:
            self.closed()

    def wait(self, predicate, what, timeout):
        with self.cond:
            if not self.cond.wait_for(predicate, timeout):
                raise RuntimeError("%s: no %s within %g s" % (self.path, what, timeout))

    def first_byte(self, timeout=10):
        self.wait(lambda: self.first is not None, "first non-zero byte", timeout)
        return self.first

    def end(self, timeout=10):
        self.wait(lambda: self.done, "end of the clip", timeout)
        return self.bytes

    def samples_end(self, timeout=10):
        """The clip's last sample read, whether or not the writer keeps the
        pipe open (the service keeps its sink open after a clip's end)."""
        self.wait(lambda: self.bytes >= len(clip_frames) or self.done, "end of the clip's samples", timeout)


service_sink, gst_launch_sink, app_sink, aplay_sink = (Sink(n) for n in ("service", "gst-launch", "app", "aplay"))
pulse_sink = Sink("pulse", kept_open=True)
sinks = [service_sink, gst_launch_sink, app_sink, aplay_sink, pulse_sink]


def read_sinks():
    poller, by_fd = select.poll(), {}

    def open_sink(sink):
        fd = os.open(sink.path, os.O_RDONLY | os.O_NONBLOCK)
        by_fd[fd] = sink
        poller.register(fd, select.POLLIN)

    for sink in sinks:
        open_sink(sink)
    while True:
        events = poller.poll(5)
        now = time.monotonic_ns()
        for fd, _ in events:
            sink = by_fd[fd]
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if chunk:
                sink.data(chunk, now)
            else:  # the writer closed: open again for the next one
                poller.unregister(fd)
                os.close(fd)
                del by_fd[fd]
                sink.closed()
                open_sink(sink)
        for sink in sinks:
            sink.check_quiet(now)


reader = threading.Thread(target=read_sinks, daemon=True)
reader.start()
reader_clock = time.pthread_getcpuclockid(reader.ident)


def process_cpu_ns(pid):
    """The CPU time of a whole process, threads that have ended included."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)  # CPUCLOCK_SCHED of the process


def own_cpu_ns():
    """This process's CPU time less the reader's."""
    return time.clock_gettime_ns(time.CLOCK_PROCESS_CPUTIME_ID) - time.clock_gettime_ns(reader_clock)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])


# aplay reads ALSA's configuration as on a machine without a sound server:
# the hook that the server's ALSA plugin installs (it connects to the server
# to see whether one runs) is left out of its copy.
alsa = os.path.join(work, "alsa")
os.makedirs(os.path.join(alsa, "conf.d"))
conf_dirs = ["/var/lib/alsa/conf.d", "/usr/etc/alsa/conf.d", "/etc/alsa/conf.d"]
left_out = []
for directory in conf_dirs:
    for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
        path = os.path.join(directory, name)
        with open(path, errors="replace") as f:
            if "conf_pulse_hook" in f.read():
                left_out.append(path)
                continue
        os.symlink(os.path.realpath(path), os.path.join(alsa, "conf.d", name))
with open("/usr/share/alsa/alsa.conf") as f:
    alsa_conf = f.read()
for index, directory in enumerate(conf_dirs):  # all in one, loaded once
    alsa_conf = alsa_conf.replace('"%s"' % directory, '"%s"' % os.path.join(alsa, "conf.d" if index == 0 else "none"))
with open(os.path.join(alsa, "alsa.conf"), "w") as f:
    f.write(alsa_conf)
aplay_env = dict(os.environ, ALSA_CONFIG_PATH=os.path.join(alsa, "alsa.conf"))

# The sound server: a PulseAudio instance of this run's own, everything it
# and its clients write kept in one folder that goes at the end.
pulse_dir = os.path.join(work, "pulseaudio")
for sub in ("", "runtime", "state", "tmp"):
    os.mkdir(os.path.join(pulse_dir, sub) if sub else pulse_dir, 0o700)
pulse_socket = os.path.join(pulse_dir, "native")
pulse_server = "unix:" + pulse_socket
pulse_env = dict(os.environ, HOME=pulse_dir, XDG_RUNTIME_DIR=os.path.join(pulse_dir, "runtime"),
                 PULSE_RUNTIME_PATH=os.path.join(pulse_dir, "runtime"),
                 PULSE_STATE_PATH=os.path.join(pulse_dir, "state"), TMPDIR=os.path.join(pulse_dir, "tmp"),
                 PULSE_SERVER=pulse_server)
with open(os.path.join(pulse_dir, "bench.pa"), "w") as f:
    f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % pulse_socket)
    # Raw samples into the pipe as fast as the reader takes them; suspended
    # (writing nothing) as soon as nothing plays, as the other sinks here.
    f.write("load-module module-pipe-sink file=%s format=s16le rate=%d channels=1 sink_name=bench\n" % (
        pulse_sink.path, rate))
    f.write("load-module module-suspend-on-idle timeout=0\nset-default-sink bench\n")
pulse_log = open(os.path.join(work, "pulseaudio.log"), "w")
pulse = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                          "--exit-idle-time=-1", "--high-priority=no", "--realtime=no",
                          "--log-target=stderr", "-F", os.path.join(pulse_dir, "bench.pa")],
                         env=pulse_env, stderr=pulse_log)
children.append(pulse)
for _ in range(200):
    if subprocess.run(["pactl", "info"], env=pulse_env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode == 0:
        break
    if pulse.poll() is not None:
        raise RuntimeError("pulseaudio ended: see %s" % pulse_log.name)
    time.sleep(0.05)
SAMPLE = "bench-clip"
subprocess.run([args.pulse_play, "upload", pulse_server, SAMPLE, clip_raw, str(rate), "1"], env=pulse_env,
               check=True)


def cache_helper(mode):
    return subprocess.Popen([args.pulse_play, mode, pulse_server, SAMPLE], env=pulse_env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)


cache_kept, cache_fresh = cache_helper("kept"), cache_helper("fresh")
children += [cache_kept, cache_fresh]

lib = ctypes.CDLL(args.library)
lib.tavrin_play_clip.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.tavrin_stop_clip.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
lib.tavrin_get_metadata.restype = ctypes.c_void_p
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def library_call(call, *argv):
    response = ctypes.c_void_p()
    status = call(*argv, ctypes.byref(response))
    libc.free(response)
    if status < 0:
        raise RuntimeError("%s failed: %d" % (call.__name__, status))


# One sd-bus connection kept open, as a running program that plays clips
# often would keep it.
class BusError(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("message", ctypes.c_char_p), ("_need_free", ctypes.c_int)]


sd = ctypes.CDLL("libsystemd.so.0")
sd.sd_bus_message_unref.argtypes = [ctypes.c_void_p]
kept_bus = ctypes.c_void_p()
if sd.sd_bus_open_system(ctypes.byref(kept_bus)) < 0:
    raise RuntimeError("sd_bus_open_system failed")


def kept_call(member, *argv):
    error, reply = BusError(), ctypes.c_void_p()
    signature = b"s" * len(argv)
    status = sd.sd_bus_call_method(kept_bus, b"com.korvel.Tavrin", b"/com/korvel/Tavrin",
                                   b"com.korvel.Tavrin", member.encode(), ctypes.byref(error),
                                   ctypes.byref(reply), signature, *[a.encode() for a in argv])
    sd.sd_bus_message_unref(reply)
    failure = "%s%s on a kept connection failed: %d %s %s" % (member, argv, status, error.name, error.message)
    sd.sd_bus_error_free(ctypes.byref(error))
    if status < 0:
        raise RuntimeError(failure)
    return reply


def bus_daemon_pid():
    error, reply, pid = BusError(), ctypes.c_void_p(), ctypes.c_uint32()
    if sd.sd_bus_call_method(kept_bus, b"org.freedesktop.DBus", b"/org/freedesktop/DBus",
                             b"org.freedesktop.DBus", b"GetConnectionUnixProcessID", ctypes.byref(error),
                             ctypes.byref(reply), b"s", b"org.freedesktop.DBus") < 0:
        return None
    sd.sd_bus_message_read(reply, b"u", ctypes.byref(pid))
    sd.sd_bus_message_unref(reply)
    return pid.value


# The application that plays its clips itself: one playbin, made once in
# this running process and taken from NULL to PLAYING for each clip.
gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gst.gst_parse_launch.restype = ctypes.c_void_p
gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
gst.gst_element_get_bus.restype = ctypes.c_void_p
gst.gst_element_get_bus.argtypes = [ctypes.c_void_p]
gst.gst_bus_timed_pop_filtered.restype = ctypes.c_void_p
gst.gst_bus_timed_pop_filtered.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]
gst.gst_mini_object_unref.argtypes = [ctypes.c_void_p]
gst.gst_init(None, None)
GST_STATE_NULL, GST_STATE_PLAYING = 1, 4
GST_MESSAGE_EOS, GST_MESSAGE_ERROR = 1, 2
app_playbin = gst.gst_parse_launch(('playbin uri=file://%s audio-sink="%s"' % (
    clip_path, gst_sink(app_sink.path))).encode(), None)
if not app_playbin:
    raise RuntimeError("the application's playbin could not be made")
app_bus = gst.gst_element_get_bus(app_playbin)

service_log = open(os.path.join(work, "service.log"), "w")
server = subprocess.Popen([args.service, "--audio-sink", gst_sink(service_sink.path), "--clips-dir", clips],
                          stderr=service_log)
children.append(server)
subprocess.run(["gdbus", "wait", "--system", "--timeout", "30", "com.korvel.Tavrin"], check=True)
bus_daemon = bus_daemon_pid()
daemons = {"the clip service": server.pid, "dbus-daemon": bus_daemon, "pulseaudio": pulse.pid}
daemons = {name: pid for name, pid in daemons.items() if pid}


class Trial:
    """One clip played one way: start() returns the start time (ns), then
    the first byte comes at SINK; stop() cuts the clip short, finish() lets
    it play to its end.  client_cpu_ns and client_rss_kib are what the
    client took, where this benchmark can see them."""

    def __init__(self, sink):
        self.sink = sink
        self.client_cpu_ns = self.client_rss_kib = None

    def stop(self):
        pass

    def finish(self):
        pass


class Spawned(Trial):
    """A process per clip; its CPU and peak RSS from wait4."""

    def __init__(self, sink, command, env=None, cut=None):
        super().__init__(sink)
        self.command, self.env, self.cut = command, env, cut

    def start(self):
        start = time.monotonic_ns()
        self.process = subprocess.Popen(self.command, env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        return start

    def reap(self, terminate):
        if terminate:  # not Popen.terminate(): it would reap a child that has ended
            os.kill(self.process.pid, signal.SIGTERM)
        _, status, usage = os.wait4(self.process.pid, 0)
        self.process.returncode = os.waitstatus_to_exitcode(status)
        if not terminate and self.process.returncode != 0:
            raise RuntimeError("%s failed: %d" % (self.command[0], self.process.returncode))
        self.client_cpu_ns = int((usage.ru_utime + usage.ru_stime) * 1e9)
        self.client_rss_kib = usage.ru_maxrss

    def stop(self):
        if self.cut == "terminate":
            self.reap(terminate=True)
        else:
            self.reap(terminate=False)
            if self.cut == "tavrin stop":
                subprocess.run([args.tavrin, "stop"], check=True, stdout=subprocess.DEVNULL)

    def finish(self):
        self.reap(terminate=False)


class InProcess(Trial):
    """A call in this running process; its CPU is this process's, the
    reader's left out (Python's own few microseconds per call included)."""

    def __init__(self, sink, call, cut, wait=None, reset=None):
        super().__init__(sink)
        self.call, self.cut, self.wait, self.reset = call, cut, wait, reset

    def start(self):
        self.cpu = own_cpu_ns()
        start = time.monotonic_ns()
        self.call()
        self.client_cpu_ns = own_cpu_ns() - self.cpu
        return start

    def stop(self):
        self.cut()

    def finish(self):
        if self.wait:
            self.wait()
        if self.reset:
            self.reset()
            self.client_cpu_ns = own_cpu_ns() - self.cpu


class Cached(Trial):
    """pulse-play: a line in, the start time out; its CPU from its clock."""

    def __init__(self, helper):
        super().__init__(pulse_sink)
        self.helper = helper

    def start(self):
        cpu = process_cpu_ns(self.helper.pid)
        self.helper.stdin.write("\n")
        self.helper.stdin.flush()
        start = int(self.helper.stdout.readline())
        self.client_cpu_ns = process_cpu_ns(self.helper.pid) - cpu
        self.client_rss_kib = status_kib(self.helper.pid, "VmHWM")
        return start


def app_play():
    gst.gst_element_set_state(app_playbin, GST_STATE_PLAYING)


def app_stop():
    gst.gst_element_set_state(app_playbin, GST_STATE_NULL)


def app_wait_end():
    message = gst.gst_bus_timed_pop_filtered(app_bus, 10 * 10**9, GST_MESSAGE_EOS | GST_MESSAGE_ERROR)
    if not message:
        raise RuntimeError("the application's playbin did not reach its end")
    gst.gst_mini_object_unref(message)


def service_stop():
    kept_call("StopPlayingClip", "")


TAVRIN_PLAY = "`tavrin play CLIP` (service running), cold"
LIBRARY = "`tavrin_play_clip()` in a running process, cold"
KEPT = "`StartPlayingClip` on a kept sd-bus connection, cold"
TAVRIN_PLAY_WARM = "`tavrin play CLIP` (service running), warm"
LIBRARY_WARM = "`tavrin_play_clip()` in a running process, warm"
KEPT_WARM = "`StartPlayingClip` on a kept sd-bus connection, warm"
SERVICE_WAYS = {KEPT_WARM: KEPT, LIBRARY_WARM: LIBRARY, TAVRIN_PLAY_WARM: TAVRIN_PLAY}  # warm: cold
FLOOR = "sd-bus client program (floor)"
FLOOR_GLIB = "sd-bus client program with GLib (floor)"
APLAY = "`aplay` per clip"
PAPLAY = "`paplay` per clip"
GST_LAUNCH = "`gst-launch-1.0 playbin` per clip"
APP = "the application's own playbin in a running process"
CACHE_KEPT = "sample cache: `pa_context_play_sample` on a kept context"
CACHE_FRESH = "sample cache: `pa_context_play_sample`, a new context per call"
PACTL = "sample cache: `pactl play-sample` per clip"
# Short names for the charts, in the order of the tables.
short_names = {
    KEPT_WARM: "StartPlayingClip, kept connection, warm", LIBRARY_WARM: "tavrin_play_clip(), warm",
    TAVRIN_PLAY_WARM: "tavrin play, warm",
    KEPT: "StartPlayingClip, kept connection, cold", LIBRARY: "tavrin_play_clip(), cold",
    TAVRIN_PLAY: "tavrin play, cold",
    FLOOR: "sd-bus program (floor)", FLOOR_GLIB: "sd-bus + GLib program (floor)",
    CACHE_KEPT: "cache: play_sample, kept context", CACHE_FRESH: "cache: play_sample, new context",
    PACTL: "cache: pactl play-sample", APLAY: "aplay", PAPLAY: "paplay", APP: "own playbin in process",
    GST_LAUNCH: "gst-launch playbin",
}
kinds = {
    KEPT_WARM: lambda: InProcess(service_sink, lambda: kept_call("StartPlayingClip", CLIP), service_stop),
    LIBRARY_WARM: lambda: InProcess(service_sink, lambda: library_call(lib.tavrin_play_clip, CLIP.encode()),
                                    service_stop),
    TAVRIN_PLAY_WARM: lambda: Spawned(service_sink, [args.tavrin, "play", CLIP], cut="tavrin stop"),
    KEPT: lambda: InProcess(service_sink, lambda: kept_call("StartPlayingClip", CLIP), service_stop),
    LIBRARY: lambda: InProcess(service_sink, lambda: library_call(lib.tavrin_play_clip, CLIP.encode()),
                               service_stop),
    TAVRIN_PLAY: lambda: Spawned(service_sink, [args.tavrin, "play", CLIP], cut="tavrin stop"),
    FLOOR: lambda: Spawned(service_sink, [args.floor, CLIP], cut="tavrin stop"),
    FLOOR_GLIB: lambda: Spawned(service_sink, [args.floor_with_glib, CLIP], cut="tavrin stop"),
    CACHE_KEPT: lambda: Cached(cache_kept),
    CACHE_FRESH: lambda: Cached(cache_fresh),
    PACTL: lambda: Spawned(pulse_sink, ["pactl", "play-sample", SAMPLE], env=pulse_env),
    APLAY: lambda: Spawned(aplay_sink, ["aplay", "-q", "-D", "file:FILE=%s,FORMAT=raw" % aplay_sink.path,
                                        clip_path], env=aplay_env, cut="terminate"),
    PAPLAY: lambda: Spawned(pulse_sink, ["paplay", clip_path], env=pulse_env, cut="terminate"),
    APP: lambda: InProcess(app_sink, app_play, app_stop, app_wait_end, app_stop),
    GST_LAUNCH: lambda: Spawned(gst_launch_sink, ["gst-launch-1.0", "-q", "playbin", "uri=file://" + clip_path,
                                                  "audio-sink=" + gst_sink(gst_launch_sink.path)],
                                cut="terminate"),
}


gap_now_ms = gaps_ms[0]  # the gap of the trials under way


def played_to_its_end():
    """A clip started on the kept connection and played to its end: the
    service keeps its sink open for the next start of the same format."""
    service_sink.reset()
    kept_call("StartPlayingClip", CLIP)
    service_sink.samples_end()


def first_byte_ms(make, warm=False):
    """One trial: the time from the start to the first byte at the sink.
    WARM: the start follows the end of a clip played to its end, the gap
    apart, with no stop between (the service's sink kept open); either way
    the trial ends in a stop, which lets the sink go, so that the next
    trial of the service starts cold unless it is a warm one."""
    if warm:
        played_to_its_end()
        time.sleep(gap_now_ms / 1000)
    trial = make()
    trial.sink.reset()
    start = trial.start()
    first = trial.sink.first_byte()
    trial.stop()
    trial.sink.end()
    return (first - start) / 1e6


def format_trial(name):
    return lambda: first_byte_ms(lambda: InProcess(service_sink, lambda: kept_call("StartPlayingClip", name),
                                                   service_stop))


def library_reply_ms():
    service_sink.reset()
    start = time.monotonic_ns()
    library_call(lib.tavrin_play_clip, CLIP.encode())
    replied = time.monotonic_ns()
    service_sink.first_byte()
    service_stop()
    service_sink.end()
    return (replied - start) / 1e6


def metadata_ms():
    start = time.monotonic_ns()
    text = lib.tavrin_get_metadata()
    elapsed = time.monotonic_ns() - start
    if not text:
        raise RuntimeError("GetMetadata failed")
    libc.free(text)
    return elapsed / 1e6


main_trials = {name: (lambda make=make, warm=name in SERVICE_WAYS: first_byte_ms(make, warm))
               for name, make in kinds.items()}
format_trials = {label: format_trial(name) for label, (name, _) in formats.items()}
extra_trials = {"reply": library_reply_ms, "metadata": metadata_ms}

for _ in range(3):  # warm caches: the service, the plugins, the files
    for trial in list(main_trials.values()) + list(format_trials.values()) + list(extra_trials.values()):
        trial()


def trials(table, gap_ms):
    """--rounds rounds of every way in TABLE, GAP_MS apart, each round in an
    order of its own (shuffled, seeded): in a merely rotated order every way
    would always follow the same one, and pay for what that one leaves behind
    (the application's playbin going to NULL in this process, say)."""
    global gap_now_ms
    gap_now_ms = gap_ms
    times = {name: [] for name in table}
    names = list(table)
    order = random.Random(gap_ms)
    for _ in range(args.rounds):
        order.shuffle(names)
        for name in names:
            time.sleep(gap_ms / 1000)
            times[name].append(table[name]())
    return times


by_gap = {}
for index, gap in enumerate(gaps_ms):
    table = dict(main_trials)
    if index == 0:
        table.update(format_trials)
        table.update(extra_trials)
    by_gap[gap] = trials(table, gap)


def peak_rss_kib(make):
    """A spawned client's peak RSS, from GNU time: wait4 here would give
    this process's own, which the child had before its exec."""
    trial, out = make(), os.path.join(work, "time.out")
    trial.command = ["/usr/bin/time", "-f", "%M", "-o", out] + trial.command
    trial.sink.reset()
    trial.start()
    trial.sink.first_byte()
    trial.finish()
    clip_end(trial.sink)
    let_go(trial.sink)
    with open(out) as f:
        return int(f.read().split()[-1])


def clip_end(sink):
    """The end of a clip played to its end: the service keeps its sink (the
    pipe's writer) open after it, the others close theirs."""
    if sink is service_sink:
        sink.samples_end(timeout=30)
    else:
        sink.end(timeout=30)


def let_go(sink):
    """After the service's clips: a stop lets its sink go (the pipe closed),
    so that what follows starts cold and the service idles.  A clip that
    has played to its end is no longer playing, so one is started to be
    stopped once it plays, as a trial stops it."""
    if sink is service_sink:
        sink.reset()
        kept_call("StartPlayingClip", CLIP)
        sink.first_byte()
        service_stop()
        sink.end()


def cpu_per_clip(make):
    """--cpu-plays clips played to their end back to back, each started the
    main gap after the previous one's end (the service keeps its sink open
    in between, the first start of the batch is cold): the client's CPU and
    each daemon's from before the first start to after the last clip's end,
    per clip (ms), and the client's peak RSS."""
    time.sleep(gaps_ms[0] / 1000)
    before = {name: process_cpu_ns(pid) for name, pid in daemons.items()}
    client, rss = 0, None
    for index in range(args.cpu_plays):
        if index:
            time.sleep(gaps_ms[0] / 1000)
        trial = make()
        trial.sink.reset()
        trial.start()
        trial.sink.first_byte()
        trial.finish()
        clip_end(trial.sink)
        client += trial.client_cpu_ns or 0
        rss = trial.client_rss_kib
    row = {name: (process_cpu_ns(pid) - before[name]) / 1e6 / args.cpu_plays for name, pid in daemons.items()}
    let_go(trial.sink)
    if isinstance(make(), Spawned):
        rss = peak_rss_kib(make)
    row["client"] = client / 1e6 / args.cpu_plays
    row["client_rss_kib"] = rss
    row["total"] = sum(row[name] for name in daemons) + row["client"]
    return row


cpu = {name: cpu_per_clip(make) for name, make in kinds.items() if name not in SERVICE_WAYS.values()}


def let_go_cpu_ms():
    """What letting the sink go costs the service, once per idle period: a
    clip played to its end, then the service's CPU from that end until its
    timer has closed the sink (the pipe's writer), less what it takes idle."""
    played_to_its_end()
    before, start = process_cpu_ns(server.pid), time.monotonic()
    service_sink.end(timeout=60)
    return (process_cpu_ns(server.pid) - before) / 1e6, time.monotonic() - start


let_go_ms, let_go_after_s = let_go_cpu_ms()

# The daemons at rest: CPU while idle, and memory after all of the above.
before = {name: process_cpu_ns(pid) for name, pid in daemons.items()}
time.sleep(args.idle_seconds)
idle = {name: (process_cpu_ns(pid) - before[name]) / 1e6 / args.idle_seconds for name, pid in daemons.items()}
memory = {name: {"rss_kib": status_kib(pid, "VmRSS"), "peak_kib": status_kib(pid, "VmHWM")}
          for name, pid in daemons.items()}



def traced_phases(command, env, markers, after=None):
    """Where a process's own time goes: `strace -f -ttt` of --trace-runs runs
    of COMMAND, cut at MARKERS (name, predicate on a system call's text, met
    in this order after the exec): per phase the median ms under strace and
    the median number of the process's system calls in it.  strace makes
    each system call dearer, so the phases with many calls grow most."""
    out = os.path.join(work, "strace.out")
    times, counts, libraries = [[] for _ in markers], [[] for _ in markers], []
    for _ in range(args.trace_runs):
        subprocess.run(["strace", "-f", "-ttt", "-o", out] + command, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if after:
            after()
        with open(out) as f:
            lines = [line.split(None, 2) for line in f if line.strip()]
        calls = [(float(t), text) for pid, t, text in lines if pid == lines[0][0]]
        opened = [text.split('"')[1] for _, text in calls
                  if text.startswith("openat(") and ".so" in text and "= -1" not in text
                  and not text.split('"')[1].endswith("ld.so.cache")]
        libraries.append(len(opened))
        n = 0
        for index, (_, found) in enumerate(markers):
            start = n
            while not found(calls[n][1]):
                n += 1
            times[index].append((calls[n][0] - calls[start][0]) * 1e3)
            counts[index].append(n - start)
    return {"phases": [[name, statistics.median(times[i]), statistics.median(counts[i])]
                       for i, (name, _) in enumerate(markers)],
            "libraries": statistics.median(libraries),
            "library_names": [os.path.basename(path) for path in opened]}


def loader_statistics(command, env=None):
    """The dynamic loader's own account (LD_DEBUG=statistics, untraced): its
    time at start-up (cycles, at the clock /proc/cpuinfo gives) and its
    relocations."""
    run = subprocess.run(command, env=dict(env or os.environ, LD_DEBUG="statistics"), text=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with open("/proc/cpuinfo") as f:
        mhz = float(next(line for line in f if line.startswith("cpu MHz")).split(":")[1])
    stats = {}
    for line in run.stderr.splitlines():
        key, _, value = line.partition(":")[2].partition(":")
        key, words = key.strip(), value.split()
        if key == "total startup time in dynamic loader":
            stats["loader_ms"] = int(words[0]) / mhz / 1e3
        elif key in ("number of relocations", "number of relative relocations"):
            stats.setdefault(key, int(words[0]))
    return stats


def is_call(text):
    return text.startswith("sendmsg(") and "/com/kor" in text  # the path, as far as strace shows it


def is_reply(text):  # a method return; NameAcquired comes first
    return text.startswith("recvmsg(") and 'iov_base="l\\2' in text


startup = {}
tavrin_command = [args.tavrin, "play", CLIP]
aplay_command = kinds[APLAY]().command
# The first is the loader's last call: it unmaps /etc/ld.so.cache once
# every library is in and relocated.
tavrin_markers = [
    ("loading and relocating its libraries", lambda t: t.startswith("munmap(")),
    ("C library, GLib and the program's own start until it opens the bus", lambda t: t.startswith("socket(")),
    ("connecting: authentication and Hello", is_call),
]
startup["tavrin"] = traced_phases(tavrin_command, None, tavrin_markers + [
    ("the call to its reply", is_reply), ("the reply to the exit", lambda t: t.startswith("exit_group("))],
    after=service_stop)
startup["aplay"] = traced_phases(aplay_command, aplay_env, [
    ("loading and relocating its libraries", lambda t: t.startswith("munmap(")),
    ("C library, ALSA's configuration, the file", lambda t: aplay_sink.path in t),
    ("to the first write", lambda t: t.startswith("write(")),
    ("the first write to the exit", lambda t: t.startswith("exit_group("))])
startup["tavrin"]["loader"] = loader_statistics(tavrin_command)
service_stop()
startup["aplay"]["loader"] = loader_statistics(aplay_command, aplay_env)

for helper in (cache_kept, cache_fresh):
    helper.stdin.close()
    helper.wait(timeout=10)
for daemon in (server, pulse):
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=10)
app_stop()
clean_up()

med = statistics.median


def spread(values):
    """Median, p10, p90, min and max."""
    deciles = statistics.quantiles(values, n=10, method="inclusive") if len(values) > 1 else values * 9
    return {"median": med(values), "p10": deciles[0], "p90": deciles[-1], "min": min(values), "max": max(values)}


main_gap = gaps_ms[0]
main = by_gap[main_gap]
result = {
    "rounds": args.rounds,
    "cpu_plays": args.cpu_plays,
    "gap_ms": main_gap,
    "gaps_ms": gaps_ms,
    "short_names": short_names,
    "first_byte": {name: spread(main[name]) for name in kinds},
    "first_byte_by_gap": {str(gap): {name: spread(by_gap[gap][name]) for name in kinds} for gap in gaps_ms},
    "format_first_byte": {label: spread(main[label]) for label in formats},
    "library_reply_ms": med(main["reply"]),
    "metadata_call_ms": med(main["metadata"]),
    "cpu_ms_per_clip": cpu,
    "daemons": list(daemons),
    "idle_cpu_ms_per_s": idle,
    "let_go_cpu_ms": let_go_ms,
    "let_go_after_s": let_go_after_s,
    "warm_ways": SERVICE_WAYS,
    "idle_seconds": args.idle_seconds,
    "memory_kib": memory,
    "alsa_left_out": left_out,
    "startup": startup,
}
first = {name: value["median"] for name, value in result["first_byte"].items()}
result["first_byte_ms"] = first
result["service_added_ms"] = first[LIBRARY] - result["metadata_call_ms"]
# What the tavrin process itself adds before its call goes out: exec,
# loading its libraries, GLib's start-up.
result["process_share_ms"] = first[TAVRIN_PLAY] - first[LIBRARY]
with open(args.out, "w") as f:
    json.dump(result, f, indent=1)

aplay = first[APLAY]
print("### To the first byte\n")
print("Trials %g ms apart, %d of each way:\n" % (main_gap, args.rounds))
print("| from the start of | to the first audio byte at the sink, median ms | p10–p90 | min–max | ratio to aplay |")
print("|:---|---:|---:|---:|---:|")
for name, value in result["first_byte"].items():
    print("| %s | %.2f | %.2f–%.2f | %.2f–%.2f | %.2f |" % (
        name, value["median"], value["p10"], value["p90"], value["min"], value["max"], value["median"] / aplay))
if len(gaps_ms) > 1:
    print()
    print("By the idle gap between trials: median ms, and the ratio to aplay at that gap.\n")
    print("| from the start of | " + " | ".join("%g ms apart" % gap for gap in sorted(gaps_ms)) + " |")
    print("|:---|" + "---:|" * len(gaps_ms))
    for name in kinds:
        cells = []
        for gap in sorted(gaps_ms):
            row = result["first_byte_by_gap"][str(gap)]
            cells.append("%.2f (%.2f×)" % (row[name]["median"], row[name]["median"] / row[APLAY]["median"]))
        print("| %s | %s |" % (name, " | ".join(cells)))
print()
print("![ms to the first byte at the sink, by the way a clip is played](playback.png)")
print()
print("### CPU and memory per clip\n")
print("CPU per clip played to its end (%d clips of each way, %g ms apart), ms: the client's" % (
    args.cpu_plays, main_gap))
print("own and each daemon's over the same plays; peak RSS of the client process. The clips of a way are")
print("played back to back, each started %g ms after the previous one's end, and measured from before" % main_gap)
print("the first start to after the last clip's end: the service keeps its sink open in between, so")
print("its rows are warm starts but for the first of the batch (the names say warm; the floor programs")
print("play the same way). Letting the sink go comes once per idle period, not per clip: after a clip's")
print("end the service took %.2f ms of CPU until its timer closed the sink %.1f s later (the idle" % (
    let_go_ms, let_go_after_s))
print("time between included).\n")
print("| way | client | " + " | ".join(daemons) + " | total | client peak RSS |")
print("|:---|---:|" + "---:|" * len(daemons) + "---:|---:|")
for name, row in cpu.items():
    rss = "%.1f MiB" % (row["client_rss_kib"] / 1024) if row["client_rss_kib"] else "(the calling process)"
    print("| %s | %.2f | %s | **%.2f** | %s |" % (
        name, row["client"], " | ".join("%.2f" % row[d] for d in daemons), row["total"], rss))
print()
print("![CPU per clip, by the way a clip is played](cpu.png)")
print()
print("| daemon | CPU while idle (%.0f s) | RSS after the trials | peak RSS |" % args.idle_seconds)
print("|:---|---:|---:|---:|")
for name in daemons:
    print("| %s | %.3f ms per s | %.1f MiB | %.1f MiB |" % (
        name, idle[name], memory[name]["rss_kib"] / 1024, memory[name]["peak_kib"] / 1024))
print()
print("### Short clips by format\n")
print("Short clips by format (0.5 s, 48 kHz mono, made at bench time), from")
print("`StartPlayingClip` on a kept sd-bus connection to the first byte, trials %g ms apart:\n" % main_gap)
print("| clip | median ms | p10–p90 | min–max |")
print("|:---|---:|---:|---:|")
for label, (name, _) in formats.items():
    value = result["format_first_byte"][label]
    print("| %s (`%s`) | %.2f | %.2f–%.2f | %.2f–%.2f |" % (
        label, name, value["median"], value["p10"], value["p90"], value["min"], value["max"]))
print()
print("### The service\n")
print("| the service | |")
print("|:---|---:|")
print("| `tavrin_play_clip()`: call to reply, median | %.2f ms |" % result["library_reply_ms"])
print("| `tavrin_get_metadata()`: a whole round trip, median | %.2f ms |" % result["metadata_call_ms"])
print("| added by the service between the call and the first byte (at most) | %.2f ms |" % result["service_added_ms"])
print("| the `tavrin` process's own share: `tavrin play` minus `tavrin_play_clip()` | %.2f ms |" %
      result["process_share_ms"])
print()
print("### Where the time of a process goes\n")
connection = first[LIBRARY] - first[KEPT]
glib = first[FLOOR_GLIB] - first[FLOOR]
bare = first[FLOOR] - first[LIBRARY]
own = first[TAVRIN_PLAY] - first[FLOOR_GLIB]
print("`tavrin play` takes %.2f ms to the first byte where spawning `aplay` takes %.2f. Untraced, the" % (
    first[TAVRIN_PLAY], aplay))
print("ways above split the process's share (%.2f ms, `tavrin play` minus `tavrin_play_clip()`):\n" %
      result["process_share_ms"])
print("| part of `tavrin play`'s time | ms | from |")
print("|:---|---:|:---|")
print("| starting a process that makes the call on sd-bus: fork, exec, loading libsystemd, its start | %.2f |"
      " the sd-bus program minus `tavrin_play_clip()` |" % bare)
print("| loading GLib (which the library needs for its messages) | %.2f | the sd-bus program with GLib minus"
      " without |" % glib)
print("| what `tavrin` itself adds to such a program (its other libraries, its start, its watchdog) | %.2f |"
      " `tavrin play` minus the sd-bus program with GLib |" % own)
print("| of `tavrin_play_clip()`: a fresh connection (authentication, Hello: two round trips) | %.2f |"
      " `tavrin_play_clip()` minus `StartPlayingClip` on a kept connection |" % connection)
print("| the call, the service and the first byte | %.2f | `StartPlayingClip` on a kept connection |" %
      first[KEPT])
print()
print("Where the time of a process goes, from its exec (strace -f -ttt, median of %d runs of each;" % args.trace_runs)
print("strace makes every system call dearer, so the figures are larger than untraced ones and the")
print("phases with many calls grow most):\n")
print("| program | phase | ms under strace | system calls |")
print("|:---|:---|---:|---:|")
for program, profile in startup.items():
    for name, ms, calls in profile["phases"]:
        print("| `%s` | %s | %.2f | %d |" % (program, name, ms, calls))
print()
print("| program | shared objects opened | dynamic loader at start-up, untraced (LD_DEBUG=statistics) | relocations |")
print("|:---|---:|---:|---:|")
for program, profile in startup.items():
    loader = profile["loader"]
    print("| `%s` | %d | %.2f ms | %d + %d relative |" % (
        program, profile["libraries"], loader.get("loader_ms", float("nan")),
        loader.get("number of relocations", 0), loader.get("number of relative relocations", 0)))
print()
for program, profile in startup.items():
    print("`%s` opens %s." % (program, ", ".join(profile["library_names"])))
ours, theirs = startup["tavrin"], startup["aplay"]
print()
print("So `tavrin play` is %.2f ms behind `aplay`, and the process's start is where: a program that" % (
    first[TAVRIN_PLAY] - aplay))
print("makes the one call on sd-bus takes %.2f ms to start before its connection, GLib adds %.2f and" % (bare, glib))
print("`tavrin` itself %.2f, where `aplay` does all of its work, ALSA's configuration included, in" % own)
systemd_own = [n for n in ours["library_names"]
               if not n.startswith(("libtavrin", "libglib", "libpcre2", "libc.", "libm.", "libstdc++", "libgcc"))]
print("%.2f ms. `tavrin` opens %d shared objects, %d of them libsystemd and what it links (%s)," % (
    aplay, ours["libraries"], len(systemd_own), ", ".join(systemd_own)))
print("where `aplay` opens %d, and makes" % theirs["libraries"])
print("%d system calls before its own start against `aplay`'s %d. The dynamic loader's own work" % (
    ours["phases"][0][2], theirs["phases"][0][2]))
print("(relocation, symbol look-up) is small untraced, %.2f ms against %.2f; the rest of the start is" % (
    ours["loader"].get("loader_ms", float("nan")), theirs["loader"].get("loader_ms", float("nan"))))
print("the exec, mapping and faulting in those objects and their initialisers. Then the fresh")
print("connection (%.2f ms) and the service's share (%.2f ms on a kept connection) come on top." % (
    connection, first[KEPT]))
