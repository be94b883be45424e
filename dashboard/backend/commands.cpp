// The bodies of "webui_log", "rpc_init" and "rpc_send": each takes what it needs from the command
// and the managed RpcBridge, calls the app base once and settles the page's call with the outcome.
#include "dashboard/backend/commands.hpp"

#include <array>
#include <utility>

#include "app-base/rpc_bridge.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

namespace {

// A page's message channel as the app base sends replies on it.
class PageChannel final : public appbase::ReplyChannel {
 public:
  explicit PageChannel(shell::Channel channel) : channel_(std::move(channel)) {}
  Result<void, std::string> send(Bytes message) override { return channel_.send(std::move(message)); }

 private:
  shell::Channel channel_;
};

appbase::CommandBody body_of(shell::Body &body) {
  if (auto *raw = std::get_if<shell::Bytes>(&body)) return std::move(*raw);
  return std::move(std::get<shell::Json>(body));
}

void settle(const shell::Answer &answer, const Result<void, std::string> &outcome) {
  if (outcome) {
    answer.resolve(nullptr);
  } else {
    answer.reject(outcome.error());
  }
}

// The managed bridge; without one the command is rejected here.
std::shared_ptr<appbase::RpcBridge> bridge_of(const shell::Command &c) {
  auto bridge = c.app->state<appbase::RpcBridge>();
  if (!bridge) c.answer.reject("no RpcBridge in the managed state for " + c.name);
  return bridge;
}

rt::Task<void> webui_log_body(shell::Command c) {
  settle(c.answer, appbase::webui_log(body_of(c.body)));
  co_return;
}

rt::Task<void> rpc_init_body(shell::Command c) {
  auto bridge = bridge_of(c);
  if (!bridge) co_return;
  auto channel = c.channel_arg("channel");
  if (!channel) {
    c.answer.reject(channel.error());
    co_return;
  }
  bridge->init(std::make_shared<PageChannel>(std::move(*channel)));
  c.answer.resolve(nullptr);
}

rt::Task<void> rpc_send_body(shell::Command c) {
  auto bridge = bridge_of(c);
  if (!bridge) co_return;
  settle(c.answer, bridge->send(body_of(c.body)));
}

}  // namespace

bool invoke_handler(shell::Command &command) {
  using Body = rt::Task<void> (*)(shell::Command);
  static constexpr std::array<std::pair<std::string_view, Body>, 3> bodies = {{
      {"webui_log", webui_log_body},
      {"rpc_init", rpc_init_body},
      {"rpc_send", rpc_send_body},
  }};
  for (const auto &[name, body] : bodies) {
    if (command.name == name) {
      rt::spawn(body(std::move(command)));
      return true;
    }
  }
  return false;
}

}  // namespace vorn::dashboard
