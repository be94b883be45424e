// The script the shell puts into every page it shows, before the page's own scripts run: the
// page's way to call commands, its message channels and its drag regions.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::shell {

// The name of the script message handler the page posts commands to.
inline constexpr const char *kMessageHandler = "vornShell";

// Channel ids of this page load start after first_channel_id - 1, so that no id is used twice in
// one process across page loads.
std::string page_script(uint64_t first_channel_id);

}  // namespace vorn::shell
