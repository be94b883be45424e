// The dashboard's own values for the shell: window "main", the page's command grants, the
// package record, and the embedded page and icon, all from constants.
#pragma once

#include <string>

#include "base/result.hpp"
#include "dashboard/shell/context.hpp"

namespace vorn::dashboard {

// The identifier naming the per-user data and configuration folders.
inline constexpr const char *kAppIdentifier = "vorn-dashboard";

// Reads no file and no environment variable. Fails only if one of its constant texts does not
// parse (the version, a window pattern), which the caller treats as fatal.
Result<shell::AppContext, std::string> build_app_context(shell::AssetTable assets);

}  // namespace vorn::dashboard
