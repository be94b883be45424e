/* The local-discovery table in process: crafted announcements fed to nearby_receive, what is kept
 * of them, refreshes, expiry by tick, the 64-slot walk and the lookups the connection manager uses. */
#include <gtest/gtest.h>

#include "core/nearby.h"
#include "core/tests/identity_helpers.h"
#include "core/timers.h"

namespace nearby_test {

namespace {

using namespace idtest;

const uint8_t kSource[4] = {192, 168, 7, 9};

// Ids are 32 bytes of one repeated value, so two ids are equal exactly when their values are, and
// a test can name a host by a single number.
Bytes id(uint8_t v) { return fill(32, v); }

/* The parts of one announcement; each can be left out or replaced. */
struct Announcement {
  // Each default id has its own value, so a field copied from the wrong key shows up in a
  // comparison. vuid starts absent because it matters only when signerId is missing or unusable.
  std::optional<Bytes> uid = id(1), signer = id(2), vuid, host = id(3), pubkey = id(4);
  std::optional<std::string> name = std::string("alice");
  std::optional<std::string> transport = std::string("vorn://10.1.2.3:4567");
  std::optional<std::string> product;
  bool claim = false;

  // Encodes the entries into a separate body first, because the CBOR map header comes before them
  // and must carry their number. The default announcement counts six: name, uid, signerId, vhid,
  // pubkey and transports. A new optional part has to raise n too, or the header no longer matches
  // the body.
  Bytes bytes() const {
    Enc body;
    size_t n = 0;
    auto bytes_entry = [&](const char *key, const std::optional<Bytes> &v) {
      // The comma keeps both the write and the count under the one condition, so an absent part
      // adds nothing to either.
      if (v) body.text(key).bytes(*v), n++;
    };
    if (name) body.text("name").text(*name), n++;
    bytes_entry("uid", uid);
    bytes_entry("signerId", signer);
    bytes_entry("vuid", vuid);
    bytes_entry("vhid", host);
    bytes_entry("pubkey", pubkey);
    if (transport) body.text("transports").array(1).text(*transport), n++;
    if (claim) body.text("claim").boolean(true), n++;
    // The nested map counts as a single entry of the outer one, however much it holds.
    if (product) body.text("meta").map(1).text("product").text(*product), n++;
    Enc e;
    e.raw({'V', '.'}).map(n).raw(body.b);
    return e.b;
  }
};

class Nearby : public InProcess {
 protected:
  // The base fixture has to run first, since nearby_init works on the core it sets up. A missing
  // table stops the test here, before slot() or used() could index it.
  void SetUp() override {
    InProcess::SetUp();
    nearby_init(&core);
    ASSERT_NE(nearby_table(&core), nullptr);
  }
  // Undoes SetUp in reverse. The entries are cleared while the table still exists, then the table
  // is freed and its pointer nulled, and the timer list is emptied before the base fixture tears
  // down the core.
  void TearDown() override {
    nearby_table_clear(&core);
    core_free(core.nearby);
    core.nearby = nullptr;
    while (core.timers) {
      // The link is read before its node is freed; afterwards it would be a read of released
      // memory.
      core_timer *next = core.timers->next;
      core_free(core.timers);
      core.timers = next;
    }
    InProcess::TearDown();
  }
  void hear(const Bytes &datagram) { nearby_receive(&core, kSource, datagram.data(), (int)datagram.size()); }
  void hear(const Announcement &a) { hear(a.bytes()); }
  // Sums the in_use flags, which gives a count as long as the flag is 0 or 1. The const_cast is
  // there because nearby_table takes a non-const core; nothing is written through it.
  int used() const {
    int n = 0;
    for (int i = 0; i < NEARBY_SLOTS; i++) n += nearby_table(const_cast<vorn_core *>(&core))[i].in_use;
    return n;
  }
  // Points into the table itself, not at a copy, so a pointer taken once shows later refreshes of
  // the same slot.
  const nearby_entry *slot(int i) { return &nearby_table(&core)[i]; }
};

TEST_F(Nearby, AnnouncementIsKeptWithEveryField) {
  Announcement a;
  a.product = std::string(NEARBY_PRODUCT_MAX, 'p');
  a.claim = true;
  // An arbitrary tick other than zero, so that last_seen can be seen to come from the clock and
  // not from a cleared entry.
  core.tick = 77;
  hear(a);
  ASSERT_EQ(used(), 1) << log();
  /* A new entry takes the last free slot the walk passed. */
  const nearby_entry *e = slot(NEARBY_SLOTS - 1);
  ASSERT_TRUE(e->in_use);
  EXPECT_EQ(e->kind, NEARBY_KIND_LOCAL);
  EXPECT_EQ(Bytes(e->uid, e->uid + 32), id(1));
  EXPECT_EQ(Bytes(e->signer_id, e->signer_id + 32), id(2));
  EXPECT_EQ(Bytes(e->host_id, e->host_id + 32), id(3));
  EXPECT_EQ(Bytes(e->pubkey, e->pubkey + 32), id(4));
  EXPECT_STREQ(e->name, "alice");
  EXPECT_EQ(e->claim, 1);
  EXPECT_EQ(e->last_seen, 77u);
  // The address and port come from the announced transport, not from kSource.
  EXPECT_EQ(Bytes(e->ip, e->ip + 4), (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(e->port, 4567);
  ASSERT_NE(e->product, nullptr);
  EXPECT_EQ(std::string(e->product), *a.product);
  EXPECT_EQ(nearby_find(&core, id(1).data(), id(3).data()), e);
  EXPECT_EQ(nearby_find_by_uid(&core, id(1).data()), e);
  // The right uid with the wrong host must miss: nearby_find matches on both, while
  // nearby_find_by_uid needs only the first.
  EXPECT_EQ(nearby_find(&core, id(1).data(), id(9).data()), nullptr);
  EXPECT_EQ(nearby_find_by_uid(&core, id(9).data()), nullptr);
}

TEST_F(Nearby, OptionalPartsFallBackAsTheWireAllows) {
  struct Case {
    const char *what;
    std::function<void(Announcement &)> edit;
    Bytes uid;
    Bytes signer;
    Bytes ip;
    uint16_t port;
    bool product;
  } cases[] = {
      {"no uid: the signer id serves", [](Announcement &a) { a.uid.reset(); }, id(2), id(2), {10, 1, 2, 3}, 4567, false},
      {"a short uid counts as none", [](Announcement &a) { a.uid = fill(31, 1); }, id(2), id(2), {10, 1, 2, 3}, 4567, false},
      {"vuid stands in for signerId", [](Announcement &a) { a.signer.reset(), a.vuid = id(5); }, id(1), id(5), {10, 1, 2, 3}, 4567, false},
      {"a short signerId falls back to vuid", [](Announcement &a) { a.signer = fill(31, 2), a.vuid = id(5); }, id(1), id(5), {10, 1, 2, 3}, 4567, false},
      {"another transport: source address, port 0", [](Announcement &a) { a.transport = "udp://10.1.2.3:4567"; }, id(1), id(2), {192, 168, 7, 9}, 0, false},
      {"bare vorn:// is not an address", [](Announcement &a) { a.transport = "vorn://"; }, id(1), id(2), {192, 168, 7, 9}, 0, false},
      {"a product over 255 bytes is dropped", [](Announcement &a) { a.product = std::string(256, 'p'); }, id(1), id(2), {10, 1, 2, 3}, 4567, false},
      {"a product of 255 bytes is kept", [](Announcement &a) { a.product = std::string(255, 'p'); }, id(1), id(2), {10, 1, 2, 3}, 4567, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Emptying the table makes each case a new entry again, which lands in the last slot read
    // below.
    nearby_table_clear(&core);
    Announcement a;
    c.edit(a);
    hear(a);
    ASSERT_EQ(used(), 1) << log();
    const nearby_entry *e = slot(NEARBY_SLOTS - 1);
    EXPECT_EQ(Bytes(e->uid, e->uid + 32), c.uid);
    EXPECT_EQ(Bytes(e->signer_id, e->signer_id + 32), c.signer);
    EXPECT_EQ(Bytes(e->ip, e->ip + 4), c.ip);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->product != nullptr, c.product);
  }
}

// Every case must leave the table empty. The broken CBOR case cuts the datagram in half, which
// falls after the signerId entry, yet the signer id is still reported missing: a damaged map is
// refused as a whole, not used up to the break. The long transport is 16 characters of prefix plus
// 48 digits, 64 in all.
TEST_F(Nearby, MalformedDatagramsAreLoggedAndNotKept) {
  struct Case {
    const char *what;
    std::function<Bytes()> datagram;
    const char *logged; /* nullptr: dropped without a line */
  } cases[] = {
      {"two bytes", [] { return Bytes{'V', '.'}; }, nullptr},
      {"bad magic", [] { Bytes b = Announcement().bytes(); b[1] = ','; return b; }, nullptr},
      {"broken CBOR", [] { Bytes b = Announcement().bytes(); b.resize(b.size() / 2); return b; }, "Malformed nearby message (no signerId or vuid)"},
      {"not a map", [] { Enc e; e.raw({'V', '.'}).text("hello"); return e.b; }, "Malformed nearby message (no signerId or vuid)"},
      {"no signer id", [] { Announcement a; a.signer.reset(); return a.bytes(); }, "Malformed nearby message (no signerId or vuid)"},
      {"short signer id", [] { Announcement a; a.signer = fill(31, 2); return a.bytes(); }, "Malformed nearby message (no signerId or vuid)"},
      {"no vhid", [] { Announcement a; a.host.reset(); return a.bytes(); }, "Malformed nearby message (no vhid)"},
      {"short vhid", [] { Announcement a; a.host = fill(31, 3); return a.bytes(); }, "Malformed nearby message (no vhid)"},
      {"long vhid", [] { Announcement a; a.host = fill(33, 3); return a.bytes(); }, "Malformed nearby message (no vhid)"},
      {"no pubkey", [] { Announcement a; a.pubkey.reset(); return a.bytes(); }, "Malformed nearby message (no pubkey)"},
      {"short pubkey", [] { Announcement a; a.pubkey = fill(1, 4); return a.bytes(); }, "Malformed nearby message (no pubkey)"},
      {"no name", [] { Announcement a; a.name.reset(); return a.bytes(); }, "Malformed nearby message (no name)"},
      {"name of 48", [] { Announcement a; a.name = std::string(48, 'n'); return a.bytes(); }, "Malformed nearby message (no name)"},
      {"no transport", [] { Announcement a; a.transport.reset(); return a.bytes(); }, "No transport in nearby discovery message"},
      {"transport of 64", [] { Announcement a; a.transport = "vorn://10.1.2.3:" + std::string(48, '1'); return a.bytes(); }, "No transport in nearby discovery message"},
      {"bad IP", [] { Announcement a; a.transport = "vorn://10.1.2.300:4567"; return a.bytes(); }, "nearby: Error while parsing ip"},
      {"port 0", [] { Announcement a; a.transport = "vorn://10.1.2.3:0"; return a.bytes(); }, "nearby: Error while parsing port"},
      {"no port", [] { Announcement a; a.transport = "vorn://10.1.2.3:"; return a.bytes(); }, "nearby: Error while parsing port"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases expect the same line, so text left from an earlier case would satisfy the
    // search for a later one.
    LogCapture::text().clear();
    hear(c.datagram());
    // The table is not cleared between cases, so an entry kept by one would also fail those after
    // it.
    EXPECT_EQ(used(), 0);
    if (c.logged) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
  }
  /* A name of 47 characters is the longest kept. */
  Announcement a;
  a.name = std::string(47, 'n');
  hear(a);
  EXPECT_EQ(used(), 1) << log();
}

// Entries are keyed by uid and host id together. Each step after the first changes one thing,
// port, then address, then name, and reads it back through a pointer taken before the loop, which
// proves the slot is updated in place.
TEST_F(Nearby, RefreshTakesTheLatestAddressPortAndName) {
  hear(Announcement());
  const nearby_entry *e = slot(NEARBY_SLOTS - 1);
  struct Step {
    const char *transport;
    const char *name;
    uint32_t tick;
    Bytes ip;
    uint16_t port;
  } steps[] = {
      {"vorn://10.1.2.3:4567", "alice", 5, {10, 1, 2, 3}, 4567},
      {"vorn://10.1.2.3:5000", "alice", 6, {10, 1, 2, 3}, 5000},
      {"vorn://10.9.9.9:5000", "alice", 7, {10, 9, 9, 9}, 5000},
      {"vorn://10.9.9.9:5000", "alice again", 8, {10, 9, 9, 9}, 5000},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.tick);
    core.tick = s.tick;
    Announcement a;
    a.transport = s.transport;
    a.name = s.name;
    hear(a);
    ASSERT_EQ(used(), 1);
    EXPECT_EQ(e->last_seen, s.tick);
    EXPECT_EQ(Bytes(e->ip, e->ip + 4), s.ip);
    EXPECT_EQ(e->port, s.port);
    EXPECT_STREQ(e->name, s.name);
  }
  /* The same identity on another host is another entry. */
  Announcement other;
  // Only the host id differs here; the uid is still the default one.
  other.host = id(8);
  hear(other);
  EXPECT_EQ(used(), 2);
}

// The first host is heard at tick 100. At 130 its age is 30 and it survives a walk; at 131 its age
// is 31, but it goes only when the third host's announcement walks the table. The second host,
// heard at 130, is then one tick old and stays.
TEST_F(Nearby, SilentHostsExpireOnlyAfterThirtySecondsAndOnlyInAWalk) {
  core.tick = 100;
  hear(Announcement());
  Announcement other;
  other.uid = id(20);
  core.tick = 130;
  hear(other);
  EXPECT_NE(nearby_find_by_uid(&core, id(1).data()), nullptr) << "30 ticks is not yet silent";
  /* The walk ends at a refreshed slot: a new host walks the whole table. */
  Announcement third;
  third.uid = id(21);
  core.tick = 131;
  EXPECT_NE(nearby_find_by_uid(&core, id(1).data()), nullptr) << "nothing expires without a walk";
  hear(third);
  EXPECT_EQ(nearby_find_by_uid(&core, id(1).data()), nullptr);
  EXPECT_NE(nearby_find_by_uid(&core, id(20).data()), nullptr);
  EXPECT_NE(nearby_find_by_uid(&core, id(21).data()), nullptr);
  EXPECT_EQ(used(), 2);
}

/* Sixty-four hosts heard from one address fill the table. A host from another address, or from
 * another network, takes the slot of that address's oldest; the same address announcing ever new
 * hosts then pushes out only its own, and one more host from the other network finds room too. */
TEST_F(Nearby, AFullTableMakesRoomFromTheAddressHoldingMost) {
  // The first two addresses share their leading three bytes and the third does not. All hosts
  // announce the same default transport, so only the sender address passed to nearby_receive can
  // tell these groups apart.
  const uint8_t flood[4] = {10, 1, 2, 66}, neighbour[4] = {10, 1, 2, 7}, elsewhere[4] = {10, 1, 3, 8};
  auto hear_from = [&](const uint8_t *from, const Announcement &a) {
    Bytes d = a.bytes();
    nearby_receive(&core, from, d.data(), (int)d.size());
  };
  auto announce = [](int n) {
    Announcement a;
    a.uid = id((uint8_t)n);
    // The sum wraps at 256, so 200 gives host id 44. That is harmless, because the uids used in
    // this test are all distinct.
    a.host = id((uint8_t)(n + 100));
    a.product = std::string(NEARBY_PRODUCT_MAX, (char)('a' + n % 26));
    return a;
  };
  // The tick stands still while the table fills, so last_seen is equal throughout. Even so, host 1
  // and then host 2 must be the first to make way.
  for (int i = 1; i <= NEARBY_SLOTS; i++) hear_from(flood, announce(i));
  ASSERT_EQ(used(), NEARBY_SLOTS);
  EXPECT_EQ(Bytes(slot(0)->uid, slot(0)->uid + 32), id(NEARBY_SLOTS)) << "filled from the last slot down";

  hear_from(neighbour, announce(200));
  EXPECT_NE(nearby_find_by_uid(&core, id(200).data()), nullptr) << "a host on the same network as the flood";
  EXPECT_EQ(nearby_find_by_uid(&core, id(1).data()), nullptr) << "the flood's oldest made room";
  hear_from(elsewhere, announce(201));
  EXPECT_NE(nearby_find_by_uid(&core, id(201).data()), nullptr);
  EXPECT_EQ(nearby_find_by_uid(&core, id(2).data()), nullptr);

  // Announces 65 new hosts, one more than there are slots, so without a limit per address the
  // flood would have replaced every entry, 200 and 201 included.
  for (int i = 65; i <= 65 + NEARBY_SLOTS; i++) hear_from(flood, announce(i));
  EXPECT_EQ(used(), NEARBY_SLOTS);
  EXPECT_NE(nearby_find_by_uid(&core, id(200).data()), nullptr) << "pushed out by the flood";
  EXPECT_NE(nearby_find_by_uid(&core, id(201).data()), nullptr) << "pushed out by the flood";
  EXPECT_NE(nearby_find_by_uid(&core, id(65 + NEARBY_SLOTS).data()), nullptr) << "the flood's newest";
  hear_from(elsewhere, announce(202));
  EXPECT_NE(nearby_find_by_uid(&core, id(202).data()), nullptr);
  // The second network held a single entry, so its new host displaces one of the flood's and not
  // its own earlier one.
  EXPECT_NE(nearby_find_by_uid(&core, id(201).data()), nullptr);

  /* Slots that expire in the walk are taken before anything is pushed out. */
  core.tick = NEARBY_EXPIRY_TICKS + 1;
  hear_from(flood, announce(203));
  EXPECT_EQ(used(), 1);
  EXPECT_NE(nearby_find_by_uid(&core, id(203).data()), nullptr);
}

/* Bob has been heard every 5 s for a minute. Then new hosts are announced from 70 /24 networks, 70 a
 * second, each heard once: every network holds one entry, more networks than the table has slots.
 * Bob, heard again and again, stays listed where he can be dialled; the forged hosts make room
 * among themselves. */
TEST_F(Nearby, AHostHeardForAMinuteOutlastsHostsHeardOnceFromSeventyNetworks) {
  const uint8_t bobs_address[4] = {10, 0, 0, 5};
  Announcement bob;
  bob.uid = id(200), bob.host = id(201), bob.name = std::string("bob");
  bob.transport = std::string("vorn://10.0.0.5:4000");
  auto hear_from = [&](const uint8_t *from, const Announcement &a) {
    Bytes d = a.bytes();
    nearby_receive(&core, from, d.data(), (int)d.size());
  };
  // Thirteen announcements, at ticks 0 to 60, build up the record that sets Bob apart from hosts
  // heard once.
  for (uint32_t t = 0; t <= 60; t += 5) {
    core.tick = t;
    hear_from(bobs_address, bob);
  }
  uint32_t forged = 0;
  // Twenty ticks of 70 hosts make 1400 forged entries. The oldest is at most 19 ticks old at the
  // end, below the expiry age, so room can come only from pushing entries out.
  for (uint32_t t = 61; t <= 80; t++) {
    core.tick = t;
    if (t % 5 == 0) hear_from(bobs_address, bob);
    for (uint8_t network = 0; network < 70; network++) {
      const uint8_t from[4] = {172, 16, network, 9};
      Announcement f;
      f.uid = fill(32, 0xf0), f.host = fill(32, 0xf1);
      forged++;
      // The counter overwrites the first four bytes of both ids, making every forged host new. The
      // remaining filler bytes keep them from ever equalling Bob's.
      memcpy(f.uid->data(), &forged, sizeof forged);
      memcpy(f.host->data(), &forged, sizeof forged);
      f.transport = "vorn://172.16." + std::to_string(network) + ".9:4567";
      hear_from(from, f);
      // Checked after each datagram, so a failure names the very announcement that displaced him.
      const nearby_entry *e = nearby_find(&core, bob.uid->data(), bob.host->data());
      ASSERT_NE(e, nullptr) << "pushed out at second " << t << " by the host from network " << (int)network;
    }
  }
  EXPECT_EQ(used(), NEARBY_SLOTS);
  const nearby_entry *e = nearby_find(&core, bob.uid->data(), bob.host->data());
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "bob");
  EXPECT_EQ(Bytes(e->ip, e->ip + 4), Bytes(bobs_address, bobs_address + 4));
  EXPECT_EQ(e->port, 4000);
  /* The newest forged host found room: the flood churns its own entries. */
  Bytes newest = fill(32, 0xf0);
  // The counter still holds the last value used, so this rebuilds the final uid with the same byte
  // order as in the loop.
  memcpy(newest.data(), &forged, sizeof forged);
  EXPECT_NE(nearby_find_by_uid(&core, newest.data()), nullptr);
}

// Direct inserts fill from slot 0 upwards, the opposite of heard announcements, which start at the
// last slot.
TEST_F(Nearby, InsertTakesTheFirstFreeSlotAndAFullTableLogsTheDrop) {
  for (int i = 0; i < NEARBY_SLOTS; i++) {
    nearby_entry e{};
    e.kind = NEARBY_KIND_CONTACT_REQUEST;
    memset(e.uid, i + 1, 32);
    // Each entry gets its own heap block. The test never frees these itself; the table is cleared
    // at the end.
    e.meta = (uint8_t *)core_malloc(4);
    e.meta_length = 4;
    ASSERT_EQ(nearby_table_insert(&core, &e), 0);
    EXPECT_EQ(slot(i)->kind, NEARBY_KIND_CONTACT_REQUEST);
  }
  nearby_entry extra{};
  extra.meta = (uint8_t *)core_malloc(4);
  extra.product = (char *)core_malloc(4);
  EXPECT_EQ(nearby_table_insert(&core, &extra), -1);
  EXPECT_NE(log().find("Dropped a nearby entry due to memory being full."), std::string::npos);
  /* Heard announcements neither refresh nor expire contact-request slots by age. */
  core.tick = 1000;
  // This announcement shares its uid with slot 0 but not its host id, which is all zero there.
  hear(Announcement());
  EXPECT_EQ(used(), NEARBY_SLOTS);
  nearby_table_clear(&core);
  EXPECT_EQ(used(), 0);
}

}  // namespace

}  // namespace nearby_test
