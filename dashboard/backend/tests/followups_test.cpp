// The follow-ups against a real core behind a recording double: which writes reach the core for
// signers, hosts and contacts the documents know, what the core then holds, and that a second
// run sends nothing, also for host lists the core cannot keep as given.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/backend/followups.hpp"
#include "dashboard/backend/pull_roots.hpp"
#include "dashboard/backend/tests/support/mirror_fixture.hpp"

namespace vorn::dashboard {
namespace followups_test {

namespace {

using namespace vorn::test;

// The recorder's calls are filtered by these five operations, so "nothing sent" in a test means
// none of these. A new kind of write in the follow-ups has to be named here, or the exact
// comparisons below would not see it.
const std::set<std::string> kWrites = {"identity.signer.add", "identity.update", "identity.contact.import",
                                       "identity.contact.add", "connection.check"};

// Hashes with libsodium itself, so the signer id a test expects does not depend on the project's
// own digest function.
Bytes sodium_sha256(const Bytes &data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

CborItem B(const Bytes &b) { return CborItem::bytes(b); }
// A recorded call is the pair [op, args]. The contact test relies on this shape when it reads
// element 0 as the operation and element 1 as its arguments.
CborItem call_of(const std::string &op, CborItem args) { return A({T(op), std::move(args)}); }

// Runs the follow-ups once and returns the writes they sent.
std::vector<CborItem> run_followups(MirrorFixture &f) {
  // Forgets what was recorded while the test set things up or ran the follow-ups before, so the
  // result holds this run's writes alone.
  f.recorder->clear();
  rt::block_on(mirror_followups(f.ctx));
  return f.recorder->calls(kWrites);
}

// The ids (hex) of the first `key` of every entry of the reply's `list`, in order.
std::vector<std::string> listed(const CborItem &reply, const char *list, const char *key) {
  // A reply without the list gives an empty vector, and an entry whose key is missing or not bytes
  // is skipped. A count of the result is therefore a count of usable ids, not of entries.
  std::vector<std::string> out;
  const CborItem *entries = reply.get(list);
  if (entries == nullptr || !entries->is_array()) return out;
  for (const CborItem &e : entries->as_array())
    if (const CborItem *id = e.get(key); id && id->is_bytes()) out.push_back(hex(id->as_bytes()));
  return out;
}

TEST(Followups, ASignerOnlyTheDocumentListsReachesTheCoreOnce) {
  // sodium_init gives 0 the first time and 1 when the library is already set up, so both pass when
  // several tests share a process; only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const Bytes uid = f.make_identity("Alice");
  Bytes pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), sk.data());
  // The signer's id is the SHA-256 of its public key. The document states id and key, while the
  // write expected below carries only the key, so the core has to arrive at the same id by itself.
  const Bytes signer_id = sodium_sha256(pk);
  // Signer A is the genesis's own; B is known only to the document.
  f.edit_identity(uid, update_add_to_list(Update{}, "signers", M({{T("signerId"), B(signer_id)}, {T("pubkey"), B(pk)}})));

  // Comparing whole vectors fixes the order as well: the signer is added first, and a single
  // connection.check follows it.
  EXPECT_EQ(run_followups(f), (std::vector<CborItem>{call_of("identity.signer.add", A({B(uid), B(pk), T("")})),
                                                     call_of("connection.check", A({I(0)}))}));
  std::vector<std::string> ids = listed(f.core_call("identity.get", A({B(uid)})), "signers", "signerId");
  // Two signers: the one from the genesis and the one just added, so the add neither replaced the
  // first nor went in twice.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), hex(signer_id)), ids.end()) << "the core names B by SHA-256 of its key";
  EXPECT_EQ(run_followups(f), std::vector<CborItem>{}) << "nothing left to send";
}

// Every "identity" signal a second admin app of the core receives.
class SignalWatch {
 public:
  // Connects, logs in and subscribes, giving false at the first step that fails. The thread starts
  // only once the subscription stands, so after a true result signals are being counted.
  bool start(const std::string &sock) {
    auto fd = connect_unix_socket(sock);
    if (!fd) return false;
    auto conn = app_connect(*fd, "watcher", LoginOptions{{"test"}, true}, std::nullopt);
    if (!conn) return false;
    conn_.emplace(std::move(*conn));
    auto sub = rpc_subscribe(conn_->client(), "signals", A({}));
    if (!sub) return false;
    // The subscription moves into the thread, which is its only user. The thread also holds this
    // object's address, so the object must stay in place until the destructor has joined it.
    thread_ = std::thread([this, sub = std::move(*sub)]() mutable {
      while (auto item = subscription_recv(sub)) {
        std::lock_guard l(mu_);
        // A signal is an array with its name first; the checks before the index keep an item of
        // another shape or an empty array from being read.
        if (item->is_array() && !item->as_array().empty() && item->as_array()[0] == T("identity")) ++identity_;
      }
    });
    return true;
  }
  ~SignalWatch() {
    // Dropping the connection first ends the subscription, which lets the receiving loop finish.
    // Joining before that would wait on a loop that still expects signals. The thread is not
    // joinable when start failed early.
    conn_.reset();
    if (thread_.joinable()) thread_.join();
  }
  size_t identity_signals() {
    std::lock_guard l(mu_);
    return identity_;
  }

 private:
  std::optional<AppConnection> conn_;
  std::thread thread_;
  std::mutex mu_;
  size_t identity_ = 0;
};

// Builds one host entry. Without a name the key is left out altogether, which is how the cases
// express a host whose name is not given; further keys such as role or transports come after it.
CborItem host(const Bytes &id, std::optional<std::string> name, CborMap more = {}) {
  CborMap m{{T("hostId"), B(id)}};
  if (name) m.push_back({T("name"), T(*name)});
  for (CborEntry &e : more) m.push_back(std::move(e));
  return CborItem::map(std::move(m));
}

TEST(Followups, HostListsAreSentAsTheCoreKeepsThemAndThenSettle) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const Bytes h1 = random_id(), h2 = random_id();
  std::string sixty;
  for (int i = 0; i < 30; ++i) sixty += "\xc3\xa9";  // 60 bytes of two-byte characters
  // 46 bytes are 23 whole characters. Bytes 47 and 48 form the 24th, so cutting at 47 would leave
  // half of it and no longer be valid UTF-8.
  const std::string cut = sixty.substr(0, 46);        // the 47th byte would split a character
  std::string upper = hex(h1);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  CborArray many, first255;
  for (int i = 0; i < 256; ++i) {
    // Both lists get the same id, so the expected list is exactly the first 255 entries of the
    // document's 256, in the same order.
    Bytes id = random_id();
    many.push_back(host(id, "h"));
    if (i < 255) first255.push_back(host(id, "h"));
  }

  // An absent "sent" means that no update may be made at all, which differs from an update
  // carrying an empty list.
  struct Case {
    const char *what;
    CborArray core;                 // the core's hosts before
    CborArray document;             // the document's
    std::optional<CborArray> sent;  // the one "identity.update" list, if any
  };
  const CborItem tcp1 = A({T("tcp:1")}), tcp2 = A({T("tcp:2")});
  const Case cases[] = {
      {"the same ids and names in another order", {host(h1, "a"), host(h2, "b")}, {host(h2, "b"), host(h1, "a")},
       std::nullopt},
      {"only role and transports differ", {host(h1, "a", {{T("role"), T("x")}, {T("transports"), tcp1}})},
       {host(h1, "a", {{T("transports"), tcp2}})}, std::nullopt},
      {"a host without a name takes the core's and matches", {host(h1, "a")}, {host(h1, std::nullopt)}, std::nullopt},
      {"one more host: the whole list, the core's name filled in", {host(h1, "a")},
       {host(h1, std::nullopt), host(h2, "b", {{T("transports"), tcp1}})},
       CborArray{host(h1, "a"), host(h2, "b", {{T("transports"), tcp1}})}},
      {"a renamed host keeps the role and transports only the core holds",
       {host(h1, std::nullopt, {{T("role"), T("x")}, {T("transports"), tcp1}}), host(h2, "b")},
       {host(h1, "Laptop"), host(h2, "b", {{T("transports"), tcp2}})},
       CborArray{host(h1, "Laptop", {{T("role"), T("x")}, {T("transports"), tcp1}}),
                 host(h2, "b", {{T("transports"), tcp2}})}},
      {"ids as upper-case hex text match; a text that is not hex is left out", {host(h1, "a")},
       {M({{T("hostId"), T(upper)}, {T("name"), T("a")}}), M({{T("hostId"), T("not hex")}, {T("name"), T("z")}})},
       std::nullopt},
      {"a long name, one id twice, a short id: cut, first entry, left out", {},
       {host(h1, sixty), host(h2, "b"), host(h2, "c"), host(Bytes(16, 7), "short")},
       CborArray{host(h1, cut), host(h2, "b")}},
      {"more hosts than the core keeps", {}, many, first255},
  };
  // A new identity for each case keeps the hosts of one case out of the next, although h1 and h2
  // appear in many of them.
  for (const Case &c : cases) {
    const Bytes uid = f.make_identity("Host owner");
    // Gives the core its starting list directly. The recorder is cleared before the follow-ups
    // run, so this update is not mistaken for one of theirs.
    f.core_call("identity.update", A({B(uid), M({{T("hosts"), CborItem::array(c.core)}})}));
    Update set;
    set.set["hosts"] = CborItem::array(c.document);
    f.edit_identity(uid, std::move(set));

    std::vector<CborItem> want;
    // The update carries the full list and no other key. No connection.check is expected with it,
    // unlike after a new signer or contact.
    if (c.sent) want.push_back(call_of("identity.update", A({B(uid), M({{T("hosts"), CborItem::array(*c.sent)}})})));
    EXPECT_EQ(run_followups(f), want) << c.what;
    // The document keeps its own form, such as the 60-byte name or the doubled id, while the core
    // now holds the shortened one. The second run stays silent only if the document's list is
    // brought to the core's form before the two are compared.
    EXPECT_EQ(run_followups(f), std::vector<CborItem>{}) << c.what << ": a second run";
  }

  // What the core lists after the long-name case, and the signals its one update made.
  SignalWatch watch;
  ASSERT_TRUE(watch.start(f.core.sock));
  const Bytes uid = f.make_identity("Watched");
  Update set;
  set.set["hosts"] = A({host(h1, sixty), host(h2, "b"), host(h2, "c"), host(Bytes(16, 7), "short")});
  f.edit_identity(uid, std::move(set));
  // Gives signals from creating the identity time to arrive, so that they fall into the baseline
  // and not into the difference taken below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = watch.identity_signals();
  EXPECT_EQ(run_followups(f).size(), 1u);
  EXPECT_EQ(run_followups(f).size(), 0u);
  // Waits long enough for a surplus signal to show up; reading the counter at once could miss a
  // late one.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(watch.identity_signals() - before, 1u);
  const CborItem record = f.core_call("identity.get", A({B(uid)}));
  ASSERT_TRUE(record.get("hosts") && record.get("hosts")->is_array());
  const CborArray &kept = record.get("hosts")->as_array();
  // Four hosts went into the document: the second entry for h2 and the one with a 16-byte id are
  // gone, and the other two keep their order.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(*kept[0].get("hostId"), B(h1));
  EXPECT_EQ(*kept[0].get("name"), T(cut));
  EXPECT_EQ(*kept[1].get("hostId"), B(h2));
  EXPECT_EQ(*kept[1].get("name"), T("b"));
}

TEST(Followups, ANameTheDocumentGivesReachesTheCoreAsItKeepsIt) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  std::string sixty;
  for (int i = 0; i < 30; ++i) sixty += "\xc3\xa9";  // 60 bytes of two-byte characters
  // The name is a CBOR item and not a string, so a case can also put a number there. "kept" is
  // checked in each case, including those where nothing is sent.
  struct Case {
    const char *what;
    CborItem name;                   // the document's "name"
    std::optional<std::string> sent;  // the name "identity.update" carries, if any
    std::string kept;                 // what the core lists afterwards
  };
  const Case cases[] = {
      {"renamed", T("Alicia"), "Alicia", "Alicia"},
      {"the name it has", T("Alice"), std::nullopt, "Alice"},
      {"longer than the core keeps: cut, once", T(sixty), sixty.substr(0, 46), sixty.substr(0, 46)},
      {"empty", T(""), std::nullopt, "Alice"},
      {"not a text", I(5), std::nullopt, "Alice"},
  };
  for (const Case &c : cases) {
    const Bytes uid = f.make_identity("Alice");
    Update set;
    set.set["name"] = c.name;
    f.edit_identity(uid, std::move(set));
    std::vector<CborItem> want;
    if (c.sent) want.push_back(call_of("identity.update", A({B(uid), M({{T("name"), T(*c.sent)}})})));
    EXPECT_EQ(run_followups(f), want) << c.what;
    EXPECT_EQ(run_followups(f), std::vector<CborItem>{}) << c.what << ": a second run";
    // For an empty name or a number the core still answers "Alice", so an unusable name in the
    // document does not wipe the one the core has.
    EXPECT_EQ(*f.core_call("identity.get", A({B(uid)})).get("name"), T(c.kept)) << c.what;
  }
}

// The genesis of an identity a second core made, ingested into f's store as a pulled one.
void ingest(MirrorFixture &f, const Identity &id, const Bytes &luid) {
  // The edit's hash is taken over the genesis bytes just as the other core made them. Encoding
  // them anew could change the bytes and with them the identity's uid.
  SignedEdit genesis{sha256_digest(ByteView(id.genesis)), id.genesis, 1700000000000, std::nullopt,
                     std::vector<Signature>{id.signed0}};
  auto done = rt::block_on(f.b.services->store->inject(std::move(genesis), luid));
  // Demands that the genesis was really applied, so another outcome shows up here and not as a
  // puzzling lack of writes later on.
  ASSERT_TRUE(done && done->kind == InjectOutcome::Kind::Applied);
}

// The owner is named in the document's uid and is also the identity it is created under. The name
// is the owner's own label for the contact and may differ from the contact's name.
void add_contact_document(MirrorFixture &f, const Bytes &owner, const Bytes &contact, const std::string &name) {
  Document doc(CborMap{{T("uid"), B(owner)},
                       {T("contactUid"), B(contact)},
                       {T("name"), T(name)},
                       {T("write"), M({{T("*"), T("uid")}})},
                       {T("share"), M({{T("self"), CborItem::boolean(true)}})}});
  auto made = rt::block_on(f.b.services->store->create_document(std::move(doc), "contact", owner));
  ASSERT_TRUE(made) << made.error().to_string();
}

TEST(Followups, ContactsDocumentsNameAreImportedAddedAndPulled) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  // Bob is made on a second core, so the core under test does not know him and the import is
  // really needed.
  CoreProcess elsewhere;
  auto conn = elsewhere.start_and_connect("elsewhere");
  ASSERT_TRUE(conn) << conn.error().display();
  SharedApp other(std::move(*conn));
  auto bob = create_identity(other, "Bob");
  ASSERT_TRUE(bob) << bob.error();

  const Bytes alice = f.make_identity("Alice");
  ingest(f, *bob, alice);
  add_contact_document(f, alice, bob->uid, "Bobby");
  // Drops the pulls asked for during the setup, so the check further down sees only those of the
  // follow-ups.
  f.take_pulls();
  // The import takes the record as encoded bytes, so it is compared byte for byte. It carries
  // "Bob" from his identity document, not the "Bobby" of Alice's contact document.
  const Bytes record = encode_cbor(
      M({{T("uid"), B(bob->uid)}, {T("name"), T("Bob")}, {T("signers"), A({M({{T("pubkey"), B(bob->pubkey)}})})}}));
  EXPECT_EQ(run_followups(f), (std::vector<CborItem>{call_of("identity.contact.import", A({B(record)})),
                                                     call_of("identity.contact.add", A({B(alice), B(bob->uid)})),
                                                     call_of("connection.check", A({I(0)}))}));
  const CborItem exported = f.core_call("identity.export", A({B(bob->uid)}));
  EXPECT_EQ(*exported.get("name"), T("Bob"));
  EXPECT_EQ(listed(exported, "signers", "pubkey"), std::vector<std::string>{hex(bob->pubkey)});
  const CborItem contacts = f.core_call("identity.contact.list", A({B(alice)}));
  ASSERT_TRUE(contacts.is_array() && contacts.as_array().size() == 1);
  EXPECT_EQ(*contacts.as_array()[0].get("uid"), B(bob->uid));
  auto roots = rt::block_on(read_pull_roots(f.b.rendered.db, alice));
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->roots, std::set<std::string>{hex(bob->uid)});
  // The pull is asked for under the owner's uid, not the contact's; whom to fetch is in the roots
  // read above.
  EXPECT_EQ(f.take_pulls(), std::vector<CborItem>{A({B(alice)})});
  EXPECT_EQ(run_followups(f), std::vector<CborItem>{});

  // A contact whose identity document has not arrived: only its root is asked for.
  const Bytes stranger = random_id();
  add_contact_document(f, alice, stranger, "Later");
  // Without the identity document there is no key or name to import, so neither an import nor an
  // add goes out.
  EXPECT_EQ(run_followups(f), std::vector<CborItem>{});
  roots = rt::block_on(read_pull_roots(f.b.rendered.db, alice));
  EXPECT_EQ(roots->roots, (std::set<std::string>{hex(bob->uid), hex(stranger)}));
  // These are the pulls of two runs, the idle one before and this one. A single entry shows that
  // the idle run asked for none.
  EXPECT_EQ(f.take_pulls(), std::vector<CborItem>{A({B(alice)})});

  // Two owners, one new contact: imported once, added for each.
  auto carol = create_identity(other, "Carol");
  ASSERT_TRUE(carol) << carol.error();
  // Carol's genesis is stored once, under Alice, yet Dave's contact document has to lead to an add
  // as well.
  ingest(f, *carol, alice);
  const Bytes dave = f.make_identity("Dave");
  add_contact_document(f, alice, carol->uid, "C");
  add_contact_document(f, dave, carol->uid, "C");
  std::vector<CborItem> sent = run_followups(f);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const CborItem &c) { return c.as_array()[0] == T("identity.contact.import"); }), 1);
  std::vector<CborItem> adds;
  for (const CborItem &c : sent)
    if (c.as_array()[0] == T("identity.contact.add")) adds.push_back(c.as_array()[1]);
  EXPECT_EQ(adds.size(), 2u);
  // The order of the two owners is left open, so each pair is looked up. With the count of two
  // above, finding both rules out a repeated add.
  for (const Bytes &owner : {alice, dave})
    EXPECT_NE(std::find(adds.begin(), adds.end(), A({B(owner), B(carol->uid)})), adds.end());
  EXPECT_EQ(sent.back(), call_of("connection.check", A({I(0)})));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), call_of("connection.check", A({I(0)}))), 1);
}

}  // namespace
}  // namespace followups_test
}  // namespace vorn::dashboard
