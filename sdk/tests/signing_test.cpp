// sign and verify against a scripted core: what is asked of the core, how every kind of reply
// is read, failures as texts and log lines, the failed app mutex, and calls that queue on the
// mutex while the runtime's task thread stays free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "runtime/runtime.hpp"
#include "sdk/signing.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace signing_test {

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

CborItem B(Bytes b) { return CborItem::bytes(std::move(b)); }
// Two arguments mean a length and a fill byte, so B(64, 0x51) has the size of an Ed25519
// signature.
CborItem B(size_t n, uint8_t fill) { return CborItem::bytes(Bytes(n, fill)); }

// A core that logs the app in and answers every request with what the handler returns
// (given the request); a null from the handler hangs the socket up instead.
class ScriptedCore {
 public:
  using Handler = std::function<CborItem(FakeCore &, const CborItem &request)>;

  // Starts the script and then connects to it, so the login is answered by the script while
  // app_from_fd waits for it. If the connection fails, app stays null, and the tests check that
  // before they use it.
  explicit ScriptedCore(Handler handler) {
    // The script captures this, so the object must stay where it was built until the script has
    // ended.
    fake_.run([this, handler = std::move(handler)](FakeCore &f) {
      if (!f.accept_login()) return;
      while (auto m = f.read_message(30000)) {
        {
          // The request is stored before it is answered, so a test that has received its reply
          // will find the request in requests(). The lock ends before the handler runs; a handler
          // that waits does not block readers of the list.
          std::lock_guard l(mu_);
          requests_.push_back(*m);
        }
        CborItem reply = handler(f, *m);
        // This is a handler returning a bare null, not a reply that carries null:
        // acking(CborItem::null()) builds an ack message around it and is sent normally.
        if (reply.is_null()) {
          f.hang_up();
          return;
        }
        f.send(reply);
      }
    });
    auto conn = app_from_fd(fake_.app_fd(), "signing-test", LoginOptions{{}, true});
    if (conn) app = std::make_shared<SharedApp>(std::move(*conn));
  }
  // Members are destroyed in reverse order, so app would otherwise outlive fake_. The reset closes
  // the connection only if no test still holds a copy of the pointer.
  ~ScriptedCore() { app.reset(); }  // the core then reads end of stream and its script ends

  std::vector<CborItem> requests() {
    // Returns a copy made under the lock, because the script may still be appending.
    std::lock_guard l(mu_);
    return requests_;
  }

  std::shared_ptr<SharedApp> app;

 private:
  FakeCore fake_;
  std::mutex mu_;
  std::vector<CborItem> requests_;
};

// Answers every request with an ack of `data`.
ScriptedCore::Handler acking(CborItem data) {
  // The reply repeats the request's id, by which the connection matches it to the waiting call.
  // The data is captured by value, so one handler can be copied into several cores.
  return [data](FakeCore &, const CborItem &req) { return ack(static_cast<uint64_t>(request_id(req)), data); };
}
ScriptedCore::Handler erring(int code, std::string msg) {
  return [code, msg](FakeCore &, const CborItem &req) {
    return err(static_cast<uint64_t>(request_id(req)), code, msg);
  };
}

// Prints each byte field as its first four bytes and its length, for example 0a0a0a0a/32. An
// absent optional prints none, while an empty one prints /0, so the two cannot be confused.
std::string show(const Result<Signature, std::string> &r) {
  if (!r) return "error: " + r.error();
  std::ostringstream os;
  auto part = [](const Bytes &b) { return to_hex(ByteView(b)).substr(0, 8) + "/" + std::to_string(b.size()); };
  os << "uid=" << part(r->uid) << " signerId=" << (r->signer_id ? part(*r->signer_id) : "none") << " algo=" << r->algo
     << " sign=" << part(r->sign) << " claim=" << (r->claim ? part(*r->claim) : "none");
  return os.str();
}

// The three inputs have different fill bytes, and the claim another length, so arguments sent in
// the wrong order would fail the comparison.
const Bytes UID(32, 0x0a);
const Bytes DATA(32, 0xda);
const Bytes CLAIM{0xc1, 0xc2, 0xc3, 0xc4, 0xc5};

TEST(Sign, RepliesOfTheCore) {
  struct Case {
    const char *name;
    ScriptedCore::Handler core;
    std::string want;
  };
  // The algo and the claim in the result do not come from the reply: the first is ed25519 although
  // no reply names one, and the second is the caller's own. Entries of the wrong kind are passed
  // over as if absent, so a uid of 7 leaves the asked uid in place, and a sign given as text ends
  // in the missing error. With two sign entries the 2-byte later one wins, which also shows that
  // its length is not checked.
  const Case cases[] = {
      {"sign and signerId, no uid", acking(M({{T("sign"), B(64, 0x51)}, {T("signerId"), B(32, 0x5e)}})),
       "uid=0a0a0a0a/32 signerId=5e5e5e5e/32 algo=ed25519 sign=51515151/64 claim=c1c2c3c4/5"},
      {"uid of the reply replaces the asked one",
       acking(M({{T("uid"), B(32, 0x0b)}, {T("signerId"), B(32, 0x5e)}, {T("sign"), B(64, 0x51)}})),
       "uid=0b0b0b0b/32 signerId=5e5e5e5e/32 algo=ed25519 sign=51515151/64 claim=c1c2c3c4/5"},
      {"later entry wins, other kinds of entry ignored",
       acking(M({{T("sign"), B(64, 0x51)}, {I(1), B(3, 0)}, {T("signerId"), T("text id")}, {T("sign"), B(2, 0x52)},
                 {T("uid"), I(7)}})),
       "uid=0a0a0a0a/32 signerId=none algo=ed25519 sign=5252/2 claim=c1c2c3c4/5"},
      {"sign as text counts as missing", acking(M({{T("sign"), T("signature")}, {T("signerId"), B(32, 0x5e)}})),
       "error: identity.sign: missing `sign`"},
      {"empty map", acking(M({})), "error: identity.sign: missing `sign`"},
      {"array", acking(A({I(1), B({2})})),
       "error: identity.sign returned non-map: Array([Integer(Integer(1)), Bytes([2])])"},
      {"boolean", acking(CborItem::boolean(true)), "error: identity.sign returned non-map: Bool(true)"},
      {"error reply", erring(345, "No local signer for identity."),
       "error: identity.sign: rpc error 345: No local signer for identity."},
      {"core hangs up", [](FakeCore &, const CborItem &) { return CborItem::null(); },
       "error: identity.sign: disconnected from vorn-core"},
  };
  rt::Runtime runtime;
  for (const Case &c : cases) {
    // A fresh core for each row, since one of the handlers hangs up and leaves its connection
    // unusable.
    ScriptedCore core(c.core);
    ASSERT_TRUE(core.app) << c.name;
    auto r = runtime.block_on(sign(core.app, UID, DATA, CLAIM));
    EXPECT_EQ(show(r), c.want) << c.name;
    auto reqs = core.requests();
    // Exactly one request, also after an error or a hang-up: sign does not try again.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(*reqs[0].get("op"), T("identity.sign")) << c.name;
    // The order uid, data, claim is the contract with the core; the arguments carry no names.
    EXPECT_EQ(*reqs[0].get("args"), A({B(UID), B(DATA), B(CLAIM)})) << c.name;
  }
}

// An empty claim is a value of its own. It must not be sent as null, and the returned signature
// must hold an empty claim instead of none.
TEST(Sign, AnEmptyClaimIsSentAsEmptyBytesAndKept) {
  rt::Runtime runtime;
  ScriptedCore core(acking(M({{T("sign"), B(64, 1)}})));
  ASSERT_TRUE(core.app);
  auto r = runtime.block_on(sign(core.app, UID, DATA, {}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->claim.has_value());
  EXPECT_TRUE(r->claim->empty());
  EXPECT_EQ(*core.requests().at(0).get("args"), A({B(UID), B(DATA), B({})}));
}

// Only the boolean true counts as valid. Null, the number 1 and the text "true" all give false
// without a log line, so a loose conversion to bool would break these rows.
TEST(Verify, RepliesOfTheCore) {
  struct Case {
    const char *name;
    ScriptedCore::Handler core;
    bool want;
    std::string log;
    // An error reply still counts as a verdict of false, because the core was there and refused.
    // Only the hang-up leaves the question open.
    bool judged = true;  // the store's verifier has a verdict, not an error
  };
  // The default for judged holds in all rows but the last, where the free function returns false
  // and the store's verifier returns an error for the same event.
  const Case cases[] = {
      {"true", acking(CborItem::boolean(true)), true, ""},
      {"false", acking(CborItem::boolean(false)), false, ""},
      {"null: nobody could decide", acking(CborItem::null()), false, ""},
      {"1", acking(I(1)), false, ""},
      {"text true", acking(T("true")), false, ""},
      {"empty map", acking(M({})), false, ""},
      {"error reply", erring(345, "Invalid signerId: expected Buffer(32)."), false,
       "[vorn-verifier] verify failed: identity.verify: rpc error 345: Invalid signerId: expected Buffer(32).\n"},
      {"core hangs up", [](FakeCore &, const CborItem &) { return CborItem::null(); }, false,
       "[vorn-verifier] verify failed: identity.verify: disconnected from vorn-core\n", false},
  };
  rt::Runtime runtime;
  Signature s;
  s.uid = UID;
  s.signer_id = Bytes(32, 0x5e);
  s.sign = Bytes(64, 0x51);
  for (const Case &c : cases) {
    ScriptedCore core(c.core);
    ASSERT_TRUE(core.app) << c.name;
    testing::internal::CaptureStderr();
    bool got = runtime.block_on(verify(core.app, *Hash::from_bytes(ByteView(DATA)), s, CLAIM, {}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    // The free function folds failures into false, so the log is the only trace of why a call
    // failed.
    EXPECT_EQ(log, c.log) << c.name;

    // The first core may have hung up already, so the second check needs a connection of its own.
    ScriptedCore again(c.core);
    testing::internal::CaptureStderr();
    // The temporary verifier lives until the end of the full expression, and block_on has finished
    // by then. The log is captured only to keep it out of the test output; its text was checked
    // above.
    auto verdict = runtime.block_on(CoreVerifier(again.app).verify(UID, *Hash::from_bytes(ByteView(DATA)), s, CLAIM, {}));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(verdict.ok(), c.judged) << c.name;
    if (verdict) {
      EXPECT_EQ(*verdict, c.want) << c.name;
    }
  }
}

// The op and its arguments follow from the signature's uid and the hash alone; the
// signature's own claim and algo are never sent.
TEST(Verify, GenesisOrIdentitySignatureDecidesTheCall) {
  const Hash hash = *Hash::from_bytes(ByteView(DATA));
  const Bytes doc{0xa1, 0x61, 0x61, 0x01};
  // The algo and the claim inside the signature differ from what verify is given. If either were
  // sent, the comparison of the arguments would fail.
  auto with_uid = [](Bytes uid, std::optional<Bytes> signer) {
    Signature s;
    s.uid = std::move(uid);
    s.signer_id = std::move(signer);
    s.algo = "other";
    s.sign = Bytes(64, 0x51);
    s.claim = Bytes{9, 9, 9, 9, 9, 9};
    return s;
  };
  struct Case {
    const char *name;
    Signature signature;
    std::string op;
    CborItem args;
  };
  // The uid must equal the whole hash to count as a genesis: the 31-byte uid matches every byte it
  // has and still goes to identity.verify. That call always has five arguments, with null in the
  // fourth place when there is no signer. The genesis call sends the document in place of the hash
  // and leaves out uid and signer.
  const Case cases[] = {
      {"uid equal to the hash", with_uid(DATA, Bytes(32, 0x5e)), "identity.verifyGenesis",
       A({B(doc), B(64, 0x51), B(CLAIM)})},
      {"31-byte uid that starts the hash", with_uid(Bytes(31, 0xda), std::nullopt), "identity.verify",
       A({B(31, 0xda), B(DATA), B(64, 0x51), CborItem::null(), B(CLAIM)})},
      {"another identity with its signer", with_uid(UID, Bytes(32, 0x5e)), "identity.verify",
       A({B(UID), B(DATA), B(64, 0x51), B(32, 0x5e), B(CLAIM)})},
  };
  rt::Runtime runtime;
  for (const Case &c : cases) {
    // The reply is the same for every row, so only the request can tell the rows apart.
    ScriptedCore core(acking(CborItem::boolean(true)));
    ASSERT_TRUE(core.app) << c.name;
    EXPECT_TRUE(runtime.block_on(verify(core.app, hash, c.signature, CLAIM, doc))) << c.name;
    auto reqs = core.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(*reqs[0].get("op"), T(c.op)) << c.name;
    EXPECT_EQ(*reqs[0].get("args"), c.args) << c.name;
  }
}

// An exception thrown while the app mutex is held marks it as failed for good. Later calls must
// report that instead of using a connection that may have been left halfway through an exchange.
TEST(SigningMutex, AHolderThatThrewLeavesItFailedForSignAndVerify) {
  rt::Runtime runtime;
  ScriptedCore core(acking(CborItem::boolean(true)));
  ASSERT_TRUE(core.app);
  // The exception still reaches the caller of with; the failed mark comes on top of it.
  EXPECT_THROW((void)core.app->with([](AppConnection &) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);

  auto r = runtime.block_on(sign(core.app, UID, DATA, CLAIM));
  EXPECT_EQ(show(r), "error: app mutex poisoned");

  Signature s;
  s.uid = UID;
  s.signer_id = Bytes(32, 1);
  s.sign = Bytes(64, 2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runtime.block_on(verify(core.app, *Hash::from_bytes(ByteView(DATA)), s, CLAIM, {})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vorn-verifier] verify failed: app mutex poisoned\n");
  testing::internal::CaptureStderr();
  auto verdict = runtime.block_on(CoreVerifier(core.app).verify(UID, *Hash::from_bytes(ByteView(DATA)), s, CLAIM, {}));
  (void)testing::internal::GetCapturedStderr();
  // No verdict exists, so the store's verifier returns an error, as it does for a lost connection.
  // The free function above can only answer false.
  EXPECT_FALSE(verdict.ok()) << "nobody judged it";
  // The login is not recorded, so an empty list means that no call got as far as sending a
  // request.
  EXPECT_TRUE(core.requests().empty());
}

// Calls wait for the app mutex on the blocking pool: the core never sees a second request
// while one is unanswered, and the single task thread keeps running other tasks meanwhile.
TEST(SigningMutex, CallsQueueOnTheMutexWhileTheTaskThreadStaysFree) {
  // These flags are shared between the script of the core and the tasks of the runtime, hence the
  // atomics.
  std::atomic<bool> release{false};
  std::atomic<bool> released_by_task{false};
  std::atomic<int> overlaps{0};
  std::atomic<bool> first{true};
  ScriptedCore core([&](FakeCore &f, const CborItem &req) {
    // The first request is held until a task on the task thread releases it (5 s at most).
    if (first.exchange(false)) {
      // The time limit turns a blocked task thread into a failed check instead of a test that
      // hangs.
      auto end = Clock::now() + std::chrono::seconds(5);
      while (!release && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Records what ended the wait: true if the task set the flag, false if the five seconds ran
      // out.
      released_by_task = release.load();
    }
    // Looks for further input before answering. Anything readable at this point would be a second
    // request sent while this one is still open.
    if (f.readable(100)) ++overlaps;
    return ack(static_cast<uint64_t>(request_id(req)), M({{T("sign"), B(64, 1)}}));
  });
  ASSERT_TRUE(core.app);

  // A single task thread makes the test strict: if sign blocked it while waiting, no other task
  // could run and set the flag.
  rt::Runtime runtime(rt::Runtime::Options{1, 64, std::chrono::milliseconds(10000)});
  // This copy is declared after core and so is dropped before it, which lets the core's destructor
  // release the last reference and end the script.
  auto app = core.app;
  // A coroutine lambda reads its captures from the lambda object, so body has to be a named
  // variable that lives until block_on returns.
  auto body = [&release, app]() -> rt::Task<int> {
    std::vector<rt::JoinHandle<Result<Signature, std::string>>> calls;
    // All four calls are started before the first wait, so three of them queue behind the one the
    // core is holding.
    for (int i = 0; i < 4; ++i) calls.push_back(rt::spawn(sign(app, UID, DATA, CLAIM)));
    co_await rt::sleep_for(std::chrono::milliseconds(20));
    // Reached only if the task could resume after its sleep while the first call was still
    // unanswered.
    release = true;
    int ok = 0;
    for (auto &c : calls)
      if ((co_await c.join()).ok()) ++ok;
    co_return ok;
  };
  EXPECT_EQ(runtime.block_on(body()), 4);
  EXPECT_TRUE(released_by_task) << "the held call blocked the only task thread";
  EXPECT_EQ(overlaps, 0);
  // Together with the zero overlaps, this shows that all four calls reached the core, one after
  // another.
  EXPECT_EQ(core.requests().size(), 4u);
}

}  // namespace
}  // namespace signing_test
}  // namespace vorn
