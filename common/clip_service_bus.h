/* Where the clip service answers on the system bus: its well-known name, its
 * object and its interface.  String literals, so that C and C++ can use them
 * and join them with other text.  The library (src/method_call.h) and the
 * tests spell them for themselves on purpose: the library stands on its own,
 * and a change here cannot pass the tests unnoticed. */
#ifndef TAVRIN_TOOLS_CLIP_SERVICE_BUS_H
#define TAVRIN_TOOLS_CLIP_SERVICE_BUS_H

#define CLIP_SERVICE_BUS_NAME "com.korvel.Tavrin"
#define CLIP_SERVICE_OBJECT_PATH "/com/korvel/Tavrin"
#define CLIP_SERVICE_INTERFACE "com.korvel.Tavrin"

#endif
