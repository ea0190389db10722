// The clip service's bus object: com.korvel.Tavrin's three methods on
// /com/korvel/Tavrin, answered from the service's state, and what ends the
// loop when the bus goes.
#ifndef TAVRIN_CLIP_SERVICE_CLIP_OBJECT_H
#define TAVRIN_CLIP_SERVICE_CLIP_OBJECT_H

#include <functional>
#include <string>

#include "service_state.h"

// Puts the object and the disconnect filter on `state.bus`; sd-bus's code
// when it cannot.
int publish_clip_object(service_state &state);

// A start still waiting for its reply fails, saying why.
void fail_pending_start(service_state &state, const std::string &why);

// Stops what starts or plays; a start still waiting for its reply fails.
// `closed` runs once the sink has let go of it.
void stop_current(service_state &state, const std::string &why,
                  std::function<void()> closed = nullptr);

#endif
