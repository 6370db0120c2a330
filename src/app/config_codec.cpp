// The configuration file's text form. Reading walks the parser's events
// instead of building a JSON tree: members must be applied one by one in
// file order (exact key first, then any letter case; null keeps the value;
// the last occurrence wins), and a tree keeps only one value per key.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>

#include "app/config.h"
#include "base/json.h"

namespace ovry::app {
namespace {

struct Field {
  std::string_view key;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
};

// File order.
const Field kFields[] = {
    {"serverAddr", &Config::ServerAddr, nullptr},
    {"password", &Config::Password, nullptr},
    {"sni", &Config::SNI, nullptr},
    {"insecure", nullptr, &Config::Insecure},
    {"localAddr", &Config::LocalAddr, nullptr},
    {"httpLocalAddr", &Config::HTTPLocalAddr, nullptr},
    {"mode", &Config::Mode, nullptr},
    {"systemProxy", nullptr, &Config::SystemProxy},
    {"tunMode", nullptr, &Config::TUNMode},
    {"autoStart", nullptr, &Config::AutoStart},
    {"dashboardAddr", &Config::DashboardAddr, nullptr},
};

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

const Field* findField(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : kFields) {
    if (equalFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

using JsonEc = boost::json::error_code;

// Parser events -> Config. A wrong value type is remembered, not raised at
// once, so that a syntax error later in the text still takes precedence.
class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Handler(Config& cfg) : cfg_(cfg) {}

  const std::optional<std::string>& typeError() const { return typeError_; }

  bool on_document_begin(JsonEc&) { return true; }
  bool on_document_end(JsonEc&) { return true; }

  bool on_object_begin(JsonEc&) {
    if (depth_ > 0) mistyped("an object");
    else topLevelIsObject_ = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, JsonEc&) { return closeContainer(); }
  bool on_array_begin(JsonEc&) {
    mistyped("an array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, JsonEc&) { return closeContainer(); }

  bool on_key_part(boost::json::string_view s, std::size_t, JsonEc&) {
    if (atMemberLevel()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, JsonEc&) {
    if (atMemberLevel()) {
      key_.append(s.data(), s.size());
      field_ = findField(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, JsonEc&) {
    if (wantsText()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, JsonEc&) {
    if (wantsText()) {
      text_.append(s.data(), s.size());
      cfg_.*(field_->text) = std::move(text_);
      text_.clear();
      field_ = nullptr;
    } else {
      mistyped("a string");
    }
    return true;
  }

  bool on_number_part(boost::json::string_view, JsonEc&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, JsonEc&) { return mistyped("a number"); }
  bool on_uint64(std::uint64_t, boost::json::string_view, JsonEc&) { return mistyped("a number"); }
  bool on_double(double, boost::json::string_view, JsonEc&) { return mistyped("a number"); }

  bool on_bool(bool b, JsonEc&) {
    if (depth_ == 1 && field_ && field_->flag) {
      cfg_.*(field_->flag) = b;
      field_ = nullptr;
      return true;
    }
    return mistyped("a boolean");
  }

  bool on_null(JsonEc&) {
    field_ = nullptr;  // null keeps whatever the member holds
    return true;
  }

  bool on_comment_part(boost::json::string_view, JsonEc&) { return true; }
  bool on_comment(boost::json::string_view, JsonEc&) { return true; }

 private:
  // Keys directly inside the top-level object.
  bool atMemberLevel() const { return depth_ == 1 && topLevelIsObject_; }
  bool wantsText() const { return depth_ == 1 && field_ && field_->text; }

  bool closeContainer() {
    --depth_;
    if (depth_ == 1) field_ = nullptr;  // a nested value of a member has ended
    return true;
  }

  // A value of the wrong type where it matters: for a known member, or the
  // document itself. Values of unknown members and below are ignored.
  bool mistyped(const char* found) {
    if (depth_ == 0) {
      remember(fmt::format("the configuration must be a JSON object, found {}", found));
    } else if (depth_ == 1 && field_) {
      remember(fmt::format("config member \"{}\": expected {}, found {}", field_->key,
                           field_->text ? "a string" : "true or false", found));
      field_ = nullptr;
    }
    return true;
  }

  void remember(std::string msg) {
    if (!typeError_) typeError_ = std::move(msg);
  }

  Config& cfg_;
  int depth_ = 0;
  bool topLevelIsObject_ = false;
  const Field* field_ = nullptr;
  std::string key_;
  std::string text_;
  std::optional<std::string> typeError_;
};

}  // namespace

Result<Config> decodeConfig(std::string_view content) {
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return makeError(content.empty() ? "the configuration file is empty"
                                     : "the configuration file holds only blanks");
  }
  Config cfg = DefaultConfig();
  boost::json::parse_options opt;
  // Nesting only matters inside members this program ignores; the parser
  // recurses, so keep its depth modest.
  opt.max_depth = 200;
  boost::json::basic_parser<Handler> parser(opt, cfg);
  JsonEc ec;
  const size_t used = parser.write_some(false, content.data(), content.size(), ec);
  // The parser stops after one complete value; anything but blanks after it
  // means the text is not a single JSON value.
  size_t at = used;
  if (!ec && used < content.size()) {
    at = content.find_first_not_of(" \t\r\n", used);
    if (at != std::string_view::npos) ec = boost::json::error::extra_data;
  }
  if (ec) {
    if (ec == boost::json::error::incomplete) return makeError("unexpected end of JSON input");
    std::string_view seen = content.substr(0, std::min(at, content.size()));
    const size_t line = 1 + static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n'));
    const size_t lineStart = seen.rfind('\n');
    const size_t column = 1 + (lineStart == std::string_view::npos ? seen.size() : seen.size() - lineStart - 1);
    return errorf("invalid JSON at line {}, column {}: {}", line, column, ec.message());
  }
  if (parser.handler().typeError()) return makeError(*parser.handler().typeError());
  return cfg;
}

std::string encodeConfig(const Config& cfg) {
  boost::json::object o;
  for (const auto& f : kFields) {
    if (f.text) o[f.key] = cfg.*(f.text);
    else o[f.key] = cfg.*(f.flag);
  }
  return jsonWriteIndented(o);
}

}  // namespace ovry::app
