/* pulse-play: a sound server's sample cache as bench/playback.py measures it.
 *
 *   pulse-play upload SERVER NAME RAW_FILE RATE CHANNELS
 *       uploads RAW_FILE (s16le samples) into the server's cache as NAME
 *   pulse-play kept SERVER NAME
 *   pulse-play fresh SERVER NAME
 *       for each line on stdin, plays NAME from the cache and prints the
 *       CLOCK_MONOTONIC time (ns) taken just before the play started: on one
 *       context kept for the whole run ("kept"), or on a context made,
 *       connected and freed per line ("fresh").  Each line is answered once
 *       the server has acknowledged the play. */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *program = "pulse-play";

/* Does not return, which callers rely on to skip their own cleanup. Pass the context only when the
   failure set its error code; with NULL the message ends in "failed". */
static void die(const char *what, pa_context *context) {
  fprintf(stderr, "%s: %s: %s\n", program, what,
          context ? pa_strerror(pa_context_errno(context)) : "failed");
  exit(1);
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  /* Widened before multiplying, so 5 s and 250 ns give 5000000250 whatever the width of time_t. */
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Iterates LOOP until *DONE is set. */
static void run_until(pa_mainloop *loop, const int *done) {
  /* The flag is set by callbacks that run inside pa_mainloop_iterate on this same thread, so a
     plain int is enough. The 1 makes each iteration sleep until something happens. */
  while (!*done)
    if (pa_mainloop_iterate(loop, 1, NULL) < 0)
      die("main loop", NULL);
}

/* Stays installed after the connection is ready, so a server lost during a play or upload ends the
   program instead of leaving run_until waiting. */
static void on_state(pa_context *context, void *userdata) {
  int *ready = userdata;
  switch (pa_context_get_state(context)) {
  case PA_CONTEXT_READY:
    *ready = 1;
    break;
  case PA_CONTEXT_FAILED:
  case PA_CONTEXT_TERMINATED:
    die("connecting", context);
  default:
    break;
  }
}

static pa_context *connect_to(pa_mainloop *loop, const char *server) {
  /* Static because on_state keeps this address after the function has returned. */
  static int ready;
  /* Without the reset, a second connection would find the 1 left by the first and be used before
     it is ready. */
  ready = 0;
  pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "pulse-play");
  if (!context)
    die("pa_context_new", NULL);
  pa_context_set_state_callback(context, on_state, &ready);
  /* With autospawn off, an absent server is an error rather than a reason to start one. */
  if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0)
    die("pa_context_connect", context);
  run_until(loop, &ready);
  return context;
}

static void disconnect(pa_context *context) {
  /* Must come first: disconnecting moves the context to TERMINATED, which on_state treats as a
     failure and exits. */
  pa_context_set_state_callback(context, NULL, NULL);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

static void on_success(pa_context *context, int success, void *userdata) {
  if (!success)
    die("the server refused", context);
  *(int *)userdata = 1;
}

static void play(pa_mainloop *loop, pa_context *context, const char *name) {
  /* Can live on the stack, since run_until does not return before on_success has written to it. */
  int done = 0;
  pa_operation *operation =
      pa_context_play_sample(context, name, NULL, PA_VOLUME_NORM, on_success, &done);
  if (!operation)
    die("pa_context_play_sample", context);
  run_until(loop, &done);
  pa_operation_unref(operation);
}

/* Shared by the two stream callbacks and upload_raw, which owns it; left counts the bytes not yet
   written. */
struct upload {
  FILE *file;
  size_t left;
  int done;
};

static void on_writable(pa_stream *stream, size_t wanted, void *userdata) {
  struct upload *upload = userdata;
  while (wanted > 0 && upload->left > 0) {
    char buffer[65536];
    /* Each piece is the smallest of the request, the buffer and the rest. With wanted 100000 and
       left 80000, the pieces are 65536 and 14464. */
    size_t n = wanted < sizeof buffer ? wanted : sizeof buffer;
    n = n < upload->left ? n : upload->left;
    if (fread(buffer, 1, n, upload->file) != n)
      die("reading the samples", NULL);
    if (pa_stream_write(stream, buffer, n, NULL, 0, PA_SEEK_RELATIVE) < 0)
      die("pa_stream_write", pa_stream_get_context(stream));
    upload->left -= n;
    wanted -= n;
  }
  if (upload->left == 0) {
    /* Removes the callback so that a further request cannot finish the upload twice. The server's
       answer then moves the stream to TERMINATED. */
    pa_stream_set_write_callback(stream, NULL, NULL);
    pa_stream_finish_upload(stream);
  }
}

static void on_stream_state(pa_stream *stream, void *userdata) {
  struct upload *upload = userdata;
  switch (pa_stream_get_state(stream)) {
  /* For an upload this is the normal end, unlike TERMINATED on a context. */
  case PA_STREAM_TERMINATED:
    upload->done = 1;
    break;
  case PA_STREAM_FAILED:
    die("uploading", pa_stream_get_context(stream));
  default:
    break;
  }
}

static void upload_raw(pa_mainloop *loop, pa_context *context, const char *name, const char *path,
                       int rate, int channels) {
  struct upload upload = {.file = fopen(path, "rb")};
  if (!upload.file || fseek(upload.file, 0, SEEK_END) != 0)
    die(path, NULL);
  /* The size is announced when connecting, ahead of the data, so it is found by seeking to the
     end. */
  upload.left = (size_t)ftell(upload.file);
  rewind(upload.file);
  pa_sample_spec spec = {
      .format = PA_SAMPLE_S16LE, .rate = (uint32_t)rate, .channels = (uint8_t)channels};
  /* The stream's name becomes the sample's name in the cache, the one play() asks for later. */
  pa_stream *stream = pa_stream_new(context, name, &spec, NULL);
  if (!stream)
    die("pa_stream_new", context);
  /* Both callbacks are set before connecting so that no state change or write request is missed. */
  pa_stream_set_state_callback(stream, on_stream_state, &upload);
  pa_stream_set_write_callback(stream, on_writable, &upload);
  if (pa_stream_connect_upload(stream, upload.left) < 0)
    die("pa_stream_connect_upload", context);
  run_until(loop, &upload.done);
  pa_stream_unref(stream);
  fclose(upload.file);
}

static void serve(pa_mainloop *loop, const char *server, const char *name, int kept) {
  pa_context *context = kept ? connect_to(loop, server) : NULL;
  char line[64];
  /* The line's content is ignored. fgets takes at most 63 characters at a time, so a longer line
     counts as several requests. */
  while (fgets(line, sizeof line, stdin)) {
    /* Taken before connecting, so in fresh mode the connection's cost falls after this time. */
    long long start = now_ns();
    if (!kept)
      context = connect_to(loop, server);
    play(loop, context, name);
    if (!kept)
      disconnect(context);
    /* Flushed per line because a pipe is block buffered and a caller waiting for its answer would
       get none. */
    if (printf("%lld\n", start) < 0 || fflush(stdout) != 0)
      die("writing", NULL);
  }
  if (kept)
    disconnect(context);
}

int main(int argc, char **argv) {
  pa_mainloop *loop = pa_mainloop_new();
  if (!loop)
    die("pa_mainloop_new", NULL);
  if (argc == 7 && strcmp(argv[1], "upload") == 0) {
    pa_context *context = connect_to(loop, argv[2]);
    /* Text that is not a number becomes 0, which pa_stream_new rejects. */
    upload_raw(loop, context, argv[3], argv[4], atoi(argv[5]), atoi(argv[6]));
    disconnect(context);
  } else if (argc == 4 && (strcmp(argv[1], "kept") == 0 || strcmp(argv[1], "fresh") == 0)) {
    serve(loop, argv[2], argv[3], strcmp(argv[1], "kept") == 0);
  } else {
    fprintf(stderr,
            "usage: %s upload SERVER NAME RAW_FILE RATE CHANNELS\n"
            "       %s kept|fresh SERVER NAME\n",
            program, program);
    return 2;
  }
  /* Both branches have released their contexts by now, as the loop must outlive them. */
  pa_mainloop_free(loop);
  return 0;
}
