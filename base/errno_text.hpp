// What the system says of an errno value, for the backend's error texts.
// Header-only like the rest of base/, so each layer words a failed call the same way.
#pragma once

#include <cstring>
#include <string>

namespace vorn {

inline std::string errno_text(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace vorn
