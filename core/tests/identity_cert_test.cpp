/* Keys, the signing digest, the identity document and cert in process, checked with PyNaCl and
 * cbor2; "identity.create" against a running core, its restart, and kill -9 while it saves. */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>

#include <random>
#include <set>

#include "core/handshake.h"
#include "core/host_config.h"
#include "core/identity_cert.h"
#include "core/cbor.h"
#include "core/rpc.h"
#include "core/services.h"
#include "core/tests/identity_helpers.h"

namespace identity_cert_test {

namespace {

using namespace idtest;
using nlohmann::json;

std::string hexs(const Bytes &b) { return hex(b.data(), b.size()); }
Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

class Keys : public InProcess {};

TEST_F(Keys, NewKeysAreEd25519FromTheirSeed) {
  signer_key a, b;
  // Sixty characters go in and 47 are expected back below: a name too long for the field is cut,
  // and the call still succeeds.
  ASSERT_EQ(identity_create_local(&a, std::string(60, 'k').c_str()), 0);
  ASSERT_EQ(identity_create_local(&b, "other"), 0);
  EXPECT_NE(hex(a.pubkey, 32), hex(b.pubkey, 32));
  EXPECT_EQ(a.has_privkey, 1);
  EXPECT_EQ(std::string(a.name), std::string(47, 'k'));
  EXPECT_EQ(memcmp(a.privkey + 32, a.pubkey, 32), 0) << "secret key = seed || public key";
  // PyNaCl rebuilds the public key from the first 32 bytes of the secret key alone, so a pair that
  // merely looks consistent in memory would still print False. The second value checks that the
  // signer id is the SHA-256 of the public key.
  std::string out = python(R"(
import sys, hashlib, nacl.signing
seed, pub, sid = (bytes.fromhex(a) for a in sys.argv[1:4])
print(bytes(nacl.signing.SigningKey(seed).verify_key) == pub, hashlib.sha256(pub).digest() == sid)
)",
                           {hex(a.privkey, 32), hex(a.pubkey, 32), hex(a.signer_id, 32)});
  EXPECT_EQ(out, "True True\n");
}

TEST_F(Keys, SigningDigestAgainstAnIndependentVerifier) {
  signer_key key;
  ASSERT_EQ(identity_create_local(&key, "k"), 0);
  struct Case {
    const char *what;
    Bytes data, claim;
  };
  // The last case has data already as long as a digest. The independent verifier hashes it all the
  // same, so a signer that took 32 bytes for a finished hash would fail here.
  const Case cases[] = {
      {"no claim", text_bytes("hello"), {}},
      {"claim", text_bytes("hello"), text_bytes("claim!")},
      {"one-byte data, long claim", Bytes{0}, fill(512, 0xc1)},
      {"32-byte hash as data", fill(32, 0x5a), text_bytes("{time}")},
  };
  std::set<std::string> seen;
  for (const Case &c : cases) {
    uint8_t sig[64];
    // An empty claim is passed as a null pointer with length 0, the form a caller without a claim
    // would use.
    ASSERT_EQ(identity_sign_data(&key, c.data.data(), c.data.size(), c.claim.empty() ? nullptr : c.claim.data(),
                                 c.claim.size(), sig),
              0)
        << c.what;
    EXPECT_EQ(verify_independently(Bytes(key.pubkey, key.pubkey + 32), c.data, c.claim, Bytes(sig, sig + 64)), "valid\n")
        << c.what;
    EXPECT_EQ(identity_verify_signature(&key, c.data.data(), c.data.size(), c.claim.data(), c.claim.size(), sig), 1)
        << c.what;
    // One flipped bit must give 0, the answer for a signature that does not match. The answer -1
    // is for input that cannot be checked at all, as with the empty data further down.
    sig[10] ^= 1;
    EXPECT_EQ(identity_verify_signature(&key, c.data.data(), c.data.size(), c.claim.data(), c.claim.size(), sig), 0)
        << c.what;
    seen.insert(hex(sig, 64));
  }
  // The same bit was flipped in each signature before it was stored, so distinct ones stay
  // distinct. Four entries mean that "hello" with and without a claim did not sign alike.
  EXPECT_EQ(seen.size(), 4u);

  // A claim of zero bytes is no claim; with a claim the signature differs.
  uint8_t plain[64], empty_claim[64], claimed[64];
  // Both arrays also hold the literal's closing zero byte. The lengths 4 and 5 passed below keep
  // it out of what is signed.
  const uint8_t data[] = "data", claim[] = "claim";
  ASSERT_EQ(identity_sign_data(&key, data, 4, nullptr, 0, plain), 0);
  // The pointer is valid here and the length is 0, so the comparison with the null-pointer call
  // shows that the length decides whether there is a claim.
  ASSERT_EQ(identity_sign_data(&key, data, 4, claim, 0, empty_claim), 0);
  ASSERT_EQ(identity_sign_data(&key, data, 4, claim, 5, claimed), 0);
  // Comparing signatures byte for byte works because Ed25519 signing is deterministic: equal keys
  // and equal messages give equal signatures.
  EXPECT_EQ(hex(plain, 64), hex(empty_claim, 64));
  EXPECT_NE(hex(plain, 64), hex(claimed, 64));
  EXPECT_EQ(identity_verify_signature(&key, data, 4, claim, 5, plain), 0);

  // Refusals: no private key, no data.
  signer_key public_only = key;
  // The copy still holds the private key bytes and just the flag is cleared, so the refusal has to
  // come from the flag.
  public_only.has_privkey = 0;
  EXPECT_EQ(identity_sign_data(&public_only, data, 4, nullptr, 0, plain), -1);
  EXPECT_EQ(identity_sign_data(&key, data, 0, nullptr, 0, plain), -1);
  EXPECT_EQ(identity_sign_data(&key, nullptr, 4, nullptr, 0, plain), -1);
  EXPECT_EQ(identity_verify_signature(&key, data, 0, nullptr, 0, plain), -1);
}

// Gives each test one saved identity with two signers and no private key, so that a test can see
// what is refused before make_local() supplies the key. The signer ids are left zero in the
// record, yet the expected documents carry the hash of each public key.
class Documents : public InProcess {
 protected:
  Bytes uid = fill(32, 1);
  signer_key key{};

  void SetUp() override {
    InProcess::SetUp();
    ASSERT_EQ(identity_create_local(&key, "laptop"), 0);
    vorn_identity r;
    memset(&r, 0, sizeof r);
    memcpy(r.uid, uid.data(), 32);
    identity_copy_text(r.name, sizeof r.name, "alice");
    memcpy(r.signers[0].pubkey, key.pubkey, 32);
    memset(r.signers[1].pubkey, 0x22, 32);  // a remote signer without a name
    identity_copy_text(r.signers[0].name, sizeof r.signers[0].name, "laptop");
    r.num_signers = 2;
    ASSERT_EQ(identity_save(&core, &r), 0);
  }
  // Edits the record in the table in place and saves nothing, so the key is there in memory alone.
  // It relies on SetUp having saved the uid, since the result of the lookup is not checked. Both
  // the signer's flag and the identity's own flag are set, to keep the two levels in agreement.
  void make_local() {
    vorn_identity *r = identity_find(&core, uid.data());
    memcpy(r->signers[0].privkey, key.privkey, 64);
    r->signers[0].has_privkey = 1;
    r->has_privkey = 1;
  }
  /* A CBOR item as cbor2 reads it, with bytes in hex and indefinite containers marked. */
  std::string decode(const uint8_t *p, size_t n) {
    // The leading True or False says whether the first byte opens an indefinite-length array
    // (0x9f) or map (0xbf). Byte strings are cut to eight hex digits, which is why the expected
    // texts use the first four bytes of ids and keys. The dictionary keeps the order of the keys,
    // so comparing the text also fixes the order in which the document writes them.
    return python(R"(
import sys, cbor2, json
raw = bytes.fromhex(sys.argv[1])
def j(v):
    if isinstance(v, bytes): return v.hex()[:8]
    if isinstance(v, list): return [j(x) for x in v]
    if isinstance(v, dict): return {k: j(x) for k, x in v.items()}
    return v
print(raw[0] in (0x9f, 0xbf), json.dumps(j(cbor2.loads(raw))))
)",
                  {hex(p, n)});
  }
};

TEST_F(Documents, IdentityDocumentShapes) {
  uint8_t buf[4096];
  size_t n = 0;
  const std::string signers = "[{\"signerId\": \"" + hex(key.signer_id, 4) + "\", \"pubkey\": \"" + hex(key.pubkey, 4) +
                              "\", \"name\": \"laptop\"}, {\"signerId\": \"" +
                              [] {
                                uint8_t id[32];
                                // The id expected for the second signer is computed from its
                                // public key of 32 bytes 0x22. That signer has no name, and its
                                // expected entry has no "name" key rather than an empty one.
                                sha256_32(fill(32, 0x22).data(), id);
                                return hex(id, 4);
                              }() +
                              "\", \"pubkey\": \"22222222\"}]";
  ASSERT_EQ(identity_export_document(&core, uid.data(), buf, sizeof buf, &n), 0);
  EXPECT_EQ(decode(buf, n), "True {\"uid\": \"01010101\", \"name\": \"alice\", \"signers\": " + signers + "}\n")
      << "no hosts key without hosts";

  // This host has nothing but an id, and the expected entry for it holds just "host_id": empty
  // fields are left out.
  identity_host h{};
  memset(h.host_id, 0xa1, 32);
  ASSERT_EQ(identity_add_host(&core, uid.data(), &h), 0);
  identity_host t{};
  memset(t.host_id, 0xa2, 32);
  identity_copy_text(t.name, sizeof t.name, "desk");
  identity_copy_text(t.role, sizeof t.role, "dht");
  identity_copy_text(t.transports[0], IDENTITY_TRANSPORT_SIZE, "vorn://1.2.3.4:5");
  t.transport_count = 1;
  // These two fields are filled so that their absence from the expected document means something.
  // The host t, added after h and with the later last_seen, is expected first in the list.
  t.last_seen = 9;
  t.is_public = 1;
  ASSERT_EQ(identity_add_host(&core, uid.data(), &t), 0);
  vorn_identity *r = identity_find(&core, uid.data());
  // The hash is set directly in the table's record without a save, and the next export must show
  // it, so the document is built from memory and not from the file.
  memset(r->head_hash, 0xcc, 32);
  r->has_head_hash = 1;
  ASSERT_EQ(identity_export_document(&core, uid.data(), buf, sizeof buf, &n), 0);
  EXPECT_EQ(decode(buf, n), "True {\"uid\": \"01010101\", \"name\": \"alice\", \"signers\": " + signers +
                                ", \"hosts\": [{\"host_id\": \"a2a2a2a2\", \"name\": \"desk\", \"role\": \"dht\", "
                                "\"transports\": [\"vorn://1.2.3.4:5\"]}, {\"host_id\": \"a1a1a1a1\"}], "
                                "\"headHash\": \"cccccccc\"}\n")
      << "no last_seen, public flag, keys or contacts in the document";

  EXPECT_EQ(identity_export_document(&core, fill(32, 9).data(), buf, sizeof buf, &n), -1);
  // Forty bytes hold the uid entry and no more: 1 for the map head, 4 for the key "uid", 2 for the
  // byte string head and 32 for the value make 39. The export must then fail instead of returning
  // a shortened document.
  EXPECT_EQ(identity_export_document(&core, uid.data(), buf, 40, &n), -1) << "a buffer too small";
}

TEST_F(Documents, Certs) {
  uint8_t out[4096];
  // The length goes in as the room in the buffer and comes back as the size of the cert, so it has
  // to be set again before each call.
  size_t n = sizeof out;
  // The captured log is shared and keeps growing. Clearing it first makes sure that the text found
  // below comes from this call.
  LogCapture::text().clear();
  EXPECT_EQ(identity_export_cert(&core, uid.data(), nullptr, 0, out, &n), -1);
  EXPECT_NE(log().find("Could not find local signer with privkey"), std::string::npos);
  make_local();

  // The signature is checked over the bytes of "data" themselves, not over the digest that
  // verify_independently() builds. The "uid" beside it is the hash of the signer's public key, not
  // the identity's uid. If verification raises, the traceback becomes part of the output and the
  // comparison fails.
  const char *kCert = R"(
import sys, cbor2, hashlib, nacl.signing
raw = bytes.fromhex(sys.argv[1]); pub = bytes.fromhex(sys.argv[2])
c = cbor2.loads(raw)
s = c['signatures'][0]
nacl.signing.VerifyKey(pub).verify(c['data'], s['sign'])
print(list(c.keys()), list(s.keys()), s['uid'] == hashlib.sha256(pub).digest(), len(c['meta']), c['meta'][:1].hex(),
      cbor2.loads(c['data'])['name'])
)";
  struct Case {
    const char *what;
    Bytes meta;
    bool ok;
    // For a case that succeeds this is the script's whole output; for one that is refused it is
    // text the log must contain.
    std::string expect;
  };
  // Without meta the cert still carries one byte, a0, which is an empty CBOR map. The other two
  // cases sit on both sides of the limit: 1,024 bytes pass and 1,025 are refused.
  const Case cases[] = {
      {"no meta", {}, true, "['data', 'meta', 'signatures'] ['uid', 'sign'] True 1 a0 alice\n"},
      {"1024 bytes of meta", fill(1024, 0x41), true, "['data', 'meta', 'signatures'] ['uid', 'sign'] True 1024 41 alice\n"},
      {"1025 bytes of meta", fill(1025, 0x41), false, "Meta data too large: 1025"},
  };
  for (const Case &c : cases) {
    n = sizeof out;
    LogCapture::text().clear();
    int rc = identity_export_cert(&core, uid.data(), c.meta.empty() ? nullptr : c.meta.data(), c.meta.size(), out, &n);
    if (!c.ok) {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_NE(log().find(c.expect), std::string::npos) << c.what << ": " << log();
      continue;
    }
    ASSERT_EQ(rc, 0) << c.what;
    EXPECT_EQ(python(kCert, {hex(out, n), hex(key.pubkey, 32)}), c.expect) << c.what;
  }

  // A document beyond 2,048 bytes cannot be certified; nor can a cert outgrow its buffer.
  for (int i = 0; i < 12; i++) {
    // Each host gets its own id, so twelve entries are added. A 40-byte transport takes 42 bytes
    // with its head, so 12 * 4 * 42 = 2,016, and the ids add 12 * 34 = 408. That is already 2,424
    // bytes, past the limit, while the caller's buffer still offers 4,096.
    identity_host h{};
    memset(h.host_id, i + 1, 32);
    h.transport_count = 4;
    for (int t = 0; t < 4; t++) memset(h.transports[t], 'x', 40);
    ASSERT_EQ(identity_add_host(&core, uid.data(), &h), 0);
  }
  n = sizeof out;
  LogCapture::text().clear();
  EXPECT_EQ(identity_export_cert(&core, uid.data(), nullptr, 0, out, &n), -1);
  EXPECT_NE(log().find("Could not export identity"), std::string::npos);
}

/* ---- "identity.create" against a running core ---- */


/* The identity file as cbor2 reads it (bytes in hex). */
json identity_file(const std::string &path) {
  std::string out = python(R"(
import sys, json, cbor2
def j(v):
    if isinstance(v, bytes): return v.hex()
    if isinstance(v, list): return [j(x) for x in v]
    if isinstance(v, dict): return {k: j(x) for k, x in v.items()}
    return v
print(json.dumps(j(cbor2.loads(open(sys.argv[1], 'rb').read()))))
)",
                           {path});
  // Parsing is told not to throw: if the script failed, its traceback gives a discarded value here
  // instead of an exception.
  return json::parse(out, nullptr, false);
}

class Create : public InProcess {};

TEST_F(Create, IdentityCreateCheckedIndependentlyAndKeptAcrossRestarts) {
  CoreProcess proc(dir.path);
  ASSERT_TRUE(proc.start()) << proc.log();
  const std::string n255(255, 'z'), n256(256, 'z');
  // The answers are read by position below, so the order of the calls matters: the first two
  // succeed, the third is one byte too long, the fourth has the wrong type and the last has no
  // argument.
  json calls = json::array({
      json::array({"identity.create", json::array({"alice"})}),
      json::array({"identity.create", json::array({n255})}),
      json::array({"identity.create", json::array({n256})}),
      json::array({"identity.create", json::array({7})}),
      json::array({"identity.create", json::array()}),
  });
  json r = run_client(proc.sock, true, calls);
  ASSERT_EQ(r.size(), calls.size()) << r;
  for (int i : {0, 1}) {
    const json &check = r[i]["check"];
    EXPECT_EQ(check["uid_is_hash"], true) << i;
    EXPECT_EQ(check["data_canonical"], true) << i;
    EXPECT_EQ(check["claim_canonical"], true) << i;
    EXPECT_EQ(check["signer_id_is_hash"], true) << i;
    EXPECT_EQ(check["signature_verifies"], true) << i;
    EXPECT_EQ(check["algo"], "ed25519");
    const json &g = check["genesis"];
    EXPECT_EQ(g["_type"], "identity");
    EXPECT_EQ(g["share"], json({{"self", true}}));
    EXPECT_EQ(g["write"], json({{"*", "hash"}, {"$delete", "hash"}}));
    // The claim must repeat the time of the genesis exactly; two separate readings of the clock
    // could differ by a millisecond.
    EXPECT_EQ(check["claim"], json({{"time", g["time"]}, {"type", "identity"}, {"intent", "create"}}));
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_LE(std::llabs(g["time"].get<int64_t>() - now), 60000) << "milliseconds since the epoch";
  }
  EXPECT_EQ(r[0]["check"]["genesis"]["name"], "alice");
  EXPECT_EQ(r[1]["check"]["genesis"]["name"], n255) << "the genesis keeps the whole name";
  EXPECT_EQ(r[2], err(400, "Argument 1 (name) too long"));
  EXPECT_EQ(r[3], err(400, "Argument 1 (name) must be string"));
  EXPECT_EQ(r[4], err(400, "Argument 1 (name) must be string"));
  EXPECT_EQ(run_client(proc.sock, false, json::array({json::array({"identity.create", json::array({"eve"})})})),
            json::array({err(403, "Admin permission required")}));

  const std::string alice = r[0]["ack"]["uid"]["hex"];
  const std::string pubkey = r[0]["check"]["genesis"]["signers"][0]["pubkey"]["hex"];
  json before = identity_file(dir.file(IDENTITY_DB_FILE));
  // Two records after five calls show that the refused ones left nothing behind. The core is still
  // running at this point, so an acknowledged identity has to be in the file without waiting for a
  // shutdown.
  ASSERT_EQ(before["identities"].size(), 2u) << before;
  json a = before["identities"][0];
  EXPECT_EQ(a["uid"], alice);
  EXPECT_EQ(a["name"], "alice");
  EXPECT_EQ(a["has_privkey"], true);
  EXPECT_EQ(a["num_signers"], 1);
  EXPECT_EQ(a["signers"][0]["pubkey"], pubkey);
  // The key is 64 bytes, or 128 hex digits. Skipping 64 digits passes over the seed and leaves the
  // public key.
  EXPECT_EQ(a["signers"][0]["privkey"].get<std::string>().substr(64), pubkey) << "seed || public key";
  EXPECT_EQ(a["genesis"], r[0]["ack"]["data"]["hex"]);
  EXPECT_EQ(before["identities"][1]["name"], std::string(47, 'z')) << "the record keeps 47 characters";

  // After a restart the identities are back: same signers and keys, plus this host in their hosts.
  proc.kill9();
  ASSERT_TRUE(proc.start()) << proc.log();
  r = run_client(proc.sock, true, json::array({json::array({"host.get", json::array()})}));
  const std::string hid = r[0]["ack"]["hid"]["hex"];
  json after = identity_file(dir.file(IDENTITY_DB_FILE));
  ASSERT_EQ(after["identities"].size(), 2u) << after;
  json b = after["identities"][0];
  // The hosts are left out of this comparison because the restart adds this host to them; they are
  // checked separately below.
  for (const char *key : {"uid", "name", "has_privkey", "num_signers", "signers", "genesis"})
    EXPECT_EQ(b[key], a[key]) << key;
  ASSERT_EQ(b["hosts"].size(), 1u) << b;
  EXPECT_EQ(b["hosts"][0]["host_id"], hid);
  EXPECT_EQ(b["hosts"][0]["public"], true);
  proc.kill9();
  ASSERT_TRUE(proc.start()) << proc.log();
  // The answer is not used. Waiting for it means the restarted core has served a request before
  // the file is read.
  run_client(proc.sock, true, json::array({json::array({"host.get", json::array()})}));
  EXPECT_EQ(identity_file(dir.file(IDENTITY_DB_FILE)), after) << "a second restart changes nothing";
}

/* Names cut to their fields keep whole characters: every reply that carries them must still be
 * valid UTF-8, which the client's cbor2 refuses otherwise (the client then prints no answer). */
TEST_F(Create, LongMultibyteNamesAreCutBetweenCharacters) {
  CoreProcess proc(dir.path);
  ASSERT_TRUE(proc.start()) << proc.log();
  auto times = [](const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  struct Case {
    const char *what;
    std::string name;
    std::string kept;  // in the record and as the host name: at most 47 bytes
  };
  // The limit of 47 bytes falls at a different place within a character in these cases. For
  // example, 24 two-byte characters make 48 bytes; a plain cut at 47 would split the last one, so
  // 23 characters or 46 bytes remain. In the fourth case 3 + 39 + 1 + 4 is exactly 47, so nothing
  // is cut.
  const Case cases[] = {
      {"24 two-byte characters (48 bytes)", times(e, 24), times(e, 23)},
      {"ascii, 15 three-byte, one two-byte (48 bytes)", 'a' + times(euro, 15) + e, 'a' + times(euro, 15)},
      {"12 four-byte characters (48 bytes)", times(smile, 12), times(smile, 11)},
      {"47 bytes ending in a four-byte character", "xyz" + times(euro, 13) + "z" + smile,
       "xyz" + times(euro, 13) + "z" + smile},
      {"three-byte characters past 48 bytes (create only)", times(euro, 40), times(euro, 15)},
      {"four-byte after 46 ascii (create only)", std::string(46, 'q') + smile + "tail", std::string(46, 'q')},
  };
  for (const Case &c : cases) {
    const bool host_name_fits = c.name.size() <= 48;
    json calls = json::array({json::array({"identity.create", json::array({c.name})})});
    if (host_name_fits) {
      calls.push_back(json::array({"host.setName", json::array({c.name})}));
      calls.push_back(json::array({"host.get", json::array()}));
    }
    json r = run_client(proc.sock, true, calls);
    ASSERT_EQ(r.size(), calls.size()) << c.what << ": " << r;
    ASSERT_TRUE(r[0].contains("ack")) << c.what << ": " << r[0];
    EXPECT_EQ(r[0]["check"]["genesis"]["name"], c.name) << c.what << ": the genesis keeps the whole name";
    const json uid = r[0]["ack"]["uid"];
    // Index 2 is the answer to "host.get", which exists just when the two host calls were added
    // above.
    if (host_name_fits) { EXPECT_EQ(r[2]["ack"]["name"], c.kept) << c.what; }

    r = run_client(proc.sock, true,
                   json::array({json::array({"identity.get", json::array({uid})}),
                                json::array({"identity.export", json::array({uid})}),
                                json::array({"identity.list", json::array()})}));
    ASSERT_EQ(r.size(), 3u) << c.what << ": " << r;
    EXPECT_EQ(r[0]["ack"]["name"], c.kept) << c.what;
    EXPECT_EQ(r[0]["ack"]["signers"][0]["name"], c.kept) << c.what;
    // The host was renamed after the identity was created, so this also shows that the new name
    // reaches the identity's own entry for the host. For the longer names the host still has the
    // name of an earlier case, so there is nothing to compare.
    if (host_name_fits) { EXPECT_EQ(r[0]["ack"]["hosts"][0]["name"], c.kept) << c.what; }
    EXPECT_EQ(r[1]["ack"]["name"], c.kept) << c.what;
    bool listed = false;
    // One core serves all the cases, so the list also holds the identities of earlier ones and the
    // entry must be found by uid. If it is missing, the flag stays false and the check fails.
    for (const json &item : r[2]["ack"])
      if (item["uid"] == uid) listed = item["name"] == c.kept;
    EXPECT_TRUE(listed) << c.what << ": " << r[2];
  }
}

/* A file the core cannot load is kept aside at start: the saves that follow (a new host id, a
 * new identity) never replace the host id or the private keys it may still hold. */
TEST_F(Create, ARefusedFileSurvivesTheSavesAfterIt) {
  Enc valid_db;
  valid_db.map(2).text("version").uint(1).text("identities").array(1).map(2).text("uid").bytes(fill(32, 3));
  valid_db.text("name").text("kept somewhere");
  Bytes truncated_db = valid_db.b;
  // The last five bytes are the "where" of the final text, whose head still announces the full
  // length, so the item runs past the end of the file.
  truncated_db.resize(truncated_db.size() - 5);
  struct Case {
    const char *what;
    const char *file;
    Bytes content;
  };
  const Case cases[] = {
      {"identity file too large", IDENTITY_DB_FILE, fill(IDENTITY_DB_MAX_SIZE + 1, 0xa0)},
      {"identity file whose root is an array", IDENTITY_DB_FILE, Enc().array(1).raw(valid_db.b).b},
      {"truncated identity file", IDENTITY_DB_FILE, truncated_db},
      {"configuration too large", "vorn.conf", fill(4097, 0xa0)},
      {"configuration that is not CBOR", "vorn.conf", {0xff, 0xfe, 0x00}},
      {"configuration with a short id", "vorn.conf", Enc().map(1).text("id").bytes(fill(31, 1)).b},
  };
  for (const Case &c : cases) {
    // Each case has its own directory, so a ".bad" file can come from this case alone. The process
    // is declared after the directory and is therefore destroyed, and the child killed, before it.
    TempDir d;
    write_file(d.file(c.file), c.content);
    CoreProcess proc(d.path);
    ASSERT_TRUE(proc.start()) << c.what << ": " << proc.log();
    json r = run_client(proc.sock, true, json::array({json::array({"identity.create", json::array({"after"})}),
                                                      json::array({"host.get", json::array()})}));
    proc.kill9();
    ASSERT_EQ(r.size(), 2u) << c.what << ": " << r;
    EXPECT_TRUE(r[0].contains("ack")) << c.what << ": " << r[0];
    // The kept file must match what was written byte for byte, after the new identity has been
    // saved.
    EXPECT_EQ(read_file(d.file(std::string(c.file) + ".bad")), std::string(c.content.begin(), c.content.end()))
        << c.what;
    json db = identity_file(d.file(IDENTITY_DB_FILE));
    // One identity and no more: nothing is taken over from the refused file, even where part of it
    // could have been read.
    ASSERT_EQ(db["identities"].size(), 1u) << c.what << ": " << db;
    EXPECT_EQ(db["identities"][0]["name"], "after") << c.what;
    EXPECT_NE(proc.log().find(std::string(c.file) + " could not be read; kept as " + c.file + ".bad"),
              std::string::npos)
        << c.what << ": " << proc.log();
  }
}

/* The handler in this process, called as the "core-from-app" server would call it. */
struct Replies {
  // The server takes a plain function for sending, which cannot capture anything, so the replies
  // are collected in a static list. The bytes are copied into it, as the buffer belongs to the
  // caller.
  static std::vector<Bytes> &sent() {
    static std::vector<Bytes> s;
    return s;
  }
  static int send(rpc_server_request *, const uint8_t *bytes, size_t length) {
    sent().emplace_back(bytes, bytes + length);
    return 0;
  }
};

TEST_F(Create, ASaveThatFailsLeavesNoIdentityAndReportsTheFailure) {
  rpc_server *server = rpc_server_create(&core, Replies::send);
  ASSERT_NE(server, nullptr);
  rpc_op_record record = {"identity.create", nullptr, nullptr, identity_create, nullptr};
  rpc_server_add_op(server, &record);
  service_entry admin{};
  // Without this the operation would be refused for lack of admin permission, and the failing save
  // would not be reached.
  admin.admin = 1;
  // The arguments are encoded first in a buffer of their own and then placed as one raw item into
  // the message. The list of replies is cleared before the call, and anything other than exactly
  // one reply comes back as empty bytes, which the checks below do not accept.
  auto call = [&](const char *name) {
    uint8_t args[64], msg[160];
    cbor_writer w;
    cbor_writer_init_empty(&w, args, sizeof args);
    cbor_writer_root_array(&w);
    cbor_writer_add_text(&w, name);
    size_t n = cbor_writer_finish(&w);
    cbor_writer_init(&w, msg, sizeof msg);
    cbor_writer_put_string(&w, "op", "identity.create");
    cbor_writer_put_raw(&w, "args", args, n);
    cbor_writer_put_int(&w, "id", 1);
    size_t m = cbor_writer_finish(&w);
    Replies::sent().clear();
    vorn_rpc_server_receive(server, nullptr, &admin, msg, m);
    return Replies::sent().size() == 1 ? Replies::sent()[0] : Bytes{};
  };
  auto reply_text = [&](const Bytes &reply) {
    return python(R"(
import sys, cbor2
print(cbor2.loads(bytes.fromhex(sys.argv[1])))
)",
                  {hexs(reply)});
  };

  // Just the writes fail; the open hook still works, so the temporary file is opened and the error
  // appears when data goes into it.
  SaveCounter::fail_writes() = 1;
  LogCapture::text().clear();
  EXPECT_EQ(reply_text(call("bob")), "{'data': {'code': 500, 'msg': 'Failed to save identity'}, 'err': 1}\n");
  EXPECT_NE(log().find("Failed to save identity to index"), std::string::npos) << log();
  EXPECT_EQ(identity_count(&core), 0) << "nothing of the failed create stays, in memory or on disk";
  SaveCounter::fail_writes() = 0;

  Bytes ok = call("carol");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(identity_count(&core), 1);
  // The table is emptied so that the load counts what the file holds. Had "bob" stayed behind in
  // memory, the save for "carol" would have written both and the count would be 2.
  identity_table_clear(&core);
  EXPECT_EQ(identity_db_load(&core), 1) << "only the acknowledged identity is on disk";
  EXPECT_STREQ(identity_first(&core)->name, "carol");
  rpc_server_destroy(server);
}

TEST_F(Create, KillNineWhileSavingLosesNothingAcknowledged) {
  CoreProcess proc(dir.path);
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> acknowledged;
  std::string host_id;
  const std::string client = dir.file("client.py");
  {
    std::ofstream(client) << read_file(VORN_SOURCE_DIR "/core/tests/core_app_client.py");
  }
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + std::chrono::seconds(20);
  // On a loaded machine the client may need longer than a round to start: rounds go on past the
  // deadline until something was acknowledged, within a generous limit.
  auto limit = now() + std::chrono::seconds(120);
  int rounds = 0;
  // Twelve rounds is the upper bound in any case. Within it, the 20 seconds count once something
  // was acknowledged, and the 120 seconds end the loop even if nothing was.
  while (rounds < 12 && (now() < deadline || acknowledged.empty()) && now() < limit) {
    rounds++;
    ASSERT_TRUE(proc.start()) << proc.log();
    std::string cmd = "/usr/bin/python3 " + client + " " + proc.sock + " loop 2>/dev/null";
    FILE *loop = popen(cmd.c_str(), "r");
    ASSERT_NE(loop, nullptr);
    char line[256];
    auto take = [&](const char *text) {
      std::string uid(text);
      while (!uid.empty() && uid.back() == '\n') uid.pop_back();
      // Just a complete uid of 64 hex digits counts, so a line broken off when the client ends is
      // not taken for an acknowledgement.
      if (uid.size() == 64) acknowledged.insert(uid);
    };
    // Odd rounds time the kill from the client's start, so it may land before the first save;
    // even rounds from the client's first acknowledgement, so some kills land among saves.
    if (rounds % 2 == 0) {
      // Polling the descriptor is reliable here because nothing has been read through the stream
      // yet; later the stream's own buffer could hold lines that poll() does not see.
      pollfd p{fileno(loop), POLLIN, 0};
      if (poll(&p, 1, coretest::kWaitMs) > 0 && fgets(line, sizeof line, loop)) take(line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 900)(rng)));
    // The core is killed first and the rest of the output is read afterwards: lines still in the
    // pipe are acknowledgements given before the kill, and they must be held against the disk too.
    proc.kill9();
    while (fgets(line, sizeof line, loop)) take(line);
    pclose(loop);

    // Whatever the kill left behind loads, and holds every identity acknowledged so far.
    identity_table_clear(&core);
    int loaded = identity_db_load(&core);
    // Zero is a good result, since the kill may come before the first save; a negative one means
    // the file left behind could not be loaded.
    ASSERT_GE(loaded, 0) << "round " << rounds << ": " << log();
    std::set<std::string> on_disk;
    for (vorn_identity *r = identity_first(&core); r; r = identity_next(r)) on_disk.insert(hex(r->uid, 32));
    // The check goes one way. The disk may hold an identity whose acknowledgement the kill cut
    // off, but one acknowledged in this or an earlier round must be there.
    for (const std::string &uid : acknowledged) EXPECT_TRUE(on_disk.count(uid)) << "lost " << uid << " in round " << rounds;
    vorn_core conf{};
    ASSERT_EQ(config_load(&conf), 0) << "round " << rounds;
    // The core chooses its host id itself, so the first one loaded becomes the reference for the
    // later rounds.
    if (host_id.empty()) host_id = hex(conf.host_id, 32);
    EXPECT_EQ(hex(conf.host_id, 32), host_id) << "the host id never changes";
  }
  // Without an acknowledged identity the loop above would have compared nothing and passed.
  EXPECT_GT(acknowledged.size(), 0u);
}

}  // namespace

}  // namespace identity_cert_test
