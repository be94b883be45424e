// What one contact's requests make the sync runner hold, read off the live heap: a flood routed
// on one link while none of the answers leave stays bounded, and goes with the link.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/sync_runner.hpp"
#include "sdk/tests/support/sync_peers.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define LIVE_FROM_SANITIZER 1
#endif
#endif

namespace sync_requests_held_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

// Bytes the process's allocator hands out now, freed ones not counted.
size_t live_bytes() {
#ifdef LIVE_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

CborItem request(const char *op, CborItem args, uint64_t id) {
  return cbor_text_map({{"op", CborItem::text(op)}, {"args", std::move(args)}, {"id", CborItem::integer(id)}});
}

}  // namespace

// Each row: one contact's link sends 5,000 requests of one kind, each with its own id, while the
// runner sends nothing (her line as slow as can be). Before, each request waited in a task of
// its own for one of four places, its arguments with it, and each answer waited in the queue:
// the heap grew with every request. Now what she holds is bounded per contact, the rest is
// answered busy or dropped, and it all goes with her link.
TEST(ContactRequests, AFloodHoldsABoundedShareThatGoesWithHerLink) {
  struct Row {
    const char *name;
    CborItem (*make)(uint64_t id, const Hash &root);
  };
  const Row rows[] = {
      {"discover", [](uint64_t id, const Hash &) { return request("document.discover", CborItem::array({CborItem::integer(0)}), id); }},
      {"pull of a shared document",
       [](uint64_t id, const Hash &root) {
         return request("document.pull", CborItem::array({CborItem::bytes(root.to_bytes()), CborItem::integer(0)}), id);
       }},
      {"find with 4 KiB it never reads",
       [](uint64_t id, const Hash &) {
         return request("document.find",
                        CborItem::array({CborItem::text("memo"), CborItem::bytes(Bytes(32, 0xb2)), CborItem::integer(0),
                                         CborItem::bytes(Bytes(4096, 0x5a))}),
                        id);
       }},
  };
  constexpr int kRequests = 5000;
  constexpr size_t kHeld = size_t{8} << 20;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
    const Peer her{side.luid, Bytes(32, 0xb2), Bytes(32, 0x7c), Bytes(32, 0x01), "dashboard", true};
    const Hash root = side.create(
        {{"title", CborItem::text("shared")},
         {"share", cbor_text_map({{"users", cbor_text_map({{hex_encode(her.ruid), CborItem::boolean(true)}})}})}});
    SyncRunnerState state;
    state.servers.emplace("dashboard", side.server);
    handle_sync_event(state, PeerEvent{PeerEvent::Kind::Online, her, {}});
    {
      std::lock_guard<std::mutex> l(side.sessions->mu);
      side.sessions->peers[state.links.at(peer_key(her)).session] = her;
    }
    std::vector<Bytes> frames;
    frames.reserve(kRequests);
    for (int i = 1; i <= kRequests; i++) frames.push_back(encode_envelope(row.make(static_cast<uint64_t>(i), root)));

    const size_t before = live_bytes();
    for (const Bytes &f : frames) route_peer_frame(state, her, f);
    const size_t flooded = live_bytes();
    frames.clear();
    std::printf("%s: %d requests held %zu KiB (%zu frames queued)\n", row.name, kRequests,
                (flooded > before ? flooded - before : 0) >> 10, state.outgoing->size());
    EXPECT_LE(flooded, before + kHeld) << "bytes held for one contact's requests";

    // Her link goes: what her requests held goes once the tasks serving them end.
    handle_sync_event(state, PeerEvent{PeerEvent::Kind::Offline, her, {}});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t after = live_bytes();
    for (; after > before + (size_t{2} << 20) && std::chrono::steady_clock::now() < end; after = live_bytes()) {
      while (state.outgoing->try_pop()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(after, before + (size_t{2} << 20)) << "bytes still held after her link went";
  }
}

// One contact's link opens 2,000 "signals" streams, each with its own id, while the runner sends
// nothing; then a local change is told to the open streams. What waits for her is her newest
// stream's first item, the {"fin"}s of a few streams she replaced and a few busy answers (the
// rest of her requests dropped unanswered), so the change's item is in her queue and soon sent.
// Before, a busy answer was queued for each request until her bytes reached their limit (here
// 2,064 frames, in a longer flood some 28,000), each sent on its own, ahead of the change.
TEST(ContactRequests, ASignalsFloodLeavesTheChangesItemFewFramesBack) {
  constexpr int kRequests = 2000;
  constexpr size_t kFewFrames = 2 * MAX_REQUESTS_HELD_PER_CONTACT + MAX_REFUSALS_HELD_PER_CONTACT + 2;
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  const Peer her{side.luid, Bytes(32, 0xb2), Bytes(32, 0x7c), Bytes(32, 0x01), "dashboard", true};
  SyncRunnerState state;
  state.servers.emplace("dashboard", side.server);
  handle_sync_event(state, PeerEvent{PeerEvent::Kind::Online, her, {}});
  for (int i = 1; i <= kRequests; i++)
    route_peer_frame(state, her, encode_envelope(request("signals", CborItem::array(), static_cast<uint64_t>(i))));
  const CborItem changed = CborItem::array({CborItem::text("document.changed")});
  rpc_server_emit(side.server, "signals", changed);

  std::vector<CborItem> waiting;
  while (auto f = state.outgoing->try_pop(peer_key(her))) {
    auto m = decode_envelope(f->data);
    ASSERT_TRUE(m);
    waiting.push_back(std::move(*m));
  }
  const CborItem ok = CborItem::array({CborItem::text("ok")});
  size_t at = waiting.size(), busy = 0, fins = 0, told = 0;
  CborItem newest = CborItem::null();  // the stream opened last
  for (size_t i = 0; i < waiting.size(); i++) {
    const CborItem &m = waiting[i];
    if (m.get("fin") != nullptr) ++fins;
    if (m.get("err") != nullptr) ++busy;
    if (m.get("sig") != nullptr && *m.get("data") == ok) newest = *m.get("sig");
    if (m.get("sig") != nullptr && *m.get("data") == changed) {
      at = std::min(at, i);
      ++told;
    }
  }
  std::printf("%d signals requests: %zu frames wait for her (%zu fins, %zu busy), the change's item %zu back\n",
              kRequests, waiting.size(), fins, busy, at);
  ASSERT_LT(at, waiting.size()) << "the change's item was not queued";
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(*waiting[at].get("sig"), newest) << "told to her newest stream";
  EXPECT_LE(waiting.size(), kFewFrames) << "frames waiting for her";
}

// Once a contact is at every limit, her requests are dropped on a look at their keys, undecoded;
// what else her link carries is still taken: the answer to a call of ours, and the cancel of her
// stream, "op" beside "end" or not, its keys plain or such as only decoding reads (chunked).
TEST(ContactRequests, AContactAtEveryLimitStillHasHerAnswersAndCancelsTaken) {
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  const Peer her{side.luid, Bytes(32, 0xb2), Bytes(32, 0x7c), Bytes(32, 0x01), "dashboard", true};
  SyncRunnerState state;
  state.servers.emplace("dashboard", side.server);
  handle_sync_event(state, PeerEvent{PeerEvent::Kind::Online, her, {}});
  const std::string key = peer_key(her);
  // Her stream, open, then requests of an op nobody serves until she is at her limits, their
  // answers waiting as her link takes nothing.
  uint64_t stream = 0, next_id = 1;
  const auto flood = [&] {
    stream = next_id++;
    route_peer_frame(state, her, encode_envelope(request("signals", CborItem::array(), stream)));
    for (int i = 0; i < 1000; i++) route_peer_frame(state, her, encode_envelope(request("nothing", CborItem::array(), next_id++)));
  };
  flood();
  const PeerLink &link = state.links.at(key);
  ASSERT_TRUE(state.gates->refusing_all(link.contact)) << "she is not at her limits";

  // Requests, as written and in an indefinite map: nothing more waits for her.
  const size_t queued = state.outgoing->size();
  route_peer_frame(state, her, encode_envelope(request("document.discover", CborItem::array(), 9001)));
  route_peer_frame(state, her, {0xbf, 0x62, 'o', 'p', 0x67, 's', 'i', 'g', 'n', 'a', 'l', 's', 0x62, 'i', 'd', 0x19,
                                0x23, 0x2a, 0xff});  // {_ "op": "signals", "id": 9002}
  EXPECT_EQ(state.outgoing->size(), queued) << "a request of hers was answered or served";

  const auto with_id = [](Bytes head, uint64_t id, Bytes tail) {
    const Bytes n = encode_cbor(CborItem::integer(id));
    head.insert(head.end(), n.begin(), n.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Row {
    const char *name;
    std::function<Bytes(uint64_t)> frame;  // of the call's or the stream's id
    bool cancel;
  };
  const Row rows[] = {
      {"an answer",
       [](uint64_t id) { return encode_envelope(cbor_text_map({{"ack", CborItem::integer(id)}, {"data", CborItem::array()}})); },
       false},
      {"an answer under a chunked key",
       [&](uint64_t id) { return with_id({0xa2, 0x7f, 0x61, 'a', 0x62, 'c', 'k', 0xff}, id, {0x64, 'd', 'a', 't', 'a', 0x80}); },
       false},
      {"a cancel", [](uint64_t id) { return encode_envelope(cbor_text_map({{"end", CborItem::integer(id)}})); }, true},
      {"a cancel beside \"op\"",
       [](uint64_t id) { return encode_envelope(cbor_text_map({{"op", CborItem::text("signals")}, {"end", CborItem::integer(id)}})); },
       true},
      {"a cancel under a chunked key beside \"op\"",
       [&](uint64_t id) { return with_id({0xa2, 0x62, 'o', 'p', 0x60, 0x7f, 0x61, 'e', 0x62, 'n', 'd', 0xff}, id, {}); },
       true},
  };
  CborItem args = CborItem::array();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    flood();
    ASSERT_TRUE(state.gates->refusing_all(link.contact)) << "she is not at her limits";
    if (!row.cancel) {
      auto call = rpc_start_call(*link.client, "document.discover", args, [] {});
      ASSERT_TRUE(call);
      route_peer_frame(state, her, row.frame(call->id()));
      EXPECT_TRUE(call->take().has_value()) << "our call's answer was not taken";
    } else {
      route_peer_frame(state, her, row.frame(stream));
      std::optional<CborItem> last;
      while (auto f = state.outgoing->try_pop(key)) last = *decode_envelope(f->data);
      ASSERT_TRUE(last);
      EXPECT_EQ(*last, cbor_text_map({{"fin", CborItem::integer(stream)}})) << "her cancel was dropped";
    }
    while (state.outgoing->try_pop()) {
    }
  }
}

}  // namespace sync_requests_held_test

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
