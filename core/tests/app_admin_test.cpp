/* App administration against a running vorn-core: the app list, removal, grants, admin flags,
 * contact filters, admin requests relayed both ways, and every argument error of the app and
 * identity ops answered without harming the core. */
#include <gtest/gtest.h>

#include <functional>

#include "core/app_admin.h"
#include "core/apps.h"
#include "core/connection.h"
#include "core/ops.h"
#include "core/services.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/ops_helpers.h"

namespace app_admin_test {

namespace {

using namespace opstest;

// Counts up from `start` and wraps past 255. Buffers with the same start share a prefix, so
// seq(31) and seq(32) differ in length alone.
Bytes seq(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(start + i);
  return b;
}

// The form in which an app's vsid appears between the quotes of h'...' in the expected diagnostic
// text.
std::string vsid_hex(const std::string &name) { return hexs(vsid_of(name)); }

// Covers three states at once: an admin that is online, an app that has left, and an online app
// that holds a grant.
TEST(AppAdmin, ListShowsEveryAppWithItsState) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Bytes uid = create_identity(admin, "alice");
  {
    // Lives only in this block, so its connection closes at the brace while its entry in the
    // permission database stays and must be listed as offline.
    Conn gone = core.app("gone", false);
  }
  Conn plain = core.app("plain", false);
  call(admin, "app.grantIdentity", Array({Blob(vsid_of("plain")), Blob(uid)}));
  // The departed app's connection is noticed on a later loop pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Bytes list = call(admin, "app.list");
  // The whole list is compared as text, so the order of apps and keys counts too. The offline app
  // has no "protocol" key, and the admin's identities stay empty although it created one, since an
  // admin needs no grant.
  EXPECT_EQ(at(list, "data"),
            "[_ {_ \"vsid\":h'" + vsid_hex("dash") +
                "',\"name\":\"dash\",\"admin\":true,\"online\":true,\"protocol\":\"test\",\"identities\":[_ ]},"
                "{_ \"vsid\":h'" + vsid_hex("gone") +
                "',\"name\":\"gone\",\"admin\":false,\"online\":false,\"identities\":[_ ]},"
                "{_ \"vsid\":h'" + vsid_hex("plain") +
                "',\"name\":\"plain\",\"admin\":false,\"online\":true,\"protocol\":\"test\",\"identities\":[_ h'" +
                hexs(uid) + "']}]")
      << diag(list);
  EXPECT_EQ(error_of(call(plain, "app.list")), "403 \"Admin permission required\"");
}

TEST(AppAdmin, RemovingApps) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn watcher = core.app("watcher", true);
  // Subscribed before the removal, so the signal it causes cannot be missed.
  uint64_t sub = subscribe(watcher);
  Conn plain = core.app("plain", false);
  
  // The caller's own vsid is refused before anything is removed, so the admin stays logged in for
  // the calls below.
  EXPECT_EQ(error_of(call(admin, "app.remove", Array({Blob(vsid_of("dash"))}))), "400 \"Cannot remove yourself\"");
  EXPECT_EQ(error_of(call(admin, "app.remove", Array({Blob(vsid_of("nobody"))}))), "404 \"App not found\"");

  Bytes removed = call(admin, "app.remove", Array({Blob(vsid_of("plain"))}));
  EXPECT_EQ(at(removed, "data"), "true") << diag(removed);
  auto s = next_signal(watcher, sub, 5000, "app");
  ASSERT_TRUE(s);
  EXPECT_EQ(at(*s, "data"), "[_ \"app\"]");
  Bytes list = call(admin, "app.list");
  // An empty reply would also lack the removed vsid, so the search below proves something only if
  // an answer came.
  EXPECT_EQ(list.empty(), false);
  EXPECT_EQ(diag(list).find(vsid_hex("plain")), std::string::npos) << diag(list);
  // The removed app's connection is closed: it can no longer speak for the app.
  EXPECT_TRUE(plain.closed_by_core(5000));

  // Gone for good: a restart does not bring it back.
  core.restart();
  // The earlier connections ended with the old process, so the admin has to log in again to ask
  // the restarted core.
  Conn admin2 = core.app("dash", true);
  EXPECT_EQ(diag(call(admin2, "app.list")).find(vsid_hex("plain")), std::string::npos);
}

// Two flags are in play: the stored one, which app.setAdmin changes and counts, and the copy made
// at login, which the permission checks use.
TEST(AppAdmin, TheLastAdminStays) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  EXPECT_EQ(error_of(call(admin, "app.setAdmin", Array({Blob(vsid_of("dash")), Bool(false)}))),
            "400 \"Cannot remove admin from the last admin app\"");
  // Raising another app makes room to step down.
  EXPECT_EQ(at(call(admin, "app.setAdmin", Array({Blob(vsid_of("plain")), Bool(true)})), "data"), "true");
  // This op reports the stored flag, so the change is visible without a new login.
  Bytes perms = call(plain, "permissions");
  EXPECT_EQ(at(perms, "data.admin"), "true") << "the stored flag shows at once";
  EXPECT_EQ(error_of(call(plain, "app.list")), "403 \"Admin permission required\"")
      << "checks keep the flag of the login";
  // Allowed now, because the other app's stored flag makes it a second admin even though that
  // app's own connection cannot yet use admin ops.
  EXPECT_EQ(at(call(admin, "app.setAdmin", Array({Blob(vsid_of("dash")), Bool(false)})), "data"), "true");
  // The caller has just lost its stored flag but may still call admin ops through the flag of its
  // login. The refusal comes from the last-admin rule, not from a missing permission.
  EXPECT_EQ(error_of(call(admin, "app.setAdmin", Array({Blob(vsid_of("plain")), Bool(false)}))),
            "400 \"Cannot remove admin from the last admin app\"");
  // An unknown app is answered with the plain value false and not with an error, unlike in
  // app.remove.
  EXPECT_EQ(at(call(admin, "app.setAdmin", Array({Blob(vsid_of("nobody")), Bool(true)})), "data"), "false");
}

// A change of a grant must reach two listeners: the app concerned hears "identity", and a
// subscribed admin hears "app".
TEST(AppAdmin, GrantsAndRevocations) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn watcher = core.app("watcher", true);
  Conn plain = core.app("plain", false);
  uint64_t watch = subscribe(watcher);
  uint64_t sub = subscribe(plain);
  Bytes uid = create_identity(admin, "alice");
  // Takes the signal of the identity's creation off the watcher's connection and confirms that its
  // subscription works before the cases begin.
  ASSERT_TRUE(next_signal(watcher, watch, 5000, "identity"));  // the create

  // `ack` is the expected data of the reply; `signalled` says whether both listeners must hear of
  // the call or neither may.
  struct Case {
    const char *what;
    const char *op;
    std::string app;
    Bytes uid;
    const char *ack;
    bool signalled;
  };
  // The cases build on each other and must run in this order. A repeated grant succeeds and
  // signals again but adds no second entry: one revocation removes it, and the next finds nothing.
  const Case cases[] = {
      {"grant", "app.grantIdentity", "plain", uid, "true", true},
      {"grant again", "app.grantIdentity", "plain", uid, "true", true},
      {"grant to an unknown app", "app.grantIdentity", "nobody", uid, "false", false},
      {"revoke", "app.revokeIdentity", "plain", uid, "true", true},
      {"revoke what is not granted", "app.revokeIdentity", "plain", uid, "false", false},
  };
  for (const Case &c : cases) {
    Bytes r = call(admin, c.op, Array({Blob(vsid_of(c.app)), Blob(c.uid)}));
    EXPECT_EQ(at(r, "data"), c.ack) << c.what << ": " << diag(r);
    // An expected signal may take up to 5 seconds, while silence is judged after 300 ms. The long
    // limit costs no time when the signal comes, so only the cases without one wait their full
    // time.
    auto to_app = next_signal(plain, sub, c.signalled ? 5000 : 300);
    EXPECT_EQ(bool(to_app), c.signalled) << c.what;
    if (to_app) { EXPECT_EQ(at(*to_app, "data"), "[_ \"identity\"]") << c.what; }
    auto to_admins = next_signal(watcher, watch, c.signalled ? 5000 : 300, "app");
    EXPECT_EQ(bool(to_admins), c.signalled) << c.what;
    if (to_admins) { EXPECT_EQ(at(*to_admins, "data"), "[_ \"app\"]") << c.what; }
  }
  // Eight grants fit, a ninth does not.
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(at(call(admin, "app.grantIdentity", Array({Blob(vsid_of("plain")), Blob(seq(32, (uint8_t)i))})), "data"),
              "true");
  // The cases above left the app without grants, so the eight made-up ids, which differ in their
  // first byte (0 to 7), fill the table. Those ids name no identity here, yet the grants are
  // accepted; this refusal is therefore about room.
  EXPECT_EQ(at(call(admin, "app.grantIdentity", Array({Blob(vsid_of("plain")), Blob(uid)})), "data"), "false");
}

TEST(AppAdmin, ContactFilters) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  Bytes uid = create_identity(admin, "alice");
  // The ids cover the bytes 0x10 to 0x2f and 0x30 to 0x4f, so they cannot be confused in the
  // output.
  Bytes c1 = seq(32, 0x10), c2 = seq(32, 0x30);
  // Reads the filter back from the core, so each step is checked by its effect and not just by its
  // reply.
  auto get = [&] { return call(admin, "app.getContacts", Array({Blob(vsid_of("plain")), Blob(uid)})); };

  // A filter belongs to a grant: before the app has one there is nothing to read, even for an
  // identity that exists.
  EXPECT_EQ(error_of(get()), "400 \"Identity not granted to app\"");
  EXPECT_EQ(error_of(call(admin, "app.getContacts", Array({Blob(vsid_of("nobody")), Blob(uid)}))),
            "404 \"App not found\"");
  call(admin, "app.grantIdentity", Array({Blob(vsid_of("plain")), Blob(uid)}));
  // A fresh grant starts with the mode "none" and no contacts.
  EXPECT_EQ(at(get(), "data"), "{_ \"mode\":\"none\",\"contacts\":[_ ]}");

  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas below cannot capture; the two contact ids are
    // handed in as arguments instead.
    cbor_item_t *(*settings)(const Bytes &, const Bytes &);
    std::string expect;
  };
  // Each call replaces the whole filter: after "deny" with one contact, "all" without contacts
  // reads back with an empty list. In the first case four items are sent and two kept, as the text
  // and the 31-byte id are skipped.
  const Case cases[] = {
      {"allow, with junk skipped",
       [](const Bytes &a, const Bytes &b) {
         return Map({{"mode", Text("allow")}, {"contacts", Array({Blob(a), Text("x"), Blob(Bytes(31, 1)), Blob(b)})}});
       },
       "{_ \"mode\":\"allow\",\"contacts\":[_ h'" + hexs(c1) + "',h'" + hexs(c2) + "']}"},
      {"deny", [](const Bytes &a, const Bytes &) { return Map({{"mode", Text("deny")}, {"contacts", Array({Blob(a)})}}); },
       "{_ \"mode\":\"deny\",\"contacts\":[_ h'" + hexs(c1) + "']}"},
      {"all without contacts", [](const Bytes &, const Bytes &) { return Map({{"mode", Text("all")}}); },
       "{_ \"mode\":\"all\",\"contacts\":[_ ]}"},
      {"an unknown mode counts as none",
       [](const Bytes &a, const Bytes &) { return Map({{"mode", Text("everyone")}, {"contacts", Array({Blob(a)})}}); },
       "{_ \"mode\":\"none\",\"contacts\":[_ h'" + hexs(c1) + "']}"},
      {"none without contacts deletes", [](const Bytes &, const Bytes &) { return Map({{"mode", Text("none")}}); },
       "{_ \"mode\":\"none\",\"contacts\":[_ ]}"},
  };
  for (const Case &c : cases) {
    Bytes r = call(admin, "app.setContacts", Array({Blob(vsid_of("plain")), Blob(uid), c.settings(c1, c2)}));
    EXPECT_EQ(at(r, "data"), "true") << c.what << ": " << diag(r);
    EXPECT_EQ(at(get(), "data"), c.expect) << c.what;
  }
  EXPECT_EQ(error_of(call(admin, "app.setContacts",
                          Array({Blob(vsid_of("nobody")), Blob(uid), Map({{"mode", Text("all")}})}))),
            "404 \"App not found\"");
  // c1 has the right length but was granted to nobody, so this reaches the grant check and not the
  // argument check.
  EXPECT_EQ(error_of(call(admin, "app.setContacts",
                          Array({Blob(vsid_of("plain")), Blob(c1), Map({{"mode", Text("all")}})}))),
            "400 \"Identity not granted to app\"");
  EXPECT_EQ(at(call(admin, "app.peers", Array({Blob(vsid_of("plain"))})), "data"), "[_ ]");
  // For an app the database does not know, the answer is an empty list and not a 404.
  EXPECT_EQ(at(call(admin, "app.peers", Array({Blob(vsid_of("nobody"))})), "data"), "[_ ]");
}

// Follows one request all the way: the asker gets an id at once, admins hear a signal with the
// details, and the verdict comes back to the asker as another signal.
TEST(AdminRequests, RelayedToAdminsAndAnsweredToTheAsker) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  uint64_t admin_sub = subscribe(admin);
  uint64_t plain_sub = subscribe(plain);

  Bytes asked = call(plain, "admin.request", Array({Text("grant"), Text("to sign posts")}));
  std::string id = at(asked, "data.id");
  ASSERT_NE(id, "<none>") << diag(asked);
  auto relayed = next_signal(admin, admin_sub, 5000, "admin.request");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(at(*relayed, "data"), "[_ \"admin.request\",{_ \"id\":" + id + ",\"appId\":h'" + vsid_hex("plain") +
                                      "',\"requestType\":\"grant\",\"appName\":\"plain\",\"reason\":\"to sign posts\"}]");
  // The asker is subscribed as well, so the silence shows that the relay picks admins and not all
  // subscribers.
  EXPECT_FALSE(next_signal(plain, plain_sub, 300)) << "a non-admin app does not hear admin requests";

  // An id past 32 bits names no request, even when its low bits match one.
  EXPECT_EQ(error_of(call(admin, "admin.response", Array({Uint(std::stoull(id) + (1ull << 32)), Bool(true)}))),
            "404 \"Request not found\"");
  Bytes answered = call(admin, "admin.response", Array({Uint(std::stoull(id)), Bool(true), Text("granted")}));
  EXPECT_EQ(at(answered, "data"), "true") << diag(answered);
  auto response = next_signal(plain, plain_sub);
  ASSERT_TRUE(response);
  EXPECT_EQ(at(*response, "data"),
            "[_ \"admin.response\",{_ \"id\":" + id + ",\"requestType\":\"grant\",\"success\":true,\"message\":\"granted\"}]");
  // The first answer used the request up, so a second one finds nothing and cannot send the asker
  // another verdict.
  EXPECT_EQ(error_of(call(admin, "admin.response", Array({Uint(std::stoull(id)), Bool(true)}))),
            "404 \"Request not found\"");

  // Types of 32 bytes are taken and relayed cut to 31; without a reason none is relayed.
  std::string type32(32, 't');
  // The second argument is a number where a reason would be text. It is passed over without an
  // error, which is why the relayed signal has no reason.
  Bytes second = call(plain, "admin.request", Array({Text(type32), Uint(5)}));
  // The next id is exactly one higher, so the refused answers above used none up.
  EXPECT_EQ(std::stoull(at(second, "data.id")), std::stoull(id) + 1);
  relayed = next_signal(admin, admin_sub, 5000, "admin.request");
  ASSERT_TRUE(relayed);
  // The signal is an array of name and map, so index 1 selects the map.
  EXPECT_EQ(at(*relayed, "data.1.requestType"), "\"" + std::string(31, 't') + "\"");
  EXPECT_EQ(at(*relayed, "data.1.reason"), "<none>");
  // Answered without a message, and refused this time, to show that the signal then carries false
  // and no "message" key.
  call(admin, "admin.response", Array({Uint(std::stoull(at(second, "data.id"))), Bool(false)}));
  response = next_signal(plain, plain_sub);
  ASSERT_TRUE(response);
  EXPECT_EQ(at(*response, "data.1.success"), "false");
  EXPECT_EQ(at(*response, "data.1.message"), "<none>");
}

// When an app leaves, service_unregister has its waiting requests removed, so an admin cannot
// answer a request whose asker is gone.
TEST(AdminRequests, LeaveWithTheirApp) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  std::string id;
  {
    Conn plain = core.app("plain", false);
    id = at(call(plain, "admin.request", Array({Text("grant")})), "data.id");
  }
  // The core notices the closed connection on a later pass of its loop; asking at once could still
  // find the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(error_of(call(admin, "admin.response", Array({Uint(std::stoull(id)), Bool(true)}))),
            "404 \"Request not found\"");
}

// One app cannot grow the core's list of waiting requests without bound; others still ask.
TEST(AdminRequests, EachAppHasABoundedNumberWaiting) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  std::string first;
  // Fills the app's allowance exactly. The first id is kept so that one place can be freed later.
  for (int i = 0; i < ADMIN_REQUESTS_PER_APP; i++) {
    std::string id = at(call(plain, "admin.request", Array({Text("grant")})), "data.id");
    ASSERT_NE(id, "<none>") << i;
    if (i == 0) first = id;
  }
  EXPECT_EQ(error_of(call(plain, "admin.request", Array({Text("grant")}))), "400 \"Too many pending admin requests\"");
  // A second app asks while the first is at its limit, which shows that the limit is counted per
  // app.
  Conn other = core.app("other", false);
  EXPECT_NE(at(call(other, "admin.request", Array({Text("grant")})), "data.id"), "<none>");
  // An answered request frees its place.
  call(admin, "admin.response", Array({Uint(std::stoull(first)), Bool(true)}));
  EXPECT_NE(at(call(plain, "admin.request", Array({Text("grant")})), "data.id"), "<none>");
}

// ---- peers of an app, from a pool filled by hand ----

std::vector<Bytes> &captured() {
  // One list for the whole process, since the send callback has no argument that leads to the
  // fixture. SetUp empties it, so a test does not see the replies of an earlier one.
  static std::vector<Bytes> replies;
  return replies;
}

// Stands in for the server's send function. The bytes are copied because the buffer need not
// outlive the call, and 0 reports success.
int capture(rpc_server_request *, const uint8_t *bytes, size_t length) {
  captured().emplace_back(bytes, bytes + length);
  return 0;
}

// Runs the op inside the test process, without sockets, so that connection states which are hard
// to reach over a network can be written straight into the pool.
class PeersOfAnApp : public idtest::InProcess {
 protected:
  // The connections point into this array, so it is a member and lives as long as the pool that
  // refers to it.
  remote_service services[8] = {};

  void SetUp() override {
    InProcess::SetUp();
    // The registry is a static table shared by the tests of this process; this call also clears
    // the logins an earlier test left.
    service_registry_init(&core);
    core_app_server_init(&core);
    // Replaced after the server has been set up and before any request comes in, so all replies
    // end up in captured().
    core.app_rpc_server->send = capture;
    // Zeroed memory gives the slots a test does not fill a defined state when the op walks the
    // whole pool.
    core.pool = (vorn_context *)calloc(VORN_POOL_SIZE, sizeof(vorn_context));
    captured().clear();
  }
  void TearDown() override {
    free(core.pool);
    // Cleared before the base class tears down, so nothing there can follow a pointer to freed
    // memory.
    core.pool = nullptr;
    rpc_server_destroy(core.app_rpc_server);
    app_db_clear(&core);
    InProcess::TearDown();
  }
  // Goes straight to service_register and skips the checks and the "ready" frame of a real login.
  // The name is passed separately; from the payload the registry takes the protocols and the admin
  // flag.
  void login(const std::string &name, const std::string &protocol, bool admin) {
    Bytes payload = encode(Map({{"vsid", Blob(vsid_of(name))},
                                {"name", Text(name)},
                                {"protocols", Array({Text(protocol)})},
                                {"permissions", Map({{"admin", Bool(admin)}})}}));
    ASSERT_EQ(service_register(&core, vsid_of(name).data(), name.c_str(), payload.data(), payload.size()), 0);
  }
  // Fills array entry i and links it in front of `next`, so nested calls build a list from its
  // tail: service(0, "test", service(1, "chat")) gives 0, then 1.
  remote_service *service(int i, const char *protocol, remote_service *next = nullptr) {
    snprintf(services[i].key.protocol, sizeof services[i].key.protocol, "%s", protocol);
    services[i].hh.next = next; /* the order a connection's table keeps its services in */
    return &services[i];
  }
  // Sets up a connection that counts as running, with ids made of one repeated byte: 0x10 gives a
  // ruid of 0x10 bytes and a rhid of 0x11 bytes. It is returned so that a test can then spoil a
  // single field.
  vorn_context *running(int slot, uint8_t id_byte, remote_service *list) {
    vorn_context *c = &core.pool[slot];
    c->state = CTX_CONNECTED;
    c->protocol_state = PS_VORN_RUNNING;
    memset(c->ruid, id_byte, VORN_ID_LEN);
    memset(c->rhid, id_byte + 1, VORN_ID_LEN);
    c->remote_services = list;
    return c;
  }
  std::string peers_of(const std::string &name) {
    Bytes req = request("app.peers", 5, Array({Blob(vsid_of(name))}));
    // The request is delivered with the slot of "dash" as its context, so it passes the admin
    // check; that app must be logged in first. The reply is captured before the call returns, so
    // no waiting is needed.
    vorn_rpc_server_receive(core.app_rpc_server, nullptr, service_find(&core, vsid_of("dash").data()), req.data(),
                            req.size());
    return captured().empty() ? "<no reply>" : at(captured().back(), "data");
  }
};

TEST_F(PeersOfAnApp, OneItemPerRunningConnectionWithTheAppsProtocol) {
  login("dash", "test", true);
  login("chatter", "chat", false);
  login("silent", "", false);
  // Offers both protocols, with "chat" second in the list, so this connection must show up for
  // both apps and the search must go past the first service.
  vorn_context *tcp = running(0, 0x10, service(0, "test", service(1, "chat")));
  // A count above 65535 would come out wrong if it were squeezed into 16 bits anywhere on the way.
  tcp->bytes_in = 70000;
  tcp->bytes_out = 12;
  // Two services with the same protocol on one connection must still give a single item.
  running(1, 0x20, service(2, "chat", service(3, "chat")))->transport_kind = TRANSPORT_UTP;
  running(2, 0x30, service(4, "chat"))->protocol_state = PS_DH;  // still in its handshake
  running(3, 0x40, service(5, "chat"))->state = CTX_IDLE;       // a free slot keeps old data
  running(4, 0x50, service(6, "test"));                          // another protocol only

  // Builds the expected text of one peer by the same rule as running(): the host id is the
  // identity byte plus one.
  auto item = [](uint8_t id, int in, int out, const char *transport) {
    return "{_ \"ruid\":h'" + hexs(Bytes(32, id)) + "',\"rhid\":h'" + hexs(Bytes(32, id + 1)) +
           "',\"bytesIn\":" + std::to_string(in) + ",\"bytesOut\":" + std::to_string(out) + ",\"transport\":\"" +
           transport + "\"}";
  };
  // Slots 0 and 1 qualify. Slots 2 and 3 offer "chat" too but are left out for their state, and
  // slot 4 has another protocol.
  EXPECT_EQ(peers_of("chatter"), "[_ " + item(0x10, 70000, 12, "tcp") + "," + item(0x20, 0, 0, "utp") + "]");
  EXPECT_EQ(peers_of("dash"), "[_ " + item(0x10, 70000, 12, "tcp") + "," + item(0x50, 0, 0, "tcp") + "]");
  EXPECT_EQ(peers_of("silent"), "[_ ]") << "an app without a protocol has no peers";
  EXPECT_EQ(peers_of("offline"), "[_ ]") << "an app that is not logged in has no peers";
}

// ---- every argument error, against one running core ----

struct ArgCase {
  const char *op;
  bool as_admin;
  // A function and not a finished item, so the arguments are built when their case runs. The
  // lambdas capture the buffers by reference, which therefore must outlive the table.
  std::function<cbor_item_t *()> args;
  std::string expect;
};

// All the cases share one core and two connections, so damage done by one bad request would show
// in the cases after it.
TEST(OpArguments, EveryErrorIsAnsweredAndTheCoreStays) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  Bytes uid = create_identity(admin, "alice");
  // Lengths just beside the accepted ones: 31 and 33 around an id of 32 bytes, and 63 below a
  // signature of 64. id32 has a valid length but names no identity, so it gets past the length
  // checks to the 404 answers.
  Bytes id32 = seq(32), id31 = seq(31), id33 = seq(33), s64 = seq(64), s63 = seq(63);
  // One byte more than 16384; both identity.sign and identity.verify are expected to refuse it as
  // too large.
  Bytes big(16385, 1);
  Bytes vsid = vsid_of("plain");
  const std::string admin_only = "403 \"Admin permission required\"";
  auto none = [] { return Array({}); };

  // The cases also fix the order of the checks. A plain app without arguments gets 403 from an
  // admin op, so permission comes before arguments; an id of 31 bytes gets the length error and
  // one of 32 unknown bytes the 404, so arguments come before the lookup.
  std::vector<ArgCase> cases = {
      // identity.export
      {"identity.export", false, none, admin_only},
      {"identity.export", true, none, "8 \"Missing export uid argument, expecting Buffer(32)\""},
      {"identity.export", true, [&] { return Array({Blob(id31)}); }, "8 \"Missing export uid argument, expecting Buffer(32)\""},
      {"identity.export", true, [&] { return Array({Text("uid")}); }, "8 \"Missing export uid argument, expecting Buffer(32)\""},
      // signers
      {"identity.signer.create", false, none, admin_only},
      {"identity.signer.create", true, none, "400 \"Argument 1 (identityUid) must be Buffer(32)\""},
      {"identity.signer.create", true, [&] { return Array({Uint(3)}); }, "400 \"Argument 1 (identityUid) must be Buffer(32)\""},
      {"identity.signer.create", true, [&] { return Array({Blob(id33)}); }, "400 \"Argument 1 (identityUid) must be 32 bytes\""},
      {"identity.signer.create", true, [&] { return Array({Blob(id32)}); }, "404 \"Identity not found\""},
      {"identity.signer.add", false, none, admin_only},
      {"identity.signer.add", true, [&] { return Array({Blob(uid)}); }, "400 \"Argument 2 (pubkey) must be Buffer(32)\""},
      {"identity.signer.add", true, [&] { return Array({Blob(uid), Text("k")}); }, "400 \"Argument 2 (pubkey) must be Buffer(32)\""},
      {"identity.signer.add", true, [&] { return Array({Blob(uid), Blob(id31)}); }, "400 \"Argument 2 (pubkey) must be 32 bytes\""},
      {"identity.signer.add", true, [&] { return Array({Blob(id31), Blob(id32)}); }, "400 \"Argument 1 (identityUid) must be 32 bytes\""},
      {"identity.signer.add", true, [&] { return Array({Blob(id32), Blob(id32)}); }, "404 \"Identity not found\""},
      {"identity.signer.remove", false, none, admin_only},
      {"identity.signer.remove", true, [&] { return Array({Blob(uid), Null()}); }, "400 \"Argument 2 (signerId) must be Buffer(32)\""},
      {"identity.signer.remove", true, [&] { return Array({Blob(uid), Blob(id33)}); }, "400 \"Argument 2 (signerId) must be 32 bytes\""},
      {"identity.signer.remove", true, [&] { return Array({Blob(id32), Blob(id32)}); }, "404 \"Identity not found\""},
      // sign
      {"identity.sign", true, none, "345 \"Invalid uid.\""},
      {"identity.sign", true, [&] { return Array({Blob(id31)}); }, "345 \"Invalid uid.\""},
      {"identity.sign", false, [&] { return Array({Blob(uid), Blob(id32), Blob({})}); }, "403 \"Identity not granted\""},
      {"identity.sign", true, [&] { return Array({Blob(id32), Blob(id32), Blob({})}); }, "345 \"No local signer for identity.\""},
      {"identity.sign", true, [&] { return Array({Blob(uid)}); }, "345 \"Invalid data: expected Buffer.\""},
      {"identity.sign", true, [&] { return Array({Blob(uid), Text("data")}); }, "345 \"Invalid data: expected Buffer.\""},
      {"identity.sign", true, [&] { return Array({Blob(uid), Blob({})}); }, "345 \"Data too large or empty.\""},
      {"identity.sign", true, [&] { return Array({Blob(uid), Blob(big)}); }, "345 \"Data too large or empty.\""},
      // verify
      {"identity.verify", false, [&] { return Array({Text("u")}); }, "345 \"Invalid uid.\""},
      {"identity.verify", false, [&] { return Array({Blob(uid), Blob(big)}); }, "345 \"Data too large or empty.\""},
      {"identity.verify", false, [&] { return Array({Blob(uid), Blob(id32)}); }, "345 \"Invalid signature: expected Buffer(64).\""},
      {"identity.verify", false, [&] { return Array({Blob(uid), Blob(id32), Blob(s63)}); }, "345 \"Invalid signature: expected Buffer(64).\""},
      {"identity.verify", false, [&] { return Array({Blob(uid), Blob(id32), Blob(s64), Null()}); }, "345 \"Invalid signerId: expected Buffer(32).\""},
      {"identity.verify", false, [&] { return Array({Blob(uid), Blob(id32), Blob(s64), Blob(id31)}); }, "345 \"Invalid signerId: expected Buffer(32).\""},
      {"identity.verifyGenesis", false, none, "345 \"Invalid data: expected Buffer.\""},
      {"identity.verifyGenesis", false, [&] { return Array({Blob(Bytes(4097, 1))}); }, "345 \"Data too large or empty.\""},
      {"identity.verifyGenesis", false, [&] { return Array({Blob(id32), Blob(s63)}); }, "345 \"Invalid signature: expected Buffer(64).\""},
      {"identity.verifyGenesis", false, [&] { return Array({Blob(id32), Blob(s64)}); }, "345 \"Invalid claim: expected Buffer.\""},
      {"identity.verifyGenesis", false, [&] { return Array({Blob(id32), Blob(s64), Blob({})}); }, "345 \"Claim too large or too small.\""},
      {"identity.verifyGenesis", false, [&] { return Array({Blob(id32), Blob(s64), Blob(Bytes(513, 1))}); }, "345 \"Claim too large or too small.\""},
      {"identity.verifyRaw", false, none, admin_only},
      {"identity.verifyRaw", true, [&] { return Array({Blob(id31)}); }, "345 \"Invalid pubkey: expected Buffer(32).\""},
      {"identity.verifyRaw", true, [&] { return Array({Blob(id32), Text("h")}); }, "345 \"Invalid hash: expected Buffer(32).\""},
      {"identity.verifyRaw", true, [&] { return Array({Blob(id32), Blob(id32), Blob(id32)}); }, "345 \"Invalid signature: expected Buffer(64).\""},
      {"identity.verifyRaw", true, [&] { return Array({Blob(id32), Blob(id32), Blob(s64)}); }, "345 \"Invalid claim: expected Buffer.\""},
      {"identity.verifyRaw", true, [&] { return Array({Blob(id32), Blob(id32), Blob(s64), Blob(seq(4))}); }, "345 \"Claim too large or too small.\""},
      {"identity.verify.response", false, none, admin_only},
      {"identity.verify.response", true, none, "400 \"Argument 0 (id) must be int\""},
      {"identity.verify.response", true, [&] { return Array({Text("1"), Bool(true)}); }, "400 \"Argument 0 (id) must be int\""},
      {"identity.verify.response", true, [&] { return Array({Uint(1), Uint(1)}); }, "400 \"Argument 1 (result) must be bool\""},
      {"identity.verify.response", true, [&] { return Array({Neg(4), Bool(true)}); }, "404 \"Verify request not found\""},
      // reading and changing
      {"identity.get", false, none, "400 \"Argument 1 must be Buffer\""},
      {"identity.get", false, [&] { return Array({Blob(id33)}); }, "400 \"Argument 1 must be Buffer(32)\""},
      {"identity.contact.list", false, none, admin_only},
      {"identity.contact.list", true, [&] { return Array({Float(1.5)}); }, "400 \"Argument 1 must be Buffer(32)\""},
      {"identity.update", false, none, admin_only},
      {"identity.update", true, [&] { return Array({Blob(id31), Map({})}); }, "400 \"Argument 1 must be Buffer(32)\""},
      {"identity.update", true, [&] { return Array({Blob(uid)}); }, "400 \"Argument 2 must be object\""},
      {"identity.update", true, [&] { return Array({Blob(uid), Array({})}); }, "400 \"Argument 2 must be object\""},
      {"identity.update", true, [&] { return Array({Blob(id32), Map({})}); }, "404 \"Identity not found\""},
      {"identity.remove", false, none, admin_only},
      {"identity.remove", true, [&] { return Array({Bool(true)}); }, "400 \"Argument 1 (uid) must be Buffer(32)\""},
      {"identity.remove", true, [&] { return Array({Blob(id31)}); }, "400 \"Argument 1 (uid) must be 32 bytes\""},
      // apps
      {"app.remove", false, none, admin_only},
      {"app.remove", true, none, "400 \"Argument 0 must be vsid Buffer(32)\""},
      {"app.remove", true, [&] { return Array({Blob(id31)}); }, "400 \"Argument 0 must be vsid Buffer(32)\""},
      {"app.grantIdentity", false, none, admin_only},
      {"app.grantIdentity", true, [&] { return Array({Text("plain"), Blob(uid)}); }, "400 \"Argument 0 must be vsid Buffer(32)\""},
      {"app.grantIdentity", true, [&] { return Array({Blob(vsid)}); }, "400 \"Argument 1 must be uid Buffer(32)\""},
      {"app.revokeIdentity", true, [&] { return Array({Blob(vsid), Blob(id33)}); }, "400 \"Argument 1 must be uid Buffer(32)\""},
      {"app.setAdmin", false, none, admin_only},
      {"app.setAdmin", true, [&] { return Array({Blob(vsid)}); }, "400 \"Argument 1 must be boolean\""},
      {"app.setAdmin", true, [&] { return Array({Blob(vsid), Uint(0)}); }, "400 \"Argument 1 must be boolean\""},
      {"app.peers", false, none, admin_only},
      {"app.peers", true, [&] { return Array({Blob(id33)}); }, "400 \"Argument 0 must be vsid Buffer(32)\""},
      {"app.setContacts", false, none, admin_only},
      {"app.setContacts", true, [&] { return Array({Blob(vsid), Blob(uid)}); }, "400 \"Argument 2 must be settings object\""},
      {"app.setContacts", true, [&] { return Array({Blob(vsid), Blob(uid), Text("all")}); }, "400 \"Argument 2 must be settings object\""},
      {"app.setContacts", true, [&] { return Array({Blob(vsid), Blob(uid), Map({})}); }, "400 \"settings.mode must be string\""},
      {"app.setContacts", true, [&] { return Array({Blob(vsid), Blob(uid), Map({{"mode", Uint(1)}})}); }, "400 \"settings.mode must be string\""},
      {"app.getContacts", false, none, admin_only},
      {"app.getContacts", true, [&] { return Array({Blob(vsid), Blob(id31)}); }, "400 \"Argument 1 must be uid Buffer(32)\""},
      {"app.list", false, none, admin_only},
      // admin requests
      {"admin.request", false, none, "400 \"Argument 0 (type) must be string\""},
      {"admin.request", false, [&] { return Array({Blob(id32)}); }, "400 \"Argument 0 (type) must be string\""},
      {"admin.request", false, [&] { return Array({Text("")}); }, "400 \"Invalid type length\""},
      {"admin.request", false, [&] { return Array({Text(std::string(33, 'x'))}); }, "400 \"Invalid type length\""},
      {"admin.request", false, [&] { return Array({Text(std::string(40, 'x'))}); }, "400 \"Invalid type length\""},
      {"admin.request", false, [&] { return Array({Text("t"), Text(std::string(256, 'r'))}); }, "400 \"Argument 1 (reason) must be at most 255 bytes\""},
      {"admin.response", false, none, admin_only},
      {"admin.response", true, none, "400 \"Argument 0 (id) must be int\""},
      {"admin.response", true, [&] { return Array({Uint(1)}); }, "400 \"Argument 1 (success) must be bool\""},
      {"admin.response", true, [&] { return Array({Uint(1), Bool(true), Text(std::string(256, 'm'))}); }, "400 \"Argument 2 (message) must be at most 255 bytes\""},
      {"admin.response", true, [&] { return Array({Uint(4000000), Bool(true)}); }, "404 \"Request not found\""},
  };
  for (const ArgCase &c : cases) {
    Conn &who = c.as_admin ? admin : plain;
    Bytes r = call(who, c.op, c.args());
    // Stops at the first silence, since a dead core would fail all the later cases as well, and
    // prints the core's log to show what happened.
    ASSERT_FALSE(r.empty()) << c.op << ": no answer\n" << core.proc.log();
    EXPECT_EQ(error_of(r), c.expect) << c.op << (c.as_admin ? " (admin)" : " (app)");
  }
  // Arguments that are not an array at all are read as none.
  Bytes not_array = encode(Map({{"op", Text("identity.sign")}, {"args", Text("x")}, {"id", Uint(9)}}));
  // Sent as a raw frame because call() is used here with argument arrays. The id 9 in the message
  // is what reply_to uses to find the answer.
  admin.send_frame(not_array);
  auto r = admin.reply_to(9);
  ASSERT_TRUE(r);
  // The same error as for identity.sign without arguments in the table above.
  EXPECT_EQ(error_of(*r), "345 \"Invalid uid.\"");
  EXPECT_TRUE(core.proc.alive());
  // After all the refused requests the admin's connection must still carry an ordinary call, which
  // says more than that the process exists.
  EXPECT_EQ(at(call(admin, "version"), "data"), "\"332c\"");
}

}  // namespace

}  // namespace app_admin_test
