// Feeds arbitrary file contents to the configuration reader. Whatever it
// accepts must survive a write and a second read unchanged, and a password
// value must be either returned or refused, never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"
#include "platform/secret.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A folder that does not exist: opening a sealed value then fails without
  // creating or reading any real key.
  ovry::platform::setSecretKeyDir("/nonexistent/ovry-config-fuzz-keys");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = ovry::app::decodeConfig(in);
  if (!cfg) return 0;
  auto again = ovry::app::decodeConfig(ovry::app::encodeConfig(*cfg));
  if (!again || !(*again == *cfg)) std::abort();
  (void)ovry::app::revealPassword(cfg->Password);
  return 0;
}
