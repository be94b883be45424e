/* The identity table and "vorn_identity_db.cbor" in process: save and load round trips, hand-made
 * files at the edges, signer, contact and host edits, bounded lists and crash-safe saves. */
#include <gtest/gtest.h>

#include <functional>

#include "core/identity.h"
#include "core/tests/identity_helpers.h"

namespace identity_store_test {

namespace {

using namespace idtest;

// Matches make_record, which fills a record's uid with one repeated byte, so id_of(1) is the uid
// of make_record(1, ...).
Bytes id_of(uint8_t v) { return fill(32, v); }

// Zeroing the record first leaves its contact, host and genesis pointers null, so a caller
// attaches lists only where a test needs them. The signer's key is the uid byte xor 0x55: uid byte
// 1 gives a key of 0x54 bytes, which tests rebuild as 0x55 ^ 1.
vorn_identity make_record(uint8_t uid_byte, const char *name, bool local) {
  vorn_identity r;
  memset(&r, 0, sizeof r);
  memset(r.uid, uid_byte, sizeof r.uid);
  identity_copy_text(r.name, sizeof r.name, name);
  r.num_signers = 1;
  memset(r.signers[0].pubkey, uid_byte ^ 0x55, 32);
  if (local) {
    memset(r.signers[0].privkey, 0x77, 64);
    // The private key is flagged twice, on the signer and on the whole record. identity_put and
    // identity_save take the record as it stands here, so both have to be set to make it a local
    // identity.
    r.signers[0].has_privkey = 1;
    r.has_privkey = 1;
  }
  return r;
}

// The zeroed struct has no transports, a last_seen of 0 and a null next, so it can be handed to
// identity_add_host or linked into a list as it is.
identity_host make_host(uint8_t id_byte, const char *name) {
  identity_host h;
  memset(&h, 0, sizeof h);
  memset(h.host_id, id_byte, 32);
  identity_copy_text(h.name, sizeof h.name, name);
  return h;
}

/* An identity file with one identity map whose entries the caller writes. */
Bytes one_identity_file(size_t entries, const Enc &body) {
  // The map head states its pair count up front and the body is appended as raw bytes, so entries
  // must equal the key and value pairs that body holds, or the file is malformed.
  Enc e;
  e.map(2).text("version").uint(1).text("identities").array(1).map(entries).raw(body.b);
  return e.b;
}

class IdentityDb : public InProcess {
 protected:
  // Clears the table before loading, so what a test then finds came from this file and not from an
  // earlier one. The result is the number of records read, or -1 for a refused file.
  int load_file(const Bytes &content) {
    write_file(dir.file(IDENTITY_DB_FILE), content);
    identity_table_clear(&core);
    return identity_db_load(&core);
  }
};

// Fills two records so that each optional field is present in one place and absent in another,
// reloads them into an emptied table, then has Python read the same file independently of the C
// decoder.
TEST_F(IdentityDb, SaveThenLoadKeepsEveryFieldAndHostOrder) {
  vorn_identity r = make_record(1, "alice", true);
  identity_copy_text(r.signers[0].name, sizeof r.signers[0].name, "laptop");
  r.num_signers = 2;
  memset(r.signers[1].pubkey, 0x22, 32);
  identity_copy_text(r.signers[1].name, sizeof r.signers[1].name, "phone");
  memset(r.head_hash, 0x99, 32);
  r.has_head_hash = 1;
  r.join = 1;
  // The buffer comes from core_malloc because the record hands its heap parts over to the table
  // when it is stored; a pointer to the literal could not be handed over that way.
  r.genesis = (uint8_t *)core_malloc(3);
  memcpy(r.genesis, "\xa1\x61\x61", 3);
  r.genesis_length = 3;
  ASSERT_EQ(identity_save(&core, &r), 0);
  vorn_identity contact = make_record(2, "bob", false);
  ASSERT_EQ(identity_save(&core, &contact), 0);
  ASSERT_EQ(contact_add(&core, id_of(1).data(), id_of(2).data()), 0);
  identity_host first = make_host(0xa1, "desk");
  identity_copy_text(first.transports[0], IDENTITY_TRANSPORT_SIZE, "vorn://10.0.0.1:37009");
  first.transport_count = 1;
  identity_copy_text(first.role, sizeof first.role, "dht");
  // Larger than 2147483647, so a last_seen squeezed through a signed 32-bit value on the way to
  // the file or back would not compare equal.
  first.last_seen = 4000000000u;
  // An empty name and a set public flag are the reverse of the first host, which lets the key
  // lists below show both fields present and left out.
  identity_host second = make_host(0xa2, "");
  second.is_public = 1;
  ASSERT_EQ(identity_add_host(&core, id_of(1).data(), &first), 0);
  ASSERT_EQ(identity_add_host(&core, id_of(1).data(), &second), 0);

  // Emptying the table stands in for a restart: whatever is found after identity_db_init has to
  // come from the file.
  identity_table_clear(&core);
  ASSERT_EQ(identity_db_init(&core), 2);
  ASSERT_EQ(identity_count(&core), 2);
  EXPECT_EQ(memcmp(identity_first(&core)->uid, id_of(1).data(), 32), 0) << "table order is the file's order";
  const vorn_identity *a = identity_find(&core, id_of(1).data());
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "alice");
  EXPECT_EQ(a->num_signers, 2);
  EXPECT_EQ(a->has_privkey, 1);
  EXPECT_EQ(a->join, 0) << "join mode is never saved";
  EXPECT_EQ(a->signers[0].has_privkey, 1);
  EXPECT_EQ(memcmp(a->signers[0].privkey, fill(64, 0x77).data(), 64), 0);
  EXPECT_STREQ(a->signers[0].name, "laptop");
  EXPECT_EQ(a->signers[1].has_privkey, 0);
  // The second signer has no private key in the file, and its slot must then read as zeros rather
  // than hold leftover bytes.
  EXPECT_EQ(memcmp(a->signers[1].privkey, fill(64, 0).data(), 64), 0);
  EXPECT_STREQ(a->signers[1].name, "phone");
  ASSERT_EQ(a->contact_count, 1);
  EXPECT_EQ(memcmp(a->contacts[0], id_of(2).data(), 32), 0);
  ASSERT_EQ(a->genesis_length, 3u);
  EXPECT_EQ(memcmp(a->genesis, "\xa1\x61\x61", 3), 0);
  EXPECT_EQ(a->has_head_hash, 1);
  ASSERT_EQ(a->host_count, 2);
  // identity_add_host puts a new host at the head, so the file lists 0xa2 before 0xa1. The loader
  // has to append to keep that order; prepending would turn the list round at each restart.
  const identity_host *h = a->hosts;
  EXPECT_EQ(h->host_id[0], 0xa2) << "the newest host is first, and the file keeps that order";
  EXPECT_EQ(h->is_public, 1);
  h = h->next;
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "desk");
  EXPECT_STREQ(h->role, "dht");
  EXPECT_EQ(h->last_seen, 4000000000u);
  EXPECT_EQ(h->transport_count, 1);
  EXPECT_STREQ(h->transports[0], "vorn://10.0.0.1:37009");

  // A second implementation reads the same file: definite lengths, the layout's keys and values.
  std::string out = python(R"(
import sys, cbor2
raw = open(sys.argv[1], 'rb').read()
db = cbor2.loads(raw)
a = db['identities'][0]
print(raw[0] == 0xa2, db['version'], list(a.keys()))
print([list(s.keys()) for s in a['signers']], a['signers'][0]['privkey'].hex()[:8])
print([list(h.keys()) for h in a['hosts']])
print(list(db['identities'][1].keys()))
)",
                           {dir.file(IDENTITY_DB_FILE)});
  // A first byte of 0xa2 is a CBOR map of definite length with two pairs. The key lists show what
  // is left out: a privkey the signer lacks, an empty host name, a false public flag, and for bob
  // the contacts, hosts, genesis and head_hash he does not have. A last_seen of 0 is still
  // written.
  EXPECT_EQ(out,
            "True 1 ['uid', 'name', 'has_privkey', 'num_signers', 'signers', 'contacts', 'hosts', 'genesis', "
            "'head_hash']\n"
            "[['pubkey', 'privkey', 'has_privkey', 'name'], ['pubkey', 'has_privkey', 'name']] 77777777\n"
            "[['host_id', 'transports', 'role', 'last_seen', 'public'], "
            "['host_id', 'name', 'transports', 'role', 'last_seen']]\n"
            "['uid', 'name', 'has_privkey', 'num_signers', 'signers']\n");
  struct stat st;
  ASSERT_EQ(stat(dir.file(IDENTITY_DB_FILE).c_str(), &st), 0);
  // The file holds private keys, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case gives the load result and the table size separately, because they can differ: two
// records with one uid count as 2 read but leave 1 in the table.
TEST_F(IdentityDb, HandMadeFiles) {
  const Bytes uid = id_of(7);
  struct Case {
    const char *what;
    Bytes content;
    int result;
    const char *log;
    int table;
  };
  Bytes exact;  // exactly 262,144 bytes: the largest file that loads
  // Pads genesis until the whole file has the wanted size. With shortest-form CBOR heads
  // everything but the genesis bytes takes 74 bytes, so the first try is 262,154 bytes, ten too
  // many, and a genesis of 262,070 bytes fits exactly. Lengths in this range share one head size,
  // so each step shortens the file by one byte and cannot skip the target.
  for (size_t g = IDENTITY_DB_MAX_SIZE - 64;; g--) {
    Enc body;
    body.text("uid").bytes(uid).text("genesis").bytes(fill(g, 1));
    exact = one_identity_file(2, body);
    if (exact.size() == IDENTITY_DB_MAX_SIZE) break;
    // Ends the search with a failure if the encoding changes so much that no padding in this range
    // hits the limit.
    ASSERT_GT(g, IDENTITY_DB_MAX_SIZE - 200u);
  }
  Bytes over = exact;
  over.push_back(0);
  Enc two_arrays;  // the first "identities" that is an array counts
  // Were the last array to count, the empty one would make the result 0 instead of 1. The uint
  // under the same key is passed over without refusing the file.
  two_arrays.map(3).text("identities").uint(5).text("identities");
  two_arrays.array(1).map(1).text("uid").bytes(uid).text("identities").array(0);
  Enc same_uid;
  // There is no version entry here and the file still loads, so the loader does not depend on one.
  same_uid.map(1).text("identities").array(2);
  same_uid.map(2).text("uid").bytes(uid).text("name").text("old");
  same_uid.map(2).text("uid").bytes(uid).text("name").text("new");
  Enc root_array;
  root_array.array(1).map(0);
  Enc no_identities;
  no_identities.map(1).text("version").uint(1);
  Enc other_elements;  // elements that are not maps are skipped
  other_elements.map(1).text("identities").array(3).uint(1).map(1).text("uid").bytes(uid).text("x");
  Bytes truncated = exact;
  // The cut falls inside genesis, whose head still announces over 262,000 bytes. The decoder has
  // to compare that length with the bytes left and refuse the file.
  truncated.resize(1000);

  const Case cases[] = {
      {"empty file", {}, 0, "", 0},
      {"root is an array", root_array.b, -1, "Invalid identity DB format", 0},
      {"root map without identities", no_identities.b, 0, "", 0},
      {"identities not an array, then an array", two_arrays.b, 1, "", 1},
      {"same uid twice: the later record replaces", same_uid.b, 2, "", 1},
      {"non-map elements", other_elements.b, 1, "", 1},
      {"exactly 262144 bytes", exact, 1, "", 1},
      {"262145 bytes", over, -1, "Invalid identity DB size: 262145", 0},
      {"truncated", truncated, -1, "Invalid identity DB format", 0},
  };
  for (const Case &c : cases) {
    // Emptied for each case, so the message of one refused file cannot satisfy the check of the
    // next.
    LogCapture::text().clear();
    EXPECT_EQ(load_file(c.content), c.result) << c.what;
    EXPECT_NE(log().find(c.log), std::string::npos) << c.what << ": " << log();
    EXPECT_EQ(identity_count(&core), c.table) << c.what;
  }
  // Loaded again because the loop left the table as the last case, a refused file, made it.
  ASSERT_EQ(load_file(same_uid.b), 2);
  EXPECT_STREQ(identity_find(&core, uid.data())->name, "new");

  // identity_db_init reports a refused file, leaves an empty table and keeps the file aside,
  // where the next save cannot replace it.
  write_file(dir.file(IDENTITY_DB_FILE), over);
  LogCapture::text().clear();
  EXPECT_EQ(identity_db_init(&core), -1);
  EXPECT_NE(log().find("Failed to load identity database"), std::string::npos);
  EXPECT_NE(log().find(IDENTITY_DB_FILE " could not be read; kept as " IDENTITY_DB_FILE ".bad"), std::string::npos);
  EXPECT_EQ(identity_count(&core), 0);
  vorn_identity fresh = make_record(9, "fresh", true);
  ASSERT_EQ(identity_save(&core, &fresh), 0);
  EXPECT_EQ(file(IDENTITY_DB_FILE ".bad"), std::string(over.begin(), over.end()));

  // A missing file is an empty table.
  unlink(dir.file(IDENTITY_DB_FILE).c_str());
  EXPECT_EQ(identity_db_init(&core), 0);
}

// Each case supplies the entries that follow the uid in a single record, their pair count, and a
// check on what was loaded. An unusable field costs that field alone: the record itself must load
// every time.
TEST_F(IdentityDb, FieldsAtTheirLimits) {
  const std::string n47(47, 'n'), n48(48, 'n'), t63(63, 't'), t64(64, 't');
  struct Case {
    const char *what;
    size_t entries;
    Enc body;
    std::function<void(const vorn_identity &)> check;
  };
  // Signer i gets a key of bytes i + 1, so a check can tell which one landed in a slot. The result
  // holds one pair; the cases append num_signers as a second and therefore state 2 entries.
  auto signers = [](int maps) {
    Enc e;
    e.text("signers").array((uint64_t)maps);
    for (int i = 0; i < maps; i++) e.map(2).text("pubkey").bytes(fill(32, (uint8_t)(i + 1))).text("has_privkey").boolean(i == 0);
    return e;
  };
  std::vector<Case> cases;
  cases.push_back({"name of 47", 1, Enc().text("name").text(n47), [&](const vorn_identity &r) { EXPECT_EQ(r.name, n47); }});
  // 47 characters and the terminating zero are the most a name holds. A longer one is dropped
  // whole rather than cut, so no shortened name can pass for the real one.
  cases.push_back({"name of 48 loads empty", 1, Enc().text("name").text(n48),
                   [](const vorn_identity &r) { EXPECT_STREQ(r.name, ""); }});
  cases.push_back({"head_hash of 31 is absent", 1, Enc().text("head_hash").bytes(fill(31, 9)),
                   [](const vorn_identity &r) { EXPECT_EQ(r.has_head_hash, 0); }});
  cases.push_back({"head_hash of 32", 1, Enc().text("head_hash").bytes(fill(32, 9)),
                   [](const vorn_identity &r) { EXPECT_EQ(r.has_head_hash, 1); }});
  {
    Enc e = signers(2);
    // The loaded count is the smaller of the stored num_signers and the signers actually read:
    // 1000 against 2 gives 2, 17 against the 16 slots gives 16, and 1 against 3 gives 1. Trusting
    // 1000 would send later loops past the signer array.
    e.text("num_signers").uint(1000);
    cases.push_back({"a stored count past the signers read is clamped", 2, e,
                     [](const vorn_identity &r) { EXPECT_EQ(r.num_signers, 2); }});
  }
  {
    Enc e = signers(17);
    e.text("num_signers").uint(17);
    cases.push_back({"a 17th signer is not read", 2, e, [](const vorn_identity &r) {
                       EXPECT_EQ(r.num_signers, 16);
                       EXPECT_EQ(r.signers[15].pubkey[0], 16);
                     }});
  }
  {
    Enc e = signers(3);
    e.text("num_signers").uint(1);
    cases.push_back({"a smaller stored count is kept", 2, e, [](const vorn_identity &r) { EXPECT_EQ(r.num_signers, 1); }});
  }
  cases.push_back({"contacts: only byte strings of at most 32", 1,
                   Enc().text("contacts").array(4).bytes(fill(32, 1)).text("x").bytes(fill(33, 2)).bytes(fill(32, 3)),
                   [](const vorn_identity &r) {
                     // Elements one and four are kept and moved together, so contacts[1] is the 32
                     // bytes of 3. The text and the 33-byte string leave no gap.
                     ASSERT_EQ(r.contact_count, 2);
                     EXPECT_EQ(r.contacts[1][0], 3);
                   }});
  {
    Enc e;
    e.text("hosts").array(300);
    // The ids repeat after 256 hosts, which does no harm here since reading stops after 255.
    for (int i = 0; i < 300; i++) e.map(1).text("host_id").bytes(fill(32, (uint8_t)i));
    cases.push_back({"hosts beyond what the 8-bit count holds are not read", 1, e, [](const vorn_identity &r) {
                       EXPECT_EQ(r.host_count, 255);
                       int n = 0;
                       for (const identity_host *h = r.hosts; h; h = h->next) n++;
                       EXPECT_EQ(n, 255);
                       EXPECT_EQ(r.hosts->host_id[0], 0) << "file order";
                     }});
  }
  cases.push_back({"transports: first four texts, longer ones empty", 1,
                   Enc().text("hosts").array(1).map(2).text("host_id").bytes(fill(32, 1)).text("transports").array(6)
                       .text(t63).uint(5).text(t64).text("a").text("b").text("c"),
                   [&](const vorn_identity &r) {
                     ASSERT_EQ(r.host_count, 1);
                     // The number 5 takes no slot, but the 64-character text does and loads empty.
                     // That gives t63, an empty text, "a" and "b"; "c" is a fifth text and is
                     // dropped.
                     EXPECT_EQ(r.hosts->transport_count, 4);
                     EXPECT_EQ(r.hosts->transports[0], t63);
                     EXPECT_STREQ(r.hosts->transports[1], "");
                     EXPECT_STREQ(r.hosts->transports[3], "b");
                   }});
  cases.push_back({"last_seen keeps 32 bits", 1,
                   Enc().text("hosts").array(1).map(2).text("host_id").bytes(fill(32, 1)).text("last_seen").uint(4294967295u),
                   [](const vorn_identity &r) { EXPECT_EQ(r.hosts->last_seen, 4294967295u); }});
  // Each value is well-formed CBOR of the wrong type, such as the number 1 where a boolean
  // belongs. The fields keep their zero values instead of being converted.
  cases.push_back({"values of other kinds are skipped", 4,
                   Enc().text("name").bytes(fill(3, 1)).text("has_privkey").uint(1).text("signers").text("x")
                       .text("genesis").text("g"),
                   [](const vorn_identity &r) {
                     EXPECT_STREQ(r.name, "");
                     EXPECT_EQ(r.has_privkey, 0);
                     EXPECT_EQ(r.num_signers, 0);
                     EXPECT_EQ(r.genesis_length, 0u);
                   }});

  for (const Case &c : cases) {
    Enc body;
    body.text("uid").bytes(id_of(5)).raw(c.body.b);
    // The extra entry is the uid written just above, which the case's own count leaves out.
    ASSERT_EQ(load_file(one_identity_file(c.entries + 1, body)), 1) << c.what;
    const vorn_identity *r = identity_find(&core, id_of(5).data());
    ASSERT_NE(r, nullptr) << c.what;
    SCOPED_TRACE(c.what);
    c.check(*r);
  }
}

// Takes one identity from a single signer up to the limit and down again, checking that the
// record's has_privkey follows its signers and that the edits reach the file.
TEST_F(IdentityDb, SignerEdits) {
  vorn_identity r = make_record(1, "alice", false);
  ASSERT_EQ(identity_save(&core, &r), 0);
  // Points into the local record and not into the table, so it stays usable after the table is
  // cleared near the end.
  const uint8_t *uid = r.uid;
  identity_signer s{};
  memset(s.pubkey, 0x55 ^ 1, 32);  // the record's own signer
  // Saves are compared as a difference, since the setup above has already caused one.
  int before = saves();
  EXPECT_EQ(identity_add_signer(&core, uid, &s), 0);
  EXPECT_EQ(saves(), before) << "a known key changes nothing and saves nothing";
  EXPECT_EQ(identity_find(&core, uid)->num_signers, 1);

  // Fifteen more keys fill the 16 slots. The record's own signer holds slot 0, so key i lands in
  // slot i - 1, and key 3, the one with a private key, is signers[2] below.
  for (int i = 2; i <= 16; i++) {
    memset(s.pubkey, i, 32);
    s.has_privkey = i == 3;
    memset(s.privkey, i == 3 ? 0x33 : 0, 64);
    ASSERT_EQ(identity_add_signer(&core, uid, &s), 0) << i;
  }
  EXPECT_EQ(identity_find(&core, uid)->has_privkey, 1);
  memset(s.pubkey, 17, 32);
  EXPECT_EQ(identity_add_signer(&core, uid, &s), -1) << "a 17th signer";
  EXPECT_EQ(identity_find(&core, uid)->num_signers, 16);
  uint8_t other[32] = {9};
  EXPECT_EQ(identity_add_signer(&core, other, &s), -1) << "unknown identity";

  // Signer ids are SHA-256 of the public key.
  uint8_t signer_id[32];
  sha256_32(identity_find(&core, uid)->signers[2].pubkey, signer_id);
  EXPECT_EQ(identity_find_signer(&core, uid, signer_id), &identity_find(&core, uid)->signers[2]);
  EXPECT_EQ(identity_local_signer(&core, uid), &identity_find(&core, uid)->signers[2]);

  // Removing signer 0 moves the rest down; removing the only private key clears has_privkey.
  ASSERT_EQ(identity_delete_signer(&core, uid, fill(32, 0x55 ^ 1).data()), 0);
  const vorn_identity *now = identity_find(&core, uid);
  EXPECT_EQ(now->num_signers, 15);
  EXPECT_EQ(now->signers[0].pubkey[0], 2);
  EXPECT_EQ(now->signers[1].pubkey[0], 3);
  EXPECT_EQ(now->signers[15].pubkey[0], 0) << "the freed slot is zeroed";
  ASSERT_EQ(identity_delete_signer(&core, uid, fill(32, 3).data()), 0);
  EXPECT_EQ(identity_find(&core, uid)->has_privkey, 0);
  EXPECT_EQ(identity_local_signer(&core, uid), nullptr);
  EXPECT_EQ(identity_delete_signer(&core, uid, fill(32, 3).data()), -1);

  identity_table_clear(&core);
  ASSERT_EQ(identity_db_load(&core), 1);
  // 16 signers less the two removed.
  EXPECT_EQ(identity_find(&core, uid)->num_signers, 14) << "every edit was saved";
}

// Checks that repeated or outdated additions succeed without a save, while new information causes
// exactly one.
TEST_F(IdentityDb, ContactsAndHosts) {
  vorn_identity r = make_record(1, "alice", true);
  ASSERT_EQ(identity_save(&core, &r), 0);
  const Bytes uid = id_of(1);
  int before = saves();
  EXPECT_EQ(contact_add(&core, uid.data(), id_of(2).data()), 0);
  EXPECT_EQ(contact_add(&core, uid.data(), id_of(2).data()), 0);
  EXPECT_EQ(saves(), before + 1) << "a second add of the same contact saves nothing";
  EXPECT_EQ(identity_find(&core, uid.data())->contact_count, 1);
  EXPECT_TRUE(contact_exists(&core, uid.data(), id_of(2).data()));
  EXPECT_EQ(contact_add(&core, id_of(3).data(), id_of(2).data()), -1);

  identity_host h = make_host(0xa1, "desk");
  before = saves();
  EXPECT_EQ(identity_add_host(&core, uid.data(), &h), 0);
  EXPECT_EQ(identity_add_host(&core, uid.data(), &h), 0);
  EXPECT_EQ(saves(), before + 1) << "the same host twice saves once";
  // Hosts are matched by host_id and last_seen only moves forward: 0 to 10 is stored, and the
  // later 5 is ignored along with the new name, as the host already has one.
  h.last_seen = 10;
  EXPECT_EQ(identity_add_host(&core, uid.data(), &h), 0);
  EXPECT_EQ(saves(), before + 2) << "a later last_seen saves again";
  h.last_seen = 5;
  identity_copy_text(h.name, sizeof h.name, "renamed");
  EXPECT_EQ(identity_add_host(&core, uid.data(), &h), 0);
  EXPECT_EQ(saves(), before + 2) << "an older last_seen and a second name change nothing";
  EXPECT_STREQ(identity_find_host(&core, uid.data(), h.host_id)->name, "desk");

  const char *transports[] = {"vorn://1.2.3.4:1", "relay://1.2.3.4:2", "vorn://1.2.3.4:3", "vorn://1.2.3.4:4"};
  for (const char *t : transports) EXPECT_EQ(identity_host_add_transport(&core, uid.data(), h.host_id, t), 0) << t;
  before = saves();
  // The list is full at this point, yet a known transport still returns 0, so the search for a
  // duplicate has to come before the check for room.
  EXPECT_EQ(identity_host_add_transport(&core, uid.data(), h.host_id, transports[1]), 0);
  EXPECT_EQ(saves(), before) << "a known transport";
  EXPECT_EQ(identity_host_add_transport(&core, uid.data(), h.host_id, "vorn://1.2.3.4:5"), -1) << "a fifth";
  EXPECT_EQ(identity_host_add_transport(&core, uid.data(), fill(32, 0xee).data(), "vorn://1.2.3.4:5"), -1);
}

// Builds both lists by hand at their largest counts and stores them with identity_put, which needs
// no file. 65,535 contacts of 32 bytes are about 2 MB, far over the file limit, so a save could
// not succeed.
TEST_F(IdentityDb, ListsStayWithinTheirCountWidths) {
  vorn_identity r = make_record(1, "alice", true);
  r.contact_count = IDENTITY_MAX_CONTACTS;
  r.contacts = (uint8_t(*)[32])core_malloc((size_t)IDENTITY_MAX_CONTACTS * 32);
  for (int i = 0; i < IDENTITY_MAX_CONTACTS; i++) {
    memset(r.contacts[i], 0, 32);
    // The index in the first bytes makes every contact distinct, and the zeros after it keep them
    // all different from the 0xff contact tried below.
    memcpy(r.contacts[i], &i, sizeof i);
  }
  for (int i = 0; i < IDENTITY_MAX_HOSTS; i++) {
    identity_host *h = (identity_host *)core_malloc(sizeof *h);
    *h = make_host((uint8_t)i, "");
    h->next = r.hosts;
    r.hosts = h;
  }
  r.host_count = IDENTITY_MAX_HOSTS;
  ASSERT_NE(identity_put(&core, &r), nullptr);
  const Bytes uid = id_of(1);
  EXPECT_EQ(contact_add(&core, uid.data(), fill(32, 0xff).data()), -1) << "a 65536th contact would wrap the count";
  // A failed save also returns -1 but leaves the edit in memory, so it is the unchanged count that
  // proves the contact was refused.
  EXPECT_EQ(identity_find(&core, uid.data())->contact_count, IDENTITY_MAX_CONTACTS);
  identity_host extra = make_host(0xff, "");
  extra.host_id[1] = 1;
  EXPECT_EQ(identity_add_host(&core, uid.data(), &extra), -1) << "a 256th host would wrap the count";
  EXPECT_EQ(identity_find(&core, uid.data())->host_count, IDENTITY_MAX_HOSTS);
}

// Makes saves fail in three ways, by size, at open and at write, and compares the file with a copy
// of its last good content each time.
TEST_F(IdentityDb, SavesNeverDamageTheLastGoodFile) {
  vorn_identity r = make_record(1, "alice", true);
  ASSERT_EQ(identity_save(&core, &r), 0);
  const std::string good = file(IDENTITY_DB_FILE);
  ASSERT_FALSE(good.empty());

  // A table whose encoding does not fit the file limit: the save fails, the file is untouched.
  vorn_identity big = make_record(2, "big", false);
  // genesis alone is as long as the largest file, so with any other byte around it the encoding
  // cannot fit.
  big.genesis_length = IDENTITY_DB_MAX_SIZE;
  big.genesis = (uint8_t *)core_malloc((size_t)big.genesis_length);
  memset(big.genesis, 1, (size_t)big.genesis_length);
  LogCapture::text().clear();
  EXPECT_EQ(identity_save(&core, &big), -1);
  EXPECT_NE(log().find("does not fit"), std::string::npos) << log();
  EXPECT_EQ(file(IDENTITY_DB_FILE), good);
  EXPECT_EQ(identity_count(&core), 2) << "the edit stays in memory";
  ASSERT_EQ(identity_delete(&core, id_of(2).data()), 0) << "and the next save that fits writes";
  // With the big record gone the table is what it was at first, and the same table encodes to the
  // same bytes.
  EXPECT_EQ(file(IDENTITY_DB_FILE), good);

  // A file that cannot be opened, or a write that fails half way, leaves the old file whole and
  // no temporary behind.
  vorn_set_fs_open_hook([](const char *) { return -1; });
  LogCapture::text().clear();
  ASSERT_EQ(contact_add(&core, id_of(1).data(), id_of(8).data()), -1);
  // SaveCounter's own hook has to be back before its fail_writes switch is used; with the failing
  // hook still set, the save would stop at open again.
  vorn_set_fs_open_hook(SaveCounter::open);
  EXPECT_NE(log().find("Failed to open identity DB for writing"), std::string::npos) << log();
  SaveCounter::fail_writes() = 1;
  LogCapture::text().clear();
  ASSERT_EQ(contact_add(&core, id_of(1).data(), id_of(9).data()), -1);
  SaveCounter::fail_writes() = 0;
  // Kept for later, because the message names the full length of the encoding and that is not
  // known until a save succeeds.
  const std::string failed_write = log();
  EXPECT_EQ(file(IDENTITY_DB_FILE), good);
  EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(IDENTITY_DB_FILE) + ".tmp")));
  // The edits stay in memory; the next save writes what the failed one meant to.
  ASSERT_EQ(identity_db_save(&core), 0);
  // The retry encodes the same table as the failed write, so the size of the new file is the total
  // the message must have shown, with 0 bytes written.
  const std::string expected = "Failed to write identity DB: 0/" + std::to_string(file(IDENTITY_DB_FILE).size());
  EXPECT_NE(failed_write.find(expected), std::string::npos) << failed_write;
  identity_table_clear(&core);
  EXPECT_EQ(identity_db_load(&core), 1);
  // Contacts 8 and 9 are both there, although the save that went with each of them failed.
  EXPECT_EQ(identity_first(&core)->contact_count, 2);
}

// Follows a record out of the table and back: identity_get gives the caller lists of its own, and
// identity_put takes them over while keeping the record's address and its place in the order.
TEST_F(IdentityDb, GetCopiesDeeplyAndPutReplacesInPlace) {
  for (uint8_t i = 1; i <= 3; i++) {
    vorn_identity r = make_record(i, "x", i == 2);
    ASSERT_NE(identity_put(&core, &r), nullptr);
  }
  ASSERT_EQ(contact_add(&core, id_of(2).data(), id_of(1).data()), 0);
  identity_host h = make_host(0xa1, "desk");
  ASSERT_EQ(identity_add_host(&core, id_of(2).data(), &h), 0);

  vorn_identity copy;
  ASSERT_EQ(identity_get(&core, id_of(2).data(), &copy), 0);
  // Shared lists would be released twice, or changed behind the table's back, once the copy is
  // edited and put back.
  EXPECT_NE(copy.contacts, identity_find(&core, id_of(2).data())->contacts);
  EXPECT_NE(copy.hosts, identity_find(&core, id_of(2).data())->hosts);
  EXPECT_EQ(copy.contact_count, 1);
  EXPECT_EQ(copy.host_count, 1);
  identity_copy_text(copy.name, sizeof copy.name, "replaced");
  vorn_identity *stored = identity_find(&core, id_of(2).data());
  EXPECT_EQ(identity_put(&core, &copy), stored) << "replaced in place";
  EXPECT_EQ(copy.hosts, nullptr) << "ownership moved into the table";
  EXPECT_STREQ(stored->name, "replaced");
  EXPECT_EQ(stored->host_count, 1);

  uint8_t uids[4][32];
  EXPECT_EQ(local_identity_uids(&core, uids, 4), 1);
  EXPECT_EQ(local_identity_count(&core), 1);
  // The uids were inserted as 1, 2, 3, so the position in the walk is also the expected uid byte,
  // with the replaced record still second.
  int i = 1;
  for (vorn_identity *r = identity_first(&core); r; r = identity_next(r), i++)
    EXPECT_EQ(r->uid[0], i) << "insertion order survives the replace";
  vorn_identity missing;
  EXPECT_EQ(identity_get(&core, id_of(9).data(), &missing), -1);
  EXPECT_EQ(identity_delete(&core, id_of(9).data()), -1);
  EXPECT_EQ(identity_delete(&core, id_of(1).data()), 0);
  EXPECT_EQ(identity_count(&core), 2);
}

// Identity 1 is local and identity 2 is not, so a host entry appearing under 2 would mean the
// private key check was skipped.
TEST_F(IdentityDb, OwnHostFollowsTheHostName) {
  for (uint8_t i = 1; i <= 2; i++) {
    vorn_identity r = make_record(i, "x", i == 1);
    ASSERT_EQ(identity_save(&core, &r), 0);
  }
  memset(core.host_id, 0x42, 32);
  identity_copy_text(core.host_name, sizeof core.host_name, "first");
  identity_add_own_host(&core);
  const identity_host *h = identity_hosts(&core, id_of(1).data());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->is_public, 1);
  EXPECT_STREQ(h->name, "first");
  EXPECT_EQ(identity_hosts(&core, id_of(2).data()), nullptr) << "only local identities";

  int before = saves();
  identity_add_own_host(&core);
  EXPECT_EQ(saves(), before) << "nothing new";
  // identity_add_host keeps a name it already has, but the process's own entry must follow a
  // rename. The host_id is unchanged, so the entry is updated and the count stays at 1.
  identity_copy_text(core.host_name, sizeof core.host_name, "second");
  identity_add_own_host(&core);
  EXPECT_STREQ(identity_hosts(&core, id_of(1).data())->name, "second");
  EXPECT_EQ(identity_find(&core, id_of(1).data())->host_count, 1);
}

}  // namespace

}  // namespace identity_store_test
