/*
 * Turns the settings into the file's form and back, with the password sealed on disk. LoadConfig
 * reads and decodes the file, then reveals the password; SaveConfig seals the password into a copy
 * and writes that. The Config in memory therefore holds the plain password, and the file holds the
 * prefix plus the sealed bytes in base64. The base64 helpers here serve only that password form.
 */
#include "app/config.h"

#include "platform/files.h"
#include "platform/secret.h"

namespace ovry::app {
namespace {

// Standard base64 with padding. Decoding is strict (no blanks, canonical
// padding) so a damaged value fails here with a plain message.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  // Every started 3-byte group becomes 4 characters, e.g. 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the shifted
  // group.
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // One or two bytes are left over: one byte gives two characters and "==" (e.g. "M" becomes
    // "TQ=="), two bytes give three characters and "=".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += rest == 2 ? kB64[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Result<std::string> base64Decode(std::string_view in) {
  // Padding is required, so any length that is not a multiple of 4 fails; empty input decodes to
  // an empty string.
  if (in.size() % 4 != 0) return makeError("not valid base64");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is only recognised in the last group; a '=' anywhere else reaches b64Value, which
    // returns -1, so the decode fails.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = b64Value(in[i + static_cast<size_t>(k)]);
      if (v[k] < 0) return makeError("not valid base64");
    }
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    // The four 6-bit values fill 24 bits, first character highest, and are then split into up to
    // three bytes.
    unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // Bits below the last whole byte must be zero in canonical text.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return makeError("not valid base64");
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.LocalAddr = "127.0.0.1:1080";
  c.HTTPLocalAddr = "127.0.0.1:1081";
  c.Mode = "smart";
  c.SystemProxy = true;
  c.DashboardAddr = "127.0.0.1:8089";
  return c;
}

std::vector<std::string> Config::Validate() const {
  std::vector<std::string> issues;
  if (ServerAddr.empty()) issues.emplace_back("缺少 server 地址（例如 hy2.example.com:36712）");
  if (Password.empty()) issues.emplace_back("缺少 password");
  if (LocalAddr.empty()) issues.emplace_back("缺少 local SOCKS5 监听地址");
  return issues;
}

Result<std::string> protectPassword(std::string_view plain) {
  // An empty password stays visible as "": nothing to hide, and the default
  // file keeps its known size.
  if (plain.empty()) return std::string();
  auto sealed = platform::protectSecret(plain);
  if (!sealed) return sealed.error();
  std::string out(kProtectedPasswordPrefix);
  // The sealed bytes may be any binary, so base64 turns them into text that fits in a JSON string.
  out += base64Encode(*sealed);
  return out;
}

Result<std::string> revealPassword(std::string_view stored) {
  // Only values that start with the exact prefix count as sealed; everything else, including any
  // text that merely resembles sealed data, is returned unchanged.
  if (stored.substr(0, kProtectedPasswordPrefix.size()) != kProtectedPasswordPrefix) {
    return std::string(stored);  // written by an older version in the clear
  }
  auto sealed = base64Decode(stored.substr(kProtectedPasswordPrefix.size()));
  // A damaged base64 body is reported here, before any attempt is made to unseal it.
  if (!sealed) return errorf("protected value is damaged: {}", sealed.error());
  return platform::unprotectSecret(*sealed);
}

Result<Config> LoadConfig(const std::filesystem::path& path) {
  auto content = platform::readWholeFile(path);
  if (!content) {
    // Only a not-found error falls back to the defaults; any other read error is returned to the
    // caller.
    if (platform::isNotFound(content.error())) return DefaultConfig();
    return content.error();
  }
  auto cfg = decodeConfig(*content);
  if (!cfg) return cfg.error();
  auto password = revealPassword(cfg->Password);
  if (!password) return errorf("config member \"password\": {}", password.error());
  cfg->Password = std::move(*password);
  return cfg;
}

Result<void> SaveConfig(const std::filesystem::path& path, const Config& cfg) {
  auto stored = protectPassword(cfg.Password);
  if (!stored) return errorf("config member \"password\": {}", stored.error());
  // The password is sealed in a copy, so the caller's Config keeps its plain password.
  Config out = cfg;
  out.Password = std::move(*stored);
  return platform::writePrivateFile(path, encodeConfig(out));
}

}  // namespace ovry::app
