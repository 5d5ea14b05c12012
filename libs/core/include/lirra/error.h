// Error values with a chain of context lines, and Result<T>.
//
// Every fallible operation returns a Result. An Error holds its lines from the
// outermost (what a caller shows) down to the root cause. No exception crosses
// a module boundary; code that talks to throwing libraries catches and converts.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lirra {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { lines_.push_back(std::move(message)); }

  // Wraps this error under a new outermost context line.
  Error context(std::string outer) const& {
    Error e;
    e.lines_.reserve(lines_.size() + 1);
    e.lines_.push_back(std::move(outer));
    e.lines_.insert(e.lines_.end(), lines_.begin(), lines_.end());
    return e;
  }
  Error context(std::string outer) && {
    lines_.insert(lines_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost line: the only text shown to a user.
  const std::string& message() const {
    static const std::string empty;
    return lines_.empty() ? empty : lines_.front();
  }
  // All lines, outermost first.
  const std::vector<std::string>& chain() const { return lines_; }
  // "outer: inner: root", for diagnostics.
  std::string full() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += ": ";
      out += lines_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context line to a failure; passes a success through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(err_).context(std::move(outer));
  }

 private:
  Error err_;
  bool failed_ = false;
};

inline Result<void> Ok() { return {}; }

// The operating system's text for an errno value ("No such file or directory").
std::string os_error_text(int err);

}  // namespace lirra

// Returns the error of `expr` from the enclosing function, else continues.
#define LIRRA_TRY_VOID(expr)                         \
  do {                                               \
    auto lirra_try_r_ = (expr);                      \
    if (!lirra_try_r_.ok()) return std::move(lirra_try_r_).error(); \
  } while (0)

#define LIRRA_CONCAT_INNER(a, b) a##b
#define LIRRA_CONCAT(a, b) LIRRA_CONCAT_INNER(a, b)

// auto x = value of `expr`, or return its error from the enclosing function.
#define LIRRA_TRY(decl, expr) LIRRA_TRY_IMPL(LIRRA_CONCAT(lirra_try_, __LINE__), decl, expr)
#define LIRRA_TRY_IMPL(tmp, decl, expr)                   \
  auto tmp = (expr);                                      \
  if (!tmp.ok()) return std::move(tmp).error();           \
  decl = std::move(tmp).value()
