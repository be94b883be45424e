// The page's three commands: the dispatcher the shell calls for every command the page issues,
// and the bodies it starts on the task runtime.
#pragma once

#include "dashboard/shell/gtk/app.hpp"

namespace vorn::dashboard {

// "webui_log", "rpc_init" and "rpc_send", matched byte for byte: the command moves into its body,
// started as a task of the runtime that nobody joins. Any other name is left to the shell.
bool invoke_handler(shell::Command &command);

}  // namespace vorn::dashboard
