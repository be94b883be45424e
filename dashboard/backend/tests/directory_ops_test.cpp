// The seven directory operations as the page calls them, against the Python directory double
// and a scripted or a real core: argument refusals, the service's answers, signed publication
// and withdrawal checked by PyNaCl and cbor2, and where each failing step stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "dashboard/backend/directory_handlers.hpp"
#include "dashboard/backend/tests/support/directory_double.hpp"
#include "document-store/model/cbor.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/core_app.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::dashboard {
namespace directory_ops_test {

namespace {

using namespace vorn::test;
using namespace std::chrono_literals;

// Runs the operations through a real RPC server with both of their partners replaced or
// controlled: Page stands for the browser, DirectoryDouble for the service, and FakeCore or a
// CoreProcess for the core. A call on Page blocks until its final reply, so whenever the service
// has to answer, the call runs on a thread of its own and the test thread takes requests from the
// double and answers them. Results and values written by such threads are read only after a join.
// DirectoryServices holds the link and the core connection; the latter may be null for operations
// that do not sign.
CborItem B(Bytes b) { return CborItem::bytes(std::move(b)); }

// The page's side: the directory operations on a server of their own, each final reply as one
// line, "ok <item>" or "err <code> <msg>".
class Page {
 public:
  // The operations are registered before the session opens. The server shares the services with
  // the test, which keeps its own pointer to watch the link or reach the core lock.
  explicit Page(std::shared_ptr<const DirectoryServices> services) {
    register_directory_operations(server_, std::move(services));
    session_ = rpc_server_open_session(server_);
  }

  std::string call(const std::string &op, CborItem args, std::chrono::milliseconds limit = 20s) {
    // Ids start at 1 and are not reused, so a late reply to an earlier call cannot pass for this
    // one. The counter has no lock: a Page takes one call at a time.
    uint64_t id = ++next_id_;
    // May run on whichever thread finishes the operation, so it keeps a copy of the message under
    // the lock. It holds a pointer to the Page, which therefore has to outlive the operations it
    // started.
    MessageSink sink = [this](const CborItem &m) -> SendResult {
      std::lock_guard lock(mu_);
      replies_.push_back(m);
      cv_.notify_all();
      return {};
    };
    // The mutex must not be held here: an operation refused at once may reply on this very thread,
    // and the sink takes the same lock. Such a reply is not lost, since wait() searches the queue
    // before it sleeps.
    rpc_server_handle_message(server_, M({{T("op"), T(op)}, {T("args"), std::move(args)}, {T("id"), I(id)}}), sink,
                              session_);
    return wait(id, limit);
  }

 private:
  std::string wait(uint64_t id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // One fixed deadline for the whole wait, so replies to other ids wake the loop without
    // extending it.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        std::ostringstream os;
        // An ack or err field carries the id of the request it answers. Replies with another id
        // stay in the queue.
        if (const CborItem *a = it->get("ack"); a && a->as_integer() == id) {
          os << "ok ";
          print_item(*it->get("data"), os);
        } else if (const CborItem *e = it->get("err"); e && e->as_integer() == id) {
          const CborItem &data = *it->get("data");
          os << "err ";
          print_item(*data.get("code"), os);
          os << " " << data.get("msg")->as_text();
        } else {
          continue;
        }
        // The line is already in the stream, so the item can go. Erasing invalidates the iterator,
        // which is why the function returns straight after.
        replies_.erase(it);
        return os.str();
      }
      if (cv_.wait_until(lock, end) == std::cv_status::timeout) return "no reply";
    }
  }

  RpcServer server_ = rpc_server_new();
  uint64_t session_ = 0;
  uint64_t next_id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CborItem> replies_;
};

bool wait_connected(const DirectoryClient &c) {
  // At most 500 looks 10 ms apart, about five seconds; the flag's last state is the result.
  for (int i = 0; i < 500 && !c.connected->load(); i++) std::this_thread::sleep_for(10ms);
  return c.connected->load();
}

appbase::KernelHandle logged_in(FakeCore &core) {
  // The login is a dialogue, so the fake core's script has to be running and ready to accept it
  // before this is called.
  auto conn = app_from_fd(core.app_fd(), "dashboard", LoginOptions{{"test"}, true});
  EXPECT_TRUE(conn) << conn.error().display();
  // The failure is already reported above; callers assert on the null handle to stop their test.
  if (!conn) return nullptr;
  return std::make_shared<SharedApp>(std::move(*conn));
}

// Stands in where no real identity exists: the tests only check that it arrives unchanged.
const Bytes kUid(32, 0x11);

TEST(DirectoryOps, ArgumentsAreRefusedBeforeTheServiceOrTheCoreIsAsked) {
  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  FakeCore core;
  // Starts as true, so a script that fails at the login leaves the test failing instead of passing
  // for a core that was not asked.
  std::atomic<bool> core_asked{true};
  core.run([&](FakeCore &f) {
    if (f.accept_login()) core_asked = f.readable(2000);
  });
  auto services = std::make_shared<DirectoryServices>(DirectoryServices{start_directory_client(d.url()), logged_in(core)});
  ASSERT_TRUE(services->kernel);
  Page page(services);
  // Neither a service nor a core: an empty endpoint is not dialled, and the status has to be
  // answered all the same.
  Page unlinked(std::make_shared<DirectoryServices>(DirectoryServices{start_directory_client(""), nullptr}));
  EXPECT_EQ(unlinked.call("directory.status", A({})), "ok {\"connected\": false}");
  // The first case expects the status to be true, so the link has to be up before the table runs.
  ASSERT_TRUE(wait_connected(services->directory));

  // Code 400 marks arguments of the wrong form, checked from the first position on: the call with
  // a text uid and an entry without a cert is refused for the uid. A missing cert is a failure of
  // the operation itself, hence 500. A key "cert" made of bytes is not the text key and counts as
  // missing, and surplus arguments are ignored.
  const struct {
    const char *op;
    CborItem args;
    const char *want;
  } cases[] = {
      {"directory.status", A({T("ignored")}), "ok {\"connected\": true}"},
      {"directory.find", M({{T("search"), T("x")}}), "err 400 args must be an array"},
      {"directory.find", A({}), "err 400 missing arg 0 (search)"},
      {"directory.remove", A({B(Bytes{1})}), "err 400 arg 0 (id) must be a string"},
      {"directory.remove", A({}), "err 400 missing arg 0 (id)"},
      {"directory.publish", I(5), "err 400 args must be an array"},
      {"directory.publish", A({T("uid")}), "err 400 arg 0 (uid) must be bytes"},
      {"directory.unpublish", A({T("uid")}), "err 400 arg 0 (uid) must be bytes"},
      {"directory.unpublish", A({}), "err 400 missing arg 0 (uid)"},
      {"directory.friendRequest", A({B(kUid)}), "err 400 missing arg 1 (entry)"},
      {"directory.friendRequest", A({T("uid"), M({})}), "err 400 arg 0 (uid) must be bytes"},
      {"directory.friendRequest", A({B(kUid), M({{T("name"), T("Ada")}})}),
       "err 500 directory.friendRequest: entry: missing cert"},
      {"directory.friendRequest", A({B(kUid), M({{B(Bytes{'c', 'e', 'r', 't'}), B(Bytes{1})}})}),
       "err 500 directory.friendRequest: entry: missing cert"},
      {"directory.friendRequest", A({B(kUid), T("cert")}), "err 500 directory.friendRequest: entry: missing cert"},
  };
  for (const auto &c : cases) EXPECT_EQ(page.call(c.op, c.args), c.want) << c.op;
  // The script's thread writes the flag, so it has to end before the flag is read.
  core.join();
  EXPECT_FALSE(core_asked) << "the core was asked";
  EXPECT_FALSE(d.next_binary(100ms)) << "the service was asked";
}

TEST(DirectoryOps, ServiceRepliesPassThroughOrBecomeTheOpsErrors) {
  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  // No core connection: time, find and remove have to work without one.
  auto services = std::make_shared<DirectoryServices>(DirectoryServices{start_directory_client(d.url()), nullptr});
  Page page(services);
  ASSERT_TRUE(wait_connected(services->directory));

  // Time sends no arguments and find only its first, whatever the page passed. Remove answers true
  // and drops the service's data. The third case uses 2 to the power of 63, one more than a signed
  // 64-bit integer holds, though CBOR can carry it.
  const struct {
    const char *op;
    CborItem args;
    const char *sent;  // what the service is asked: op and args
    bool ok;
    CborItem data;  // the service's ack data, or its error's message (code 404)
    const char *want;
  } cases[] = {
      {"directory.time", A({I(1), I(2)}), "time []", true, I(1700000000123), "ok 1700000000123"},
      {"directory.time", A({}), "time []", true, T("soon"),
       "err 500 directory.time: decode: time: expected a 64-bit integer, got text"},
      {"directory.time", A({}), "time []", true, I(Int128(1) << 63),
       "err 500 directory.time: decode: time: expected a 64-bit integer, got integer"},
      {"directory.find", A({T("abc"), I(1)}), "directory.find [\"abc\"]", true, A({M({{T("cert"), B(Bytes{9})}})}),
       "ok [{\"cert\": h'1 bytes'}]"},
      {"directory.find", A({M({{T("uid"), B(kUid)}})}), "directory.find [{\"uid\": h'32 bytes'}]", true, A({}), "ok []"},
      {"directory.find", A({T("abc")}), "directory.find [\"abc\"]", false, T("nope"),
       "err 500 directory.find: rpc error 404: nope"},
      {"directory.remove", A({T("entry-1")}), "directory.remove [\"entry-1\"]", true, T("whatever"), "ok true"},
      {"directory.remove", A({T("entry-1")}), "directory.remove [\"entry-1\"]", false, T("gone"),
       "err 500 directory.remove: rpc error 404: gone"},
  };
  for (const auto &c : cases) {
    std::string got;
    // The call blocks until the service has answered, and it is this thread that answers.
    std::thread caller([&] { got = page.call(c.op, c.args); });
    auto req = d.next_request(5s);
    ASSERT_TRUE(req) << c.op;
    std::ostringstream sent;
    sent << req->get("op")->as_text() << " ";
    print_item(*req->get("args"), sent);
    EXPECT_EQ(sent.str(), c.sent);
    uint64_t id = static_cast<uint64_t>(req->get("id")->as_integer());
    // In the failing cases the data is the text of the error, so it is read as text only on that
    // branch.
    d.reply(c.ok ? ack(id, c.data) : err(id, 404, c.data.as_text()));
    // The other thread writes the result without a lock; the join makes it readable here.
    caller.join();
    EXPECT_EQ(got, c.want) << c.op;
  }
}

TEST(DirectoryOps, FailedStepsStopTheOperationWhereTheyHappen) {
  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  FakeCore core;
  // Written by the core's script and read only after the core has been joined.
  std::optional<CborItem> sign_request;
  core.run([&](FakeCore &f) {
    if (!f.accept_login()) return;
    sign_request = f.read_message();
    // A signature without the signer that made it.
    if (sign_request)
      f.send(ack(static_cast<uint64_t>(request_id(*sign_request)),
                 M({{T("uid"), B(kUid)}, {T("sign"), B(Bytes(64, 5))}})));
  });
  auto services = std::make_shared<DirectoryServices>(DirectoryServices{start_directory_client(d.url()), logged_in(core)});
  ASSERT_TRUE(services->kernel);
  Page page(services);
  ASSERT_TRUE(wait_connected(services->directory));

  std::string got;
  std::thread caller([&] { got = page.call("directory.unpublish", A({B(kUid)})); });
  auto time = d.next_request(5s);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->get("op")->as_text(), "time");
  // The service's time goes into the payload: 1234 is 0x04d2, the last two bytes of the expected
  // hex below.
  d.answer(*time, I(1234));
  caller.join();
  core.join();
  // The error names the operation and then the step that failed, here the reading of the core's
  // answer.
  EXPECT_EQ(got, "err 500 directory.unpublish: sign: missing signerId");
  ASSERT_TRUE(sign_request);
  EXPECT_EQ(sign_request->get("op")->as_text(), "identity.sign");
  const CborArray &args = sign_request->get("args")->as_array();
  // Exactly the uid and the payload; a third argument would be a claim.
  ASSERT_EQ(args.size(), 2u) << "a claim went with the payload";
  EXPECT_EQ(args[0], B(kUid));
  // {"op": "directory.unpublish", "timestamp": 1234}, written out by hand.
  EXPECT_EQ(to_hex(ByteView(args[1].as_bytes())),
            "a2626f70736469726563746f72792e756e7075626c6973686974696d657374616d701904d2");
  EXPECT_FALSE(d.next_request(300ms)) << "a withdrawal went out unsigned";

  // A core lock whose holder failed: nothing reaches the service either.
  EXPECT_THROW((void)services->kernel->with([](AppConnection &) -> int { throw std::runtime_error("holder fails"); }),
               std::runtime_error);
  // The exception left the lock poisoned for good, so each of the three operations fails on it.
  // One argument list suits them all: the map is metadata to publish, surplus to unpublish, and an
  // entry with a cert to friendRequest, which therefore gets past its argument check.
  for (const char *op : {"directory.publish", "directory.unpublish", "directory.friendRequest"}) {
    EXPECT_EQ(page.call(op, A({B(kUid), M({{T("cert"), B(Bytes{1})}})})), std::string("err 500 ") + op + ": app mutex poisoned");
  }
  // Not even the time was asked for, so the core lock is needed before the first request to the
  // service.
  EXPECT_FALSE(d.next_request(300ms));
}

TEST(DirectoryOps, TheOperationsExistOnlyBesideACoreConnection) {
  const char *saved = getenv("DIRECTORY");
  // Copied, as setenv on the next line may invalidate the pointer.
  std::string kept = saved ? saved : "";
  setenv("DIRECTORY", "", 1);  // an endpoint that is never dialled
  FakeCore core;
  // The login is all this core has to answer; the calls below are settled before anything would be
  // asked of it.
  core.run([](FakeCore &f) { (void)f.accept_login(); });
  appbase::AppServices with_core;
  with_core.kernel = logged_in(core);
  ASSERT_TRUE(with_core.kernel);
  core.join();
  // Answers that need no service: the status, and refusals of arguments that are no array.
  auto answers = [](const appbase::AppServices &services, std::vector<std::string> ops) {
    // A new server for each set of services, so operations registered in one run cannot answer in
    // the other.
    RpcServer server = rpc_server_new();
    start_directory(server, services);
    uint64_t session = rpc_server_open_session(server);
    Capture replies;
    for (const auto &op : ops)
      rpc_server_handle_message(server, M({{T("op"), T(op)}, {T("args"), T("not an array")}, {T("id"), I(1)}}),
                                replies.sink(), session);
    std::string lines;
    // The requests all carry id 1, so the lines are told apart by their order alone. A refusal
    // gives its message, a success its data.
    for (const CborItem &r : replies.take()) {
      std::ostringstream line;
      print_item(r.get("err") ? *r.get("data")->get("msg") : *r.get("data"), line);
      lines += line.str() + "\n";
    }
    return lines;
  };
  // Without a core even status, time and find are unknown, though they do not need it to do their
  // work.
  EXPECT_EQ(answers(appbase::AppServices{}, {"directory.status", "directory.time", "directory.find", "directory.publish",
                                             "directory.unpublish", "directory.remove", "directory.friendRequest"}),
            "\"No method found: directory.status\"\n\"No method found: directory.time\"\n"
            "\"No method found: directory.find\"\n\"No method found: directory.publish\"\n"
            "\"No method found: directory.unpublish\"\n\"No method found: directory.remove\"\n"
            "\"No method found: directory.friendRequest\"\n");
  // directory.time is not in this list, as it asks the service and none is dialled here.
  EXPECT_EQ(answers(with_core, {"directory.status", "directory.find", "directory.publish", "directory.unpublish",
                                "directory.remove", "directory.friendRequest"}),
            "{\"connected\": false}\n\"args must be an array\"\n\"args must be an array\"\n"
            "\"args must be an array\"\n\"args must be an array\"\n\"args must be an array\"\n");
  if (saved) setenv("DIRECTORY", kept.c_str(), 1);
  else unsetenv("DIRECTORY");
}

// The signed_request as cbor2 reads it: its keys in order, and its entries as our reader sees them.
struct SeenRequest {
  // Each key is followed by a space, the last one too.
  std::string keys;
  Bytes data, uid, signer_id, sign;
};

// The key order comes from cbor2, which shows a map as a list of key and value pairs; the values
// come from our own decoder. Both arguments have to be views of the same request.
SeenRequest seen(const nlohmann::json &cbor2_item, const CborItem &ours) {
  SeenRequest s;
  for (const auto &entry : cbor2_item["map"]) s.keys += entry[0].get<std::string>() + " ";
  s.data = bytes_of(ours.get("data"));
  s.uid = bytes_of(ours.get("uid"));
  s.signer_id = bytes_of(ours.get("signerId"));
  s.sign = bytes_of(ours.get("sign"));
  return s;
}

TEST(DirectoryOps, PublicationAndWithdrawalAreSignedByTheCore) {
  CoreProcess process;
  auto conn = process.start_and_connect("dashboard");
  ASSERT_TRUE(conn) << conn.error().display() << "\n" << process.log();
  auto kernel = std::make_shared<SharedApp>(std::move(*conn));
  auto ada = create_identity(*kernel, "Ada");
  ASSERT_TRUE(ada) << ada.error();
  // The export is fetched from the core directly, to compare with the data the operation signs on
  // its own.
  auto exported = kernel->with([&](AppConnection &c) { return rpc_call(c.client(), "identity.export", A({B(ada->uid)})); });
  // Two results lie inside each other: the outer one tells whether the core lock was had, the
  // inner one whether the call succeeded.
  ASSERT_TRUE(exported && *exported);
  const CborItem export_item = exported->value();
  // The signer id is the SHA-256 digest of the public key.
  const Bytes signer_id = sha256_digest(ByteView(ada->pubkey)).to_bytes();

  DirectoryDouble d;
  ASSERT_GT(d.port(), 0);
  auto services = std::make_shared<DirectoryServices>(DirectoryServices{start_directory_client(d.url()), kernel});
  Page page(services);
  ASSERT_TRUE(wait_connected(services->directory));

  const struct {
    const char *name;
    CborItem args;
    // nullopt means that no meta key is expected at all, while a CBOR null means a meta key whose
    // value is null.
    std::optional<CborItem> meta;
  } publications[] = {
      {"no meta", A({B(ada->uid)}), std::nullopt},
      {"meta", A({B(ada->uid), M({{T("bio"), T("hi")}})}), M({{T("bio"), T("hi")}})},
      {"null meta", A({B(ada->uid), CborItem::null()}), CborItem::null()},
  };
  // Raised before each use, so the rounds get 701, 702 and 703, and a time kept from an earlier
  // round would be noticed.
  int64_t t = 700;
  for (const auto &p : publications) {
    std::string got;
    std::thread caller([&] { got = page.call("directory.publish", p.args); });
    auto time = d.next_request(10s);
    ASSERT_TRUE(time) << p.name;
    EXPECT_EQ(time->get("op")->as_text(), "time") << p.name;
    d.answer(*time, I(++t));
    // The raw frame is kept because it carries the cbor2 reading; our own reading is decoded from
    // it next.
    auto frame = d.next_binary(5s);
    ASSERT_TRUE(frame) << p.name;
    auto req = DirectoryDouble::decoded(*frame);
    ASSERT_TRUE(req) << p.name;
    EXPECT_EQ(req->get("op")->as_text(), "directory.publish");
    const CborArray &args = req->get("args")->as_array();
    ASSERT_EQ(args.size(), 2u);
    // Entry 1 of the request's map is args, the next 1 picks its value, and 0 its first argument.
    SeenRequest s = seen(frame->body["item"]["map"][1][1][0], args[0]);
    EXPECT_EQ(s.keys, "data uid signerId sign ") << p.name;
    CborItem want_data = export_item;
    // The meta goes at the end of the exported map. The comparison is made on encoded bytes, so
    // its place counts as well as its value.
    if (p.meta) want_data.as_map().push_back({T("meta"), *p.meta});
    EXPECT_EQ(s.data, encode_cbor(want_data)) << p.name;
    EXPECT_EQ(s.uid, ada->uid);
    EXPECT_EQ(s.signer_id, signer_id);
    EXPECT_EQ(python_verdict(process.dir, ada->pubkey, s.data, {}, s.sign), "valid\n") << p.name;
    // The second argument is a byte string that holds CBOR of its own, so it has to be decoded
    // separately.
    auto stamp = decode_cbor(ByteView(args[1].as_bytes()));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, M({{T("uid"), B(ada->uid)}, {T("timestamp"), I(t)}})) << p.name;
    // Publishing hands the service's data on to the page; the withdrawal further down answers true
    // whatever the service says.
    d.answer(*req, M({{T("published"), T(p.name)}}));
    caller.join();
    EXPECT_EQ(got, std::string("ok {\"published\": \"") + p.name + "\"}");
  }

  std::string got;
  std::thread caller([&] { got = page.call("directory.unpublish", A({B(ada->uid)})); });
  auto time = d.next_request(5s);
  ASSERT_TRUE(time);
  // 778 is 0x030a, the last two bytes of the signed payload expected below.
  d.answer(*time, I(778));
  auto frame = d.next_binary(10s);
  ASSERT_TRUE(frame);
  auto req = DirectoryDouble::decoded(*frame);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->get("op")->as_text(), "directory.unpublish");
  const CborArray &args = req->get("args")->as_array();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], B(ada->uid));
  // The signed request is the second argument here, after the uid, hence the final index 1 where
  // publishing has 0.
  SeenRequest s = seen(frame->body["item"]["map"][1][1][1], args[1]);
  EXPECT_EQ(s.keys, "data uid signerId sign ");
  // {"op": "directory.unpublish", "timestamp": 778}
  EXPECT_EQ(to_hex(ByteView(s.data)), "a2626f70736469726563746f72792e756e7075626c6973686974696d657374616d7019030a");
  EXPECT_EQ(python_verdict(process.dir, ada->pubkey, s.data, {}, s.sign), "valid\n");
  d.answer(*req, T("anything"));
  caller.join();
  EXPECT_EQ(got, "ok true");

  // The entry's cert goes to the core as a CBOR map: the core reads the identity in it and finds
  // no host to reach; a byte-string cert is not a map to it. Its texts come back under the step's name.
  EXPECT_EQ(page.call("directory.friendRequest", A({B(ada->uid), M({{T("cert"), M({{T("data"), B(encode_cbor(export_item))}})}})})),
            "err 500 directory.friendRequest: contact.request.send: rpc error 351: No transports available.");
  // The operation's own check asks only for a cert to be present, so these two bytes get as far as
  // the core, and the refusal is the core's.
  EXPECT_EQ(page.call("directory.friendRequest", A({B(ada->uid), M({{T("cert"), B(Bytes{1, 2})}})})),
            "err 500 directory.friendRequest: contact.request.send: rpc error 345: Cert does not have { data: <Buffer> }.");
}

}  // namespace
}  // namespace directory_ops_test
}  // namespace vorn::dashboard
