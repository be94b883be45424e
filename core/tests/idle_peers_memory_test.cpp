/* What connected peers that only keep their links alive cost a core process: page faults, huge pages
 * and resident memory while each pings and answers pings. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/tests/app_client.h"
#include "core/tests/peer_apps.h"
#include "core/tests/support/pinging_peers.h"

namespace idle_peers_memory_test {

namespace {

using namespace peerapps;
using pinging::Usage;
using pinging::usage_of;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_ALLOCATOR 1
#endif
#endif

}  // namespace

/* Peers that only ping cost the core neither page faults nor more than a few pages each: their small
 * frames stay off the large input buffers that quiet connections give back. Before, every ping into a
 * connection quiet for 2 s faulted a fresh 2 MiB huge page in. Under the sanitizer its allocator
 * faults fresh pages in for the cipher's context of every frame, so there the huge pages tell.
 * Pings every 2.5 s bring the core as many frames in 10 s as a real link's every 11 s would in 45. */
TEST(IdlePeersMemory, PeersThatOnlyPingCostNoPageFaultsAndAFewPagesEach) {
  Node core;
  ASSERT_TRUE(core.start()) << core.proc.log();
  ASSERT_TRUE(core.create_identity("carol")) << core.proc.log();
  const int peers = 50;
  const std::vector<peerwire::Identity> ids = pinging::identities_for(peers);
  for (const peerwire::Identity &peer : ids) {
    peerwire::Cbor doc;
    doc.map(4).text("uid").bytes(peer.uid).text("name").text(peer.name);
    doc.text("signers").array(1).map(1).text("pubkey").bytes(peer.pk);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(peerwire::random_bytes(32)).text("transports").array(1).text(
        "vorn://127.0.0.1:1");
    ASSERT_TRUE(core.call("identity.contact.import", Array({Blob(doc.b)})));
    auto added = core.call("identity.contact.add", Array({Blob(core.uid), Blob(peer.uid)}));
    ASSERT_TRUE(added && appclient::at(*added, "data") == "true") << core.proc.log();
  }
  const Usage alone = usage_of(core.proc.pid);
  std::vector<peerwire::Stream> streams;
  std::vector<peerwire::Session> sessions;
  ASSERT_TRUE(pinging::connect_peers(peers, core.port, ids, core.uid, core.pk, streams, sessions)) << core.proc.log();
  pinging::Peers pinging(streams, sessions, std::chrono::milliseconds(2500));
  /* Past the 2 s after which the old code gave a quiet connection's buffers back. */
  pinging.run_for(core.proc.pid, std::chrono::seconds(3));
  const Usage from = usage_of(core.proc.pid);
  const auto window = std::chrono::seconds(10);
  pinging.run_for(core.proc.pid, window);
  const Usage to = usage_of(core.proc.pid);
  ASSERT_FALSE(pinging.failed) << core.proc.log();
  EXPECT_GE(pinging.pongs, peers * 4) << "the core did not answer every ping";
  const double faults_per_second = (double)(to.faults - from.faults) / (double)window.count();
  printf("%d peers pinging every 2.5 s: %.1f minor faults/s, at most %ld KiB in huge pages, %ld KiB resident (%ld "
         "KiB before they came)\n",
         peers, faults_per_second, pinging.most_huge_kib, to.rss_kib, alone.rss_kib);
#ifndef SANITIZED_ALLOCATOR
  EXPECT_LT(faults_per_second, 1.0);
  EXPECT_LT(to.rss_kib, 60 * 1024) << "the idle core's bound";
#endif
  EXPECT_LT(pinging.most_huge_kib - alone.huge_kib, 2048) << "small frames faulted huge pages in";
#ifdef SANITIZED_ALLOCATOR
  /* The sanitizer writes the shadow of each aligned block it hands out: an eighth of each peer's
   * ring is resident there, though the ring's own pages are not. */
  const long per_peer_kib = 256 + (VORN_RING_SIZE + VORN_RING_SLACK) / 8 / 1024;
#else
  const long per_peer_kib = 256;
#endif
  EXPECT_LT(to.rss_kib - alone.rss_kib, peers * per_peer_kib) << "KiB resident with the peers, over KiB before them";
}

}  // namespace idle_peers_memory_test
