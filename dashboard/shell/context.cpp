// Semantic versions as the package record holds them, and window lookup by label.
// Parsing is strict: three numbers without leading zeros, then optional "-pre" and "+build".
#include "dashboard/shell/context.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace vorn::shell {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool number(std::string_view s, uint64_t &out) {
  // "0" passes and "01" does not. Digits alone are not enough: 18446744073709551616 is one past
  // the 64-bit range, so from_chars reports an error and the number is refused.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool identifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  // The index runs one past the last character so that the end closes an identifier just as a dot
  // does; "a..b" and "a." both fail on an empty one.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
      continue;
    }
    char c = s[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The pieces are views into s, which must outlive them. Empty pieces are kept, so "1..2" gives
// three and an empty text gives one; number() is what refuses an empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++)
    if (i == s.size() || s[i] == '.') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

}  // namespace

Result<SemVer, std::string> SemVer::parse(std::string_view text) {
  auto bad = [&] { return fail("not a semantic version: \"" + std::string(text) + "\""); };
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain a dash: in "1.0.0+a-b" the search for a
  // pre-release would otherwise split inside it.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1))) return bad();
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (!identifiers(pre)) return bad();
    // Leading zeros are refused only in all-digit identifiers of the pre-release: "-01" fails,
    // while "-01a" and "+001" pass.
    for (std::string_view id : split_dots(pre))
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad();
    v.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> nums = split_dots(rest);
  if (nums.size() != 3 || !number(nums[0], v.major) || !number(nums[1], v.minor) || !number(nums[2], v.patch))
    return bad();
  return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer &o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // With at least one side empty, false orders before true: 1.0.0-a against 1.0.0 compares false
  // with true and is less; two empty ones are equal.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  std::vector<std::string_view> a = split_dots(pre), b = split_dots(o.pre);
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    // Parsed numbers have no leading zeros, so the longer one is larger and equal lengths compare
    // as text. "9" is below "10" by length, and no digit count can overflow.
    if (an && bn)
      c = a[i].size() != b[i].size() ? a[i].size() <=> b[i].size() : a[i].compare(b[i]) <=> 0;
    else if (an != bn)
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    else
      c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  // Every shared identifier was equal, so the one with more of them is greater: "alpha" is below
  // "alpha.1".
  return a.size() <=> b.size();
}

// The first record wins if a label repeats. The pointer refers into config.windows and is
// invalidated when that vector reallocates.
const WindowConfig *AppContext::window(std::string_view label) const {
  for (const WindowConfig &w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace vorn::shell
