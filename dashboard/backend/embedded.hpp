// What the build compiles into the program: the page's built files and the default window icon.
// Both functions are generated into the build tree by vorn-embed.
#pragma once

#include "dashboard/shell/assets.hpp"
#include "dashboard/shell/context.hpp"

namespace vorn::dashboard {

shell::AssetTable embedded_assets();
shell::Icon default_window_icon();

}  // namespace vorn::dashboard
