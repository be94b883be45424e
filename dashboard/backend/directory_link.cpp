// The directory's WebSocket link: one task on a strand of the runtime that connects within a
// time limit, runs one reader and one writer over the stream, and retries 2 s after each loss.
#include "dashboard/backend/directory_link.hpp"

// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cctype>
#include <charconv>

#include "document-store/model/cbor.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;
using Strand = asio::strand<rt::Executor>;

// Everything but the atomics is touched on the strand only.
struct LinkState {
  LinkState(Strand s, std::string e, std::shared_ptr<DirectoryQueue> q, std::shared_ptr<RpcClient> c,
            std::shared_ptr<std::atomic<bool>> f)
      : strand(s), endpoint(std::move(e)), queue(std::move(q)), client(std::move(c)), connected(std::move(f)),
        wake(s), pause(s) {}

  Strand strand;
  std::string endpoint;
  std::shared_ptr<DirectoryQueue> queue;
  std::shared_ptr<RpcClient> client;
  std::shared_ptr<std::atomic<bool>> connected;
  asio::steady_timer wake;   // the writer sleeps on it while the queue is empty
  asio::steady_timer pause;  // the pause between attempts, and the wait for the reader's end
  std::atomic<bool> stopped{false};

  // The attempt under way, so that a stop or the connect limit can break into it.
  tcp::resolver *resolver = nullptr;
  WsStream *ws = nullptr;
  bool connecting = false;
  bool link_down = false;    // the reader or the writer has failed; the other stops too
  bool reader_done = false;

  void break_in() {
    if (resolver != nullptr) resolver->cancel();
    if (ws != nullptr) beast::get_lowest_layer(*ws).close();
  }
};

namespace {

constexpr auto kForever = asio::steady_timer::time_point::max();

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Wakes whoever sleeps on the timer; a timer nobody waits on ignores it.
void nudge(asio::steady_timer &timer) { timer.cancel(); }

rt::Task<void> sleep_on(asio::steady_timer &timer, asio::steady_timer::time_point until) {
  boost::system::error_code ec;
  timer.expires_at(until);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Replies in: every binary message that decodes goes to the request client; everything else is
// dropped. Ends at the first read failure, a close message or the end of the stream.
rt::Task<void> read_replies(std::shared_ptr<LinkState> s, WsStream &ws) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (ws.got_binary()) {
      auto data = buffer.cdata();
      auto item = decode_cbor(ByteView(static_cast<const uint8_t *>(data.data()), data.size()));
      if (item) rpc_client_handle_incoming(*s->client, *item);
    }
    buffer.consume(buffer.size());
  }
  s->link_down = true;
  beast::get_lowest_layer(ws).close();
  nudge(s->wake);
  s->reader_done = true;
  nudge(s->pause);
}

// Requests out, in queue order, each as one binary message. A request whose call has already
// given up is dropped here, so that a publication the user was told had failed never happens.
rt::Task<void> write_requests(std::shared_ptr<LinkState> s, WsStream &ws) {
  while (!s->link_down && !s->stopped) {
    auto entry = s->queue->pop();
    if (!entry) {
      co_await sleep_on(s->wake, kForever);
      continue;
    }
    if (!rpc_client_waiting(*s->client, entry->id)) continue;
    boost::system::error_code ec;
    co_await ws.async_write(asio::buffer(entry->bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  s->link_down = true;
  beast::get_lowest_layer(ws).close();
}

rt::Task<void> serve(std::shared_ptr<LinkState> s, WsStream &ws) {
  s->link_down = false;
  s->reader_done = false;
  s->connected->store(true);
  ws.binary(true);
  asio::co_spawn(s->strand, read_replies(s, ws), asio::detached);
  co_await write_requests(s, ws);
  // The stream is closed; the reader's pending read ends with it.
  while (!s->reader_done) co_await sleep_on(s->pause, kForever);
  s->connected->store(false);
}

// One attempt: connect within the limit, then serve until the link is lost.
rt::Task<void> attempt(std::shared_ptr<LinkState> s) {
  auto url = parse_ws_url(s->endpoint);
  if (!url) co_return;
  tcp::resolver resolver(s->strand);
  WsStream ws(s->strand);
  asio::steady_timer limit(s->strand);
  s->resolver = &resolver;
  s->ws = &ws;
  s->connecting = true;
  limit.expires_after(DIRECTORY_CONNECT_LIMIT);
  limit.async_wait([s](boost::system::error_code ec) {
    if (!ec && s->connecting) s->break_in();
  });

  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(url->host, url->port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !s->stopped) {
    co_await beast::get_lowest_layer(ws).async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec && !s->stopped) {
    auto limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
    limits.handshake_timeout = DIRECTORY_CONNECT_LIMIT;
    ws.set_option(limits);
    co_await ws.async_handshake(url->host_header, url->target, asio::redirect_error(asio::use_awaitable, ec));
  }
  s->connecting = false;
  s->resolver = nullptr;
  limit.cancel();
  if (!ec && !s->stopped) co_await serve(s, ws);
  s->ws = nullptr;
}

rt::Task<void> link_task(std::shared_ptr<LinkState> s) {
  while (!s->stopped) {
    co_await attempt(s);
    if (s->stopped) break;
    co_await sleep_on(s->pause, asio::steady_timer::clock_type::now() + DIRECTORY_RETRY_PAUSE);
  }
  s->queue->close();
}

}  // namespace

Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail(std::string("not a URL"));
  if (!equals_ignoring_case(url.substr(0, sep), "ws")) return fail("unsupported scheme " + std::string(url.substr(0, sep)));
  std::string_view rest = url.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return fail(std::string("user information is not supported"));

  WsUrl out;
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string("unclosed IPv6 literal"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(std::string("junk after IPv6 literal"));
      port = after.substr(1);
      if (port.empty()) return fail(std::string("empty port"));
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return fail(std::string("empty port"));
  }
  if (host.empty()) return fail(std::string("no host"));
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
      return fail("bad port " + std::string(port));
  }
  out.host = std::string(host);
  out.port = port.empty() ? "80" : std::string(port);
  out.host_header = std::string(authority);
  out.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return out;
}

DirectoryLinkOwner::~DirectoryLinkOwner() {
  state->stopped = true;
  state->queue->close();
  asio::post(state->strand, [s = state] {
    s->break_in();
    nudge(s->wake);
    nudge(s->pause);
  });
}

std::shared_ptr<DirectoryLinkOwner> spawn_directory_link(std::string endpoint, std::shared_ptr<DirectoryQueue> queue,
                                                         std::shared_ptr<RpcClient> client,
                                                         std::shared_ptr<std::atomic<bool>> connected) {
  Strand strand = asio::make_strand(rt::Runtime::global().executor());
  auto state = std::make_shared<LinkState>(strand, std::move(endpoint), queue, std::move(client), std::move(connected));
  // The waker may run on any thread: it only posts to the strand, and holds no strong reference.
  std::weak_ptr<LinkState> weak = state;
  queue->set_waker([weak, strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) nudge(s->wake);
    });
  });
  asio::co_spawn(strand, link_task(state), asio::detached);
  return std::make_shared<DirectoryLinkOwner>(std::move(state));
}

}  // namespace vorn::dashboard
