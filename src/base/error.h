#pragma once
// Error values that carry their whole road: a full text plus an optional cause.
// Wrapping reads like Go's fmt.Errorf("resolve %s: %w", ...), and an error kind
// can be found anywhere along the chain with findKind<K>().

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace ovry {

class Error;

// One link of an error chain. Kinds derive from this and override text() and,
// when they wrap another error, unwrap().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string text() const = 0;
  virtual const Error* unwrap() const { return nullptr; }
};

// A shared, immutable error. A default-constructed Error means "no error".
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> d) : detail_(std::move(d)) {}

  explicit operator bool() const { return detail_ != nullptr; }
  bool ok() const { return detail_ == nullptr; }

  // The full text, including the texts of every wrapped cause.
  std::string message() const { return detail_ ? detail_->text() : std::string(); }
  // The next error along the chain, or null.
  const Error* cause() const { return detail_ ? detail_->unwrap() : nullptr; }
  const ErrorDetail* detail() const { return detail_.get(); }

  // Identity comparison: the same error object (like Go's == on error values).
  bool sameAs(const Error& o) const { return detail_ == o.detail_; }

  template <class K, class... A>
  static Error make(A&&... args) {
    return Error(std::make_shared<const K>(std::forward<A>(args)...));
  }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// Finds the first link of kind K along the chain (the error itself first).
template <class K>
const K* findKind(const Error& e) {
  for (const Error* cur = &e; cur && *cur; cur = cur->cause()) {
    if (auto* k = dynamic_cast<const K*>(cur->detail())) return k;
  }
  return nullptr;
}

// True when `target` (by identity) is anywhere along the chain of `e`.
bool errorIs(const Error& e, const Error& target);

// A plain text error without cause.
class TextError : public ErrorDetail {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// An error whose text was formatted around an inner error (the %w of Go).
class WrappedError : public ErrorDetail {
 public:
  WrappedError(std::string t, Error cause) : text_(std::move(t)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  const Error* unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

// An operating-system or library error code (Asio, std::filesystem, ...).
// Boost's code type is kept because it compares with both Asio's and the
// standard library's codes.
class CodeError : public ErrorDetail {
 public:
  explicit CodeError(boost::system::error_code ec) : ec_(ec) {}
  std::string text() const override;
  boost::system::error_code code() const { return ec_; }

 private:
  boost::system::error_code ec_;
};

Error makeError(std::string text);
Error fromErrorCode(boost::system::error_code ec);
inline Error fromErrorCode(std::error_code ec) { return fromErrorCode(boost::system::error_code(ec)); }
// Finds an error code anywhere along the chain; an empty code when none.
boost::system::error_code findErrorCode(const Error& e);

namespace detail {
template <class T>
void pickCause(Error& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out && v) out = v;
  }
}
}  // namespace detail

// errorf("resolve {}: {}", host, err): formats like {fmt}; an Error argument
// prints as its full text and the first one becomes the cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  (detail::pickCause(cause, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (cause) return Error::make<WrappedError>(std::move(text), std::move(cause));
  return Error::make<TextError>(std::move(text));
}

// Value or error. Converts implicitly from both, so functions can
// `return value;` or `return err;`.
template <class T>
class [[nodiscard]] Result {
 public:
  // Empty results hold an error; Asio needs the default for a task that
  // ended by an exception.
  Result() : v_(std::in_place_index<1>, Error::make<TextError>("no result")) {}
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or an empty Error when this holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  Error error() const { return e_; }

 private:
  Error e_;
};

}  // namespace ovry

template <>
struct fmt::formatter<ovry::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ovry::Error& e, Ctx& ctx) const {
    std::string s = e.message();
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
