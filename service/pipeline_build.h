// Building a playback's pipeline, on the loop's thread: every element made,
// added and linked as far as it can be while in NULL, so nothing here opens
// a sink or waits on one (the pipeline's thread does that; playback.h).
#ifndef TAVRIN_CLIP_SERVICE_PIPELINE_BUILD_H
#define TAVRIN_CLIP_SERVICE_PIPELINE_BUILD_H

#include <memory>
#include <string>

#include <gst/gst.h>

#include "playback.h"

// A file's pipeline: fdsrc on `fd` (taken over, closed with the playback)
// into decodebin, whose audio is linked to the output once it is found.
// nullptr and why not in `error` when it cannot be made.
std::shared_ptr<playback> build_file(int fd, const std::string &sink_description,
                                     std::string &error);

// A pipeline for samples of `caps` in memory, in NULL, with no samples yet:
// appsrc, and the output, linked once the sink is open.
std::shared_ptr<playback> build_memory(GstCaps *caps, const std::string &sink_description,
                                       std::string &error);

// Why `description` cannot be the sink, or "" when it can.
std::string sink_problem(const std::string &description);

#endif
