#pragma once
// The routing policy: for each proxied connection, whether its destination goes
// through the tunnel or is dialled directly, by the user's mode and, in the
// smart mode, by the built-in mainland-China address and domain lists.

#include <fmt/format.h>

#include <string_view>

namespace ovry::route {

// Values are fixed: the controller stores them in an atomic and other values
// may reach Decide, where they act as the smart mode.
enum Mode : int {
  ModeGlobal = 0,  // everything through the tunnel
  ModeSmart = 1,   // mainland-China destinations direct, the rest tunnelled
  ModeDirect = 2,  // everything direct
};

enum Decision : int {
  ViaTunnel = 0,
  ViaDirect = 1,
};

// "global", "smart", "direct", or "unknown" for any other value.
std::string_view String(Mode mode);

// `host` is the destination's host part without port or brackets: a name as
// the client sent it, or an address literal. Never resolves a name. The first
// call loads the built-in lists (thread-safe; later calls only read).
Decision Decide(std::string_view host, Mode mode);

}  // namespace ovry::route

template <>
struct fmt::formatter<ovry::route::Mode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ovry::route::Mode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ovry::route::String(m), ctx);
  }
};
