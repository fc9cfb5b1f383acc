// The process behind a connection to the accessibility bus, as the bus tells.

#include "platform/linux/AtSpiAccessibility_Internals.h"

namespace pellum::lnx {

Task<Status> AtSpiInternals::processOf(Ask& a, const std::string& name, long* pid) {
  if (auto known = processes.find(name); known != processes.end()) {
    *pid = known->second;
    co_return Status::success;
  }
  Reply reply;
  Status s = co_await query(a, kDaemon, kDaemonPath, kDaemon, "GetConnectionUnixProcessID",
                            g_variant_new("(s)", name.c_str()), "(u)", &reply);
  if (s != Status::success) co_return s;
  guint32 found = 0;
  g_variant_get(reply.body(), "(u)", &found);
  // Connections come and go over a session; the ones gone are forgotten as they go, and all
  // now and then.
  if (processes.size() >= kMaxProcessesKept) processes.clear();
  *pid = processes[name] = static_cast<long>(found);
  co_return Status::success;
}

// Whether any connection to the accessibility bus belongs to the process.
Task<Status> AtSpiInternals::processOnBus(Ask& a, long pid, bool* on) {
  Reply reply;
  Status s = co_await query(a, kDaemon, kDaemonPath, kDaemon, "ListNames", nullptr, "(as)", &reply);
  if (s != Status::success) co_return s;
  std::vector<std::string> names;
  {
    const gchar** list = nullptr;
    g_variant_get(reply.body(), "(^a&s)", &list);
    for (const gchar** n = list; n != nullptr && *n != nullptr; ++n) names.emplace_back(*n);
    g_free(list);
  }
  *on = false;
  for (const auto& n : names) {
    if (n.empty() || n[0] != ':') continue;  // well-known names stand for unique ones
    long owner = 0;
    s = co_await processOf(a, n, &owner);
    if (s == Status::failure) continue;  // it left meanwhile
    if (s != Status::success) co_return s;
    *on = *on || owner == pid;
  }
  co_return Status::success;
}

}  // namespace pellum::lnx
