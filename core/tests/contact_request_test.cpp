/* Contact requests between vorn-core processes on 127.0.0.1 (declining and accepting, a second device
 * joining an identity, argument errors, an independent peer filling the pending list, forged answers
 * and claims in a contact's name) and in one process. */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/contact_ops.h"
#include "core/timers.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/ops_helpers.h"
#include "core/tests/peer_wire.h"
#include "core/tests/support/app_reads.h"
#include "core/tests/support/pool_core.h"
#include "core/tests/support/signature_verdict.h"

namespace contact_request_test {

namespace {

using namespace opstest;
using coretest::wait_until;
using peerwire::Cbor;

// Written as the CBOR diagnostic notation shows a byte string, so the result compares directly
// with what at() returns for a uid, hash or key.
std::string h(const Bytes &b) { return "h'" + hexs(b) + "'"; }

/* "code message" of an error reply. */
std::string failure(const Bytes &reply) {
  // Takes both quotes off the message: `404 "Identity not found"` has its quote mark found at
  // index 3, so the first four characters stay and the 18 after the opening quote are added,
  // giving `404 Identity not found`.
  std::string text = error_of(reply);
  size_t quote = text.find(" \"");
  // A reply of another form is handed back unchanged, so that a failed comparison prints what
  // really came instead of a mangled part of it.
  if (quote == std::string::npos || text.back() != '"') return text;
  return text.substr(0, quote + 1) + text.substr(quote + 2, text.size() - quote - 3);
}

/* The encoded bytes of one value at the top level of a map, exactly as they were written. */
Bytes raw_value(const Bytes &map, const std::string &key) {
  // Only maps whose head is one byte are read: 0xbf for indefinite length, or 0xa0 to 0xb7 for 0
  // to 23 entries. Anything else, a longer head included, gives empty bytes, the same result as a
  // key that is not there.
  if (map.empty() || (map[0] != 0xbf && (map[0] < 0xa0 || map[0] > 0xb7))) return {};
  // An indefinite map does not say how many entries it has. The largest count leaves it to the
  // 0xff break byte, or the end of the bytes, to stop the loop.
  size_t entries = map[0] == 0xbf ? SIZE_MAX : map[0] - 0xa0u;
  size_t pos = 1;
  // Decodes the one value that starts at `from` and reports how many encoded bytes it takes up.
  // Starting past the end gives nullopt, which covers a key whose value was cut off.
  auto item = [&](size_t from, size_t *length) {
    return from < map.size() ? cbordiag::decode(Bytes(map.begin() + (long)from, map.end()), length) : std::nullopt;
  };
  for (size_t i = 0; i < entries && pos < map.size() && map[pos] != 0xff; i++) {
    size_t k = 0, v = 0;
    // k is the encoded length of the key and v that of its value. For a1 64 "data" 41 05 the key
    // starts at 1 with k = 5 and v = 2, so bytes 6 and 7 are returned.
    auto name = item(pos, &k);
    if (!name || !item(pos + k, &v)) return {};
    // The key is compared in diagnostic notation with its quotes, so a byte string with the same
    // letters does not match. The value is copied and not encoded again, which keeps the length
    // forms its writer chose.
    if (*name == "\"" + key + "\"") return Bytes(map.begin() + (long)(pos + k), map.begin() + (long)(pos + k + v));
    pos += k + v;
  }
  return {};
}

/* A cert as a requesting app passes it on: the document, meta, and a signatures array nobody checks. */
Bytes cert_of(const Bytes &document) {
  // data and meta are byte strings that hold encoded CBOR themselves; 0xa0 is an empty map. The
  // empty signatures array is enough for identity.contact.request.send, while a cert arriving from
  // a peer without its sender's signature is refused.
  return Cbor().map(3).text("data").bytes(document).text("meta").bytes({0xa0}).text("signatures").array(0).b;
}

/* A cert as a core writes it: the document, meta, and a signature over the document by each key given. */
Bytes signed_cert(const Bytes &document, const std::vector<const peerwire::Identity *> &keys, const Bytes &meta = {0xa0}) {
  Cbor c;
  c.map(3).text("data").bytes(document).text("meta").bytes(meta).text("signatures").array(keys.size());
  // The "uid" of a signature entry is the signer id of the key, not the uid of the identity. The
  // signature covers the document alone, so meta can differ under the same signature. No keys at
  // all give an unsigned cert.
  for (const peerwire::Identity *k : keys) c.map(2).text("uid").bytes(k->signer_id).text("sign").bytes(k->sign(document));
  return c.b;
}

/* One core with an admin app for calls and a second admin app listening to signals. */
struct Node : OpsCore {
  std::unique_ptr<Conn> admin, watcher;
  uint64_t sub = 0;
  Bytes uid, pk, hid;

  // Must be called inside ASSERT_NO_FATAL_FAILURE: an ASSERT in here returns from this method
  // only, and the test would go on with empty ids.
  void open(const std::string &identity) {
    admin = std::make_unique<Conn>(app("admin", true));
    watcher = std::make_unique<Conn>(app("watcher", true));
    // Subscribed before a test causes its first signal, so a signal raised between a call and the
    // wait for it is still there to be read.
    sub = subscribe(*watcher);
    Bytes created;
    uid = create_identity(*admin, identity, &created);
    // The reply carries the new document as a byte string, so the key takes two steps: first the
    // encoded document out of data.data, then the first signer's key out of that.
    pk = bytes_at(bytes_at(created, "data.data"), "signers.0.pubkey");
    hid = bytes_at(call(*admin, "host.get"), "data.hid");
    ASSERT_EQ(pk.size(), 32u);
    ASSERT_EQ(hid.size(), 32u);
  }
  Bytes op(const std::string &name, cbor_item_t *args = nullptr) { return call(*admin, name, args); }
  /* The identity's export once this host is reachable at its peer port. */
  Bytes reachable_document() {
    // The address is this core's own peer port on loopback. Until the identity has such a host,
    // its document gives another core nothing to dial.
    cbor_item_t *host = Map({{"hostId", Blob(hid)}, {"transports", Array({Text("vorn://127.0.0.1:" + std::to_string(port))})}});
    Bytes updated = op("identity.update", Array({Blob(uid), Map({{"hosts", Array({host})}})}));
    EXPECT_EQ(at(updated, "data.success"), "true") << diag(updated);
    // The exported document is passed on byte for byte as the core encoded it, ready to be put
    // into a cert.
    return raw_value(op("identity.export", Array({Blob(uid)})), "data");
  }
  bool heard(const std::string &signal, int timeout_ms = 10000) {
    return next_signal(*watcher, sub, timeout_ms, signal).has_value();
  }
  Bytes requests() { return op("identity.contact.request.list"); }
  bool pool_empty() { return at(op("connection.pool"), "data.0") == "<none>"; }
  // Holds only for exactly one connection, to ruid and past its handshake; a second entry makes it
  // false, so a leftover request connection cannot pass for success.
  bool running_with(const Bytes &ruid) {
    Bytes list = op("connection.list");
    return at(list, "data.0.ruid") == h(ruid) && at(list, "data.0.protocolState") == "\"vorn_running\"" &&
           at(list, "data.1") == "<none>";
  }
};

std::string both_logs(Node &a, Node &b) { return a.proc.log() + "\n----\n" + b.proc.log(); }

struct ContactPair : ::testing::Test {
  Node a, b;
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test meets a core that did
    // not open.
    ASSERT_NO_FATAL_FAILURE(a.open("alice"));
    ASSERT_NO_FATAL_FAILURE(b.open("bob"));
  }
};

// The same cert is sent twice, first to be declined and then to be accepted. The second round
// therefore also shows that a decline leaves nothing behind that blocks a later request.
TEST_F(ContactPair, DeclinedRequestLeavesNothingThenAcceptedOneMakesContactsThatConnect) {
  Bytes cert = cert_of(b.reachable_document());
  // Called for its effect on alice's identity, which gains a host and address of its own; the
  // returned document is not needed here.
  a.reachable_document();
  Bytes sent = a.op("identity.contact.request.send", Array({Blob(a.uid), Blob(cert)}));
  // True says only that the request was taken on. Whether bob declined or accepted arrives later
  // as a signal on alice's watcher.
  ASSERT_EQ(at(sent, "data"), "true") << diag(sent);
  ASSERT_TRUE(b.heard("contactRequest")) << both_logs(a, b);
  Bytes list = b.requests();
  EXPECT_EQ(at(list, "data.0.luid"), h(b.uid)) << diag(list);
  EXPECT_EQ(at(list, "data.0.ruid"), h(a.uid));
  EXPECT_EQ(at(list, "data.0.name"), "\"alice\"");
  EXPECT_EQ(at(list, "data.0.signers.0.pubkey"), h(a.pk));
  // Alice has one device, so the list shows her one signer and nothing after it.
  EXPECT_EQ(at(list, "data.0.signers.1"), "<none>");
  EXPECT_EQ(at(list, "data.1"), "<none>");

  Bytes declined = b.op("identity.contact.request.decline", Array({Blob(b.uid), Blob(a.uid)}));
  EXPECT_EQ(at(declined, "data"), "true") << diag(declined);
  EXPECT_TRUE(a.heard("contactRequest.rejected")) << both_logs(a, b);
  // "[_ ]" is an empty array of indefinite length in diagnostic notation, the form in which the
  // core writes these lists when they hold nothing.
  EXPECT_EQ(at(b.requests(), "data"), "[_ ]");
  // The request had a connection of its own, which ends with the answer. Both sides are polled
  // because each closes in its own time.
  EXPECT_TRUE(wait_until([&] { return a.pool_empty() && b.pool_empty(); }, 2000, 25)) << both_logs(a, b);
  EXPECT_EQ(at(a.op("identity.contact.list", Array({Blob(a.uid)})), "data"), "[_ ]");

  Bytes meta = Cbor().map(1).text("note").text("from alice").b;
  sent = a.op("identity.contact.request.send", Array({Blob(a.uid), Blob(cert), Blob(meta)}));
  ASSERT_EQ(at(sent, "data"), "true") << diag(sent);
  /* The decline's own "contactRequest" may still be queued: the list tells. */
  ASSERT_TRUE(wait_until([&] { return at(list = b.requests(), "data.0") != "<none>"; })) << both_logs(a, b);
  // Meta travels as encoded bytes but is listed decoded, so it is compared with the diagnostic
  // text of the map that was sent.
  EXPECT_EQ(at(list, "data.0.meta"), diag(meta)) << diag(list);
  Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(a.uid)}));
  EXPECT_EQ(at(accepted, "data"), "true") << diag(accepted);
  EXPECT_TRUE(a.heard("contactRequestAccepted")) << both_logs(a, b);
  // Accepting stores the contact on both sides: alice learns bob's name from the answer, bob
  // learns hers from the request.
  Bytes contacts_a = a.op("identity.contact.list", Array({Blob(a.uid)}));
  Bytes contacts_b = b.op("identity.contact.list", Array({Blob(b.uid)}));
  EXPECT_EQ(at(contacts_a, "data.0.uid"), h(b.uid)) << diag(contacts_a);
  EXPECT_EQ(at(contacts_a, "data.0.name"), "\"bob\"");
  EXPECT_EQ(at(contacts_b, "data.0.uid"), h(a.uid)) << diag(contacts_b);
  EXPECT_EQ(at(b.requests(), "data"), "[_ ]");
  EXPECT_TRUE(wait_until([&] { return a.pool_empty() && b.pool_empty(); }, 2000, 25)) << both_logs(a, b);

  // No cert is passed this time, so the address must come from what the acceptance stored. One
  // attempt is expected, as bob's document was given one host with one transport.
  Bytes connect = a.op("connection.connect", Array({Blob(a.uid), Blob(b.uid)}));
  EXPECT_EQ(at(connect, "data.attempts"), "1") << diag(connect);
  EXPECT_TRUE(wait_until([&] { return a.running_with(b.uid) && b.running_with(a.uid); }, 5000, 25))
      << both_logs(a, b);
}

// c starts with a temporary identity of its own and ends up holding bob's, signing with the key it
// had from the start. The refused first try shows that bob must turn join mode on before such a
// request reaches his list.
TEST(Join, SecondDeviceIsRefusedWithoutJoinModeThenHoldsAndSignsForTheIdentity) {
  Node b, c;
  ASSERT_NO_FATAL_FAILURE(b.open("bob"));
  ASSERT_NO_FATAL_FAILURE(c.open("_join_temp"));
  Bytes cert = cert_of(b.reachable_document());
  // This meta is what turns a contact request into a join; the cert and the operation are those of
  // an ordinary request.
  Bytes join = Cbor().map(1).text("type").text("join-identity").b;
  // The ASSERT returns from the lambda only, so each call is wrapped in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  auto ask = [&] {
    Bytes sent = c.op("identity.contact.request.send", Array({Blob(c.uid), Blob(cert), Blob(join)}));
    ASSERT_EQ(at(sent, "data"), "true") << diag(sent);
  };

  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_TRUE(c.heard("contactRequest.rejected")) << both_logs(b, c);
  // The refusal comes from the core by itself, without bob's user being asked. The log line tells
  // it from a decline, and the list shows that the request was never held.
  EXPECT_TRUE(b.proc.wait_log("join-identity request rejected: join mode not enabled for 'bob'"));
  EXPECT_EQ(at(b.requests(), "data"), "[_ ]");

  Bytes enabled = b.op("identity.join.enable", Array({Blob(b.uid)}));
  // This operation succeeds with a bare ack and no data, so success is read from the ack being
  // there.
  EXPECT_NE(at(enabled, "ack"), "<none>") << diag(enabled);
  EXPECT_EQ(at(enabled, "data"), "<none>");
  ASSERT_NO_FATAL_FAILURE(ask());
  ASSERT_TRUE(b.heard("contactRequest")) << both_logs(b, c);
  Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(c.uid)}));
  EXPECT_EQ(at(accepted, "data"), "true") << diag(accepted);
  EXPECT_TRUE(c.heard("contactRequestAccepted")) << both_logs(b, c);

  Bytes held = b.op("identity.get", Array({Blob(b.uid)}));
  // A signer id is the SHA-256 of the signer's public key. Signer 0 is bob's first device, so the
  // joined key must stand at 1 with nothing after it.
  EXPECT_EQ(at(held, "data.signers.1.signerId"), h(peerwire::sha256(c.pk))) << diag(held);
  EXPECT_EQ(at(held, "data.signers.2"), "<none>");
  // Accepting a join adds a signer and must not also make the temporary identity a contact.
  EXPECT_EQ(at(b.op("identity.contact.list", Array({Blob(b.uid)})), "data"), "[_ ]");

  Bytes listed;
  // c takes over bob's identity after the signal, so the list is polled. With no second entry, the
  // temporary identity is gone as well.
  EXPECT_TRUE(wait_until([&] {
    listed = c.op("identity.list");
    return at(listed, "data.0.uid") == h(b.uid) && at(listed, "data.1") == "<none>";
  })) << diag(listed) << "\n" << c.proc.log();
  EXPECT_EQ(at(listed, "data.0.privkey"), "true");

  Bytes data = peerwire::random_bytes(40), claim = Bytes{'j', 'o', 'i', 'n', 'e', 'd'};
  Bytes signed_reply = c.op("identity.sign", Array({Blob(b.uid), Blob(data), Blob(claim)}));
  // The request names bob's uid, yet the signature comes from c's own key: a joined device signs
  // for the identity without ever holding the first device's key.
  EXPECT_EQ(at(signed_reply, "data.signerId"), h(peerwire::sha256(c.pk))) << diag(signed_reply);
  EXPECT_EQ(coretest::signature_verdict(c.dir.path, c.pk, data, claim, bytes_at(signed_reply, "data.sign")), "valid\n");
}

/* ---- argument errors ---- */

/* An identity document with parts left out or cut short. */
struct DocumentShape {
  // The defaults give a complete document, so a case that sets one field, as {.uid = 31} does,
  // breaks exactly one part and can be blamed for the error.
  size_t uid = 32;     /* 0: no uid */
  size_t pubkey = 32;  /* 0: no signers */
  bool name = true;
  std::string transport = "vorn://127.0.0.1:9"; /* empty: no hosts */
};

Bytes document(const DocumentShape &d) {
  Cbor c;
  // The map head counts only the parts that are written, which keeps a shortened document valid
  // CBOR: {.uid = 0} has 3 entries. The core then complains about the missing part and not about
  // the encoding.
  c.map((d.uid ? 1 : 0) + (d.pubkey ? 1 : 0) + (d.name ? 1 : 0) + (d.transport.empty() ? 0 : 1));
  // Every byte of this uid is 5, so other steps can name the same identity as Bytes(32, 5) without
  // carrying it around.
  if (d.uid) c.text("uid").bytes(Bytes(d.uid, 5));
  if (d.name) c.text("name").text("carol");
  if (d.pubkey) c.text("signers").array(1).map(1).text("pubkey").bytes(Bytes(d.pubkey, 6));
  if (!d.transport.empty()) c.text("hosts").array(1).map(1).text("transports").array(1).text(d.transport);
  return c.b;
}

// Each row is a call that must fail with one exact code and message. They all run against one
// core, since a refused call changes nothing that a later row depends on.
TEST(ContactRequestArguments, EachOperationRefusesWhatItCannotUse) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.open("alice"));
  Bytes other = peerwire::random_bytes(32);
  Bytes contact = document({});
  // Stores carol as an identity without a private key. The join mode rows need her: enabling it
  // for her gives 403, while an unknown uid gives 404.
  Bytes imported = n.op("identity.contact.import", Array({Blob(contact)}));
  ASSERT_EQ(at(imported, "data.uid"), h(Bytes(32, 5))) << diag(imported);
  Bytes good = cert_of(document({}));
  // Puts alice's uid first, so a row made with this can fail only on its cert or its meta.
  auto send = [&](cbor_item_t *cert, cbor_item_t *meta = nullptr) {
    return meta ? Array({Blob(n.uid), cert, meta}) : Array({Blob(n.uid), cert});
  };
  struct Case {
    const char *what, *op;
    cbor_item_t *args;
    std::string error;
  };
  const char *request = "identity.contact.request.send";
  // The size rows sit just past their limits: 16385 bytes against 16 KiB, 1025 against 1 KiB, 513
  // against 512, and uids of 31 bytes where 32 are required. A change to a limit or to the order
  // of the checks shows up here as another message.
  std::vector<Case> cases = {
      {"no luid", request, Array({}), "345 Expected luid: Buffer(32)"},
      {"short luid", request, Array({Blob(Bytes(31, 1)), Blob(good)}), "345 Expected luid: Buffer(32)"},
      {"cert as text", request, send(Text("cert")), "345 Expected cert: Buffer"},
      {"empty cert", request, send(Blob({})), "345 Cert too large or empty."},
      {"cert over 16 KiB", request, send(Blob(Bytes(16385, 0xa0))), "345 Cert too large or empty."},
      {"cert that is no CBOR", request, send(Blob({0xff, 0x00})), "345 Cert does not have { data: <Buffer> }."},
      {"cert without data", request, send(Blob(Cbor().map(1).text("meta").bytes({0xa0}).b)),
       "345 Cert does not have { data: <Buffer> }."},
      {"data over 1 KiB", request, send(Blob(cert_of(Bytes(1025, 0)))), "345 Cert data too large."},
      {"no uid", request, send(Blob(cert_of(document({.uid = 0})))), "351 uid not found in cert"},
      {"short uid", request, send(Blob(cert_of(document({.uid = 31})))), "351 uid not Buffer(32)"},
      {"no signer", request, send(Blob(cert_of(document({.pubkey = 0})))), "351 signers[0].pubkey not found in cert"},
      {"short key", request, send(Blob(cert_of(document({.pubkey = 33})))), "351 signers[0].pubkey not Buffer(32)"},
      {"no name", request, send(Blob(cert_of(document({.name = false})))), "351 name not found in cert"},
      {"no hosts", request, send(Blob(cert_of(document({.transport = ""})))), "351 No transports available."},
      {"transport without address", request, send(Blob(cert_of(document({.transport = "vorn://somewhere"})))),
       "351 No transports available."},
      {"meta over 512 bytes", request, send(Blob(good), Blob(Bytes(513, 0))), "340 Argument 3 too big"},
      {"accept: short luid", "identity.contact.request.accept", Array({Blob(Bytes(31, 1))}), "345 Invalid luid."},
      {"accept: ruid as text", "identity.contact.request.accept", Array({Blob(n.uid), Text("x")}), "345 Invalid ruid."},
      {"accept: nothing pending", "identity.contact.request.accept", Array({Blob(n.uid), Blob(other)}),
       "356 No such contact request found."},
      {"decline: no luid", "identity.contact.request.decline", Array({}), "345 Invalid luid."},
      {"decline: short ruid", "identity.contact.request.decline", Array({Blob(n.uid), Blob(Bytes(31, 1))}),
       "345 Invalid ruid."},
      {"decline: nothing pending", "identity.contact.request.decline", Array({Blob(n.uid), Blob(other)}),
       "356 No such contact request found."},
      {"join mode for a contact", "identity.join.enable", Array({Blob(Bytes(32, 5))}),
       "403 Cannot enable join mode for a contact (no private key)"},
      {"join mode without uid", "identity.join.enable", Array({Text("x")}), "8 Invalid uid argument"},
      {"join mode for nobody", "identity.join.disable", Array({Blob(other)}), "404 Identity not found"},
  };
  for (auto &c : cases) EXPECT_EQ(failure(n.op(c.op, c.args)), c.error) << c.what;
  EXPECT_TRUE(n.pool_empty()) << "a refused request opens no connection";
  // Turning join mode off is allowed for a contact, although turning it on is not.
  Bytes disabled = n.op("identity.join.disable", Array({Blob(Bytes(32, 5))}));
  EXPECT_NE(at(disabled, "ack"), "<none>") << diag(disabled);
  // An app that connects without admin rights cannot even read the list of requests.
  Conn plain = n.app("plain", false);
  EXPECT_EQ(failure(call(plain, "identity.contact.request.list")), "403 Admin permission required");
}

/* ---- an independent peer asking a core ---- */

struct Requester {
  // Plays the requesting side on the wire without a core. ask() dials, shakes hands and sends;
  // answer() reads what comes back. The connection ends with the object, so a test hangs up by
  // destroying it, and tests may replace `id` before asking.
  peerwire::Identity id;
  peerwire::Stream stream;
  peerwire::Session session;
  std::string error;

  /* A document of 16 signers with names of 47 characters: the largest a pending entry holds. */
  Bytes full_document(size_t uid_length = 32) const {
    // uid_length shortens only the uid written in the document and may not exceed the length of
    // id.uid; the handshake still uses the whole uid.
    Cbor c;
    c.map(3).text("uid").bytes(Bytes(id.uid.begin(), id.uid.begin() + (long)uid_length)).text("name").text(id.name);
    c.text("signers").array(16);
    // Signer 0 is the requester's real key and the others are random filler. Names run from 47
    // times 'a' to 47 times 'p' ('a' + 15), so a list that cut the last signer short would be
    // noticed.
    for (int i = 0; i < 16; i++)
      c.map(2).text("pubkey").bytes(i == 0 ? id.pk : peerwire::random_bytes(32)).text("name").text(std::string(47, 'a' + i));
    return c.b;
  }

  peerwire::Signing signing = peerwire::Signing::Honest; /* how it signs its connection */
  in_addr_t from = INADDR_ANY;                           /* the loopback address it connects from */
  size_t exponent_bytes = 384;                           /* of its DH value: a flood saves work with short ones */

  /* Connects for a contact request and sends it, its cert signed with its own key; false with
   * `error` set when that failed. */
  bool ask(const Node &core, const Bytes &document, const Bytes &meta) {
    return ask_with(core, signed_cert(document, {&id}, meta));
  }
  /* The same with the request's argument map as given. */
  bool ask_with(const Node &core, const Bytes &arg) {
    // Replaces any earlier stream, so one object has one connection at a time. `from` selects the
    // address that the core counts the request under.
    stream = peerwire::Stream::connect_to(core.port, from);
    // The comma sets `error` and still returns false, so a test can print the step that failed.
    if (!stream.ok()) return error = "connect", false;
    // 0x13 is the same value that Answerer looks for in the hello of a core dialling with a
    // contact request. `signing` lets a test name a signer and yet sign with another key.
    peerwire::Result r = peerwire::client_handshake_sending(
        stream, id, core.uid, core.pk, peerwire::handshake_message(peerwire::random_bytes(32)), Bytes(32, 0),
        signing, 0x13, exponent_bytes);
    if (!r.ok()) return error = r.error, false;
    // Kept because the answer has to be opened with the same session that seals the request.
    session = r.session;
    Cbor req;
    req.map(3).text("op").text("contactRequest").text("args").array(1).raw(arg);
    req.text("id").uint(1);
    // True means that the bytes were written, not that the core took the request. The verdict
    // comes from answer() or from the core's list.
    if (!stream.write(peerwire::long_frame(session.seal(peerwire::wrap("req", req.b))))) return error = "write", false;
    return true;
  }
  /* A core drops a connection silent for 40 s; a waiting requester pings as a core would. */
  void keep_alive() {
    // Cheap enough to call for every requester on every pass of a loop: at most one ping in 5
    // seconds goes out, well inside the 40 seconds after which a silent connection is dropped.
    if (Clock::now() - last_ping < std::chrono::seconds(5)) return;
    // The result is ignored on purpose, as the core may have closed this connection already to
    // make room for newer ones.
    stream.write(peerwire::long_frame(session.seal(peerwire::ping_message())));
    last_ping = Clock::now();
  }
  Clock::time_point last_ping = Clock::now();
  /* The core's answer to the request, as "code msg". */
  std::string answer() {
    // Reads just the next frame, so the answer must be the first thing the core sends. Trouble is
    // returned as text, which then shows up in the failed comparison.
    auto f = stream.read_long_frame(10000);
    if (!f) return "no answer";
    auto plain = session.open(*f);
    if (!plain) return "undecryptable";
    return failure(bytes_at(*plain, "res"));
  }
};

// Each call makes a new key and uid, even for a name used before. Two requests from one identity
// need the id copied over.
std::unique_ptr<Requester> requester(const std::string &name) {
  auto r = std::make_unique<Requester>();
  r->id = peerwire::Identity::make(name);
  return r;
}

struct PeerAsks : ::testing::Test {
  Node b;
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(b.open("bob")); }
  // Counts up to the first index that is missing, within one reply, so a request that arrives
  // meanwhile cannot upset the count.
  int listed() {
    Bytes list = b.requests();
    int n = 0;
    while (at(list, "data." + std::to_string(n)) != "<none>") n++;
    return n;
  }
  // Looks for the uid anywhere in the printed list, whichever field it stands in. That is enough
  // for a random uid, which does not turn up by chance.
  bool lists(const Bytes &uid) { return diag(b.requests()).find(hexs(uid)) != std::string::npos; }
};

TEST_F(PeerAsks, UnparsableRequesterIsAnsweredAndItsConnectionClosed) {
  auto r = requester("short uid");
  // ask() succeeds because the handshake carries the full uid; only the document inside the
  // request has one of 31 bytes.
  ASSERT_TRUE(r->ask(b, r->full_document(31), {0xa0})) << r->error << b.proc.log();
  EXPECT_EQ(r->answer(), "501 Bad contact request args");
  EXPECT_TRUE(r->stream.closed_by_peer(5000));
  EXPECT_TRUE(wait_until([&] { return b.pool_empty(); }, 5000, 25));
  EXPECT_EQ(listed(), 0);
}

/* A request whose argument map lacks a part is answered with that part's error, its connection
 * closed, and nothing listed. */
TEST_F(PeerAsks, ARequestMissingAPartIsRefusedWithThatPartsError) {
  // This document belongs to none of the requesters below. That does not matter, as the core
  // reports a missing part before it looks at who signed.
  auto document = requester("shape")->full_document();
  struct Case {
    const char *what;
    Bytes arg;
    const char *answer;
  };
  // Each row leaves out or replaces one part. The second has h'01' where the array belongs and
  // gets the same error as no signatures at all; the last sends an array in place of the whole
  // map.
  const Case cases[] = {
      {"no signatures", Cbor().map(2).text("data").bytes(document).text("meta").bytes({0xa0}).b,
       "503 contact req args does not have { signatures: [...] }."},
      {"signatures not an array",
       Cbor().map(3).text("data").bytes(document).text("meta").bytes({0xa0}).text("signatures").bytes({1}).b,
       "503 contact req args does not have { signatures: [...] }."},
      {"no meta", Cbor().map(2).text("data").bytes(document).text("signatures").array(0).b,
       "502 contact req args does not have { meta: <Buffer> }."},
      {"no data", Cbor().map(2).text("meta").bytes({0xa0}).text("signatures").array(0).b,
       "502 contact req args does not have { data: <Buffer> }."},
      {"no map", Cbor().array(0).b, "501 Bad contact request args"},
  };
  for (const Case &c : cases) {
    auto r = requester(c.what);
    ASSERT_TRUE(r->ask_with(b, c.arg)) << c.what << ": " << r->error << b.proc.log();
    EXPECT_EQ(r->answer(), c.answer) << c.what;
    EXPECT_TRUE(r->stream.closed_by_peer(5000)) << c.what;
    // Waiting for the pool to empty keeps the rows apart: the next one starts with no connection
    // left from this one.
    EXPECT_TRUE(wait_until([&] { return b.pool_empty(); }, 5000, 25)) << c.what;
    EXPECT_EQ(listed(), 0) << c.what;
  }
}

TEST_F(PeerAsks, ANewerRequestReplacesTheOlderAndClosesItsConnection) {
  auto first = requester("twice");
  ASSERT_TRUE(first->ask(b, first->full_document(), {0xa0})) << first->error;
  ASSERT_TRUE(wait_until([&] { return lists(first->id.uid); })) << b.proc.log();
  auto second = requester("twice");
  // Same uid and same key, as if the requester had started over. A request for this uid under
  // another key would be declined instead of taking the place.
  second->id = first->id;
  ASSERT_TRUE(second->ask(b, second->full_document(), {0xa0})) << second->error;
  // Waiting for the older connection to close also orders the next check, which reads the list
  // once and expects the replacement to be done.
  EXPECT_TRUE(first->stream.closed_by_peer(5000));
  EXPECT_EQ(listed(), 1);
  Bytes declined = b.op("identity.contact.request.decline", Array({Blob(b.uid), Blob(first->id.uid)}));
  EXPECT_EQ(at(declined, "data"), "true") << diag(declined);
  // The decline arrives on the second connection, so the entry now belongs to the newer request
  // and not just to the same uid.
  EXPECT_EQ(second->answer(), "123 Declining contact request.");
  EXPECT_TRUE(second->stream.closed_by_peer(5000));
}

/* Sixty-four requests fill the list, and only sixteen keep their connection while they wait: the
 * older ones lose theirs, stay listed and make room for newer ones, so requests held open decline
 * no later one. */
TEST_F(PeerAsks, PendingListHoldsSixtyFourAndOnlySixteenKeepTheirConnection) {
  // Fills meta to exactly 512 bytes: 1 for the map head, 4 for "pad", 3 for the head of the byte
  // string and 504 of content. Together with the full document this is the largest entry.
  const Bytes meta = Cbor().map(1).text("pad").bytes(Bytes(504, 7)).b;
  ASSERT_EQ(meta.size(), 512u);
  std::vector<std::unique_ptr<Requester>> open;
  // Seventy are six more than the list holds, so the first six must drop out and open[6] becomes
  // the oldest one listed.
  for (int i = 0; i < 70; i++) {
    for (auto &r : open) r->keep_alive();
    open.push_back(requester("open " + std::to_string(i)));
    ASSERT_TRUE(open.back()->ask(b, open.back()->full_document(), meta)) << i << " " << open.back()->error;
    // Each request must be listed before the next is sent; otherwise the order of arrival, on
    // which the checks by index rest, would not be fixed.
    ASSERT_TRUE(wait_until([&] { return lists(open.back()->id.uid); })) << i << "\n" << b.proc.log();
  }
  // With sixteen connections kept, requests 0 to 53 have lost theirs, among them 48 that are still
  // listed.
  for (int i = 0; i < 70 - VORN_CONTACT_REQUESTS_OPEN; i++) EXPECT_TRUE(open[i]->stream.closed_by_peer(5000)) << i;
  Bytes list = b.requests();
  EXPECT_EQ(at(list, "data.0.ruid"), h(open[6]->id.uid)) << diag(list).substr(0, 400);
  EXPECT_EQ(at(list, "data.63.ruid"), h(open[69]->id.uid));
  // The last signer of the last entry comes back whole, so nothing of a request of full size was
  // cut off.
  EXPECT_EQ(at(list, "data.63.signers.15.name"), "\"" + std::string(47, 'p') + "\"");
  EXPECT_EQ(at(list, "data.63.meta"), diag(meta));
  EXPECT_EQ(at(list, "data.64"), "<none>");
  // The newest request still has its connection, so it can be accepted. That takes it off the list
  // and leaves 63.
  Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(open[69]->id.uid)}));
  EXPECT_EQ(at(accepted, "data"), "true") << diag(accepted) << b.proc.log();

  // Hangs up on all requesters at once. From here on no listed entry has a connection, yet all 63
  // must stay.
  open.clear();
  ASSERT_TRUE(wait_until([&] { return b.pool_empty(); })) << b.proc.log();
  EXPECT_EQ(listed(), 63) << "requests stay listed after their connections closed";

  // The second round repeats this with requests that hang up before the next arrives. After 63 old
  // and 70 new entries the last 64 remain, uids[6] to uids[69], so entries without a connection
  // are replaced oldest first as well.
  std::vector<Bytes> uids;
  for (int i = 0; i < 70; i++) {
    auto r = requester("closed " + std::to_string(i));
    ASSERT_TRUE(r->ask(b, r->full_document(), meta)) << i << " " << r->error;
    ASSERT_TRUE(wait_until([&] { return lists(r->id.uid); })) << i << "\n" << b.proc.log();
    uids.push_back(r->id.uid);
    r.reset();
    ASSERT_TRUE(wait_until([&] { return b.pool_empty(); })) << i;
  }
  list = b.requests();
  EXPECT_EQ(at(list, "data.0.ruid"), h(uids[6])) << diag(list).substr(0, 400);
  EXPECT_EQ(at(list, "data.63.ruid"), h(uids[69]));
  EXPECT_EQ(at(list, "data.64"), "<none>");
  // Accepting needs the requester's connection to answer on. Without it the call fails, but the
  // entry is used up all the same, as the count after it shows.
  EXPECT_EQ(failure(b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(uids[69])}))),
            "344 Friend request connection not found while trying to accept.");
  EXPECT_EQ(listed(), 63) << "the request stays removed";

  // Requests belong to the identity they were sent to and go when it is removed.
  Bytes removed = b.op("identity.remove", Array({Blob(b.uid)}));
  EXPECT_EQ(at(removed, "data"), "true") << diag(removed);
  EXPECT_EQ(listed(), 0);
}

/* Sixty-six requests from one address, each under a fresh key and each kept open, push out only that
 * address's own: a request from another address, before the flood or after it, keeps its place and
 * its connection, and the user can accept it. */
TEST_F(PeerAsks, AFloodOfFreshKeysFromOneAddressPushesOutOnlyItsOwn) {
  auto real = requester("real");
  ASSERT_TRUE(real->ask(b, real->full_document(), {0xa0})) << real->error;
  ASSERT_TRUE(wait_until([&] { return lists(real->id.uid); })) << b.proc.log();
  std::vector<std::unique_ptr<Requester>> flood;
  for (int i = 0; i < 66; i++) {
    // Pinging keeps the real request from timing out during the flood. If it loses its connection,
    // the flood is the reason.
    real->keep_alive();
    for (auto &r : flood) r->keep_alive();
    flood.push_back(requester("flood " + std::to_string(i)));
    flood.back()->from = INADDR_LOOPBACK + 1;
    ASSERT_TRUE(flood.back()->ask(b, flood.back()->full_document(), {0xa0})) << i << " " << flood.back()->error;
    ASSERT_TRUE(wait_until([&] { return lists(flood.back()->id.uid); })) << i << "\n" << b.proc.log();
  }
  auto late = requester("late");
  ASSERT_TRUE(late->ask(b, late->full_document(), {0xa0})) << late->error;
  ASSERT_TRUE(wait_until([&] { return lists(late->id.uid); })) << b.proc.log();
  // 66 from the flood and two others are 68 requests for 64 places, so four must have gone, and
  // both of the others have to be among those that stayed.
  EXPECT_EQ(listed(), CONTACT_REQUESTS_MAX);
  EXPECT_TRUE(lists(real->id.uid)) << "pushed out by the flood";
  // Accepting fails for a request whose connection is gone, so success here proves both that the
  // entry is listed and that its connection was kept.
  for (auto *r : {real.get(), late.get()}) {
    Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(r->id.uid)}));
    EXPECT_EQ(at(accepted, "data"), "true") << r->id.name << " lost its connection: " << diag(accepted);
  }
  EXPECT_TRUE(flood[0]->stream.closed_by_peer(5000)) << "the flood's oldest kept its connection";
}

/* A loopback address of network 127.`network`.0.0/24, in host order. */
in_addr_t loopback(int network, int host) { return (in_addr_t)(127u << 24 | (unsigned)network << 16 | (unsigned)host); }

/* Requests under fresh keys, twenty a second from 256 addresses of two networks, each kept open, as
 * a flood from two sites would come. A request from a third network that hung up once listed (so
 * that its entry could go) is still listed when the flood has filled the list twice over and more,
 * and the newest sixteen of the flood kept their connections. */
TEST_F(PeerAsks, AFloodFromTwoNetworksPushesOutOnlyTheirOwn) {
  auto real = requester("real");
  ASSERT_TRUE(real->ask(b, real->full_document(), {0xa0})) << real->error;
  ASSERT_TRUE(wait_until([&] { return lists(real->id.uid); })) << b.proc.log();
  const Bytes real_uid = real->id.uid;
  // Hanging up leaves the entry listed but without a connection, the kind the core may remove.
  // Only the way it picks whom to push out can now protect it.
  real.reset();
  ASSERT_TRUE(wait_until([&] { return b.pool_empty(); })) << "the real request hung up";

  // None of these requesters pings: 192 requests at 50 ms take about 10 seconds, which leaves the
  // newest far from the 40 seconds of silence that would end them.
  std::vector<std::unique_ptr<Requester>> flood;
  auto next = Clock::now();
  for (int i = 0; i < 3 * CONTACT_REQUESTS_MAX; i++) {
    flood.push_back(requester("flood " + std::to_string(i)));
    flood.back()->from = loopback(1 + i % 2, 1 + i / 2);
    flood.back()->exponent_bytes = 32;
    ASSERT_TRUE(flood.back()->ask(b, flood.back()->full_document(), {0xa0})) << i << " " << flood.back()->error;
    // The list is checked after every twentieth request only, so the others come without waiting
    // for the core. The check inside the loop shows roughly when the real request was lost, if it
    // ever is.
    if (i % 20 == 19) {
      ASSERT_TRUE(wait_until([&] { return lists(flood.back()->id.uid); })) << i << "\n" << b.proc.log();
      ASSERT_TRUE(lists(real_uid)) << "pushed out after " << i + 1 << " flood requests";
    }
    // Sleeping until fixed points in time keeps the pace at twenty a second, whatever time each
    // handshake takes.
    next += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(next);
  }
  // The last index is 191, which the check in the loop does not cover, so the end of the flood
  // needs a wait of its own.
  ASSERT_TRUE(wait_until([&] { return lists(flood.back()->id.uid); })) << b.proc.log();
  EXPECT_TRUE(lists(real_uid)) << "pushed out by the flood";
  EXPECT_EQ(listed(), CONTACT_REQUESTS_MAX);
  // These are the newest sixteen, 176 to 191. Each must still be connected, or accepting it would
  // fail.
  for (size_t i = flood.size() - VORN_CONTACT_REQUESTS_OPEN; i < flood.size(); i++) {
    Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(flood[i]->id.uid)}));
    EXPECT_EQ(at(accepted, "data"), "true") << i << " lost its connection: " << diag(accepted);
  }
}

/* Forty-eight requests from as many networks hang up once listed; sixteen from one address stay
 * open. That address holds most and none of its entries can go: its next request is declined,
 * and pushes out no other's. */
TEST_F(PeerAsks, ANewcomerFromTheAddressHoldingMostIsDeclinedWhenNoneOfItsOwnCanGo) {
  std::vector<Bytes> others;
  for (int i = 0; i < CONTACT_REQUESTS_MAX - VORN_CONTACT_REQUESTS_OPEN; i++) {
    auto r = requester("other " + std::to_string(i));
    r->from = loopback(10 + i, 1);
    r->exponent_bytes = 32;
    ASSERT_TRUE(r->ask(b, r->full_document(), {0xa0})) << i << " " << r->error;
    ASSERT_TRUE(wait_until([&] { return lists(r->id.uid); })) << i << "\n" << b.proc.log();
    others.push_back(r->id.uid);
  }
  // All 48 have hung up by now, so they are the entries that could go, while the address sending
  // next holds only open ones.
  ASSERT_TRUE(wait_until([&] { return b.pool_empty(); }));
  std::vector<std::unique_ptr<Requester>> open;
  // Runs once more than connections are kept, 17 times in all. The last request comes when the
  // list is full and is not waited for, since it must never be listed.
  for (int i = 0; i <= VORN_CONTACT_REQUESTS_OPEN; i++) {
    open.push_back(requester("open " + std::to_string(i)));
    open.back()->from = loopback(200, 1);
    open.back()->exponent_bytes = 32;
    ASSERT_TRUE(open.back()->ask(b, open.back()->full_document(), {0xa0})) << i << " " << open.back()->error;
    if (i < VORN_CONTACT_REQUESTS_OPEN) {
      ASSERT_TRUE(wait_until([&] { return lists(open.back()->id.uid); })) << i << "\n" << b.proc.log();
    }
  }
  EXPECT_EQ(open.back()->answer(), "123 Declining contact request.");
  EXPECT_FALSE(lists(open.back()->id.uid));
  Bytes list = b.requests();
  // The oldest entry has no connection and would be the first to go if age alone decided. Finding
  // it still in front shows that the newcomer displaced nobody.
  EXPECT_EQ(at(list, "data.0.ruid"), h(others[0])) << diag(list).substr(0, 300);
  EXPECT_EQ(listed(), CONTACT_REQUESTS_MAX);
}

/* ---- forged answers and claims ---- */

/* A document for uid with the given signer keys and one host reached at transport. */
Bytes document_of(const Bytes &uid, const std::string &name, const std::vector<Bytes> &keys, const std::string &transport) {
  Cbor c;
  c.map(4).text("uid").bytes(uid).text("name").text(name).text("signers").array(keys.size());
  for (const Bytes &k : keys) c.map(1).text("pubkey").bytes(k);
  // The host id is random on every call, so two documents for the same uid name different hosts. A
  // merge then adds the new host beside the stored one, and both addresses can be found.
  c.text("hosts").array(1).map(2).text("host_id").bytes(peerwire::random_bytes(32)).text("transports").array(1).text(transport);
  return c.b;
}

/* The keys of identities, in order. */
std::vector<Bytes> keys_of(const std::vector<const peerwire::Identity *> &ids) {
  std::vector<Bytes> out;
  for (const peerwire::Identity *i : ids) out.push_back(i->pk);
  return out;
}

/* `key` speaking in the name of `uid`. */
peerwire::Identity in_the_name_of(const peerwire::Identity &key, const Bytes &uid) {
  // Only the uid changes. The key and signer id stay its own, so what it signs verifies under its
  // key while it claims to be someone else.
  peerwire::Identity forged = key;
  forged.uid = uid;
  return forged;
}

/* A host no test reaches: only loopback addresses are ever named. */
const char kForgedHost[] = "vorn://127.66.66.66:1";

/* Whatever host answers at the address a cert names: it takes the contact request connection,
 * signing its side with `session`, and acks the request with the cert it chooses. A core that
 * turns the session down ends it early. */
struct Answerer {
  peerwire::Listener listener;
  std::string transport() const { return "vorn://127.0.0.1:" + std::to_string(listener.port); }

  // Runs on the test's own thread after the send call, which replies before the connection is
  // finished. Any step that fails just returns: the test judges by what the core reports and not
  // by how far this got.
  void answer(const peerwire::Identity &session, const Bytes &cert, const Bytes &core_pk) {
    peerwire::Stream s = listener.accept_one(10000);
    if (!s.ok()) return;
    peerwire::Result r = peerwire::server_handshake(s, session, core_pk, peerwire::handshake_message(peerwire::random_bytes(32)));
    // Only a connection opened for a contact request is answered; the third byte of the hello
    // tells which kind it is.
    if (!r.ok() || r.hello[2] != 0x13) return;
    // The core sends a short frame once it is content with this side's signature. If it turns the
    // session down none comes, and the cert is never sent.
    auto own = s.read_short_frame(5000);
    if (!own || !r.session.open(*own)) return;
    std::string id;
    // Other messages may come before the request, so frames are read until it turns up. Its id is
    // needed because the answer must acknowledge exactly that one.
    while (id.empty()) {
      auto f = s.read_long_frame(5000);
      auto plain = f ? r.session.open(*f) : std::nullopt;
      if (!plain) return;
      Bytes req = bytes_at(*plain, "req");
      if (at(req, "op") == "\"contactRequest\"") id = at(req, "id");
    }
    Cbor res;
    res.map(2).text("data").raw(cert).text("ack").uint(std::stoull(id));
    // Stays until the core closes, so that the answer is not lost through this end hanging up
    // right after writing it.
    if (s.write(peerwire::long_frame(r.session.seal(peerwire::wrap("res", res.b))))) s.closed_by_peer(5000);
  }
};

/* Alice asks carol through a cert that names carol's key and the answering host. */
void ask_carol(Node &a, const peerwire::Identity &carol, const Answerer &host) {
  Bytes cert = cert_of(document_of(carol.uid, "carol", {carol.pk}, host.transport()));
  Bytes sent = a.op("identity.contact.request.send", Array({Blob(a.uid), Blob(cert)}));
  ASSERT_EQ(at(sent, "data"), "true") << diag(sent);
}

/* Dials the core's identity `luid` (whose key is `pk`) as `as` on an ordinary connection: whether
 * the core took it and lists it running. */
bool let_in(Node &n, const Bytes &luid, const Bytes &pk, const peerwire::Identity &as) {
  // A handshake completed on this end does not prove that the core agreed, as it can still refuse
  // afterwards. Only its own connection list settles that, hence the polling.
  peerwire::Stream s = peerwire::Stream::connect_to(n.port);
  peerwire::Result r = peerwire::client_handshake(s, as, luid, pk, peerwire::random_bytes(32));
  return r.ok() && wait_until([&] { return diag(n.op("connection.list")).find(hexs(as.uid)) != std::string::npos; }, 3000, 25);
}

/* What became of a request this core sent: "contactRequestAccepted" or "contactRequest.rejected". */
std::string outcome(Node &n) {
  // Skips every other signal, as storing an identity or changing a connection may raise some in
  // between. The quotes of the diagnostic text are cut off at the end.
  for (;;) {
    auto f = next_signal(*n.watcher, n.sub, 10000);
    if (!f) return "no answer";
    std::string name = at(*f, "data.0");
    if (name == "\"contactRequestAccepted\"" || name == "\"contactRequest.rejected\"") return name.substr(1, name.size() - 2);
  }
}

/* Alice asks carol through a cert naming a host that answers as it likes. Only an answer from carol's
 * own key stores anything; every other one leaves nothing stored, merged or able to connect. */
TEST(ForgedAnswer, OnlyTheAskedIdentitysKeyMakesOrChangesTheContact) {
  Node a;
  ASSERT_NO_FATAL_FAILURE(a.open("alice"));
  using peerwire::Identity;
  struct Case {
    const char *what;
    bool known;         /* carol is alice's contact already, reached at 127.0.0.1:1111 */
    bool join;          /* asked from a temporary identity to join carol */
    bool carols_session; /* the answering host signs its session with carol's key, else with its own */
    // The identities are made anew for every case, so a row cannot hold them. It holds functions
    // that pick the listed and the signing keys from those of its own run.
    std::vector<const Identity *> (*listed)(const Identity &carol, const Identity &mallory, const Identity &own);
    std::vector<const Identity *> (*signs)(const Identity &carol, const Identity &mallory);
    bool other_host;    /* the answer names a host of its own */
    bool stored;
    bool dialled_other_key = false; /* the cert alice dials with lists mallory's key, not carol's */
    bool second_stored_key = false; /* carol is stored with another device's key before her own */
  };
  using L = std::vector<const Identity *>;
  // The two stored rows have both a session signed by carol's key and a cert signed by it. The
  // replayed cert has only the second and the row with carol's session only the first, so a core
  // that checked just one of them would fail here.
  const Case cases[] = {
      {"an extra key before the cert's", false, false, false,
       [](const Identity &c, const Identity &m, const Identity &) { return L{&m, &c}; },
       [](const Identity &, const Identity &m) { return L{&m}; }, false, false},
      {"an extra key after the cert's", false, false, false,
       [](const Identity &c, const Identity &m, const Identity &) { return L{&c, &m}; },
       [](const Identity &, const Identity &m) { return L{&m}; }, false, false},
      {"the cert's key with other hosts", true, false, false,
       [](const Identity &c, const Identity &, const Identity &) { return L{&c}; },
       [](const Identity &, const Identity &m) { return L{&m}; }, true, false},
      {"the cert's key with other hosts, unsigned", true, false, false,
       [](const Identity &c, const Identity &, const Identity &) { return L{&c}; },
       [](const Identity &, const Identity &) { return L{}; }, true, false},
      {"a replayed genuine cert", false, false, false,
       [](const Identity &c, const Identity &, const Identity &) { return L{&c}; },
       [](const Identity &c, const Identity &) { return L{&c}; }, false, false},
      {"carol's session with a cert she did not sign", false, false, true,
       [](const Identity &c, const Identity &m, const Identity &) { return L{&c, &m}; },
       [](const Identity &, const Identity &m) { return L{&m}; }, false, false},
      {"a join answered with another key beside the joining one", false, true, false,
       [](const Identity &c, const Identity &m, const Identity &own) { return L{&c, &own, &m}; },
       [](const Identity &, const Identity &m) { return L{&m}; }, false, false},
      {"a cert for her, stored, that lists only another key", true, false, false,
       [](const Identity &, const Identity &m, const Identity &) { return L{&m}; },
       [](const Identity &, const Identity &m) { return L{&m}; }, true, false, true},
      {"carol herself", true, false, true,
       [](const Identity &c, const Identity &, const Identity &) { return L{&c}; },
       [](const Identity &c, const Identity &) { return L{&c}; }, true, true},
      {"carol answering under the second key stored for her", true, false, true,
       [](const Identity &c, const Identity &, const Identity &) { return L{&c}; },
       [](const Identity &c, const Identity &) { return L{&c}; }, true, true, false, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one core, so new identities keep a contact stored by an earlier row from
    // deciding a later one.
    Identity carol = Identity::make("carol"), mallory = Identity::make("mallory");
    Identity asking;
    asking.uid = a.uid;
    asking.pk = a.pk;
    Bytes meta;
    // A join is asked from a temporary identity, which then replaces alice as the asking side in
    // the handshake and in the checks below.
    if (c.join) {
      Bytes created;
      asking.uid = create_identity(*a.admin, "_join_temp" + std::to_string(n++), &created);
      asking.pk = bytes_at(bytes_at(created, "data.data"), "signers.0.pubkey");
      meta = Cbor().map(1).text("type").text("join-identity").b;
    }
    if (c.known) {
      std::vector<Bytes> keys = {carol.pk};
      // The other device's key goes in front, so carol answers with the second key stored. A core
      // that compared only the first signer would refuse her.
      if (c.second_stored_key) keys.insert(keys.begin(), Identity::make("carol's laptop").pk);
      Bytes held = document_of(carol.uid, "carol", keys, "vorn://127.0.0.1:1111");
      ASSERT_EQ(at(a.op("identity.contact.import", Array({Blob(held)})), "data.uid"), h(carol.uid));
      ASSERT_EQ(at(a.op("identity.contact.add", Array({Blob(a.uid), Blob(carol.uid)})), "data"), "true");
    }
    Answerer host;
    // In the row with the other key, the dialled cert and the answer agree on mallory's key. Only
    // the identity stored for carol contradicts them, so that has to be consulted too.
    Bytes dialled = cert_of(document_of(carol.uid, "carol", {c.dialled_other_key ? mallory.pk : carol.pk}, host.transport()));
    cbor_item_t *args = meta.empty() ? Array({Blob(asking.uid), Blob(dialled)})
                                     : Array({Blob(asking.uid), Blob(dialled), Blob(meta)});
    Bytes sent = a.op("identity.contact.request.send", args);
    ASSERT_EQ(at(sent, "data"), "true") << diag(sent);
    std::string answered_at = c.other_host ? kForgedHost : host.transport();
    // An accepted answer names an address other than the one dialled, which proves that the stored
    // data came from the answer and not from the cert that was dialled.
    if (c.stored) answered_at = "vorn://127.0.0.1:3333";
    Bytes answer = document_of(carol.uid, "carol", keys_of(c.listed(carol, mallory, asking)), answered_at);
    host.answer(c.carols_session ? carol : mallory, signed_cert(answer, c.signs(carol, mallory)), asking.pk);

    // Waiting for the signal first makes sure that the core has dealt with the answer before its
    // stored state is read.
    std::string got = outcome(a);
    std::string held = diag(a.op("identity.get", Array({Blob(carol.uid)})));
    std::string contacts = diag(a.op("identity.contact.list", Array({Blob(a.uid)})));
    // The remaining checks are about refusals and do not apply to a row that is meant to be
    // stored.
    if (c.stored) {
      EXPECT_EQ(got, "contactRequestAccepted") << a.proc.log();
      EXPECT_NE(held.find("127.0.0.1:3333"), std::string::npos) << held;
      continue;
    }
    EXPECT_EQ(got, "contactRequest.rejected") << a.proc.log();
    EXPECT_EQ(held.find(hexs(mallory.signer_id)), std::string::npos) << held;
    EXPECT_EQ(held.find("127.66.66.66"), std::string::npos) << held;
    if (c.known) {
      // A contact known before must come out of a forged answer as she went in, with her old
      // address still there.
      EXPECT_NE(held.find("127.0.0.1:1111"), std::string::npos) << held;
    } else {
      // A carol who was unknown must stay unknown: no identity under her uid and no entry in
      // alice's contacts.
      EXPECT_EQ(failure(a.op("identity.get", Array({Blob(carol.uid)}))).substr(0, 3), "404") << held;
      EXPECT_EQ(contacts.find(hexs(carol.uid)), std::string::npos) << contacts;
    }
    if (c.join) {
      // A successful join would replace the temporary identity. After a refused one it must still
      // be there with its private key, or the user could not try again.
      Bytes temporary = a.op("identity.get", Array({Blob(asking.uid)}));
      EXPECT_EQ(at(temporary, "data.privkey"), "true") << "the joining identity stays\n" << diag(temporary);
    }
    /* Nobody holding mallory's key gets in as carol, to alice or to whatever alice took over. */
    for (const Bytes &luid : {a.uid, carol.uid})
      EXPECT_FALSE(let_in(a, luid, luid == a.uid ? a.pk : asking.pk, in_the_name_of(mallory, carol.uid)))
          << diag(a.op("connection.list")) << a.proc.log();
    EXPECT_TRUE(wait_until([&] { return a.pool_empty(); }, 5000, 25)) << diag(a.op("connection.list"));
  }
}

/* Bob holds dora as a contact. Requests in her name that her own key did not sign are refused, or
 * listed as a new request under their own keys that accepting cannot merge into her. */
TEST_F(PeerAsks, OnlyHerOwnKeySpeaksForAStoredContact) {
  auto dora = requester("dora");
  peerwire::Identity mallory = peerwire::Identity::make("mallory");
  Bytes stored = document_of(dora->id.uid, "dora", {dora->id.pk}, "vorn://127.0.0.1:1111");
  ASSERT_EQ(at(b.op("identity.contact.import", Array({Blob(stored)})), "data.uid"), h(dora->id.uid));
  ASSERT_EQ(at(b.op("identity.contact.add", Array({Blob(b.uid), Blob(dora->id.uid)})), "data"), "true");
  using peerwire::Identity;
  using L = std::vector<const Identity *>;
  struct Case {
    const char *what;
    L listed, signs;
    const Identity *session; /* whose signer its hello names */
    peerwire::Signing signing;
    bool listed_as_new; /* else refused outright */
    bool genuine;
  };
  const Identity &her = dora->id;
  const peerwire::Signing honest = peerwire::Signing::Honest;
  // The outcome depends on the session's key. If it is not among the keys of the document, or did
  // not really sign, the request is refused with 503. If the document lists it and it signed, the
  // request is consistent in itself and gets listed, and only accepting it brings out the conflict
  // with the stored dora.
  const Case cases[] = {
      {"her key alone", {&her}, {&mallory}, &mallory, honest, false, false},
      {"her key alone, unsigned", {&her}, {}, &mallory, honest, false, false},
      {"her key before another", {&her, &mallory}, {&mallory}, &mallory, honest, true, false},
      {"her key after another", {&mallory, &her}, {&mallory}, &mallory, honest, true, false},
      {"a replayed cert of hers", {&her}, {&her}, &mallory, honest, false, false},
      {"her signer named, the session signed by another key", {&her}, {&her}, &her, peerwire::Signing::OtherKey, false,
       false},
      {"herself from a new host", {&her}, {&her}, &her, honest, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = requester("dora");
    // Always dora's uid but the key of the row's choice; for the row with dora herself this is
    // simply her own identity.
    r->id = in_the_name_of(*c.session, her.uid);
    r->signing = c.signing;
    std::string transport = c.genuine ? "vorn://127.0.0.1:3333" : kForgedHost;
    Bytes doc = document_of(her.uid, "dora", keys_of(c.listed), transport);
    ASSERT_TRUE(r->ask_with(b, signed_cert(doc, c.signs))) << r->error << b.proc.log();
    // Ends at whichever comes first, the entry in the list, bytes from the core or a closed
    // connection, so refused rows do not sit out the whole timeout. answer() can still read the
    // frame later.
    ASSERT_TRUE(wait_until([&] { return lists(her.uid) || r->stream.fill(10) || r->stream.eof; })) << b.proc.log();
    if (c.listed_as_new) {
      Bytes list = b.requests();
      EXPECT_EQ(at(list, "data.0.signers.0.pubkey"), h(c.listed[0]->pk)) << "listed with its own keys";
      Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(her.uid)}));
      if (!c.genuine) {
        // The refusal leaves the entry and its connection in place, which is why the decline after
        // it succeeds and still reaches the requester.
        EXPECT_EQ(failure(accepted), "403 Contact request signers do not match the stored identity.");
        EXPECT_EQ(at(b.op("identity.contact.request.decline", Array({Blob(b.uid), Blob(her.uid)})), "data"), "true");
        EXPECT_EQ(r->answer(), "123 Declining contact request.");
      } else {
        EXPECT_EQ(at(accepted, "data"), "true") << diag(accepted);
      }
    } else {
      EXPECT_FALSE(lists(her.uid)) << diag(b.requests());
      EXPECT_EQ(r->answer(), "503 Contact request is not signed by its sender.");
    }
    std::string held = diag(b.op("identity.get", Array({Blob(her.uid)})));
    // The old address must survive in every row. Even the genuine request adds its host beside the
    // stored one instead of replacing it.
    EXPECT_NE(held.find("127.0.0.1:1111"), std::string::npos) << held;
    EXPECT_EQ(held.find("127.0.0.1:3333") != std::string::npos, c.genuine) << held;
    EXPECT_EQ(held.find("127.66.66.66"), std::string::npos) << held;
    EXPECT_EQ(held.find(hexs(mallory.signer_id)), std::string::npos) << held;
    Bytes contacts = b.op("identity.contact.list", Array({Blob(b.uid)}));
    EXPECT_EQ(at(contacts, "data.0.uid"), h(her.uid)) << diag(contacts);
    EXPECT_EQ(at(contacts, "data.1"), "<none>");
    EXPECT_FALSE(let_in(b, b.uid, b.pk, in_the_name_of(mallory, her.uid))) << diag(b.op("connection.list"));
    EXPECT_TRUE(wait_until([&] { return b.pool_empty(); }, 5000, 25)) << diag(b.op("connection.list"));
    // The next row waits for the same uid to be listed, so an entry left over from this one would
    // end that wait too early.
    EXPECT_EQ(listed(), 0);
  }
}

TEST_F(PeerAsks, AClaimInAContactsNameDoesNotPushOutHerOwnRequest) {
  auto dora = requester("dora");
  Bytes stored = document_of(dora->id.uid, "dora", {dora->id.pk}, "vorn://127.0.0.1:1111");
  ASSERT_EQ(at(b.op("identity.contact.import", Array({Blob(stored)})), "data.uid"), h(dora->id.uid));
  // Her request is pending before the claim arrives and must keep both its place and its
  // connection.
  ASSERT_TRUE(dora->ask(b, document_of(dora->id.uid, "dora", {dora->id.pk}, "vorn://127.0.0.1:3333"), {0xa0}));
  ASSERT_TRUE(wait_until([&] { return lists(dora->id.uid); })) << b.proc.log();

  peerwire::Identity mallory = peerwire::Identity::make("mallory");
  auto claim = requester("dora");
  claim->id = in_the_name_of(mallory, dora->id.uid);
  // Taken alone this claim would be listed, since mallory's key is in the document and signed it.
  // It is declined with 123 because an entry for this uid is already held under another key.
  ASSERT_TRUE(claim->ask(b, document_of(dora->id.uid, "dora", {dora->id.pk, mallory.pk}, kForgedHost), {0xa0}));
  EXPECT_EQ(claim->answer(), "123 Declining contact request.");
  // Still one signer, so the entry has not taken over the second key from the claim's document.
  EXPECT_EQ(at(b.requests(), "data.0.signers.1"), "<none>") << diag(b.requests());

  // Only a request whose connection is still open can be accepted, so this also shows that the
  // claim did not close hers.
  Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(dora->id.uid)}));
  EXPECT_EQ(at(accepted, "data"), "true") << diag(accepted) << b.proc.log();
  std::string held = diag(b.op("identity.get", Array({Blob(dora->id.uid)})));
  EXPECT_NE(held.find("127.0.0.1:3333"), std::string::npos) << held;
  EXPECT_EQ(held.find("127.66.66.66"), std::string::npos) << held;
}

/* ---- texts from the wire that no app could read ---- */

Bytes nested_arrays(size_t depth) {
  // 0x81 is an array of one element and the last byte the number 0 inside them all. A depth of 511
  // makes 512 bytes, no more than the fullest meta used above, so the refusal comes from the
  // nesting and not from the size.
  Bytes b(depth, 0x81);
  b.push_back(0x00);
  return b;
}

/* Every list the page shows, as the core answers it now: each must decode with an app's reader. */
void expect_lists_readable(Node &n, const std::string &what) {
  for (const char *op : {"identity.contact.request.list", "identity.list", "nearby.list"}) {
    Bytes reply = n.op(op);
    EXPECT_TRUE(coretest::app_reads(reply)) << what << ": " << op << " " << diag(reply).substr(0, 300);
  }
}

/* A requester's name or a signer's name that is not UTF-8 is listed with '?' in place of each bad
 * byte; meta that no app could read is refused with its request. Every list stays readable, also
 * once the mended requester is a stored contact and the core has restarted. */
TEST_F(PeerAsks, TextsNoAppCouldReadAreMendedOrRefusedAndEveryListStaysReadable) {
  struct Case {
    const char *what;
    Bytes name;               /* the document's "name" item */
    std::string signer_name;
    Bytes meta;
    const char *answer;       /* "" when the request is listed */
    const char *listed_name;
    const char *listed_signer;
  };
  const std::string bad = "b\xff\xfe";
  // The bytes c0 af are an overlong form that UTF-8 forbids, so they count as two bad bytes. The
  // name with a zero byte needs its length of 3 given, or the string would end after the first z.
  // In 81 f0 the second byte is an unassigned simple value, valid CBOR that an app's reader does
  // not take.
  const Case cases[] = {
      {"a name of stray bytes", Cbor().text(bad).b, "laptop", {0xa0}, "", "\"b??\"", "\"laptop\""},
      {"a signer's name of stray bytes", Cbor().text("sam").b, "s\xc0\xaf", {0xa0}, "", "\"sam\"", "\"s??\""},
      {"a name with a zero byte inside", Cbor().text(std::string("z\0z", 3)).b, "laptop", {0xa0}, "", "\"z?z\"",
       "\"laptop\""},
      {"a name of 511 nested arrays", nested_arrays(511), "laptop", {0xa0}, "501 Bad contact request args", "", ""},
      {"meta of stray bytes", Cbor().text("dan").b, "laptop", Cbor().text(bad).b,
       "502 contact req meta cannot be shown.", "", ""},
      {"meta of 511 nested arrays", Cbor().text("eve").b, "laptop", nested_arrays(511),
       "502 contact req meta cannot be shown.", "", ""},
      {"meta with a simple value no app reads", Cbor().text("fay").b, "laptop", {0x81, 0xf0},
       "502 contact req meta cannot be shown.", "", ""},
  };
  std::unique_ptr<Requester> kept;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = requester(c.what);
    Cbor doc;
    // The name goes in as a ready encoded item, which allows a row to put something other than
    // text there.
    doc.map(3).text("uid").bytes(r->id.uid).text("name").raw(c.name).text("signers").array(1);
    doc.map(2).text("pubkey").bytes(r->id.pk).text("name").text(c.signer_name);
    ASSERT_TRUE(r->ask(b, doc.b, c.meta)) << r->error << b.proc.log();
    if (*c.answer) {
      EXPECT_EQ(r->answer(), c.answer);
      EXPECT_TRUE(r->stream.closed_by_peer(5000));
      EXPECT_FALSE(lists(r->id.uid));
    } else {
      ASSERT_TRUE(wait_until([&] { return lists(r->id.uid); })) << b.proc.log();
      Bytes list = b.requests();
      // Requests from earlier rows may still be listed, so the entry is found by its uid. The wait
      // before has made sure that it is there, and so the search ends.
      int i = 0;
      while (at(list, "data." + std::to_string(i) + ".ruid") != h(r->id.uid)) i++;
      EXPECT_EQ(at(list, "data." + std::to_string(i) + ".name"), c.listed_name);
      EXPECT_EQ(at(list, "data." + std::to_string(i) + ".signers.0.name"), c.listed_signer);
      // The first listed requester is kept because accepting it later needs its connection. The
      // other listed ones hang up when their row ends.
      if (!kept) kept = std::move(r);
    }
    expect_lists_readable(b, c.what);
  }

  ASSERT_TRUE(kept);
  Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(kept->id.uid)}));
  ASSERT_EQ(at(accepted, "data"), "true") << diag(accepted) << b.proc.log();
  Bytes held = b.op("identity.get", Array({Blob(kept->id.uid)}));
  EXPECT_TRUE(coretest::app_reads(held)) << diag(held);
  EXPECT_EQ(at(held, "data.name"), "\"b??\"");
  expect_lists_readable(b, "accepted");

  // A restart ends the admin app's connection, so a new one is opened. The list then shows what
  // was read back from storage and not what was in memory.
  b.restart();
  b.admin = std::make_unique<Conn>(b.app("admin", true));
  Bytes listed = b.op("identity.list");
  EXPECT_TRUE(coretest::app_reads(listed)) << diag(listed);
  EXPECT_NE(diag(listed).find("\"b??\""), std::string::npos) << diag(listed);
}

/* The answer to this core's own request names its identity in bytes that are not UTF-8: the
 * contact is stored with the name mended, and every list stays readable. */
TEST(ForgedAnswer, AnAnswerNamedInBytesNoAppCouldReadIsStoredMended) {
  Node a;
  ASSERT_NO_FATAL_FAILURE(a.open("alice"));
  peerwire::Identity carol = peerwire::Identity::make("carol");
  Answerer host;
  ASSERT_NO_FATAL_FAILURE(ask_carol(a, carol, host));
  Bytes answer = document_of(carol.uid, "c\xff\xfe", {carol.pk}, host.transport());
  // Session and signature are both carol's own, so the name is the only unusual thing about this
  // answer. Her signature covers the bytes as sent; the mending concerns only what is stored.
  host.answer(carol, signed_cert(answer, {&carol}), a.pk);
  ASSERT_EQ(outcome(a), "contactRequestAccepted") << a.proc.log();
  Bytes held = a.op("identity.get", Array({Blob(carol.uid)}));
  EXPECT_TRUE(coretest::app_reads(held)) << diag(held);
  EXPECT_EQ(at(held, "data.name"), "\"c??\"");
  expect_lists_readable(a, "answered");
}

/* A first request is not displaced by a claim in its uid under another key, and accepting a join
 * adds only the key that signed the joining session, not every key its document lists. */
TEST_F(PeerAsks, OnlyTheKeyThatSignedARequestIsTakenFromIt) {
  // Erin is no contact yet, so no stored key speaks for her. All that holds her uid is the request
  // already pending.
  auto stranger = requester("erin");
  ASSERT_TRUE(stranger->ask(b, document_of(stranger->id.uid, "erin", {stranger->id.pk}, "vorn://127.0.0.1:3333"), {0xa0}));
  ASSERT_TRUE(wait_until([&] { return lists(stranger->id.uid); })) << b.proc.log();
  peerwire::Identity mallory = peerwire::Identity::make("mallory");
  auto claim = requester("erin");
  claim->id = in_the_name_of(mallory, stranger->id.uid);
  // This claim fits together on its own: one key that is listed, signed the cert and signed the
  // session. It fails only because the uid is already taken by the pending request.
  ASSERT_TRUE(claim->ask(b, document_of(stranger->id.uid, "erin", {mallory.pk}, kForgedHost), {0xa0}));
  EXPECT_EQ(claim->answer(), "123 Declining contact request.");
  Bytes accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(stranger->id.uid)}));
  EXPECT_EQ(at(accepted, "data"), "true") << diag(accepted) << b.proc.log();
  std::string held = diag(b.op("identity.get", Array({Blob(stranger->id.uid)})));
  // Erin's own key is what got stored, and nothing of the declined claim came along with it.
  EXPECT_NE(held.find(hexs(stranger->id.signer_id)), std::string::npos) << held;
  EXPECT_EQ(held.find(hexs(mallory.signer_id)), std::string::npos) << held;

  ASSERT_NE(at(b.op("identity.join.enable", Array({Blob(b.uid)})), "ack"), "<none>");
  auto joining = requester("_join_temp");
  Bytes join = Cbor().map(1).text("type").text("join-identity").b;
  // The joining document lists a second key that took no part in the session. Taking over all
  // listed keys would give mallory a signer in bob's identity.
  ASSERT_TRUE(joining->ask(b, document_of(joining->id.uid, "_join_temp", {joining->id.pk, mallory.pk}, kForgedHost), join));
  ASSERT_TRUE(wait_until([&] { return lists(joining->id.uid); })) << b.proc.log();
  accepted = b.op("identity.contact.request.accept", Array({Blob(b.uid), Blob(joining->id.uid)}));
  EXPECT_EQ(at(accepted, "data"), "true") << diag(accepted);
  Bytes own = b.op("identity.get", Array({Blob(b.uid)}));
  EXPECT_EQ(at(own, "data.signers.1.signerId"), h(joining->id.signer_id)) << diag(own);
  // Signer 1 is the key that signed the joining session, and the other key from its document was
  // left out.
  EXPECT_EQ(at(own, "data.signers.2"), "<none>") << diag(own);
}

/* A request counts only for a signature over its cert that verifies under the key that signed its
 * session, wherever in the cert's list that signature stands. */
TEST_F(PeerAsks, ACertCountsOnlyForASignatureThatVerifiesUnderTheSessionsKey) {
  // Stands for the device that created the identity: its key comes first in each document, while
  // the requester connects with the second one.
  peerwire::Identity first = peerwire::Identity::make("first device");
  struct Case {
    const char *what;
    // A std::function because some rows capture `first` and `entry`, which a plain function
    // pointer could not do.
    std::function<Bytes(const Requester &, const Bytes &)> signatures; /* the array, given the requester and its document */
    bool listed;
  };
  auto entry = [](const Bytes &signer_id, const Bytes &sign) {
    return Cbor().map(2).text("uid").bytes(signer_id).text("sign").bytes(sign).b;
  };
  // In the first row the right signature stands second, so looking only at the first entry would
  // refuse it. The next two name the right signer with a signature that does not verify, so
  // finding the id alone must not be enough.
  const Case cases[] = {
      {"a joined device, its key the cert's second signer",
       [&](const Requester &r, const Bytes &d) {
         return Cbor().array(2).raw(entry(first.signer_id, first.sign(d))).raw(entry(r.id.signer_id, r.id.sign(d))).b;
       },
       true},
      {"its signer's entry with bytes that verify nothing",
       [&](const Requester &r, const Bytes &) { return Cbor().array(1).raw(entry(r.id.signer_id, Bytes(64, 9))).b; },
       false},
      {"its signer's entry signed by another key",
       [&](const Requester &r, const Bytes &d) { return Cbor().array(1).raw(entry(r.id.signer_id, first.sign(d))).b; },
       false},
      {"no signature", [&](const Requester &, const Bytes &) { return Cbor().array(0).b; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = requester("joined");
    // Both keys are listed, the session's key second, so a refusal below is due to the signatures
    // and not to a key missing from the document.
    Bytes doc = document_of(r->id.uid, "joined", {first.pk, r->id.pk}, "vorn://127.0.0.1:3333");
    Bytes arg = Cbor().map(3).text("data").bytes(doc).text("meta").bytes({0xa0}).text("signatures").raw(c.signatures(*r, doc)).b;
    ASSERT_TRUE(r->ask_with(b, arg)) << r->error << b.proc.log();
    if (c.listed) {
      EXPECT_TRUE(wait_until([&] { return lists(r->id.uid); })) << b.proc.log();
      EXPECT_EQ(at(b.op("identity.contact.request.decline", Array({Blob(b.uid), Blob(r->id.uid)})), "data"), "true");
    } else {
      EXPECT_EQ(r->answer(), "503 Contact request is not signed by its sender.");
      EXPECT_FALSE(lists(r->id.uid));
    }
  }
}

/* Alice asks carol at an address that answers under carol's signer id but cannot sign as her: the
 * core ends the connection before its request leaves. */
TEST(ForgedAnswer, AnImpostorNamingTheHeldKeyIsClosedBeforeTheRequestLeaves) {
  Node a;
  ASSERT_NO_FATAL_FAILURE(a.open("alice"));
  peerwire::Identity carol = peerwire::Identity::make("carol");
  Answerer host;
  ASSERT_NO_FATAL_FAILURE(ask_carol(a, carol, host));
  // The handshake is done by hand here instead of through Answerer, because the test has to look
  // at the very next thing the core sends.
  peerwire::Stream s = host.listener.accept_one(10000);
  ASSERT_TRUE(s.ok());
  peerwire::Result r = peerwire::server_handshake(s, carol, a.pk, peerwire::handshake_message(peerwire::random_bytes(32)),
                                                  peerwire::Signing::OtherKey);
  // This side finishes its part although the signature was made with the wrong key. The judgement
  // is up to the core, which passes it only afterwards.
  ASSERT_TRUE(r.ok()) << r.error;
  // No frame may come: a core that accepted the signature would send its short frame now, and the
  // request after it.
  EXPECT_FALSE(s.read_short_frame(3000).has_value()) << "the core went on with an impostor\n" << a.proc.log();
  EXPECT_EQ(outcome(a), "contactRequest.rejected");
  EXPECT_TRUE(wait_until([&] { return a.pool_empty(); }, 5000, 25));
}

/* ---- in one process ---- */

long swallow(vorn_context *, const uint8_t *, size_t length) { return (long)length; }

class PendingInProcess : public idtest::InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    // The pool and the servers must be there before a test allocates a connection or passes a
    // request to c2c_rpc_receive.
    context_pool(&core);
    c2c_servers_init(&core);
  }
  void TearDown() override {
    // Pending entries refer to open requests and connections, so they are dropped before the pool
    // goes.
    contact_requests_drop_for(&core, luid.data());
    pool_core_free(&core);
    InProcess::TearDown();
  }
  Bytes luid = Bytes(32, 3);
};

TEST_F(PendingInProcess, ClosingTheConnectionEndsItsOpenRequestAndKeepsTheEntryListed) {
  vorn_context *c = connection_alloc(&core, luid.data(), Bytes(32, 0).data());
  ASSERT_NE(c, nullptr);
  // Marks the connection as one made for a contact request; the test sets by hand what a real
  // handshake would have left in it.
  c->contact_request = 1;
  connection_set_send(&core, c, swallow, nullptr);
  /* As the handshake left it: the requester's key signed the session. */
  peerwire::Identity dora = peerwire::Identity::make("dora");
  memcpy(c->remote_signer, dora.signer_id.data(), VORN_ID_LEN);
  // The proof is the requester's signature over the client hash of this very connection. It ties
  // the session to the key that also signed the cert, without which the request would not be
  // listed.
  Bytes session = dora.sign(Bytes(c->client_hash, c->client_hash + sizeof c->client_hash));
  memcpy(c->contact_request_proof, session.data(), session.size());
  Bytes doc = document_of(dora.uid, "dora", {dora.pk}, "vorn://127.0.0.1:1");
  Cbor req;
  req.map(3).text("op").text("contactRequest").text("args").array(1).raw(signed_cert(doc, {&dora})).text("id").uint(4);
  c2c_rpc_receive(&core, c, req.b.data(), req.b.size());
  ASSERT_NE(core.contact_requests, nullptr) << log();
  ASSERT_NE(core.c2c_insecure_server->requests, nullptr);
  // The pending entry and the server share one request object, so closing the connection has to
  // clear both places.
  EXPECT_EQ(core.contact_requests->request, core.c2c_insecure_server->requests);
  EXPECT_EQ(core.contact_requests->connection_id, c->id);

  connection_close(&core, c);
  EXPECT_EQ(core.c2c_insecure_server->requests, nullptr) << "no answer may reach the slot's next connection";
  ASSERT_NE(core.contact_requests, nullptr);
  // The entry outlives its connection but must drop its pointer, as the request it named has
  // ended.
  EXPECT_EQ(core.contact_requests->request, nullptr);
  // Still exactly one entry: closing neither removed it nor added another.
  EXPECT_EQ(core.contact_requests->next, nullptr);
}

}  // namespace

}  // namespace contact_request_test
