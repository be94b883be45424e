// The one UTF-8 validity check of the backend, shared by the CBOR reader, the JSON form and
// the SQLite storage so that all three accept and refuse exactly the same texts.
#pragma once

#include <string_view>

namespace vorn {

// Well-formed UTF-8 only: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view s);

}  // namespace vorn
