// The directory link against the Python double on loopback: the URL it dials, its handshake,
// the connected flag through losses and retries, the frames it sends and the replies it drops.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/backend/directory_client.hpp"
#include "dashboard/backend/directory_link.hpp"
#include "dashboard/backend/tests/support/directory_double.hpp"
#include "document-store/model/cbor.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::dashboard {
namespace directory_link_test {

namespace {

using namespace vorn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the link from outside: the double records each accept, handshake, frame and close with
// its own clock, and the tests wait for those events in turn while watching the client's connected
// flag. Calls block until a reply or their timeout, so they run on other threads while the test
// thread plays the service. Before that, URL parsing and the choice of endpoint are checked
// without any connection. Many tests first wait for the connected flag, so that the request they
// look for travels over a link that is up.
std::string dialed(std::string_view url) {
  auto r = parse_ws_url(url);
  if (!r) return "refused";
  return r->host + " " + r->port + " " + r->host_header + " " + r->target;
}

TEST(WsUrl, WhatEachUrlDialsAndWhichAreRefused) {
  const std::pair<const char *, const char *> cases[] = {
      {"ws://127.0.0.1:8765", "127.0.0.1 8765 127.0.0.1:8765 /"},
      {"ws://dir.example/find?q=1#top", "dir.example 80 dir.example /find?q=1"},
      {"WS://h:1/", "h 1 h:1 /"},
      {"ws://h?q", "h 80 h /?q"},
      {"ws://[::1]:9/p", "::1 9 [::1]:9 /p"},
      {"wss://127.0.0.1:8765", "refused"},
      {"http://127.0.0.1:8765", "refused"},
      {"", "refused"},
      {"127.0.0.1:8765", "refused"},
      {"ws://", "refused"},
      {"ws://:80/", "refused"},
      {"ws://h:", "refused"},
      {"ws://h:0", "refused"},
      {"ws://h:65536", "refused"},
      {"ws://h:8o", "refused"},
      {"ws://user@h", "refused"},
      {"ws://[::1", "refused"},
  };
  for (const auto &[url, want] : cases) EXPECT_EQ(dialed(url), want) << url;
}

TEST(DirectoryEndpoint, TheEnvironmentWhenSetAndValidElseTheDefault) {
  const char *saved = getenv("DIRECTORY");
  // Copied because the pointer from getenv may no longer hold after setenv or unsetenv.
  std::string kept = saved ? saved : "";
  unsetenv("DIRECTORY");
  std::string fallback = directory_endpoint();
  EXPECT_TRUE(parse_ws_url(fallback)) << fallback;
  // An empty value counts as set and is returned as it is, not replaced by the default. Bytes that
  // are not UTF-8 give the default.
  const std::pair<const char *, std::string> cases[] = {
      {"ws://10.1.2.3:99/x", "ws://10.1.2.3:99/x"},
      {"", ""},
      {"ws://\xff\xfe", fallback},
  };
  for (const auto &[value, want] : cases) {
    setenv("DIRECTORY", value, 1);
    EXPECT_EQ(directory_endpoint(), want) << value;
  }
  // The environment belongs to the whole process, so later tests would see a value left here. An
  // unset variable has to become unset again, as an empty one means something else.
  if (saved) setenv("DIRECTORY", kept.c_str(), 1);
  else unsetenv("DIRECTORY");
}

// Looks every 10 ms and once more after the deadline, for a change during the last sleep. A flag
// that flips and returns between two looks goes unseen; after a loss the link pauses for about two
// seconds, which is long enough to be caught.
bool wait_flag(const DirectoryClient &c, bool want, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (c.connected->load() == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return c.connected->load() == want;
}

// Header names are compared in lower case, so the name has to be passed in lower case. The first
// match wins.
std::string header(const nlohmann::json &handshake, std::string name) {
  for (const auto &h : handshake["headers"]) {
    std::string k = h[0];
    // The cast to unsigned char comes first because tolower is undefined for negative values.
    for (auto &ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (k == name) return h[1];
  }
  return "<none>";
}

// Seconds between two events on the double's clock.
double gap(const DoubleEvent &from, const DoubleEvent &to) { return to.body["t"].get<double>() - from.body["t"].get<double>(); }

TEST(DirectoryLink, SilentServerIsLeftAfterTheLimitThenTheLinkFollowsTheServer) {
  DirectoryDouble d("silent");
  ASSERT_GT(d.port(), 0);
  DirectoryClient c = start_directory_client(d.url());

  // The event is recorded once the request has been read, though this mode never answers it, so
  // the flag must still be down.
  auto first = d.wait_for("handshake", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body["line"], "GET / HTTP/1.1");
  EXPECT_EQ(header(first->body, "host"), "127.0.0.1:" + std::to_string(d.port()));
  EXPECT_EQ(header(first->body, "upgrade"), "websocket");
  EXPECT_EQ(header(first->body, "sec-websocket-version"), "13");
  EXPECT_EQ(header(first->body, "sec-websocket-protocol"), "<none>");
  EXPECT_FALSE(c.connected->load()) << "connected before the handshake was answered";

  // Only later handshakes are answered; the first stays without an answer until the link gives it
  // up.
  d.handshake_mode("ok");
  // Generous waits for a loaded machine; the gaps are measured on the double's clock.
  auto second = d.wait_for("handshake", 20s);
  ASSERT_TRUE(second) << "a server that never answers the handshake holds the link for good";
  // The bounds fit a limit of about ten seconds for the handshake plus the two-second pause before
  // the next attempt, 12 seconds in all.
  EXPECT_GT(gap(*first, *second), 11.5);
  EXPECT_LT(gap(*first, *second), 13.5);
  ASSERT_TRUE(wait_flag(c, true, 5s));

  d.close_connection();
  auto closed = d.wait_for("closed", 5s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(wait_flag(c, false, 2s));
  auto third = d.wait_for("handshake", 8s);
  ASSERT_TRUE(third);
  // After an established connection is lost only the pause applies, not the handshake limit, so
  // the gap is about two seconds.
  EXPECT_GT(gap(*closed, *third), 1.5);
  EXPECT_LT(gap(*closed, *third), 4.0);
  EXPECT_TRUE(wait_flag(c, true, 5s));
}

TEST(DirectoryLink, RefusedHandshakeIsRetriedEveryTwoSeconds) {
  DirectoryDouble d("400");
  ASSERT_GT(d.port(), 0);
  DirectoryClient c = start_directory_client(d.url());
  std::vector<DoubleEvent> attempts;
  for (int i = 0; i < 3; i++) {
    auto h = d.wait_for("handshake", 8s);
    ASSERT_TRUE(h) << "attempt " << i;
    attempts.push_back(*h);
    EXPECT_FALSE(c.connected->load());
  }
  // Both gaps have the same bounds, so a pause that doubled after each refusal would fail at the
  // second gap with about four seconds.
  for (size_t i = 1; i < attempts.size(); i++) {
    EXPECT_GT(gap(attempts[i - 1], attempts[i]), 1.5);
    EXPECT_LT(gap(attempts[i - 1], attempts[i]), 3.0);
  }
}

TEST(DirectoryLink, EndpointsItCannotUseNeverReachTheServer) {
  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  std::string port = std::to_string(d.port());
  // Holds every client until the end of the test, so that each link has the whole wait in which to
  // dial.
  std::vector<DirectoryClient> clients;
  for (std::string url : {"wss://127.0.0.1:" + port, std::string(), "http://127.0.0.1:" + port})
    clients.push_back(start_directory_client(url));
  // Waits for a bare TCP accept, not a handshake, and for longer than the two-second pause, so a
  // second attempt would show as well.
  EXPECT_FALSE(d.wait_for("accept", 2500ms));
  for (const auto &c : clients) EXPECT_FALSE(c.connected->load());
}

// A call made on another thread; its outcome line once it ends.
std::future<std::string> call_async(const DirectoryClient &c, std::string op, CborItem args) {
  // The thread takes its own copies of the client pointer, the operation and the arguments. A
  // future from std::async waits in its destructor, so a test that ends early still waits for its
  // open calls.
  return std::async(std::launch::async, [client = c.client, op, args] { return outcome(rpc_call(*client, op, args)); });
}

TEST(DirectoryWire, MaskedBinaryRequestsInKeyOrderWithIdsThatSurviveReconnection) {
  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  DirectoryClient c = start_directory_client(d.url());
  ASSERT_TRUE(wait_flag(c, true, 5s));

  auto first = call_async(c, "time", A({}));
  // The first frame is awaited before the second call starts; otherwise the two threads could take
  // ids 1 and 2 in either order.
  auto f1 = d.next_binary(5s);
  auto second = call_async(c, "directory.find", A({T("abc")}));
  auto f2 = d.next_binary(5s);
  ASSERT_TRUE(f1 && f2);
  // Opcode 2 is a binary frame, and WebSocket requires a client to mask what it sends.
  for (const auto *f : {&f1->body, &f2->body}) {
    EXPECT_EQ((*f)["opcode"], 2);
    EXPECT_EQ((*f)["masked"], true);
    EXPECT_EQ((*f)["fin"], true);
  }
  // {"op": "time", "args": [], "id": 1} written out by hand, and read back by cbor2.
  EXPECT_EQ(f1->body["hex"], "a3626f706474696d6564617267738062696401");
  EXPECT_EQ(f2->body["item"].dump(), R"({"map":[["op","directory.find"],["args",["abc"]],["id",2]]})");
  // Answered in reverse order, so the results are right only if replies are matched by id and not
  // by arrival.
  d.reply(ack(2, T("found")));
  d.reply(ack(1, I(77)));
  EXPECT_EQ(first.get(), "ok 77");
  EXPECT_EQ(second.get(), "ok \"found\"");

  d.close_connection();
  // The fall has to be seen first, or the wait for true could be met by the old connection.
  ASSERT_TRUE(wait_flag(c, false, 2s));
  ASSERT_TRUE(wait_flag(c, true, 5s));
  auto third = call_async(c, "time", A({}));
  auto f3 = d.next_binary(5s);
  ASSERT_TRUE(f3);
  // The id goes on from 2 to 3, so the count belongs to the client and not to one connection.
  EXPECT_EQ(f3->body["item"].dump(), R"({"map":[["op","time"],["args",[]],["id",3]]})");
  d.reply(ack(3, I(78)));
  EXPECT_EQ(third.get(), "ok 78");
}

// Depth counts the arrays, the innermost empty one included: 1 gives [] and 3 gives [[[]]].
CborItem nested_arrays(int depth) {
  CborItem item = CborItem::array();
  for (int i = 1; i < depth; i++) item = CborItem::array({std::move(item)});
  return item;
}

TEST(DirectoryWire, RepliesItCannotReadLeaveTheirCallsToTimeOutAndTheLinkUp) {
  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  DirectoryClient c = start_directory_client(d.url());
  ASSERT_TRUE(wait_flag(c, true, 5s));

  struct Case {
    const char *name;
    int opcode;
    Bytes payload;  // empty: the ack built below
    int data_depth;
    std::string want;
  };
  // The ack map is one level itself: 255 levels of data make 256 in all, the most that is read.
  std::vector<Case> cases = {
      {"text frame", 1, Bytes{'{', '}'}, 0, "err request timed out after 15s"},
      {"not CBOR", 2, Bytes{0xa1, 0x63, 0x61}, 0, "err request timed out after 15s"},
      {"257 levels", 2, {}, 256, "err request timed out after 15s"},
      {"256 levels", 2, {}, 255, "ok [[...]]"},
  };
  std::vector<std::future<std::string>> calls;
  std::vector<uint64_t> ids;
  // All requests go out before any reply, so the three timeouts run side by side and take about 15
  // seconds together instead of 45. Taking each request off the wire before the next call ties its
  // id to its case.
  for (size_t i = 0; i < cases.size(); i++) {
    calls.push_back(call_async(c, "directory.find", A({T(cases[i].name)})));
    auto req = d.next_request(5s);
    ASSERT_TRUE(req) << cases[i].name;
    ids.push_back(static_cast<uint64_t>(req->get("id")->as_integer()));
  }
  for (size_t i = 0; i < cases.size(); i++) {
    Bytes payload = cases[i].payload;
    if (payload.empty()) payload = encode_cbor(ack(ids[i], nested_arrays(cases[i].data_depth)));
    d.send_frame(cases[i].opcode, payload);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    std::string got = calls[i].get();
    if (cases[i].want == "ok [[...]]") {
      // Looks only at the start of the text, as the rest is hundreds of brackets.
      EXPECT_EQ(got.rfind("ok [[", 0), 0u) << cases[i].name;
    } else {
      EXPECT_EQ(got, cases[i].want) << cases[i].name;
    }
  }
  EXPECT_TRUE(c.connected->load());
  // Ten milliseconds are enough, because the timeouts above have already given a drop some 15
  // seconds to show.
  EXPECT_FALSE(d.wait_for("closed", 10ms)) << "the link was dropped over an unreadable reply";
  auto after = call_async(c, "time", A({}));
  auto req = d.next_request(5s);
  ASSERT_TRUE(req);
  d.answer(*req, I(5));
  EXPECT_EQ(after.get(), "ok 5");
}

TEST(DirectoryQueue, RequestsWaitForTheServiceOnlyAsLongAsTheirCallers) {
  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  DirectoryClient c = start_directory_client(d.url());
  ASSERT_TRUE(wait_flag(c, true, 5s));
  // Listening stops before the connection is closed, so the link finds nothing to come back to.
  // Waiting for the flag makes sure that the next call starts while the link is down.
  auto go_down = [&] {
    d.listen(false);
    d.close_connection();
    ASSERT_TRUE(wait_flag(c, false, 2s));
  };

  go_down();
  auto start = Clock::now();
  auto waited = call_async(c, "directory.find", A({T("while down")}));
  // Longer than the retry pause, so the request has to outlast at least one failed attempt, yet
  // short enough to leave time for reconnection within the caller's 15 seconds.
  std::this_thread::sleep_for(4s);
  d.listen(true);
  auto req = d.next_request(5s);
  ASSERT_TRUE(req) << "a request queued while the service was down never went out";
  EXPECT_EQ(*req->get("args"), A({T("while down")}));
  d.answer(*req, T("answered"));
  EXPECT_EQ(waited.get(), "ok \"answered\"");
  EXPECT_LT(Clock::now() - start, 15s);

  go_down();
  auto expired = call_async(c, "directory.find", A({T("too late")}));
  // get() returns only once the caller has given up, so the service comes back strictly after
  // that.
  EXPECT_EQ(expired.get(), "err request timed out after 15s");
  d.listen(true);
  ASSERT_TRUE(wait_flag(c, true, 5s));
  auto later = call_async(c, "directory.find", A({T("fresh")}));
  // If the expired request were still queued, it would arrive here ahead of the fresh one.
  req = d.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->get("args"), A({T("fresh")})) << "a request whose caller had given up reached the service";
  d.answer(*req, T("ok"));
  EXPECT_EQ(later.get(), "ok \"ok\"");
}

}  // namespace
}  // namespace directory_link_test
}  // namespace vorn::dashboard
