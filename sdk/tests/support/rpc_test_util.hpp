// Helpers for the SDK tests: short CborItem builders, a readable print form for
// failure messages, and a thread-safe sink that keeps what it was given.
#pragma once

#include <initializer_list>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "sdk/message_sink.hpp"

namespace vorn {

// Diagnostic form close to CBOR's own: {"ack": 1, "data": ["ok"]}.
inline void print_item(const CborItem &item, std::ostream &os) {
  switch (item.kind()) {
    case CborKind::Integer: {
      Int128 v = item.as_integer();
      if (v < 0) {
        os << '-';
        v = -v;
      }
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
      } while (v != 0);
      os << digits;
      break;
    }
    case CborKind::Bytes: os << "h'" << item.as_bytes().size() << " bytes'"; break;
    case CborKind::Float: os << item.as_float(); break;
    case CborKind::Text: os << '"' << item.as_text() << '"'; break;
    case CborKind::Bool: os << (item.as_bool() ? "true" : "false"); break;
    case CborKind::Null: os << "null"; break;
    case CborKind::Tag:
      os << item.as_tag().number << '(';
      if (item.as_tag().item) print_item(*item.as_tag().item, os);
      os << ')';
      break;
    case CborKind::Array: {
      os << '[';
      const char *sep = "";
      for (const auto &e : item.as_array()) {
        os << sep;
        print_item(e, os);
        sep = ", ";
      }
      os << ']';
      break;
    }
    case CborKind::Map: {
      os << '{';
      const char *sep = "";
      for (const auto &e : item.as_map()) {
        os << sep;
        print_item(e.key, os);
        os << ": ";
        print_item(e.value, os);
        sep = ", ";
      }
      os << '}';
      break;
    }
  }
}

inline void PrintTo(const CborItem &item, std::ostream *os) { print_item(item, *os); }

namespace test {

inline CborItem T(std::string s) { return CborItem::text(std::move(s)); }
inline CborItem I(Int128 v) { return CborItem::integer(v); }
inline CborItem A(std::initializer_list<CborItem> items) { return CborItem::array(CborArray(items)); }
// A map in the given entry order; keys may be of any kind.
inline CborItem M(std::initializer_list<std::pair<CborItem, CborItem>> entries) {
  CborMap m;
  for (const auto &[k, v] : entries) m.push_back({k, v});
  return CborItem::map(std::move(m));
}

inline CborItem ack(uint64_t id, CborItem data) { return M({{T("ack"), I(id)}, {T("data"), std::move(data)}}); }
inline CborItem sig(uint64_t id, CborItem data) { return M({{T("sig"), I(id)}, {T("data"), std::move(data)}}); }
inline CborItem fin(uint64_t id) { return M({{T("fin"), I(id)}}); }
inline CborItem err(uint64_t id, Int128 code, std::string msg) {
  return M({{T("err"), I(id)}, {T("data"), M({{T("code"), I(code)}, {T("msg"), T(std::move(msg))}})}});
}

// A call's result as one comparable line: "ok <item>" (or "ok" for a result without a value),
// "err <display text>".
template <class V>
std::string outcome(const Result<V, SdkError> &r) {
  std::ostringstream os;
  if (!r) {
    os << "err " << r.error().display();
  } else if constexpr (std::is_same_v<V, CborItem>) {
    os << "ok ";
    print_item(*r, os);
  } else {
    os << "ok";
  }
  return os.str();
}

// Keeps every message it is given; can be told to fail its sends (after keeping them).
class Capture {
 public:
  MessageSink sink(bool failing = false) {
    return [this, failing](const CborItem &m) -> SendResult {
      std::lock_guard lock(mu_);
      got_.push_back(m);
      if (failing) return fail(SdkError::io("Broken pipe"));
      return {};
    };
  }
  std::vector<CborItem> take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<CborItem> got_;
};

}  // namespace test
}  // namespace vorn
