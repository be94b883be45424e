// One write-rule violation: the document path it concerns (possibly empty) and its message.
// The write-rule validator produces lists of these; the store's Validation error carries them.
#pragma once

#include <string>

namespace vorn {

struct ValidationError {
  std::string path;
  std::string message;
  bool operator==(const ValidationError &) const = default;
};

}  // namespace vorn
