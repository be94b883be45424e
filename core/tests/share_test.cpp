/* Room in the tables strangers fill: which origins count as one network or one address, and which
 * entry of a full table goes, as tables of cases. */
#include <gtest/gtest.h>

#include <vector>

#include "core/share.h"

namespace share_test {

namespace {

// Turns literal addresses into origins and checks, case by case, how the core groups them and
// which entry of a full table it picks to go. The origin builders feed both the comparison test
// and the table rows; victim() converts rows into the core's entry array and returns the chosen
// index with the newcomer flag. Each test builds its own tables, so none depends on another having
// run.
vorn_origin v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t address[4] = {a, b, c, d};
  vorn_origin o;
  vorn_origin_ipv4(&o, address);
  return o;
}

/* 2001:db8:<site>:<subnet>::<host> */
vorn_origin v6(uint8_t site, uint8_t subnet, uint8_t host) {
  // Site and subnet both fall in the first eight bytes, so changing either leaves the /64, while
  // host changes only the last byte: v6(1, 2, 1) is 2001:db8:1:2::1.
  uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, site, 0, subnet, 0, 0, 0, 0, 0, 0, 0, host};
  vorn_origin o;
  vorn_origin_ipv6(&o, address);
  return o;
}

vorn_origin unknown() { return vorn_origin{}; }

TEST(Share, OriginsCountAsOneNetworkOrAddressByPrefix) {
  struct Case {
    const char *what;
    vorn_origin a, b;
    bool network, address;
  } cases[] = {
      {"one IPv4 address", v4(10, 1, 2, 3), v4(10, 1, 2, 3), true, true},
      {"IPv4 in one /24", v4(10, 1, 2, 3), v4(10, 1, 2, 200), true, false},
      {"IPv4 in neighbouring /24s", v4(10, 1, 2, 3), v4(10, 1, 3, 3), false, false},
      {"one IPv6 address", v6(1, 1, 1), v6(1, 1, 1), true, true},
      {"IPv6 in one /64", v6(1, 1, 1), v6(1, 1, 2), true, false},
      {"IPv6 in neighbouring /64s", v6(1, 1, 1), v6(1, 2, 1), false, false},
      {"IPv6 in other sites", v6(1, 1, 1), v6(2, 1, 1), false, false},
      {"IPv4 and IPv6 alike in their first bytes", v4(0x20, 0x01, 0x0d, 0xb8), v6(0, 0, 0), false, false},
      {"two unknown origins", unknown(), unknown(), false, false},
      {"unknown and IPv4 0.0.0.0", unknown(), v4(0, 0, 0, 0), false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vorn_origin_same_network(&c.a, &c.b), c.network) << c.what;
    // The answer must not depend on argument order, which matters most where the two origins are
    // of different kinds.
    EXPECT_EQ(vorn_origin_same_network(&c.b, &c.a), c.network) << c.what << ", reversed";
    EXPECT_EQ(vorn_origin_same_address(&c.a, &c.b), c.address) << c.what;
  }
}

struct Entry {
  vorn_origin origin;
  // Smaller is older: with 5, 3 and 4 and all else equal, the entry with 3 goes.
  uint32_t since;
  // Rows that leave this out tie on it, so their age can decide.
  uint32_t seen = 1;
  bool can_go = true;
};

/* The victim of a full table of these entries, and whether a newcomer from `from` goes first. */
std::pair<int, bool> victim(const std::vector<Entry> &table, const vorn_origin *from = nullptr) {
  std::vector<vorn_share_entry> entries;
  // The entry points at the row's own origin, so the loop must take rows by reference; a copy
  // would leave dangling pointers. The fields are positional, and can_go comes before seen here,
  // the reverse of Entry.
  for (const Entry &e : table) entries.push_back({&e.origin, e.since, e.can_go, e.seen});
  bool newcomer_first = false;
  int v = vorn_share_victim(entries.data(), (int)entries.size(), from, &newcomer_first);
  return {v, newcomer_first};
}

TEST(Share, AFullTableGivesUpAnEntryOfTheNetworkHoldingMost) {
  struct Case {
    const char *what;
    std::vector<Entry> table;
    // Index into table, or -1 when no entry can go.
    int victim;
  } cases[] = {
      {"the oldest when every network holds one", {{v4(10, 0, 1, 1), 5}, {v4(10, 0, 2, 1), 3}, {v4(10, 0, 3, 1), 4}}, 1},
      {"the network holding two, before an older one",
       {{v4(10, 0, 1, 1), 1}, {v4(10, 0, 2, 1), 2}, {v4(10, 0, 2, 2), 3}},
       1},
      {"within that network, the address holding two",
       {{v4(10, 0, 2, 7), 1}, {v4(10, 0, 2, 9), 2}, {v4(10, 0, 2, 9), 3}, {v4(10, 0, 1, 1), 0}},
       1},
      {"unknown origins share with nobody, not with each other",
       {{unknown(), 1}, {unknown(), 2}, {unknown(), 3}, {v4(10, 0, 2, 1), 4}, {v4(10, 0, 2, 2), 5}},
       3},
      {"IPv6 counted by its /64",
       {{v4(10, 0, 1, 1), 1}, {v6(1, 1, 1), 2}, {v6(1, 1, 2), 3}, {v6(1, 2, 1), 4}},
       1},
      {"one heard again and again outranks one heard once, however old",
       {{v4(10, 0, 1, 1), 1, 12}, {v4(10, 0, 2, 1), 6}, {v4(10, 0, 3, 1), 7}},
       1},
      {"of entries heard often, the one heard fewest times",
       {{v4(10, 0, 1, 1), 1, 12}, {v4(10, 0, 2, 1), 6, 3}, {v4(10, 0, 3, 1), 7, 30}},
       1},
      {"the network holding most goes first, however often its entries were heard",
       {{v4(10, 0, 1, 1), 1}, {v4(10, 0, 2, 1), 6, 40}, {v4(10, 0, 2, 2), 7, 40}},
       1},
      {"only entries that can go", {{v4(10, 0, 1, 1), 1, 1, false}, {v4(10, 0, 2, 1), 6, 9}}, 1},
      {"none when none can go", {{v4(10, 0, 1, 1), 1, 1, false}}, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(victim(c.table).first, c.victim) << c.what;
}

/* Entries that cannot go still count: a newcomer whose network holds most is the one left out. */
TEST(Share, ANewcomerWhoseNetworkHoldsMostFindsNoRoom) {
  std::vector<Entry> table = {{v4(10, 0, 1, 1), 1, 1, false}, {v4(10, 0, 1, 2), 2, 1, false}, {v4(10, 0, 2, 1), 3}};
  vorn_origin same = v4(10, 0, 1, 3), other = v4(10, 0, 3, 1);
  // Index 2 is still reported, being the only entry that can go; the flag alone says the newcomer
  // loses, three against one.
  EXPECT_EQ(victim(table, &same), std::make_pair(2, true)) << "its network would hold three";
  EXPECT_EQ(victim(table, &other), std::make_pair(2, false));
  std::vector<Entry> v6_table = {{v6(1, 1, 9), 1, 1, false}, {v4(10, 0, 2, 1), 2}};
  vorn_origin same_64 = v6(1, 1, 1), other_64 = v6(1, 2, 1);
  EXPECT_EQ(victim(v6_table, &same_64), std::make_pair(1, true)) << "its /64 would hold two";
  // A tie favours the newcomer: its /64 would hold one, as the victim's network does.
  EXPECT_EQ(victim(v6_table, &other_64), std::make_pair(1, false));
  std::vector<Entry> unknown_table = {{unknown(), 1, 1, false}, {v4(10, 0, 2, 1), 2}};
  vorn_origin none = unknown();
  // Counted with the unknown entry already there it would make two and lose; counted alone it ties
  // and gets the room.
  EXPECT_EQ(victim(unknown_table, &none), std::make_pair(1, false)) << "an unknown origin shares with nobody";
}

}  // namespace

}  // namespace share_test
