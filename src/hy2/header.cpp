/*
 * Implements the case-insensitive, order-keeping header list; every lookup is a linear scan that
 * compares names with ASCII-only folding.
 */
#include "hy2/header.h"

#include <algorithm>

namespace ovry::hy2 {

namespace {
// Only A–Z fold; every other byte, non-ASCII included, compares exactly, whatever the locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Example: [A:1, b:2, a:3] with set("a", "x") gives [A:x, b:2]; the kept entry keeps its original
// spelling.
void Header::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalFoldAscii(f.name, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->value.assign(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return equalFoldAscii(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFoldAscii(f.name, name); });
}

// The view points into the stored field, so a later change to the header may leave it dangling.
std::optional<std::string_view> Header::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFoldAscii(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (equalFoldAscii(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

}  // namespace ovry::hy2
