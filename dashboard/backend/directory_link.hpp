// The one WebSocket link to the directory service: the URL it dials, and the task that connects,
// carries queued requests out and replies in, and reconnects 2 s after every failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dashboard/backend/directory_client.hpp"

namespace vorn::dashboard {

// Connecting (resolve, TCP connect and opening handshake) ends after this, and counts as failed.
inline constexpr std::chrono::seconds DIRECTORY_CONNECT_LIMIT{10};
// The fixed pause after every failed attempt and every lost link.
inline constexpr std::chrono::seconds DIRECTORY_RETRY_PAUSE{2};

// What a ws URL dials and asks for.
struct WsUrl {
  std::string host;         // for the resolver: an IPv6 literal without its brackets
  std::string port;         // "80" when the URL names none
  std::string host_header;  // the URL's host[:port], as written
  std::string target;       // path and query; "/" when the URL has no path
};

// Only "ws" (any letter case): there is no TLS. Fails with the reason for other schemes, a
// missing host, user information, or a port that is not 1..65535.
Result<WsUrl, std::string> parse_ws_url(std::string_view url);

struct LinkState;

// Held by every DirectoryClient copy; when the last one goes the link stops and the queue
// refuses further requests.
struct DirectoryLinkOwner {
  explicit DirectoryLinkOwner(std::shared_ptr<LinkState> s) : state(std::move(s)) {}
  ~DirectoryLinkOwner();
  DirectoryLinkOwner(const DirectoryLinkOwner &) = delete;
  DirectoryLinkOwner &operator=(const DirectoryLinkOwner &) = delete;
  std::shared_ptr<LinkState> state;
};

// Starts the link task on the global runtime, detached.
std::shared_ptr<DirectoryLinkOwner> spawn_directory_link(std::string endpoint, std::shared_ptr<DirectoryQueue> queue,
                                                         std::shared_ptr<RpcClient> client,
                                                         std::shared_ptr<std::atomic<bool>> connected);

}  // namespace vorn::dashboard
