// The ways of making one call on the clip service that the benchmark
// compares: through the library, and written directly on sd-bus, GDBus and
// libdbus, each with a fresh connection per call or with one kept open.
#ifndef TAVRIN_BENCH_CLIENTS_H
#define TAVRIN_BENCH_CLIENTS_H

#include <memory>
#include <string>
#include <vector>

namespace bench {

class client {
public:
  virtual ~client() = default;
  // One call; the reply's string length, or -1 on failure.
  virtual long call(const char *member, const char *clip) = 0;
};

struct client_kind {
  const char *name;
  const char *label; // for tables and charts
  std::unique_ptr<client> (*make)();
};

// In the order the tables list them; the second is the yardstick.
const std::vector<client_kind> &client_kinds();
const client_kind *find_client(const std::string &name);

} // namespace bench

#endif
