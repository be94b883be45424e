// Errors as values for the backend: Result<T, E> holds either a value or an error.
// A small stand-in for std::expected, which the toolchain's C++20 library lacks.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

template <class E>
struct Unexpected {
  E error;
};

// fail(e) converts to any Result<T, E> holding the error e.
template <class E>
Unexpected<std::decay_t<E>> fail(E &&e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T &v) : v_(std::in_place_index<0>, v) {}
  Result(T &&v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { assert(ok()); return std::get<0>(v_); }
  const T &value() const & { assert(ok()); return std::get<0>(v_); }
  T &&value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T &&operator*() && { return std::move(*this).value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  E &error() & { assert(!ok()); return std::get<1>(v_); }
  const E &error() const & { assert(!ok()); return std::get<1>(v_); }
  E &&error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(std::move(u.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E &error() & { assert(failed_); return err_; }
  const E &error() const & { assert(failed_); return err_; }
  E &&error() && { assert(failed_); return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

}  // namespace vorn
