#pragma once
// A small list of header fields: names compare without regard to ASCII case,
// insertion order is kept, and a name may repeat. The session copies it to
// and from the HTTP/3 field lists (where names travel in lower case).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovry::hy2 {

bool equalFoldAscii(std::string_view a, std::string_view b);

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Replaces every earlier value of the field; the field keeps the position
  // of its first occurrence (or goes to the end when new).
  void set(std::string_view name, std::string_view value);
  // Appends one more value.
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // The first value of the field; nullopt when absent (an empty value is
  // present).
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace ovry::hy2
