/* Mutable items across a swarm of real engines in separate processes: what one node puts another
 * finds, and only a greater seq replaces it on the nodes that hold it. */
#include <gtest/gtest.h>

#include <map>

#include "core/dht/tests/support/swarm.h"

namespace dhttest {
namespace swarm_test {

namespace {

/* 32 nodes run well under ASan on two loaded CPUs; the engine's timer steps set the pace anyway. */
constexpr int kNodes = 32;
constexpr uint16_t kBase = 18100;

/* "SEQ BLOBHEX" of every node that holds the target, but the putter. */
std::map<int, std::string> holders(Swarm &s, const std::string &target, int putter) {
  std::map<int, std::string> out;
  for (int i = 0; i < s.size(); i++) {
    std::string line = i == putter ? "-" : s.ask(i, "stored " + to_hex(target));
    if (line != "-") out[i] = line;
  }
  return out;
}

std::string item(uint64_t seq, const std::string &blob) { return std::to_string(seq) + " " + to_hex(blob); }
uint64_t seq_of(const std::string &line) { return std::stoull(line.substr(0, line.find(' '))); }

TEST(Swarm, AnItemPutOnOneNodeIsFoundFromAnotherAndOnlyAGreaterSeqReplacesIt) {
  Swarm s;
  std::string why = s.start(kNodes, kBase);
  if (why.rfind("no private network namespace", 0) == 0) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  /* Joining waits for an event; two CI runs on one machine once took it past a minute. */
  ASSERT_TRUE(s.join(4, 120000));

  const std::string target(32, '\x5a');
  struct Step {
    const char *what;
    int putter;
    uint64_t seq;
    std::string blob;
    bool replaces;
    int getter;
  } steps[] = {
      {"a first put", 0, 100, "first version", true, 17},
      {"a greater seq from another node", 5, 200, "second version", true, 17},
      {"a smaller seq from a third node", 9, 150, "stale version", false, 23},
  };
  std::string newest;
  std::map<int, std::string> before;
  for (const auto &st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_EQ(s.ask(st.putter, "put " + to_hex(target) + " " + std::to_string(st.seq) + " " + to_hex(st.blob), 90000),
              "done");
    if (st.replaces) newest = item(st.seq, st.blob);
    auto held = holders(s, target, st.putter);
    size_t with_newest = 0;
    for (const auto &[node, line] : held) {
      with_newest += line == newest;
      // A node that missed the newest put may take this one over an older item of its own.
      if (!st.replaces && before.count(node) && (before[node] == newest || seq_of(line) < st.seq)) {
        EXPECT_EQ(line, before[node]) << "node " << node << " took a stale put";
      }
    }
    EXPECT_GE(with_newest, 6u) << "the nodes closest to the target hold the newest";
    EXPECT_EQ(s.ask(st.getter, "get " + to_hex(target), 90000), "item " + newest);
    before = holders(s, target, -1);
  }
}

}  // namespace
}  // namespace swarm_test
}  // namespace dhttest
