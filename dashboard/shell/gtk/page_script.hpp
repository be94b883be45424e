// The script the shell puts into every page it shows, before the page's own scripts run: the
// page's way to call commands, its message channels, its drag regions, and word of the page
// changing under a pointer at rest.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::shell {

// The name of the script message handler the page posts commands to.
inline constexpr const char *kMessageHandler = "vornShell";
// The one the script posts to when what lies under a pointer at rest has changed; it carries nothing.
inline constexpr const char *kPointerHandler = "vornPointer";

// Channel ids of this page load start after first_channel_id - 1, so that no id is used twice in
// one process across page loads.
std::string page_script(uint64_t first_channel_id);

}  // namespace vorn::shell
