/* The core's RPC layer: request parsing and dispatch, the four reply forms, cancels and the
 * client's routing of replies; every reply is read back with libcbor. */
#include "core/rpc.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/hooks.h"
#include "core/tests/cbor_diag.h"

namespace rpc_test {

namespace {

using Bytes = std::vector<unsigned char>;

// Replies as diagnostic text, in the order the server sent them. Tests compare the whole vector,
// so a reply too many fails as surely as one that is missing.
std::vector<std::string> g_replies;
std::string g_log;
// The pointers are borrowed from the server and stay in this vector after their request has ended.
// Read through one only while its request is open; comparing the address of an ended one is all
// that is left to do with it.
std::vector<rpc_server_request *> g_held;  // requests a handler kept open
int g_ended = 0;                           // end callbacks that ran

// Lines are appended to one string, so tests look for a part of the text and need no knowledge of
// how many lines were logged. A line over 1023 characters is cut here, while the returned length
// is the uncut one.
int capture_log(const char *format, va_list args) {
  char line[1024];
  int n = vsnprintf(line, sizeof line, format, args);
  g_log += line;
  return n;
}

// A reply that cannot be decoded becomes a marker text, so it shows up as a mismatch in the
// comparison instead of vanishing. In the decoded text, an underscore after an opening bracket
// marks an indefinite-length map or array.
int capture_send(rpc_server_request *, const uint8_t *bytes, size_t length) {
  auto diag = cbordiag::decode(Bytes(bytes, bytes + length));
  g_replies.push_back(diag ? *diag : "<undecodable>");
  return 0;
}

void *failing_malloc(size_t) { return nullptr; }

const uint8_t OK_ITEM[] = {0x81, 0x62, 'o', 'k'};  // ["ok"]

// Hands the handler's own args back as the reply data, so the reply shows exactly which bytes the
// dispatch passed in. The ack also ends the request.
int echo_handler(rpc_server_request *req, const uint8_t *args, size_t length) {
  return rpc_server_send_ack(req, args, length);
}
int stream_handler(rpc_server_request *req, const uint8_t *, size_t) {
  // Set before the item goes out, so the callback is in place even if the request were ended
  // during the send. It counts in a global, which the cancel case reads through an action step.
  req->on_end = [](rpc_server_request *) { g_ended++; };
  return rpc_server_send_sig(req, OK_ITEM, sizeof OK_ITEM);
}
// Sends nothing, so the request stays in the server's list until a later ack, a cancel or the
// destruction of the server removes it.
int hold_handler(rpc_server_request *req, const uint8_t *, size_t) {
  g_held.push_back(req);
  return 0;
}
// Null data with length 0 leaves the "data" key out altogether: the reply is just the ack with its
// id, not an ack with an empty array.
int bare_handler(rpc_server_request *req, const uint8_t *, size_t) { return rpc_server_send_ack(req, nullptr, 0); }
int finish_handler(rpc_server_request *req, const uint8_t *, size_t) { return rpc_server_send(req); }
int fail_handler(rpc_server_request *req, const uint8_t *, size_t) {
  return vorn_rpc_server_error(req, 404, "No such thing.");
}
int fail_long_handler(rpc_server_request *req, const uint8_t *, size_t) {
  return vorn_rpc_server_error(req, 500, std::string(300, 'x').c_str());
}
int fail_long_utf8_handler(rpc_server_request *req, const uint8_t *, size_t) {
  std::string msg;
  // A plain cut at 255 bytes would fall inside the 128th character, which takes bytes 255 and 256.
  // The expected message therefore ends after 127 characters, at 254 bytes.
  for (int i = 0; i < 150; i++) msg += "\xc3\xa9";  // 300 bytes of two-byte characters
  return vorn_rpc_server_error(req, 500, msg.c_str());
}

// These strings lie on both sides of the op length limit: 47 bytes pass and 48 are refused. They
// must be defined above g_records, whose initializer takes c_str() of two of them; globals in one
// source file are initialized in order of definition.
const std::string OP47(47, 'p');
const std::string OP48(48, 'q');
const std::string OP49(49, 'r');
const std::string OP300(300, 's');

void deny_echo(rpc_server_request *req, const char *op, const char *permission, const void *,
               rpc_acl_continuation next) {
  // The verdict goes to the continuation rather than being returned. It is true only for the
  // "call" permission on an op other than "echo", so "bare" is admitted and "echo" gets error 200.
  next(req, strcmp(permission, "call") == 0 && strcmp(op, "echo") != 0);
}

/* One message, built with the core's own writer (itself checked against libcbor). */
struct Msg {
  // An empty optional leaves its key out of the message, which is how cases express a missing id,
  // missing args or a message without an op.
  std::optional<std::string> op;
  std::optional<int64_t> id;
  std::optional<std::string> args_hex;  // raw "args" value
  std::optional<int64_t> end;
  std::optional<int64_t> op_int;        // an "op" that is not text
};

using cbordiag::from_hex;

// Writes the keys that are set in the order op, args, id, end. The 512 bytes must hold the longest
// op used here, 300 bytes, plus the other keys; a finish that returns 0 is reported as a test
// failure.
Bytes encode(const Msg &m) {
  uint8_t buffer[512];
  cbor_writer w;
  cbor_writer_init(&w, buffer, sizeof buffer);
  if (m.op) cbor_writer_put_string(&w, "op", m.op->c_str());
  if (m.op_int) cbor_writer_put_int64(&w, "op", *m.op_int);
  if (m.args_hex) {
    Bytes raw = from_hex(*m.args_hex);
    // The bytes go in unchecked, so a case can send args that are not an array, such as a map or a
    // text, and see how the server treats them.
    cbor_writer_put_raw(&w, "args", raw.data(), raw.size());
  }
  if (m.id) cbor_writer_put_int64(&w, "id", *m.id);
  if (m.end) cbor_writer_put_int64(&w, "end", *m.end);
  // Gives a message with neither op nor end a key that is not part of a request. With id 4 the
  // server receives x and id, and has to log and drop it.
  if (!m.op && !m.op_int && !m.end) cbor_writer_put_int(&w, "x", 1);
  size_t n = cbor_writer_finish(&w);
  EXPECT_NE(n, 0u);
  return Bytes(buffer, buffer + n);
}

// One step is either a message to receive or an action on the server. The runner tests the action
// first and otherwise dereferences msg, so a step without an action must carry a message.
struct Step {
  std::optional<Msg> msg;
  std::function<void(rpc_server *)> action;
};

// The braces fill Msg by position: op, id, args_hex, end, op_int. Reordering the fields of Msg
// would silently swap id and end, which have the same type.
Step send(const std::string &op, std::optional<int64_t> id, std::optional<std::string> args = std::nullopt) {
  return Step{Msg{op, id, args, std::nullopt, std::nullopt}, nullptr};
}
// Sets only the end field, so the message is a map with the single key "end" holding the id to
// cancel.
Step cancel(int64_t id) { return Step{Msg{std::nullopt, std::nullopt, std::nullopt, id, std::nullopt}, nullptr}; }
Step act(std::function<void(rpc_server *)> f) { return Step{std::nullopt, std::move(f)}; }

// Builds the expected error reply, with data ahead of the err key: code 8, message "x" and id "5"
// give data {code 8, msg x} followed by err 5. The message is pasted in without escaping, so it
// must not contain quotes or backslashes.
std::string err(int code, const std::string &msg, const std::string &id) {
  return "{_ \"data\":{_ \"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\"},\"err\":" + id + "}";
}

// The fields are filled by position in the case table. The log text comes last and defaults to
// null, so a case that does not check the log can leave it out.
struct RpcCase {
  const char *name;
  std::vector<Step> steps;
  std::vector<std::string> replies;
  std::vector<int32_t> open_ids;  // ids of the requests left open, in arrival order
  const char *log = nullptr;      // a text the log must contain
};

const char *const NOT_FOUND = "Command not found or permission denied.";

// Reusing an id within a case exposes leftovers: in "nope" 5, "hold" 5, cancel 5, a record kept
// for the unknown op would be the older one and take the cancel, leaving the hold open. Ids are
// echoed as the low 32 bits read as signed: 4294967295 comes back as -1, and 4294967297, which is
// 2^32 + 1, as 1.
std::vector<RpcCase> rpc_cases() {
  std::string long_utf8;
  for (int i = 0; i < 127; i++) long_utf8 += "\xc3\xa9";
  return {
      {"op of 47 bytes is looked up normally", {send(OP47, 1, "81 01")}, {"{_ \"data\":[1],\"ack\":1}"}, {}},
      {"op of 48 bytes is refused with 63", {send(OP48, 2)}, {err(63, "Op string is too long.", "2")}, {}},
      {"op of 49 bytes is refused with 63", {send(OP49, 3)}, {err(63, "Op string is too long.", "3")}, {}},
      {"op of 300 bytes is refused with 63", {send(OP300, 4)}, {err(63, "Op string is too long.", "4")}, {}},
      {"an over-long op leaves no request behind: a later cancel of its id reaches the held one",
       {send("hold", 6), send(OP49, 6), cancel(6)},
       {err(63, "Op string is too long.", "6"), "{_ \"fin\":6}"},
       {}},
      {"unknown op answers 8 and keeps nothing",
       {send("nope", 5), send("hold", 5), cancel(5)},
       {err(8, NOT_FOUND, "5"), "{_ \"fin\":5}"},
       {},
       "does not contain op: nope."},
      {"the four reply forms",
       {send("echo", 3, "82 01 61 61"), send("stream", 4), send("bare", 5), send("finish", 6), send("fail", 8)},
       {"{_ \"data\":[1,\"a\"],\"ack\":3}", "{_ \"data\":[\"ok\"],\"sig\":4}", "{_ \"ack\":5}", "{_ \"fin\":6}",
        err(404, "No such thing.", "8")},
       {4}},
      {"id 0 gets no ack and no fin", {send("echo", 0, "80"), send("bare", 0), send("finish", 0)}, {}, {}},
      {"id 0 gets sig items and errors",
       {send("stream", 0), send("fail", 0), send("nope", 0)},
       {"{_ \"data\":[\"ok\"],\"sig\":0}", err(404, "No such thing.", "0"), err(8, NOT_FOUND, "0")},
       {0}},
      {"a missing id counts as 0", {send("echo", std::nullopt, "80"), send("stream", std::nullopt)},
       {"{_ \"data\":[\"ok\"],\"sig\":0}"}, {0}},
      {"ids of 2^31 and more are echoed negative",
       {send("bare", 2147483648LL), send("bare", 4294967295LL), send("bare", 4294967297LL), send("bare", -7)},
       {"{_ \"ack\":-2147483648}", "{_ \"ack\":-1}", "{_ \"ack\":1}", "{_ \"ack\":-7}"},
       {}},
      {"a cancel ends only the older of two requests with its id",
       {send("hold", 7), send("hold", 7), cancel(7)},
       {"{_ \"fin\":7}"},
       {7}},
      {"a cancel runs the request's end callback",
       {send("stream", 9), cancel(9), cancel(9), act([](rpc_server *) { EXPECT_EQ(g_ended, 1); })},
       {"{_ \"data\":[\"ok\"],\"sig\":9}", "{_ \"fin\":9}"}, {}},
      {"a cancel for an unknown id is ignored", {send("hold", 1), cancel(2)}, {}, {1}},
      {"a cancel of an id 0 request removes it silently", {send("hold", 0), cancel(0)}, {}, {}},
      {"an op that is not text falls back to end",
       {send("hold", 3), Step{Msg{std::nullopt, std::nullopt, std::nullopt, 3, 12}, nullptr}},
       {"{_ \"fin\":3}"},
       {}},
      {"neither op nor end is logged and dropped",
       {Step{Msg{std::nullopt, 4, std::nullopt, std::nullopt, std::nullopt}, nullptr}},
       {},
       {},
       "core-from-app (no op or end)"},
      {"missing args reach the handler as an empty array", {send("echo", 1)}, {"{_ \"data\":[],\"ack\":1}"}, {}},
      {"args that are not an array count as empty", {send("echo", 1, "a1 61 61 01"), send("echo", 2, "61 61")},
       {"{_ \"data\":[],\"ack\":1}", "{_ \"data\":[],\"ack\":2}"}, {}},
      {"indefinite args are passed whole", {send("echo", 1, "9f 01 9f ff ff")},
       {"{_ \"data\":[_ 1,[_ ]],\"ack\":1}"}, {}},
      {"an error message of 256 bytes or more is cut and answered", {send("failLong", 9)},
       {err(500, std::string(255, 'x'), "9")}, {}, "Error message too long"},
      {"a cut message keeps whole UTF-8 characters", {send("failLongUtf8", 10)}, {err(500, long_utf8, "10")}, {}},
      {"no memory for a request answers 63",
       {act([](rpc_server *s) {
          // The failing allocator is in force for this one receive only. The error reply must
          // still go out with the right id although no request record could be allocated.
          vorn_set_malloc_hook(failing_malloc);
          // The temporary vector lives until the end of the full expression, so its data pointer
          // is valid throughout the call. The second encode of the same message supplies the
          // matching length.
          vorn_rpc_server_receive(s, nullptr, nullptr, encode(*send("echo", 11).msg).data(),
                                  encode(*send("echo", 11).msg).size());
          vorn_set_malloc_hook(malloc);
        })},
       {err(63, "rpc-server request memory full: core-from-app", "11")},
       {}},
      {"emit reaches every open request of that op",
       {send("stream", 1), send("hold", 2), send("stream", 3),
        act([](rpc_server *s) { rpc_server_emit_sig(s, "stream", OK_ITEM, sizeof OK_ITEM); })},
       {"{_ \"data\":[\"ok\"],\"sig\":1}", "{_ \"data\":[\"ok\"],\"sig\":3}", "{_ \"data\":[\"ok\"],\"sig\":1}",
        "{_ \"data\":[\"ok\"],\"sig\":3}"},
       {1, 2, 3}},
      {"the ACL hook refuses with 200 and admits the rest",
       {act([](rpc_server *s) { rpc_server_set_acl(s, deny_echo); }), send("echo", 1, "80"), send("bare", 2)},
       {err(200, "Permission denied.", "1"), "{_ \"ack\":2}"},
       {}},
      {"a request that is not CBOR is dropped",
       {act([](rpc_server *s) {
          // A map is opened and the key "op" is complete, but the value announces four bytes of
          // text and only one follows. The message ends in the middle of an item, and no reply may
          // come back.
          const uint8_t junk[] = {0xbf, 0x62, 'o', 'p', 0x64, 'e'};
          vorn_rpc_server_receive(s, nullptr, nullptr, junk, sizeof junk);
        })},
       {},
       {}},
  };
}

// Each test registers these same records with its own server. The 48-byte op is registered on
// purpose of the check: its refusal with 63 must come from the length rule, since a failed lookup
// would answer 8.
rpc_op_record g_records[] = {
    {"echo", nullptr, nullptr, echo_handler, nullptr},
    {"stream", nullptr, nullptr, stream_handler, nullptr},
    {"hold", nullptr, nullptr, hold_handler, nullptr},
    {"bare", nullptr, nullptr, bare_handler, nullptr},
    {"finish", nullptr, nullptr, finish_handler, nullptr},
    {"fail", nullptr, nullptr, fail_handler, nullptr},
    {"failLong", nullptr, nullptr, fail_long_handler, nullptr},
    {"failLongUtf8", nullptr, nullptr, fail_long_utf8_handler, nullptr},
    {OP47.c_str(), nullptr, nullptr, echo_handler, nullptr},
    {OP48.c_str(), nullptr, nullptr, echo_handler, nullptr},
};

class RpcTest : public ::testing::Test {
 protected:
  // The defaults go in first and the log hook after them, because installing the defaults is also
  // what TearDown uses to undo the capture. The client globals g_requests, g_deliveries and
  // g_client_to_cancel are not reset here; tests that use them do it themselves.
  void SetUp() override {
    vorn_hooks_install_defaults();
    vorn_set_log_hook(capture_log);
    g_replies.clear();
    g_log.clear();
    g_held.clear();
    g_ended = 0;
  }
  void TearDown() override { vorn_hooks_install_defaults(); }
};

TEST_F(RpcTest, ServerEdgeCases) {
  for (const RpcCase &c : rpc_cases()) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, not once per table row. Without this call, replies,
    // log text and the end count of one case would leak into the next.
    SetUp();
    rpc_server *server = rpc_server_create(nullptr, capture_send);
    ASSERT_NE(server, nullptr);
    rpc_server_set_name(server, "core-from-app");
    for (rpc_op_record &rec : g_records) rpc_server_add_op(server, &rec);
    for (const Step &step : c.steps) {
      if (step.action) {
        step.action(server);
      } else {
        Bytes bytes = encode(*step.msg);
        vorn_rpc_server_receive(server, nullptr, nullptr, bytes.data(), bytes.size());
      }
    }
    EXPECT_EQ(g_replies, c.replies);
    std::vector<int32_t> open;
    // The local numbers start at 1, so 0 is below the first of them. They must rise strictly along
    // the list, which shows arrival order even when two open requests share an id.
    uint32_t last_local = 0;
    for (rpc_server_request *r = server->requests; r; r = r->next) {
      open.push_back(r->id);
      EXPECT_GT(r->local, last_local) << "open requests keep their arrival order";
      last_local = r->local;
    }
    EXPECT_EQ(open, c.open_ids);
    if (c.log) {
      EXPECT_NE(g_log.find(c.log), std::string::npos) << g_log;
    }
    // Some cases end with requests still open, so this also covers destroying a server that has
    // them. The list has to be read before this point.
    rpc_server_destroy(server);
  }
}

TEST_F(RpcTest, CancelEndsTheOlderRequestAndKeepsTheNewer) {
  rpc_server *server = rpc_server_create(nullptr, capture_send);
  for (rpc_op_record &rec : g_records) rpc_server_add_op(server, &rec);
  for (int i = 0; i < 2; i++) {
    Bytes b = encode(*send("hold", 7).msg);
    vorn_rpc_server_receive(server, nullptr, nullptr, b.data(), b.size());
  }
  ASSERT_EQ(g_held.size(), 2u);
  // Both requests carry id 7, and only the local number tells them apart. It is checked before the
  // cancel, because the first record may not be read afterwards.
  EXPECT_EQ(g_held[0]->local, 1u);
  EXPECT_EQ(g_held[1]->local, 2u);
  rpc_server_request *newer = g_held[1];
  Bytes end = encode(*cancel(7).msg);
  vorn_rpc_server_receive(server, nullptr, nullptr, end.data(), end.size());
  ASSERT_EQ(server->requests, newer);
  // The survivor still answers normally.
  rpc_server_send_ack(newer, OK_ITEM, sizeof OK_ITEM);
  EXPECT_EQ(g_replies, (std::vector<std::string>{"{_ \"fin\":7}", "{_ \"data\":[\"ok\"],\"ack\":7}"}));
  EXPECT_EQ(server->requests, nullptr);
  rpc_server_destroy(server);
}

TEST_F(RpcTest, CancelReachesOnlyTheSendersOwnRequest) {
  rpc_server *server = rpc_server_create(nullptr, capture_send);
  for (rpc_op_record &rec : g_records) rpc_server_add_op(server, &rec);
  // Only the addresses of these variables matter: they stand for the sender that is passed to the
  // receive call.
  int app_a = 0, app_b = 0;
  Bytes hold = encode(*send("hold", 7).msg);
  vorn_rpc_server_receive(server, nullptr, &app_a, hold.data(), hold.size());
  vorn_rpc_server_receive(server, nullptr, &app_b, hold.data(), hold.size());
  ASSERT_EQ(g_held.size(), 2u);
  rpc_server_request *of_a = g_held[0];
  // B cancels its own 7; A's older request with the same id stays open.
  Bytes end = encode(*cancel(7).msg);
  // A's request is older, so a lookup by id alone would end that one. The cancel has to match the
  // sender as well, which leaves A's request as the only one in the list.
  vorn_rpc_server_receive(server, nullptr, &app_b, end.data(), end.size());
  ASSERT_EQ(server->requests, of_a);
  EXPECT_EQ(of_a->next, nullptr);
  EXPECT_EQ(g_replies, (std::vector<std::string>{"{_ \"fin\":7}"}));
  // A cancel from a sender with no such request ends nothing.
  int app_c = 0;
  vorn_rpc_server_receive(server, nullptr, &app_c, end.data(), end.size());
  EXPECT_EQ(server->requests, of_a);
  rpc_server_destroy(server);
}

TEST_F(RpcTest, DeferredHandlerReadsItsArgsAfterTheFrameIsGone) {
  rpc_server *server = rpc_server_create(nullptr, capture_send);
  for (rpc_op_record &rec : g_records) rpc_server_add_op(server, &rec);
  {
    Bytes b = encode(*send("hold", 1, "82 63 61 62 63 01").msg);
    vorn_rpc_server_receive(server, nullptr, nullptr, b.data(), b.size());
    // Overwriting the frame, and freeing it at the closing brace, makes args that still pointed
    // into it come out wrong. The reply below can read "abc" and 1 only from the request's own
    // copy.
    std::fill(b.begin(), b.end(), 0xff);
  }
  ASSERT_EQ(g_held.size(), 1u);
  // The data handed over belongs to the very request this ack ends, so the reply must be built
  // from the args before the record is given up.
  rpc_server_send_ack(g_held[0], g_held[0]->args, g_held[0]->args_length);
  EXPECT_EQ(g_replies, (std::vector<std::string>{"{_ \"data\":[\"abc\",1],\"ack\":1}"}));
  rpc_server_destroy(server);
}

/* "hold" with one byte string of `size` bytes of `fill` as its args. */
Bytes large_hold(int64_t id, size_t size, uint8_t fill) {
  // The head is six bytes: an array of one item, a byte string with a four-byte length, and that
  // length with its highest byte first. The args are therefore size + 6 bytes long. The 64 spare
  // bytes below make room for the op, the id and the keys.
  Bytes args = {0x81, 0x5a, (uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size};
  args.insert(args.end(), size, fill);
  Bytes b(args.size() + 64);
  cbor_writer w;
  cbor_writer_init(&w, b.data(), b.size());
  cbor_writer_put_string(&w, "op", "hold");
  cbor_writer_put_raw(&w, "args", args.data(), args.size());
  cbor_writer_put_int64(&w, "id", id);
  b.resize(cbor_writer_finish(&w));
  return b;
}

// Checks the length and then each byte after the six-byte head; the head itself is not compared. A
// neighbour's fill byte or a cut copy makes it false.
bool args_are(const rpc_server_request *req, size_t size, uint8_t fill) {
  if (req->args_length != size + 6) return false;
  for (size_t i = 6; i < req->args_length; i++)
    if (req->args[i] != fill) return false;
  return true;
}

/* Large requests take the record an ended large request left, never one still open, and each
 * reads its own args whole. */
TEST_F(RpcTest, LargeRequestsReuseTheRecordOfAnEndedOne) {
  rpc_server *server = rpc_server_create(nullptr, capture_send);
  for (rpc_op_record &rec : g_records) rpc_server_add_op(server, &rec);
  auto receive = [&](const Bytes &b) { vorn_rpc_server_receive(server, nullptr, nullptr, b.data(), b.size()); };
  // Both sizes are multiples of the keep threshold, and the smaller fits into a record that held
  // the bigger. The reuse thus also has to report the new, shorter length instead of the old one.
  const size_t big = 4 * RPC_ARGS_KEEP_MIN, smaller = 2 * RPC_ARGS_KEEP_MIN;
  receive(large_hold(1, big, 0x11));
  receive(large_hold(2, big, 0x22));
  ASSERT_EQ(g_held.size(), 2u);
  EXPECT_NE(g_held[0], g_held[1]);
  rpc_server_request *first = g_held[0];
  // Ending the first request leaves its record as the spare. From here on the pointer is used for
  // an address comparison only, until the third request occupies the record.
  rpc_server_send_ack(first, nullptr, 0);

  receive(large_hold(3, smaller, 0x33));
  ASSERT_EQ(g_held.size(), 3u);
  EXPECT_EQ(g_held[2], first) << "the ended request's record is taken again";
  EXPECT_TRUE(args_are(g_held[1], big, 0x22)) << "an open request keeps its args";
  EXPECT_TRUE(args_are(g_held[2], smaller, 0x33));
  EXPECT_EQ(g_held[2]->id, 3);

  receive(large_hold(4, big, 0x44)); /* no spare now: a record of its own */
  ASSERT_EQ(g_held.size(), 4u);
  EXPECT_NE(g_held[3], g_held[1]);
  EXPECT_NE(g_held[3], g_held[2]);
  EXPECT_TRUE(args_are(g_held[3], big, 0x44));
  EXPECT_TRUE(args_are(g_held[2], smaller, 0x33));
  // Starts at 1 because g_held[0] and g_held[2] are the same record by now; starting at 0 would
  // ack that one twice. With the earlier ack this makes the four replies counted below.
  for (int i = 1; i <= 3; i++) rpc_server_send_ack(g_held[(size_t)i], nullptr, 0);
  EXPECT_EQ(g_replies.size(), 4u);
  rpc_server_destroy(server); /* frees the spare (ASan sees no leak) */
}

/* A send function that fails the way a dying peer connection does: the connection closes
 * at once and its open requests are removed while the reply is still being sent. */
int g_closing_ended = 0;
// The reply is recorded before any request is removed, so each case can still compare what was
// sent. The -1 reports the send as failed.
int closing_send(rpc_server_request *req, const uint8_t *bytes, size_t length) {
  capture_send(req, bytes, length);
  while (req->server->requests) rpc_server_delete_request(req->server->requests);
  return -1;
}

TEST_F(RpcTest, ConnectionClosingDuringASend) {
  struct Case {
    const char *name;
    std::function<void(rpc_server_request *)> reply;
    const char *sent;
  } cases[] = {
      {"ack", [](rpc_server_request *r) { rpc_server_send_ack(r, OK_ITEM, sizeof OK_ITEM); }, "{_ \"data\":[\"ok\"],\"ack\":5}"},
      {"sig", [](rpc_server_request *r) { rpc_server_send_sig(r, OK_ITEM, sizeof OK_ITEM); }, "{_ \"data\":[\"ok\"],\"sig\":5}"},
      {"fin", [](rpc_server_request *r) { rpc_server_send(r); }, "{_ \"fin\":5}"},
      {"err", [](rpc_server_request *r) { vorn_rpc_server_error(r, 500, "gone"); }, "{_ \"data\":{_ \"code\":500,\"msg\":\"gone\"},\"err\":5}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_replies.clear();
    g_held.clear();
    rpc_server *server = rpc_server_create(nullptr, closing_send);
    for (rpc_op_record &rec : g_records) rpc_server_add_op(server, &rec);
    // Two requests are open, so the closing connection removes both the one being answered and a
    // bystander.
    for (int id : {5, 6}) {
      Bytes b = encode(*send("hold", id).msg);
      vorn_rpc_server_receive(server, nullptr, nullptr, b.data(), b.size());
    }
    ASSERT_EQ(g_held.size(), 2u);
    g_held[0]->on_end = [](rpc_server_request *) { g_closing_ended++; };
    g_closing_ended = 0;
    c.reply(g_held[0]);
    EXPECT_EQ(g_replies, std::vector<std::string>{c.sent});
    EXPECT_EQ(server->requests, nullptr);
    // An ack, fin or err ends its request after sending, but here the send has already removed it.
    // A second removal would bring the count to 2.
    EXPECT_EQ(g_closing_ended, 1) << "the end callback runs exactly once";
    rpc_server_destroy(server);
  }
}

TEST_F(RpcTest, ServerNameField) {
  rpc_server *server = rpc_server_create(nullptr, capture_send);
  rpc_server_set_name(server, "sixteen-chars-xy-and-more");
  // The name fills all 16 bytes of the field and leaves no terminator, so the string is built with
  // an explicit length. The shorter name set next must be terminated, or the tail of this one
  // would show up in the comparison.
  EXPECT_EQ(std::string(server->name, sizeof server->name), "sixteen-chars-xy");
  rpc_server_set_name(server, "c2c insecure");
  EXPECT_STREQ(server->name, "c2c insecure");
  rpc_server_destroy(server);
}

/* ------------------------------------------------------------ client */

std::vector<Bytes> g_requests;
struct Delivery {
  std::string form;
  std::optional<std::string> data;
  void *context;
};
std::vector<Delivery> g_deliveries;
// While set, record_callback cancels the entries of the context it was called for. It must be null
// again before the client it points to, a local of one test, goes out of scope.
rpc_client *g_client_to_cancel = nullptr;

int client_send(rpc_client_entry *, const uint8_t *bytes, size_t length) {
  g_requests.emplace_back(bytes, bytes + length);
  return -1;  // a failing send does not matter to the entry
}

void record_callback(rpc_client_entry *entry, struct vorn_context *, const uint8_t *reply, size_t length) {
  std::string form = entry->err ? "err" : entry->sig ? "sig" : entry->fin ? "fin" : "ack";
  cbor_reader r;
  cbor_value v;
  std::optional<std::string> data;
  if (cbor_reader_find(&r, reply, length, "data", &v) == 0) {
    // Measures the one encoded item, so that keys following "data" in the reply, such as the
    // server's own "ack", are not handed to the decoder.
    size_t n = cbor_encoded_length(v.ptr, (size_t)(v.end - v.ptr));
    data = cbordiag::decode(Bytes(v.ptr, v.ptr + n));
  }
  g_deliveries.push_back({form, data, entry->context});
  // Must stay the last statement: the cancel frees the entry being delivered, so nothing may read
  // from it afterwards.
  if (g_client_to_cancel) rpc_client_cancel_context(g_client_to_cancel, entry->context);
}

Bytes reply_hex(const char *hex) { return from_hex(hex); }

TEST_F(RpcTest, ClientRequestsAndReplies) {
  g_requests.clear();
  g_deliveries.clear();
  g_client_to_cancel = nullptr;
  rpc_client client;
  memset(&client, 0, sizeof client);  // a zeroed record: next id 0 counts as 1
  client.send = client_send;
  int ctx_a = 0, ctx_b = 0;

  rpc_client_entry *first = rpc_client_request(&client, "peers", nullptr, 0, record_callback, &ctx_a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 1u);
  const uint8_t args[] = {0x82, 0x01, 0x41, 0x00};
  rpc_client_entry *second = rpc_client_request(&client, "send", args, sizeof args, record_callback, &ctx_b);
  EXPECT_EQ(second->id, 2u);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(cbordiag::decode(g_requests[0]), "{_ \"op\":\"peers\",\"args\":[],\"id\":1}");
  EXPECT_EQ(cbordiag::decode(g_requests[1]), "{_ \"op\":\"send\",\"args\":[1,h'00'],\"id\":2}");

  EXPECT_EQ(rpc_client_request(&client, "x", nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(rpc_client_request(&client, nullptr, nullptr, 0, record_callback, nullptr), nullptr);
  EXPECT_EQ(rpc_client_find(&client, 3), nullptr) << "a refused request takes no entry";

  struct Reply {
    const char *hex;
    // What the receive returns: 0 when a callback got the reply, 1 when the id has no entry, -1
    // when the message has no reply key. The rows run in order on one client, so the second ack
    // for id 1 finds the entry gone.
    int result;
    const char *form;  // delivered form, or nullptr when nothing reaches a callback
    std::optional<std::string> data;
    bool open_after;   // entry 1 still open afterwards
  } replies[] = {
      {"a2 63 73 69 67 01 64 64 61 74 61 81 01", 0, "sig", "[1]", true},     // {"sig":1,"data":[1]}
      {"a1 63 73 69 67 09", 1, nullptr, std::nullopt, true},                  // unknown id: logged, dropped
      {"a1 63 66 69 6e 09", 1, nullptr, std::nullopt, true},                  // unknown fin: silent
      {"a1 61 78 01", -1, nullptr, std::nullopt, true},                       // no reply key at all
      {"a1 63 61 63 6b 01", 0, "ack", std::nullopt, false},                   // ack without data
      {"a1 63 61 63 6b 01", 1, nullptr, std::nullopt, false},                 // entry already gone
  };
  for (const Reply &r : replies) {
    SCOPED_TRACE(r.hex);
    g_deliveries.clear();
    Bytes b = reply_hex(r.hex);
    EXPECT_EQ(rpc_client_receive(&client, nullptr, b.data(), b.size()), r.result);
    if (r.form) {
      ASSERT_EQ(g_deliveries.size(), 1u);
      EXPECT_EQ(g_deliveries[0].form, r.form);
      EXPECT_EQ(g_deliveries[0].data, r.data);
      EXPECT_EQ(g_deliveries[0].context, &ctx_a);
    } else {
      EXPECT_TRUE(g_deliveries.empty());
    }
    EXPECT_EQ(rpc_client_find(&client, 1) != nullptr, r.open_after);
  }
  EXPECT_NE(g_log.find("No RPC entry for id 9"), std::string::npos);
  EXPECT_NE(g_log.find("RPC error: no ack, sig, err or fin"), std::string::npos);

  // An err removes the entry; the data carries code and message.
  g_deliveries.clear();
  Bytes e = reply_hex("a2 63 65 72 72 02 64 64 61 74 61 a2 64 63 6f 64 65 08 63 6d 73 67 61 6e");
  EXPECT_EQ(rpc_client_receive(&client, nullptr, e.data(), e.size()), 0);
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(g_deliveries[0].form, "err");
  EXPECT_EQ(g_deliveries[0].data, "{\"code\":8,\"msg\":\"n\"}");
  // The ack in the table removed entry 1 and this err removed entry 2, so the list is empty.
  EXPECT_EQ(client.entries, nullptr);
}

TEST_F(RpcTest, ClientIdsNeverUseZero) {
  g_requests.clear();
  rpc_client client;
  rpc_client_init(&client, "dir", nullptr, client_send);
  // Starts at the highest id, so the second request crosses the overflow: 4294967295 is followed
  // by 1, with 0 skipped.
  client.next_id = 0xffffffffu;
  int ctx = 0;
  rpc_client_entry *a = rpc_client_request(&client, "a", nullptr, 0, record_callback, &ctx);
  rpc_client_entry *b = rpc_client_request(&client, "b", nullptr, 0, record_callback, &ctx);
  EXPECT_EQ(a->id, 0xffffffffu);
  EXPECT_EQ(b->id, 1u);
  // The server echoes 2^32 - 1 as -1; the low 32 bits still find the entry.
  g_deliveries.clear();
  // The last byte is the CBOR encoding of -1, whose low 32 bits are 0xffffffff, the id of the
  // first request.
  Bytes ack = reply_hex("a1 63 61 63 6b 20");
  EXPECT_EQ(rpc_client_receive(&client, nullptr, ack.data(), ack.size()), 0);
  EXPECT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(rpc_client_find(&client, 0xffffffffu), nullptr);
  rpc_client_cancel_context(&client, &ctx);
  EXPECT_EQ(client.entries, nullptr);
}

TEST_F(RpcTest, CancelContextFreesWithoutCallingEvenFromACallback) {
  g_requests.clear();
  g_deliveries.clear();
  rpc_client client;
  rpc_client_init(&client, nullptr, nullptr, client_send);
  int conn_a = 0, conn_b = 0;
  rpc_client_request(&client, "a", nullptr, 0, record_callback, &conn_a);
  rpc_client_request(&client, "b", nullptr, 0, record_callback, &conn_b);
  rpc_client_request(&client, "c", nullptr, 0, record_callback, &conn_a);
  // The requests have ids 1, 2 and 3, and only 2 belongs to conn_b. It goes without a callback,
  // while 1 and 3 stay for the step below.
  rpc_client_cancel_context(&client, &conn_b);
  EXPECT_TRUE(g_deliveries.empty());
  EXPECT_EQ(rpc_client_find(&client, 2), nullptr);
  ASSERT_NE(rpc_client_find(&client, 1), nullptr);

  // A stream item whose callback tears the connection's entries down (the connection
  // closed): the entry being delivered and its sibling both go, with no use after free.
  g_client_to_cancel = &client;
  Bytes sig = reply_hex("a1 63 73 69 67 01");
  // The callback cancels conn_a while the receive is still handling entry 1, so entries 1 and 3
  // both go during the call. The one delivery counted below shows that cancelling calls no
  // callback for the sibling.
  EXPECT_EQ(rpc_client_receive(&client, nullptr, sig.data(), sig.size()), 0);
  g_client_to_cancel = nullptr;
  EXPECT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(client.entries, nullptr);
}

/* A client and a server joined back to back, as two cores are over a connection. */
rpc_server *g_peer_server = nullptr;
rpc_client *g_peer_client = nullptr;
// Everything runs nested in one call: a request reaches the handler, whose reply goes through
// to_client into the callback before rpc_client_request returns. The client must therefore have
// its entry in the list before it sends.
int to_server(rpc_client_entry *, const uint8_t *bytes, size_t length) {
  return vorn_rpc_server_receive(g_peer_server, nullptr, nullptr, bytes, length);
}
int to_client(rpc_server_request *, const uint8_t *bytes, size_t length) {
  return rpc_client_receive(g_peer_client, nullptr, bytes, length);
}

TEST_F(RpcTest, ClientAndServerBackToBack) {
  g_deliveries.clear();
  rpc_server *server = rpc_server_create(nullptr, to_client);
  for (rpc_op_record &rec : g_records) rpc_server_add_op(server, &rec);
  rpc_client client;
  rpc_client_init(&client, nullptr, nullptr, to_server);
  g_peer_server = server;
  g_peer_client = &client;
  int ctx = 0;
  const uint8_t args[] = {0x9f, 0x63, 'a', 'b', 'c', 0xff};
  rpc_client_request(&client, "echo", args, sizeof args, record_callback, &ctx);
  rpc_client_request(&client, "stream", nullptr, 0, record_callback, &ctx);
  rpc_client_request(&client, "nope", nullptr, 0, record_callback, &ctx);
  // Only the stream request is still open on the server; the echo was acked and "nope" was
  // refused. The emit adds the fourth delivery, after ack, sig and err.
  rpc_server_emit_sig(server, "stream", OK_ITEM, sizeof OK_ITEM);
  ASSERT_EQ(g_deliveries.size(), 4u);
  EXPECT_EQ(g_deliveries[0].form, "ack");
  EXPECT_EQ(g_deliveries[0].data, "[_ \"abc\"]");
  EXPECT_EQ(g_deliveries[1].form, "sig");
  EXPECT_EQ(g_deliveries[2].form, "err");
  EXPECT_EQ(g_deliveries[2].data, "{_ \"code\":8,\"msg\":\"Command not found or permission denied.\"}");
  EXPECT_EQ(g_deliveries[3].form, "sig");
  ASSERT_NE(rpc_client_find(&client, 2), nullptr) << "the stream stays open on both sides";
  ASSERT_NE(server->requests, nullptr);
  // The caller cancels: the server sends fin, which ends the client's entry.
  rpc_server_end_request(server, nullptr, nullptr, 2);
  EXPECT_EQ(g_deliveries.back().form, "fin");
  EXPECT_EQ(client.entries, nullptr);
  EXPECT_EQ(server->requests, nullptr);
  rpc_server_destroy(server);
}

}  // namespace

}  // namespace rpc_test
