/* Presence records in process: what a record lists and how it is signed, which found records the
 * reader refuses, what an announce counts, and a lookup's answers from the local item store. */
#include <gtest/gtest.h>

#include <sodium.h>

#include "core/dht/dht.h"
#include "core/dht_glue.h"
#include "core/dht_presence.h"
#include "core/identity_cert.h"
#include "core/tests/cbor_diag.h"
#include "core/tests/identity_helpers.h"
#include "core/dht/tests/support/netns.h"

namespace dht_presence_test {

namespace {

using namespace idtest;

// Checks the record writer and the record reader apart from each other, then together through
// publish and lookup. The fixture gives one core two identities: A, whose private key it holds,
// and C, a contact known by public key only. A blob is the record's CBOR followed by a 64-byte
// signature; built() verifies what the core writes, while Hand and Key::sign make blobs for the
// reader without the core's writer. Tests that need the DHT call ready_dht first, and TearDown
// closes and resets it.
constexpr uint64_t kTs = 1765500000;

std::string hx(const Bytes &b) { return hex(b.data(), b.size()); }
Bytes id_bytes(const uint8_t *p) { return Bytes(p, p + 32); }

Bytes sha256(const Bytes &data) {
  Bytes out(32);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

/* The independent signature: Ed25519 over SHA-256("presence" || ts big-endian || cbor). */
Bytes covered_digest(uint64_t ts, const Bytes &cbor) {
  // The tag comes first, then the eight bytes of ts from the highest down, then the CBOR. For kTs
  // those eight bytes are 00 00 00 00 69 3b 64 60. The core must hash the same bytes in the same
  // order or no signature here would match.
  Bytes m{'p', 'r', 'e', 's', 'e', 'n', 'c', 'e'};
  for (int i = 7; i >= 0; i--) m.push_back((uint8_t)(ts >> (8 * i)));
  m.insert(m.end(), cbor.begin(), cbor.end());
  return sha256(m);
}

struct Key {
  signer_key k{};
  // An ASSERT returns from its function without a value, so it needs a void method and cannot sit
  // in a constructor.
  void make() { ASSERT_EQ(identity_create_local(&k, "key"), 0); }
  Bytes sid() const { return id_bytes(k.signer_id); }
  // The ts signed over is a parameter apart from the one inside the CBOR, so a test can make the
  // two disagree. Ed25519 signs the 32-byte digest as its message, not the CBOR itself, and the
  // signature goes at the end of the blob.
  Bytes sign(uint64_t ts, const Bytes &cbor) const {
    Bytes digest = covered_digest(ts, cbor), sig(64);
    crypto_sign_ed25519_detached(sig.data(), nullptr, digest.data(), digest.size(), k.privkey);
    Bytes blob = cbor;
    blob.insert(blob.end(), sig.begin(), sig.end());
    return blob;
  }
};

class Presence : public InProcess {
 protected:
  // own signs for A and other for C; a record for C signed with own is therefore the stranger's
  // case.
  Key own, other;
  Bytes uid_a = fill(32, 0xa1), uid_c = fill(32, 0xc3);

  void SetUp() override {
    // The base class sets up the core that identity_put fills, and both keys must exist before
    // their identities are added.
    InProcess::SetUp();
    own.make();
    other.make();
    add_identity(uid_a, own, true);
    add_identity(uid_c, other, false);
  }
  void TearDown() override {
    // Only tests that called ready_dht have a node to take down. Its socket and memory go first
    // and the pointer is cleared, so the base TearDown meets a core without a DHT.
    if (core.dht) {
      close(core.dht->socket);
      core_free(core.dht);
      core.dht = nullptr;
      dht_engine_reset();
    }
    InProcess::TearDown();
  }
  // The struct is zeroed, so a contact keeps has_privkey at 0 on both levels; a local identity
  // needs both flags as well as the key itself.
  void add_identity(const Bytes &uid, const Key &key, bool local) {
    vorn_identity r;
    memset(&r, 0, sizeof r);
    memcpy(r.uid, uid.data(), 32);
    r.num_signers = 1;
    memcpy(r.signers[0].pubkey, key.k.pubkey, 32);
    if (local) {
      memcpy(r.signers[0].privkey, key.k.privkey, 64);
      r.signers[0].has_privkey = 1;
      r.has_privkey = 1;
    }
    ASSERT_NE(identity_put(&core, &r), nullptr);
  }
  // Fills all 32 bytes of the host id with hid, which lets tests name a host by one number. The
  // caller must pass no more transports than the host's array holds, since nothing here bounds the
  // count.
  void add_host(const Bytes &uid, uint8_t hid, bool is_public, std::vector<std::string> transports) {
    identity_host h;
    memset(&h, 0, sizeof h);
    memset(h.host_id, hid, 32);
    h.is_public = is_public;
    for (auto &t : transports) identity_copy_text(h.transports[h.transport_count++], IDENTITY_TRANSPORT_SIZE, t.c_str());
    ASSERT_EQ(identity_add_host(&core, uid.data(), &h), 0);
  }
  /* The record's CBOR as libcbor shows it, its signature checked apart from the core; "" when none. */
  std::string built(const Bytes &uid) {
    uint8_t blob[PRESENCE_BLOB_MAX];
    identity_signer *s = identity_local_signer(&core, uid.data());
    // A positive n is the blob's length with its signature, 0 means there is nothing to publish,
    // and a negative n is a failure, kept apart as "failed".
    int n = presence_record_build(&core, uid.data(), s, kTs, blob, sizeof blob);
    if (n <= 0) return n == 0 ? "" : "failed";
    Bytes cbor(blob, blob + n - 64);
    Bytes digest = covered_digest(kTs, cbor);
    // The check uses A's key, so built() fits only an identity whose signer is own.
    EXPECT_EQ(crypto_sign_ed25519_verify_detached(blob + n - 64, digest.data(), digest.size(), own.k.pubkey), 0);
    auto d = cbordiag::decode(cbor);
    return d ? *d : "undecodable";
  }
  // Leaves the hosts array open: the caller appends the host() texts, separated by commas, and
  // closes with "]}".
  std::string head() const { return "{_ \"v\":3,\"sid\":h'" + hx(own.sid()) + "',\"ts\":" + std::to_string(kTs) + ",\"f\":3,\"hosts\":[_ "; }
  static std::string host(uint8_t hid, const std::string &t) {
    return "{_ \"hid\":h'" + hx(fill(32, hid)) + "',\"t\":[_ " + (t.empty() ? "" : "\"" + t + "\"") + "]}";
  }
  /* A DHT node with an empty table, declared ready: nothing it does can leave the namespace. */
  void ready_dht() {
    std::string why = coretest::enter_private_netns();
    // The skip returns from this helper only, so a test has to look at IsSkipped() after the call
    // and return by itself.
    if (!why.empty()) GTEST_SKIP() << "no private network namespace: " << why;
    ASSERT_EQ(dht_start(&core, 0), 0) << log();
    // With no peers the node would not become ready by itself, and publishing needs that state.
    core.dht->state = DHT_STATE_READY;
  }
};

TEST_F(Presence, TheRecordListsThePublicHostsWithTheirRelays) {
  EXPECT_EQ(built(uid_a), "") << "no host, no record";
  add_host(uid_a, 0x01, false, {"relay://10.9.9.9:1"});
  EXPECT_EQ(built(uid_a), "") << "a host that is not public is not listed";

  // Of the two transports only the relay goes into the record; the vorn address is left out.
  add_host(uid_a, 0x02, true, {"vorn://10.1.1.1:7000", "relay://10.77.0.1:40000"});
  EXPECT_EQ(built(uid_a), head() + host(0x02, "relay://10.77.0.1:40000") + "]}");

  // Without a relay of its own a host takes the first configured one, else none.
  add_host(uid_a, 0x03, true, {"vorn://10.1.1.1:7000", "relay://no-port"});
  EXPECT_EQ(built(uid_a), head() + host(0x03, "") + "," + host(0x02, "relay://10.77.0.1:40000") + "]}");
  identity_copy_text(core.configured_relays[0], VORN_CONFIG_RELAY_SIZE, "relay.example:41000");
  identity_copy_text(core.configured_relays[1], VORN_CONFIG_RELAY_SIZE, "10.2.2.2:2");
  core.configured_relay_count = 2;
  EXPECT_EQ(built(uid_a), head() + host(0x03, "relay://relay.example:41000") + "," +
                              host(0x02, "relay://10.77.0.1:40000") + "]}");
}

TEST_F(Presence, TenPublicHostsPublishTheFirstEightOfTheList) {
  for (uint8_t h = 1; h <= 10; h++) add_host(uid_a, h, true, {});
  std::string want = head();
  // The host list is newest first.
  for (uint8_t h = 10; h >= 3; h--) want += host(h, "") + (h > 3 ? "," : "");
  EXPECT_EQ(built(uid_a), want + "]}");
}

/* Records made by hand, apart from the core's writer. */
struct Hand {
  Bytes sid;
  uint64_t v = 3, ts = kTs;
  std::vector<Bytes> hosts; /* each an encoded element of "hosts" */
  // The five keys go out in the order the core's writer uses. Host elements are copied in raw, so
  // a test can also place something that is not a map among them.
  Bytes cbor() const {
    coretest::HandCbor e;
    e.map(5).text("v").uint(v).text("sid").bytes(sid).text("ts").uint(ts).text("f").uint(3).text("hosts");
    e.array(hosts.size());
    for (auto &h : hosts) e.raw(h);
    return e.b;
  }
};

Bytes host_map(uint8_t hid, std::vector<std::string> t) {
  coretest::HandCbor e;
  e.map(2).text("hid").bytes(fill(32, hid)).text("t").array(t.size());
  for (auto &x : t) e.text(x);
  return e.b;
}

/* "hosts" of a parsed record as "hid-byte relay-host:port" lines, or "ignored". */
std::string parsed(vorn_core *core, const Bytes &uid, const Bytes &blob) {
  parsed_presence p;
  if (presence_record_parse(core, uid.data(), blob.data(), blob.size(), &p) != 0) return "ignored";
  std::string s = "ts " + std::to_string(p.ts);
  for (int i = 0; i < p.host_count; i++)
    s += " | " + std::to_string(p.hosts[i].hid[0]) + " " + p.hosts[i].relay_host + ":" + std::to_string(p.hosts[i].relay_port);
  return s;
}

TEST_F(Presence, TheReaderTakesOnlyWhatTheContactsSignerSigned) {
  Hand good{other.sid(), 3, kTs, {host_map(7, {"relay://10.77.0.1:40000"})}};
  const std::string good_text = "ts " + std::to_string(kTs) + " | 7 10.77.0.1:40000";

  // Each variant changes one field of the good record and is signed anew by the right key, so a
  // refusal comes from that field and not from a broken signature.
  Hand v2 = good;
  v2.v = 2;
  Hand short_sid = good;
  short_sid.sid.pop_back();
  Bytes flipped = other.sign(kTs, good.cbor());
  // The last 64 bytes are the signature, so this hits the third byte from the end of the CBOR:
  // port 40000 becomes 40100. The CBOR still decodes, and only the signature can give the change
  // away.
  flipped[flipped.size() - 64 - 3] ^= 1;  // inside the relay text
  Hand nine{other.sid(), 3, kTs, {}};
  for (uint8_t h = 1; h <= 9; h++) nine.hosts.push_back(host_map(h, {}));
  // The text element is passed over without spoiling the record. Of several relay texts in one
  // host the last one counts, here c:3, and the vorn text between them is ignored.
  Hand skipping{other.sid(), 3, kTs, {coretest::HandCbor().text("not a map").b, host_map(1, {"relay://a:1", "vorn://b:2", "relay://c:3"})}};
  // 8 characters of scheme, 118 of host and 2 for ":4" make 128. The text is ignored as too long,
  // so the earlier a:1 stays although a later relay would normally replace it.
  std::string long_relay = "relay://" + std::string(118, 'h') + ":4";  // 128 bytes
  Hand too_long{other.sid(), 3, kTs, {host_map(1, {"relay://a:1", long_relay})}};

  // The two foreign rows fail for different reasons: one carries a valid signature under a sid
  // that is not the contact's, the other names the contact's sid but does not verify under its
  // key. A blob of 64 bytes leaves no CBOR in front of the signature.
  struct Case {
    const char *what;
    Bytes blob;
    std::string want;
  } cases[] = {
      {"signed by the contact's signer", other.sign(kTs, good.cbor()), good_text},
      {"version 2", other.sign(kTs, v2.cbor()), "ignored"},
      {"a 31-byte sid", other.sign(kTs, short_sid.cbor()), "ignored"},
      {"a foreign signer naming itself", own.sign(kTs, Hand{own.sid(), 3, kTs, good.hosts}.cbor()), "ignored"},
      {"a foreign signer naming the contact's signer", own.sign(kTs, good.cbor()), "ignored"},
      {"one flipped CBOR byte", flipped, "ignored"},
      {"signed over another ts", other.sign(kTs + 1, good.cbor()), "ignored"},
      {"nine host maps", other.sign(kTs, nine.cbor()),
       "ts " + std::to_string(kTs) + " | 1 :0 | 2 :0 | 3 :0 | 4 :0 | 5 :0 | 6 :0 | 7 :0 | 8 :0"},
      {"a non-map element and two relay texts", other.sign(kTs, skipping.cbor()), "ts " + std::to_string(kTs) + " | 1 c:3"},
      {"a relay text of 128 bytes", other.sign(kTs, too_long.cbor()), "ts " + std::to_string(kTs) + " | 1 a:1"},
      {"only a signature", Bytes(64, 1), "ignored"},
  };
  for (auto &c : cases) EXPECT_EQ(parsed(&core, uid_c, c.blob), c.want) << c.what;
  Bytes unknown = fill(32, 0x5e);
  EXPECT_EQ(parsed(&core, unknown, other.sign(kTs, good.cbor())), "ignored") << "a uid the table does not hold";
}

TEST_F(Presence, TheCoresOwnRecordReadsBack) {
  add_host(uid_a, 0x02, true, {"relay://10.77.0.1:40000"});
  uint8_t blob[PRESENCE_BLOB_MAX];
  int n = presence_record_build(&core, uid_a.data(), identity_local_signer(&core, uid_a.data()), kTs, blob, sizeof blob);
  ASSERT_GT(n, 64);
  EXPECT_EQ(parsed(&core, uid_a, Bytes(blob, blob + n)), "ts " + std::to_string(kTs) + " | 2 10.77.0.1:40000");
  // The same bytes are refused for C because the reader takes the signer from the identity asked
  // about, not from the record.
  EXPECT_EQ(parsed(&core, uid_c, Bytes(blob, blob + n)), "ignored") << "the record of another identity";
}

/* Stored items as "target seq blobLen". */
std::vector<std::string> store() {
  std::vector<std::string> out;
  // The lambda captures nothing, so it can serve as a plain C callback; the vector travels through
  // the user pointer instead.
  dht_mutable_foreach(
      [](void *u, const uint8_t *target, uint64_t seq, const uint8_t *, int length, time_t) {
        ((std::vector<std::string> *)u)->push_back(hex(target, 32) + " " + std::to_string(seq) + " " + std::to_string(length));
        return 0;
      },
      &out);
  return out;
}

TEST_F(Presence, AnAnnounceCountsOnlyTheRecordsItPut) {
  // -1 says that nothing could be tried, without a DHT or before it is ready, while 0 says that
  // there was nothing to publish.
  EXPECT_EQ(dht_presence_publish_all(&core), -1) << "no DHT";
  ready_dht();
  if (IsSkipped()) return;
  EXPECT_EQ(dht_presence_publish_all(&core), 0) << "no public host anywhere";
  EXPECT_TRUE(store().empty());

  add_host(uid_a, 0x02, true, {"relay://10.77.0.1:40000"});
  add_host(uid_c, 0x09, true, {"relay://10.77.0.1:40000"});  // a contact's: never published
  time_t before = time(nullptr);
  // Both identities now have a public host, but the core can sign only for A, so one record is put
  // and counted.
  EXPECT_EQ(dht_presence_publish_all(&core), 1);
  auto items = store();
  ASSERT_EQ(items.size(), 1u);
  uint8_t target[32];
  presence_target(uid_a.data(), target);
  Bytes tag{'p', 'r', 'e', 's', 'e', 'n', 'c', 'e'}, whole = uid_a;
  whole.insert(whole.end(), tag.begin(), tag.end());
  // The target is SHA-256 over the uid followed by "presence", worked out here apart from the
  // core.
  EXPECT_EQ(hx(id_bytes(target)), hx(sha256(whole)));
  // The target's 64 hex digits and a space put seq at index 65; stoull stops at the space before
  // the length. The seq must be the time of publishing, so it is held between two clock readings.
  uint64_t seq = std::stoull(items[0].substr(65));
  EXPECT_GE(seq, (uint64_t)before);
  EXPECT_LE(seq, (uint64_t)time(nullptr));

  // A still has a record to publish, so the -1 comes from the state alone.
  core.dht->state = DHT_STATE_BOOTSTRAPPING;
  EXPECT_EQ(dht_presence_publish_all(&core), -1);
}

struct Answers {
  int calls = 0;
  std::string last;
  // A null p means that the lookup ended without a record. The first byte of the uid is enough to
  // tell A (a1) from C (c3).
  static void fn(vorn_core *, const uint8_t *uid, const parsed_presence *p, void *user) {
    Answers *a = (Answers *)user;
    a->calls++;
    a->last = hex(uid, 1) + (p ? " " + std::to_string(p->host_count) + " " + p->hosts[0].relay_host : " none");
  }
};

TEST_F(Presence, ALookupAnswersOnceFromItsOwnCall) {
  Answers early;
  EXPECT_EQ(dht_presence_lookup(&core, uid_a.data(), Answers::fn, &early), -1) << "no DHT";
  ready_dht();
  if (IsSkipped()) return;
  Bytes unknown = fill(32, 0x5e);
  // A lookup that cannot start reports it by -1 alone: the callback is not called, so the caller
  // must not wait for it.
  EXPECT_EQ(dht_presence_lookup(&core, unknown.data(), Answers::fn, &early), -1);
  EXPECT_NE(log().find("DHT presence: Contact not found or has no signers"), std::string::npos);
  EXPECT_EQ(early.calls, 0);

  // The store holds A's record: an empty table raises the found item twice, and it counts once.
  add_host(uid_a, 0x02, true, {"relay://10.77.0.1:40000"});
  ASSERT_EQ(dht_presence_publish_all(&core), 1);
  Answers found;
  // The counts are read straight after the call with no event loop in between, so the callback has
  // to run before the lookup returns.
  EXPECT_EQ(dht_presence_lookup(&core, uid_a.data(), Answers::fn, &found), 0);
  EXPECT_EQ(found.calls, 1);
  EXPECT_EQ(found.last, "a1 1 10.77.0.1");

  // Nothing stored for C: the search ends at once without an item.
  Answers none;
  // Finding nothing is not an error: the call still returns 0 and the callback brings the empty
  // result.
  EXPECT_EQ(dht_presence_lookup(&core, uid_c.data(), Answers::fn, &none), 0);
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(none.last, "c3 none");

  // C's target holds a record A signed: it is never handed on.
  uint8_t target[32];
  presence_target(uid_c.data(), target);
  // The record names C's real signer, so its sid matches, but A's key signed it, so only the
  // signature check can stop it.
  Bytes forged = own.sign(kTs, Hand{other.sid(), 3, kTs, {host_map(7, {"relay://10.6.6.6:1"})}}.cbor());
  // The item is put straight into the store under C's target, and 1 confirms it is there;
  // otherwise the lookup below would find nothing and prove nothing.
  ASSERT_EQ(dht_store_mutable(target, kTs + 100000, forged.data(), (int)forged.size()), 1);
  Answers refused;
  EXPECT_EQ(dht_presence_lookup(&core, uid_c.data(), Answers::fn, &refused), 0);
  // Both no call and a single call without a record are accepted here; what matters is that the
  // forged relay host does not reach the callback.
  EXPECT_LE(refused.calls, 1);
  EXPECT_EQ(refused.last.find("10.6.6.6"), std::string::npos) << refused.last;
}

}  // namespace

}  // namespace dht_presence_test
