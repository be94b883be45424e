/* The app protocol against a running vorn-core process: transports, login and ready, the information
 * ops, signals, permissions across restarts, protocol violations, slot and registry limits, apps
 * that stop reading, the stdio transport and crash safety of "vorn_apps.db". */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <random>

#include "core/app_transport.h"
#include "core/tests/app_client.h"

namespace app_protocol_test {

namespace {

using namespace appclient;

// The information ops lead the table; ops of other parts follow as they are built.
const std::string kMethodsHead =
    "{_ \"methods\":{_ \"args\":\"(void): string\"},"
    "\"signals\":{_ \"args\":\"(filter?: string): Signal\"},"
    "\"version\":{_ \"args\":\"(void): string\",\"doc\":\"Returns core version.\"},"
    "\"permissions\":{_ \"args\":\"(void): Permissions\",\"doc\":\"Get this app's granted permissions.\"}";

// Every app op in the order "methods" must report them.
const char *const kOpOrder[] = {
    "methods", "signals", "version", "permissions",
    "peer.send", "peer.pin", "peer.unpin", "peer.pins",
    "identity.signer.create", "identity.signer.add", "identity.export", "identity.signer.remove",
    "identity.sign", "identity.verify", "identity.verifyGenesis", "identity.verifyRaw",
    "identity.verify.response", "identity.create", "identity.list", "identity.get",
    "identity.update", "identity.remove", "identity.contact.list", "identity.contact.import",
    "identity.contact.request.send", "identity.contact.request.list", "identity.contact.request.accept", "identity.contact.request.decline",
    "identity.contact.add", "identity.join.enable", "identity.join.disable", "connection.list",
    "connection.pool", "connection.apps", "connection.disconnect", "connection.connect",
    "connection.disconnectAll", "connection.check", "ice.list", "relay.list",
    "relay.add", "relay.remove", "nearby.list", "nearby.clear",
    "nearby.announce", "nearby.contactRequest", "dht.bootstrap", "dht.status",
    "dht.announce", "dht.search", "dht.mutable.list", "host.config",
    "host.get", "host.setName", "host.skipConnectionAcl", "app.list",
    "app.remove", "app.grantIdentity", "app.revokeIdentity", "app.setAdmin",
    "app.peers", "app.setContacts", "app.getContacts", "admin.request",
    "admin.response"};

// The keys of the "data" map of a reply, in order.
std::vector<std::string> data_keys(const std::vector<uint8_t> &reply) {
  std::vector<std::string> keys;
  cbor_load_result res;
  cbor_item_t *root = cbor_load(reply.data(), reply.size(), &res);
  if (!root) return keys;
  for (size_t i = 0; cbor_isa_map(root) && i < cbor_map_size(root); i++) {
    cbor_pair p = cbor_map_handle(root)[i];
    if (cbordiag::text_of(p.key) != "data" || !cbor_isa_map(p.value)) continue;
    for (size_t j = 0; j < cbor_map_size(p.value); j++) keys.push_back(cbordiag::text_of(cbor_map_handle(p.value)[j].key));
  }
  cbor_decref(&root);
  return keys;
}

// "methods" as an admin sees it: the information ops first, then only known ops in table order.
void expect_methods(const std::vector<uint8_t> &reply, const std::string &context) {
  std::string data = at(reply, "data");
  EXPECT_EQ(data.substr(0, kMethodsHead.size()), kMethodsHead) << context;
  EXPECT_TRUE(data.size() > kMethodsHead.size() && (data[kMethodsHead.size()] == '}' || data[kMethodsHead.size()] == ','))
      << context << ": " << data;
  size_t next = 0;
  for (const std::string &key : data_keys(reply)) {
    while (next < std::size(kOpOrder) && key != kOpOrder[next]) next++;
    EXPECT_LT(next, std::size(kOpOrder)) << context << ": " << key << " is unknown or out of order";
    next++;
  }
}

struct Core {
  TempDir dir;
  CoreProc proc;
  std::string sock;
  uint16_t tcp_port = 0;

  explicit Core(std::vector<std::string> extra = {}, bool with_default_transports = true) {
    sock = dir.file("app.sock");
    tcp_port = free_tcp_port();
    std::vector<std::string> args{"-b", "-l", "-p", std::to_string(free_tcp_port())};
    if (with_default_transports) {
      args.insert(args.end(), {"-t", "unix:" + sock, "-t", "tcp:" + std::to_string(tcp_port)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    proc.start(dir.path, args);
  }
  void restart() {
    proc.kill9();
    proc.start(dir.path, {"-b", "-l", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + sock});
  }
  Conn app() { return Conn::unix_path(sock); }
  Conn logged_in(const std::string &name, bool admin) {
    Conn c = app();
    EXPECT_TRUE(c.login(name, admin)) << name << "\n" << proc.log();
    return c;
  }
};

void expect_served(Conn &c, uint64_t id, const std::string &context) {
  auto r = c.call("version", id);
  ASSERT_TRUE(r) << context;
  EXPECT_EQ(diag(*r), "{_ \"data\":\"332c\",\"ack\":" + std::to_string(id) + "}") << context;
}

// Nothing reached a logged-in app for what the core has already handled: the core writes to one
// connection in order, so the next frame is the reply to a request sent now. Waiting for a quiet
// spell instead would cost its length in every run.
void expect_nothing_before_reply(Conn &c, uint64_t id, const std::string &context) {
  ASSERT_TRUE(c.send_frame(request("version", id))) << context;
  auto r = c.read_frame();
  ASSERT_TRUE(r) << context;
  EXPECT_EQ(diag(*r), "{_ \"data\":\"332c\",\"ack\":" + std::to_string(id) + "}") << context;
}

// ---- transports and the information ops ----

TEST(AppLogin, InformationOpsOnEveryListeningTransport) {
  struct Case {
    const char *name;
    int kind;  // 0 unix, 1 tcp, 2 legacy -a
  };
  for (const Case &c : {Case{"unix", 0}, Case{"tcp", 1}, Case{"legacy", 2}}) {
    uint16_t legacy = free_tcp_port();
    Core core(c.kind == 2 ? std::vector<std::string>{"-a", std::to_string(legacy)} : std::vector<std::string>{},
              c.kind != 2);
    Conn a = c.kind == 0 ? core.app() : Conn::tcp(c.kind == 1 ? core.tcp_port : legacy);
    ASSERT_TRUE(a.ok()) << c.name;
    ASSERT_TRUE(a.login("dashboard", true)) << c.name << core.proc.log();
    expect_served(a, 1, c.name);
    auto m = a.call("methods", 2);
    ASSERT_TRUE(m) << c.name;
    expect_methods(*m, c.name);
    auto p = a.call("permissions", 3);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(diag(*p), "{_ \"data\":{_ \"admin\":true,\"identities\":[_ ]},\"ack\":3}") << c.name;
    auto u = a.call("no.such.op", 4);
    ASSERT_TRUE(u) << c.name;
    EXPECT_EQ(diag(*u), "{_ \"data\":{_ \"code\":8,\"msg\":\"Command not found or permission denied.\"},\"err\":4}")
        << c.name;
  }
}

TEST(AppLogin, InprocCountIsClampedAndPrinted) {
  struct Case {
    const char *spec;
    const char *line;
  };
  for (const Case &c : {Case{"inproc", "App transport: inproc (1 app, fd0 "},
                        Case{"inproc:0", "App transport: inproc (1 app, fd0 "},
                        Case{"inproc:3", "App transport: inproc (3 apps, fd0 "},
                        Case{"inproc:9", "App transport: inproc (4 apps, fd0 "}}) {
    Core core({"-t", c.spec});
    EXPECT_TRUE(core.proc.wait_log(c.line)) << c.spec << "\n" << core.proc.log();
    Conn a = core.logged_in("after-inproc", false);
    expect_served(a, 1, c.spec);
  }
}

// The unix transport replaces only a socket left at its path, refuses a path that does not fit a
// socket address, and makes its socket owner-only. A refusal ends the core with the file untouched.
TEST(AppTransports, UnixSocketPath) {
  struct Case {
    const char *what;
    std::function<std::string(const TempDir &)> prepare;  // makes what sits at the path; the path
    const char *log;                                      // nullptr: served
  };
  auto sized = [](const TempDir &d, size_t length) { return d.path + "/" + std::string(length - d.path.size() - 1, 's'); };
  const Case cases[] = {
      {"directory that does not exist", [](const TempDir &d) { return d.file("no/such.sock"); }, "Unix transport bind"},
      {"regular file",
       [](const TempDir &d) {
         std::ofstream(d.file("data")) << "keep me";
         chmod(d.file("data").c_str(), 0640);
         return d.file("data");
       },
       "exists and is not a socket, leaving it untouched"},
      {"symbolic link to a file",
       [](const TempDir &d) {
         std::ofstream(d.file("target")) << "keep me";
         chmod(d.file("target").c_str(), 0640);
         std::filesystem::create_symlink(d.file("target"), d.file("link"));
         return d.file("link");
       },
       "exists and is not a socket, leaving it untouched"},
      {"directory", [](const TempDir &d) {
         std::filesystem::create_directory(d.file("dir"));
         return d.file("dir");
       },
       "exists and is not a socket, leaving it untouched"},
      {"path of 108 bytes", [&](const TempDir &d) { return sized(d, 108); },
       "Unix transport: path of 108 bytes is too long (at most 107)"},
      {"path of 107 bytes", [&](const TempDir &d) { return sized(d, 107); }, nullptr},
      {"socket left by an earlier run",
       [](const TempDir &d) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         strncpy(a.sun_path, d.file("old.sock").c_str(), sizeof a.sun_path - 1);
         bind(fd, (sockaddr *)&a, sizeof a);
         close(fd);
         return d.file("old.sock");
       },
       nullptr},
  };
  // Every case's core starts before any is judged: each spends its start, and a refusing one its
  // exit, mostly in the sanitizer's setup and heap scan, which need not wait for the others.
  struct Run {
    TempDir dir;
    std::string path;
    struct stat before {};
    bool existed = false;
    std::string content;
    CoreProc proc;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case &c : cases) {
    auto &r = *runs.emplace_back(std::make_unique<Run>());
    r.path = c.prepare(r.dir);
    r.existed = lstat(r.path.c_str(), &r.before) == 0;
    r.content = r.existed && S_ISREG(r.before.st_mode) ? read_file(r.path) : "";
    r.proc.start(r.dir.path, {"-b", "-l", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + r.path});
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    Run &r = *runs[i];
    const std::string &path = r.path;
    CoreProc &proc = r.proc;
    if (!c.log) {
      Conn a = Conn::unix_path(path);
      ASSERT_TRUE(a.login("pathy", false)) << proc.log();
      expect_served(a, 1, c.what);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is the owner's alone";
      continue;
    }
    ASSERT_TRUE(proc.wait_log("Failed to setup app transports")) << proc.log();
    EXPECT_NE(proc.log().find(c.log), std::string::npos) << proc.log();
    EXPECT_NE(proc.log().find("Error: Failed to setup transport 0"), std::string::npos);
    // A sanitizer build scans its whole heap, the peer pool's rings included, before it exits.
    EXPECT_TRUE(proc.wait_exit()) << "the core is still running";
    // Rings for apps are taken as apps come: a sanitizer's exit scan reads every one taken.
    EXPECT_LT(proc.max_rss_kb, 128 * 1024) << "the core held memory for apps that never came";
    struct stat after {};
    EXPECT_EQ(lstat(path.c_str(), &after) == 0, r.existed);
    if (r.existed) {
      EXPECT_EQ(after.st_ino, r.before.st_ino);
      EXPECT_EQ(after.st_mode, r.before.st_mode);
      if (S_ISREG(r.before.st_mode)) {
        EXPECT_EQ(read_file(path), r.content);
      }
    }
    if (std::filesystem::exists(r.dir.file("target"))) {
      EXPECT_EQ(read_file(r.dir.file("target")), "keep me");
    }
  }
}

// ---- signals ----

TEST(AppSignals, AdminsHearAppArrivalsAndDeparturesNonAdminsDoNot) {
  Core core;
  Conn admin = core.logged_in("admin-app", true);
  Conn plain = core.logged_in("plain-app", false);
  ASSERT_TRUE(admin.send_frame(request("signals", 5)));
  ASSERT_TRUE(plain.send_frame(request("signals", 6)));
  auto ok = admin.read_frame();
  ASSERT_TRUE(ok);
  EXPECT_EQ(diag(*ok), "{_ \"data\":[_ \"ok\"],\"sig\":5}");
  ok = plain.read_frame();
  ASSERT_TRUE(ok);
  EXPECT_EQ(diag(*ok), "{_ \"data\":[_ \"ok\"],\"sig\":6}");

  {
    Conn third = core.logged_in("third-app", false);
    auto sig = admin.read_frame();
    ASSERT_TRUE(sig);
    EXPECT_EQ(diag(*sig), "{_ \"data\":[_ \"app\"],\"sig\":5}");
  }
  // The third app's connection closed: its service goes, and admins hear of it.
  auto gone = admin.read_frame();
  ASSERT_TRUE(gone);
  EXPECT_EQ(diag(*gone), "{_ \"data\":[_ \"app\"],\"sig\":5}");
  // A non-admin app receives no broadcast signal; its subscription stays open and it is served.
  expect_nothing_before_reply(plain, 7, "a non-admin app");
}

TEST(AppSignals, LoginWithoutReadyIsNotAnnounced) {
  Core core;
  Conn admin = core.logged_in("admin-app", true);
  ASSERT_TRUE(admin.send_frame(request("signals", 1)));
  ASSERT_TRUE(admin.read_frame());
  Conn quiet = core.app();
  ASSERT_TRUE(quiet.hello());
  ASSERT_TRUE(quiet.send_frame(login_payload("quiet", false, vsid_of("quiet"))));
  auto ready = quiet.read_frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(diag(*ready), "{_ \"type\":\"signal\",\"signal\":\"ready\"}");
  expect_nothing_before_reply(admin, 2, "a login without ready");
  ASSERT_TRUE(quiet.send_frame(encode(Map({{"ready", Bool(true)}}))));
  auto sig = admin.read_frame();
  ASSERT_TRUE(sig);
  EXPECT_EQ(at(*sig, "data"), "[_ \"app\"]");
}

// ---- permissions ----

TEST(AppPermissions, NonAdminIsRefusedAdminOpsAndSeesItsOwnPermissions) {
  Core core;
  Conn plain = core.logged_in("plain-app", false);
  auto m = plain.call("methods", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(diag(*m), "{_ \"data\":{_ \"code\":403,\"msg\":\"Admin permission required\"},\"err\":1}");
  auto p = plain.call("permissions", 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(at(*p, "data"), "{_ \"admin\":false,\"identities\":[_ ]}");
  expect_served(plain, 3, "non-admin");
}

TEST(AppPermissions, AdminSurvivesRestartAndTheFileIsPrivate) {
  Core core;
  {
    Conn admin = core.logged_in("dashboard", true);
    Conn plain = core.logged_in("viewer", false);
  }
  core.restart();
  // Asking for no admin rights never takes them away.
  Conn admin = core.logged_in("dashboard", false);
  auto p = admin.call("permissions", 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(at(*p, "data"), "{_ \"admin\":true,\"identities\":[_ ]}");
  auto m = admin.call("methods", 2);
  ASSERT_TRUE(m);
  expect_methods(*m, "after a restart");
  Conn plain = core.logged_in("viewer", false);
  p = plain.call("permissions", 3);
  ASSERT_TRUE(p);
  EXPECT_EQ(at(*p, "data"), "{_ \"admin\":false,\"identities\":[_ ]}");

  struct stat st;
  ASSERT_EQ(stat(core.dir.file("vorn_apps.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = read_file(core.dir.file("vorn_apps.db"));
  Bytes bytes(file.begin(), file.end());
  std::string dash = cbordiag::hex(vsid_of("dashboard").data(), 32);
  std::string viewer = cbordiag::hex(vsid_of("viewer").data(), 32);
  EXPECT_EQ(diag(bytes), "{_ \"apps\":[_ {_ \"vsid\":h'" + dash +
                             "',\"name\":\"dashboard\",\"admin\":true,\"identities\":[_ ]},{_ \"vsid\":h'" + viewer +
                             "',\"name\":\"viewer\",\"admin\":false,\"identities\":[_ ]}]}");
}

// ---- the reader ----

TEST(AppProtocol, ViolationsCloseOnlyThatConnection) {
  struct Case {
    const char *name;
    Bytes bytes;
    const char *log;
  };
  Bytes two_items = request("version", 1);
  Bytes second = request("version", 2);
  two_items.insert(two_items.end(), second.begin(), second.end());
  Bytes hello{'V', '.', 0x2A};
  auto with_hello = [&](Bytes b) {
    b.insert(b.begin(), hello.begin(), hello.end());
    return b;
  };
  const Case cases[] = {
      {"secure hello", {'V', '.', 0x18}, "Error: App server secure handshake not implemented."},
      {"wrong magic", {'X', '.', 0x2A}, "require extended protocol 0x2A"},
      {"frame too large", with_hello({0x20, 0x00, 0x40, 0x00, 0x01}), "Frame too large! 4194305 (max: 4194304)"},
      {"bad frame byte", with_hello({0x24, 0, 0, 0, 1, 0xa0}), "Invalid frame version byte 0x24"},
      {"two items in one frame", with_hello(frame(two_items)), "Payload size mismatch"},
      {"not CBOR", with_hello(frame({0xff, 0xff})), "Payload size mismatch"},
  };
  Core core;
  Conn good = core.logged_in("good-app", true);
  uint64_t id = 1;
  for (const Case &c : cases) {
    Conn bad = core.app();
    ASSERT_TRUE(bad.send_bytes(c.bytes)) << c.name;
    EXPECT_TRUE(bad.closed_by_core()) << c.name;
    EXPECT_TRUE(core.proc.wait_log(c.log)) << c.name << "\n" << core.proc.log();
    EXPECT_FALSE(bad.read_frame(0)) << c.name << ": the core never answers a bad hello or frame";
    expect_served(good, id++, c.name);
  }
}

TEST(AppProtocol, LargestFrameEmptyFramesAndEveryFrameByteAreAccepted) {
  Core core;
  Conn a = core.logged_in("big-app", true);
  // Empty frames are skipped.
  ASSERT_TRUE(a.send_bytes(Bytes{0x20, 0, 0, 0, 0, 0x20, 0, 0, 0, 0}));
  expect_served(a, 1, "after empty frames");
  for (uint8_t kind : {0x21, 0x22, 0x23}) {
    ASSERT_TRUE(a.send_frame(request("version", kind), kind));
    auto r = a.reply_to(kind);
    ASSERT_TRUE(r) << int(kind);
    EXPECT_EQ(at(*r, "data"), "\"332c\"");
  }
  // A request padded to exactly 4 MiB.
  auto padded = [](size_t pad) {
    return encode(Map({{"op", Text("version")}, {"args", Array({})}, {"id", Uint(9)}, {"pad", Blob(Bytes(pad, 7))}}));
  };
  size_t pad = 100000;
  pad += 4194304 - padded(pad).size();
  Bytes big = padded(pad);
  ASSERT_EQ(big.size(), 4194304u);
  ASSERT_TRUE(a.send_frame(big));
  auto r = a.reply_to(9, 60000);
  ASSERT_TRUE(r) << core.proc.log();
  EXPECT_EQ(diag(*r), "{_ \"data\":\"332c\",\"ack\":9}");
}

TEST(AppProtocol, FirstFrameWithoutVsidIsDeliveredAndTheNextIsExaminedAgain) {
  Core core;
  Conn a = core.app();
  ASSERT_TRUE(a.hello());
  // Not logged in: the request reaches no service and gets no answer.
  ASSERT_TRUE(a.send_frame(request("version", 1)));
  EXPECT_TRUE(core.proc.wait_log("app_server: bad login on connection"));
  EXPECT_FALSE(a.read_frame(300));
  ASSERT_TRUE(a.send_frame(login_payload("late", false, vsid_of("late"))));
  auto ready = a.read_frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(at(*ready, "signal"), "\"ready\"");
  expect_served(a, 2, "after a late login");
}

TEST(AppProtocol, TwentyFirstConnectionIsClosedAndAFreedSlotIsReused) {
  Core core;
  std::vector<Conn> held;
  held.push_back(core.logged_in("holder", true));
  for (int i = 1; i < 20; i++) {
    held.push_back(core.app());
    ASSERT_TRUE(held.back().hello());
  }
  expect_served(held[0], 1, "with 20 connections");  // all 20 have been accepted by now
  Conn extra = core.app();
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.closed_by_core());
  EXPECT_TRUE(core.proc.wait_log("No vacant app connection found!"));
  expect_served(held[0], 2, "after the refused connection");

  held.pop_back();  // frees one slot
  auto end = Clock::now() + std::chrono::seconds(10);
  bool served = false;
  while (!served && Clock::now() < end) {
    Conn again = core.app();
    if (again.login("newcomer", false)) {
      expect_served(again, 3, "in the freed slot");
      served = true;
    }
  }
  EXPECT_TRUE(served) << core.proc.log();
}

// Connections that end and new ones that arrive in the same pass of the loop: the ended ones give
// their slots back first, so a full set of reconnecting apps is never turned away.
TEST(AppProtocol, EndedConnectionsFreeTheirSlotsBeforeNewOnesAreAccepted) {
  Core core;
  std::vector<Conn> held;
  for (int i = 0; i < 20; i++) held.push_back(core.logged_in("app-" + std::to_string(i % 10), i == 0));
  expect_served(held[19], 1, "with 20 connections");
  // The core is stopped while every app leaves and one comes back, so it sees both at once.
  ASSERT_EQ(kill(core.proc.pid, SIGSTOP), 0);
  held.clear();
  Conn back = core.app();
  bool sent = back.ok() && back.hello() && back.send_frame(login_payload("back", true, vsid_of("back")));
  ASSERT_EQ(kill(core.proc.pid, SIGCONT), 0);
  ASSERT_TRUE(sent);
  auto ready = back.read_frame();
  ASSERT_TRUE(ready) << core.proc.log();
  EXPECT_EQ(at(*ready, "signal"), "\"ready\"");
  EXPECT_EQ(core.proc.log().find("No vacant app connection found!"), std::string::npos);
}

// ---- login rules ----

// A login the core cannot serve is logged and its connection closed, with no "ready": the app is
// not left waiting, and nothing more it sends is read.
TEST(AppLogin, RefusedLoginsAreLoggedAndClosed) {
  auto login_with = [](std::initializer_list<std::pair<std::string, cbor_item_t *>> fields) {
    return encode(Map(fields));
  };
  struct Case {
    const char *what;
    Bytes login;
    const char *log;  // nullptr: accepted
  };
  std::string n32(32, 'a'), n33(33, 'b'), n34(34, 'c');
  cbor_item_t *chunked = cbor_new_indefinite_bytestring();
  cbor_bytestring_add_chunk(chunked, cbor_move(Blob(vsid_of("chunked"))));
  const Case cases[] = {
      {"name of 32 bytes", login_payload(n32, false, vsid_of(n32)), nullptr},
      {"name of 33 bytes", login_payload(n33, false, vsid_of(n33)), "Service name too long"},
      {"name of 34 bytes", login_payload(n34, false, vsid_of(n34)), "Failed to extract service name"},
      {"no name", login_with({{"vsid", Blob(vsid_of("no-name"))}, {"protocols", Array({Text("test")})}}),
       "Cannot get service name"},
      {"name not text",
       login_with({{"vsid", Blob(vsid_of("num-name"))}, {"name", Uint(7)}, {"protocols", Array({Text("test")})}}),
       "Cannot get service name"},
      {"no protocols", login_with({{"vsid", Blob(vsid_of("no-protos"))}, {"name", Text("no-protos")}}),
       "Cannot get protocols array"},
      {"protocols not an array",
       login_with({{"vsid", Blob(vsid_of("text-protos"))}, {"name", Text("text-protos")}, {"protocols", Text("test")}}),
       "Cannot get protocols array"},
      {"vsid of 31 bytes",
       login_with({{"vsid", Blob(Bytes(31, 'v'))}, {"name", Text("short-vsid")}, {"protocols", Array({Text("test")})}}),
       "VSID format fail"},
      {"vsid in chunks",
       login_with({{"vsid", chunked}, {"name", Text("chunked")}, {"protocols", Array({Text("test")})}}),
       "Failed to extract VSID"},
  };
  Core core;
  for (const Case &c : cases) {
    Conn a = core.app();
    ASSERT_TRUE(a.hello()) << c.what;
    // The request after the login is never answered: the connection ends with the refusal.
    Bytes both = frame(c.login);
    Bytes then = frame(request("version", 1));
    both.insert(both.end(), then.begin(), then.end());
    ASSERT_TRUE(a.send_bytes(both)) << c.what;
    if (!c.log) {
      auto ready = a.read_frame();
      ASSERT_TRUE(ready) << c.what;
      EXPECT_EQ(at(*ready, "signal"), "\"ready\"") << c.what;
      EXPECT_TRUE(a.reply_to(1)) << c.what;
      continue;
    }
    EXPECT_TRUE(a.closed_by_core()) << c.what << "\n" << core.proc.log();
    EXPECT_TRUE(a.in.empty()) << c.what << ": " << diag(a.in);
    EXPECT_TRUE(core.proc.wait_log(c.log)) << c.what << "\n" << core.proc.log();
  }
}

// A connection whose login was refused, or that never logged in, must not act for the admin app
// whose vsid it claimed (or whose all-zero vsid it carries): the admin op behind it changes
// nothing, and the admin app receives nothing for it.
TEST(AppLogin, RefusedLoginThenAdminOpChangesNothing) {
  struct Case {
    const char *what;
    Bytes owner_vsid;
    bool send_login;
    std::function<Bytes(const Bytes &vsid)> login;
  };
  const Case cases[] = {
      {"name of 33 bytes", vsid_of("owner"), true,
       [](const Bytes &v) { return login_payload(std::string(33, 'o'), true, v); }},
      {"no name", vsid_of("owner"), true,
       [](const Bytes &v) {
         return encode(Map({{"vsid", Blob(v)}, {"protocols", Array({Text("test")})},
                            {"permissions", Map({{"admin", Bool(true)}})}}));
       }},
      {"no protocols", vsid_of("owner"), true,
       [](const Bytes &v) {
         return encode(Map({{"vsid", Blob(v)}, {"name", Text("owner")}, {"permissions", Map({{"admin", Bool(true)}})}}));
       }},
      {"no login, the owner's vsid all zero", Bytes(32, 0), false, nullptr},
  };
  for (const Case &c : cases) {
    Core core;
    Conn owner = core.app();
    ASSERT_TRUE(owner.login("owner", true, c.owner_vsid)) << c.what << core.proc.log();
    auto named = owner.call("host.setName", 1, 10000, Array({Text("before")}));
    ASSERT_TRUE(named && at(*named, "ack") == "1") << c.what;

    Conn intruder = core.app();
    ASSERT_TRUE(intruder.hello()) << c.what;
    Bytes bytes;
    if (c.send_login) bytes = frame(c.login(c.owner_vsid));
    Bytes op = frame(request("host.setName", 2, Array({Text("taken")})));
    bytes.insert(bytes.end(), op.begin(), op.end());
    ASSERT_TRUE(intruder.send_bytes(bytes)) << c.what;
    if (c.send_login) {
      EXPECT_TRUE(intruder.closed_by_core()) << c.what;
    }
    EXPECT_FALSE(intruder.read_frame(300)) << c.what;

    // The owner's next frame is the reply to its own next request: none came for the intruder's.
    ASSERT_TRUE(owner.send_frame(request("host.get", 3))) << c.what;
    auto got = owner.read_frame();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(at(*got, "ack"), "3") << c.what << ": the owner received a reply it never asked for";
    EXPECT_EQ(at(*got, "data.name"), "\"before\"") << c.what;
  }
}

TEST(AppLogin, FullRegistryAndEmptyNameCloseTheConnectionInsteadOfSendingReady) {
  Core core;
  std::vector<Conn> apps;
  for (int i = 0; i < 10; i++) apps.push_back(core.logged_in("app-" + std::to_string(i), i == 0));

  struct Case {
    std::string name;
    const char *log;
  };
  for (const Case &c : {Case{"one-too-many", "Service registry full (10 services)"},
                        Case{"", "Service name empty"}}) {
    Conn extra = core.app();
    ASSERT_TRUE(extra.hello());
    ASSERT_TRUE(extra.send_frame(login_payload(c.name, false, vsid_of(c.name.empty() ? "x" : c.name))));
    EXPECT_TRUE(extra.closed_by_core()) << c.log;
    EXPECT_TRUE(extra.in.empty()) << "no ready for a login that cannot be served: " << c.log;
    EXPECT_TRUE(core.proc.wait_log(c.log)) << core.proc.log();
  }
  expect_served(apps[9], 1, "registered apps keep working");

  apps.pop_back();  // a service leaves; its registry slot is free again
  auto end = Clock::now() + std::chrono::seconds(10);
  bool served = false;
  while (!served && Clock::now() < end) {
    Conn again = core.app();
    if (again.login("replacement", false)) {
      expect_served(again, 2, "after a service left");
      served = true;
    }
  }
  EXPECT_TRUE(served);
}

TEST(AppLogin, SecondConnectionOfTheSameAppGetsReadyAndItsEndKeepsTheService) {
  Core core;
  Conn first = core.logged_in("twice", true);
  {
    Conn second = core.logged_in("twice", true);
    EXPECT_TRUE(core.proc.wait_log("Service was already registered twice"));
    expect_served(second, 1, "second connection");
  }
  // The second connection ended; the app's service, shared with the first, stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_served(first, 2, "first connection after the second left");
}

// A connection whose login was refused claims the app's vsid: it must neither be served as that
// app nor keep the app's service alive once the app's own connection ends.
TEST(AppLogin, RefusedLoginNeitherSpeaksForTheAppNorOutlivesIt) {
  Core core;
  Conn watcher = core.logged_in("watcher", true);
  ASSERT_TRUE(watcher.send_frame(request("signals", 1)));
  ASSERT_TRUE(watcher.read_frame());
  auto owner = std::make_unique<Conn>(core.logged_in("owner", false));
  auto arrived = watcher.read_frame();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(at(*arrived, "data"), "[_ \"app\"]");

  Conn refused = core.app();
  ASSERT_TRUE(refused.hello());
  Bytes bytes = frame(encode(Map({{"vsid", Blob(vsid_of("owner"))}, {"protocols", Array({Text("test")})}})));
  Bytes then = frame(request("version", 2));
  bytes.insert(bytes.end(), then.begin(), then.end());
  ASSERT_TRUE(refused.send_bytes(bytes));
  EXPECT_TRUE(core.proc.wait_log("Cannot get service name"));
  EXPECT_TRUE(refused.closed_by_core());
  EXPECT_TRUE(refused.in.empty()) << "served as the app whose login it copied";
  expect_served(*owner, 3, "the app itself");

  owner.reset();
  auto departed = watcher.read_frame();
  ASSERT_TRUE(departed) << "the app's service outlived its connection\n" << core.proc.log();
  EXPECT_EQ(at(*departed, "data"), "[_ \"app\"]");
}

// A connection that claims an app's vsid where no login is read (past the first 4,096 bytes, no
// name) stays open: it must get nothing meant for that app, though it sits in an earlier slot, and
// must not keep the app's service once the app's own connection ends.
TEST(AppLogin, AClaimedButRefusedVsidGetsNothingAndDoesNotKeepTheAppOnline) {
  Core core;
  Conn watcher = core.logged_in("watcher", true);
  ASSERT_TRUE(watcher.send_frame(request("signals", 1)));
  ASSERT_TRUE(watcher.read_frame());
  Conn claimer = core.app();  // takes its slot before the app's own connection does
  ASSERT_TRUE(claimer.hello());
  auto owner = std::make_unique<Conn>(core.logged_in("owner", true));
  ASSERT_TRUE(owner->send_frame(request("signals", 2)));
  ASSERT_TRUE(owner->read_frame());
  ASSERT_TRUE(watcher.read_frame()) << "the owner's arrival";

  ASSERT_TRUE(claimer.send_frame(encode(Map({{"pad", Text(std::string(5000, 'p'))},
                                             {"vsid", Blob(vsid_of("owner"))},
                                             {"protocols", Array({Text("test")})}}))));
  // Something for the owner after the claim: the arrival of another admin app.
  Conn other = core.logged_in("other", true);
  auto heard = owner->read_frame();
  ASSERT_TRUE(heard) << core.proc.log();
  EXPECT_EQ(diag(*heard), "{_ \"data\":[_ \"app\"],\"sig\":2}");
  ASSERT_TRUE(watcher.read_frame()) << "the other app's arrival";
  EXPECT_FALSE(claimer.read_frame(300)) << "a frame meant for the owner reached the claiming connection";

  owner.reset();
  auto departed = watcher.read_frame();
  ASSERT_TRUE(departed) << "the owner's service outlived its connection\n" << core.proc.log();
  EXPECT_EQ(at(*departed, "data"), "[_ \"app\"]");
  auto listed = watcher.call("app.list", 3);
  ASSERT_TRUE(listed);
  EXPECT_NE(diag(*listed).find("\"name\":\"owner\",\"admin\":true,\"online\":false"), std::string::npos)
      << diag(*listed);
  EXPECT_FALSE(claimer.closed_by_core(200)) << "the claiming connection stays open";
}

// ---- apps of one protocol on this host ----

TEST(AppPeers, AppsOfOneProtocolSharingAnIdentityAreAnnouncedToEachOther) {
  Core core;
  Conn a = core.logged_in("peer-a", true);
  auto created = a.call("identity.create", 1, 10000, Array({Text("me")}));
  ASSERT_TRUE(created);
  std::string uid = at(*created, "data.uid");
  ASSERT_EQ(uid.size(), 67u) << diag(*created);
  auto host = a.call("host.get", 2);
  ASSERT_TRUE(host);
  std::string hid = at(*host, "data.hid");
  auto peer_frame = [&](const std::string &about, bool online) {
    return "{_ \"type\":\"peer\",\"peer\":{_ \"luid\":" + uid + ",\"ruid\":" + uid + ",\"rsid\":h'" +
           cbordiag::hex(vsid_of(about).data(), 32) + "',\"rhid\":" + hid + ",\"protocol\":\"test\",\"type\":\"N\"," +
           "\"online\":" + (online ? "true" : "false") + "}}";
  };

  // A non-admin app without granted identities is announced to nobody and told of nobody.
  Conn plain = core.logged_in("peer-plain", false);
  expect_served(plain, 1, "the plain app's ready handled");
  expect_nothing_before_reply(a, 3, "the plain app's arrival");
  {
    Conn b = core.logged_in("peer-b", true);
    auto to_a = a.read_frame();
    ASSERT_TRUE(to_a);
    EXPECT_EQ(diag(*to_a), peer_frame("peer-b", true));
    auto to_b = b.read_frame();
    ASSERT_TRUE(to_b);
    EXPECT_EQ(diag(*to_b), peer_frame("peer-a", true));
  }
  auto gone = a.read_frame();
  ASSERT_TRUE(gone);
  EXPECT_EQ(diag(*gone), peer_frame("peer-b", false));
  expect_nothing_before_reply(plain, 2, "the plain app, of peer-b");
}

// ---- apps that stop reading ----

TEST(AppWrites, AppThatStopsReadingIsDroppedAndTheCoreServesOthers) {
  Core core;
  Conn stuck = core.logged_in("stuck-app", true);
  Conn other = core.logged_in("other-app", false);
  // Requests without reading a single reply: past the high mark its requests are no longer read,
  // and once it took nothing for the spell it is closed, while the other app is served as ever.
  int flags = fcntl(stuck.fd, F_GETFL);
  fcntl(stuck.fd, F_SETFL, flags | O_NONBLOCK);
  Bytes one = frame(request("methods", 1));
  Bytes burst;
  for (int i = 0; i < 1000; i++) burst.insert(burst.end(), one.begin(), one.end());
  auto end = Clock::now() + std::chrono::seconds(APP_OUT_STALL_TICKS + 30);
  bool served_meanwhile = false;
  auto dropped = [&] { return core.proc.log().find("stopped reading") != std::string::npos; };
  while (Clock::now() < end && !dropped()) {
    size_t sent = 0;
    while (sent < burst.size() && Clock::now() < end && !dropped()) {
      ssize_t n = send(stuck.fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += (size_t)n;
      else if (n < 0 && errno != EAGAIN) break;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!served_meanwhile) {
      auto started = Clock::now();
      expect_served(other, 1, "while another app stopped reading");
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
      served_meanwhile = true;
    }
  }
  EXPECT_TRUE(core.proc.wait_log("stopped reading", 1000)) << core.proc.log();
  fcntl(stuck.fd, F_SETFL, flags);
  EXPECT_TRUE(stuck.closed_by_core(15000)) << "the stalled app is dropped";
  expect_served(other, 2, "after the stalled app was dropped");
}

/* An app dropped because it stopped reading while the core wrote to it for another app's request
 * goes at once, even when nothing else happens on the core afterwards: its connection is closed
 * and the admins hear it leave. */
TEST(AppWrites, AnAppDroppedForAStalledWriteLeavesWithoutWaitingForOtherTraffic) {
  Core core;
  /* The stuck app's slot comes first, so the pass that serves the admin has gone past it. */
  Conn stuck = core.logged_in("stuck-app", false);
  Conn admin = core.logged_in("admin-app", true);
  ASSERT_TRUE(admin.send_frame(request("signals", 5)));
  ASSERT_TRUE(admin.read_frame());
  auto host = admin.call("host.get", 6);
  ASSERT_TRUE(host);
  Bytes hid = cbordiag::raw_value(cbordiag::raw_value(*host, "data"), "hid");
  ASSERT_EQ(hid.size(), 34u);
  hid.erase(hid.begin(), hid.begin() + 2);
  /* Payloads for the stuck app through this host: past the high mark they are refused as busy, and
   * the app is closed once it took nothing for the spell. */
  Bytes payload((4 << 20) - 1024, 0x5a);
  cbor_item_t *peer = nullptr;
  uint64_t id = 10;
  int busy = 0;
  while (busy == 0 && id < 40) {
    peer = Map({{"luid", Blob(Bytes(32, 1))}, {"ruid", Blob(Bytes(32, 1))}, {"rhid", Blob(hid)},
                {"rsid", Blob(vsid_of("stuck-app"))}, {"protocol", Text("test")}});
    auto r = admin.call("peer.send", id++, 15000, Array({peer, Blob(payload)}));
    ASSERT_TRUE(r) << core.proc.log();
    busy += at(*r, "data.code") == "507";
  }
  EXPECT_EQ(busy, 1) << "the receiver's output never counted as full";
  EXPECT_EQ(core.proc.log().find("stopped reading"), std::string::npos) << "dropped before the spell";
  ASSERT_TRUE(core.proc.wait_log("stopped reading", (APP_OUT_STALL_TICKS + 10) * 1000)) << core.proc.log();
  auto gone = admin.read_frame(2000);
  ASSERT_TRUE(gone) << "the dropped app was not announced gone\n" << core.proc.log();
  EXPECT_EQ(diag(*gone), "{_ \"data\":[_ \"app\"],\"sig\":5}");
  EXPECT_TRUE(stuck.closed_by_core(2000));
}

// ---- stdio ----

TEST(AppStdio, StandardOutputCarriesOnlyFrames) {
  TempDir dir;
  CoreProc proc;
  proc.start(dir.path, {"-b", "-l", "-p", std::to_string(free_tcp_port()), "-t", "stdio"}, true);
  Conn app;  // reads the core's standard output, writes its standard input
  app.fd = proc.stdout_fd;
  auto write_all = [&](const Bytes &b) { return write(proc.stdin_fd, b.data(), b.size()) == (ssize_t)b.size(); };
  ASSERT_TRUE(write_all(Bytes{'V', '.', 0x2A}));
  ASSERT_TRUE(write_all(frame(login_payload("stdio-app", true, vsid_of("stdio-app")))));
  auto ready = app.read_frame();
  ASSERT_TRUE(ready) << proc.log();
  EXPECT_EQ(diag(*ready), "{_ \"type\":\"signal\",\"signal\":\"ready\"}");
  ASSERT_TRUE(write_all(frame(encode(Map({{"ready", Bool(true)}})))));
  ASSERT_TRUE(write_all(frame(request("version", 4))));
  auto r = app.read_frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(diag(*r), "{_ \"data\":\"332c\",\"ack\":4}");
  // The unknown op makes the core log a line; it must not land between the frames.
  ASSERT_TRUE(write_all(frame(request("nope", 5))));
  r = app.read_frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(at(*r, "err"), "5");
  ASSERT_TRUE(write_all(frame(request("version", 6))));
  r = app.read_frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(at(*r, "ack"), "6");
  EXPECT_TRUE(app.in.empty()) << "stray bytes on standard output";
  app.fd = -1;  // owned by proc

  std::string err = read_file(dir.file("core.err"));
  EXPECT_NE(err.find("App transport: stdio"), std::string::npos) << err;
  EXPECT_NE(err.find("does not contain op: nope"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir.file("core.out")), "");
  // End of standard input ends that app only; the core keeps running.
  close(proc.stdin_fd);
  proc.stdin_fd = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(proc.alive());
}

// ---- crash safety of the permission file ----

TEST(AppsFile, KillDuringSavesNeverLeavesAnUnreadableFile) {
  TempDir dir;
  std::string sock = dir.file("app.sock");
  std::mt19937 rng(12345);
  auto deadline = Clock::now() + std::chrono::seconds(15);
  // A loaded machine gets through fewer rounds and saves in that time: go on past the deadline
  // until there is enough to judge, within a generous limit.
  auto limit = Clock::now() + std::chrono::seconds(120);
  int rounds = 0;
  std::atomic<int> saves{0};
  while (rounds < 40 && (Clock::now() < deadline || rounds < 5 || saves.load() <= rounds) && Clock::now() < limit) {
    CoreProc proc;
    proc.start(dir.path, {"-b", "-l", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + sock});
    Conn admin = Conn::unix_path(sock);
    ASSERT_TRUE(admin.login("keeper", true)) << proc.log();
    // Every login with a new name or vsid rewrites the file; the kill lands somewhere in between.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; i++) {
        Conn c = Conn::unix_path(sock, 200);
        if (!c.ok() || !c.login("churn-" + std::to_string(rounds) + "-" + std::to_string(i % 7), false,
                                vsid_of("churn-" + std::to_string(i % 5))))
          return;
        saves++;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    proc.kill9();
    stop = true;
    writer.join();

    std::string file = read_file(dir.file("vorn_apps.db"));
    Bytes bytes(file.begin(), file.end());
    size_t consumed = 0;
    auto text = cbordiag::decode(bytes, &consumed);
    ASSERT_TRUE(text) << "round " << rounds << ": unreadable file of " << file.size() << " bytes";
    EXPECT_EQ(consumed, bytes.size()) << "round " << rounds << ": bytes after the map";
    EXPECT_NE(text->find("\"name\":\"keeper\",\"admin\":true"), std::string::npos) << *text;
    struct stat st;
    ASSERT_EQ(stat(dir.file("vorn_apps.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    rounds++;
  }
  EXPECT_GE(rounds, 5);
  EXPECT_GT(saves.load(), rounds) << "the kills should land while the file is being rewritten";
}


// ---- descriptors running out ----

// User plus system time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return ticks;
}

TEST(AppListeners, AcceptWithoutDescriptorsIsLoggedAndTheCoreServesOn) {
  struct Case {
    const char *name;
    int kind;  // 0 unix, 1 tcp, 2 legacy -a
    const char *line;
  };
  for (const Case &c : {Case{"unix", 0, "transport accept"}, Case{"tcp", 1, "transport accept"},
                        Case{"legacy", 2, "on accept"}}) {
    uint16_t legacy = free_tcp_port();
    Core core(c.kind == 2 ? std::vector<std::string>{"-a", std::to_string(legacy)} : std::vector<std::string>{},
              c.kind != 2);
    auto connect = [&] { return c.kind == 0 ? core.app() : Conn::tcp(c.kind == 1 ? core.tcp_port : legacy); };
    Conn first = connect();
    ASSERT_TRUE(first.login("first", true)) << c.name << core.proc.log();

    std::set<int> open_fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(core.proc.pid) + "/fd"))
      open_fds.insert(std::stoi(entry.path().filename().string()));
    int lowest_free = 0;
    while (open_fds.count(lowest_free)) lowest_free++;
    struct rlimit old_limit, tight;
    ASSERT_EQ(prlimit(core.proc.pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
    tight = old_limit;
    tight.rlim_cur = (rlim_t)lowest_free;
    ASSERT_EQ(prlimit(core.proc.pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    Conn waiting = connect();  // sits in the listener's queue
    ASSERT_TRUE(waiting.ok()) << c.name;
    ASSERT_TRUE(core.proc.wait_log(c.line)) << c.name << "\n" << core.proc.log();
    long before = cpu_ticks(core.proc.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_ticks(core.proc.pid) - before, sysconf(_SC_CLK_TCK) / 2) << c.name << ": busy loop while accept() fails";
    ASSERT_TRUE(core.proc.alive()) << c.name << "\n" << core.proc.log();
    expect_served(first, 1, c.name);

    // With descriptors back, the waiting app is taken in and logs in.
    ASSERT_EQ(prlimit(core.proc.pid, RLIMIT_NOFILE, &old_limit, nullptr), 0);
    EXPECT_TRUE(waiting.login("waiting", false)) << c.name << "\n" << core.proc.log();
    expect_served(waiting, 2, c.name);
  }
}

}  // namespace

}  // namespace app_protocol_test
