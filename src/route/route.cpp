/*
 * Maps a destination host and mode to tunnel or direct: global and direct decide at once; any
 * other mode checks address literals against the IP tables, other hosts against the domain lists.
 */
#include "route/route.h"

#include "route/ip_address.h"
#include "route/lists.h"

namespace ovry::route {

std::string_view String(Mode mode) {
  switch (mode) {
    case ModeGlobal:
      return "global";
    case ModeSmart:
      return "smart";
    case ModeDirect:
      return "direct";
  }
  return "unknown";
}

Decision Decide(std::string_view host, Mode mode) {
  // Runs before the mode checks, so the first call in any mode builds the tables.
  ensureLoaded();
  if (mode == ModeGlobal) return ViaTunnel;
  if (mode == ModeDirect) return ViaDirect;
  if (auto ip = parseIpAddress(host)) return isCNIP(*ip) ? ViaDirect : ViaTunnel;
  return isCNDomain(host) ? ViaDirect : ViaTunnel;
}

}  // namespace ovry::route
