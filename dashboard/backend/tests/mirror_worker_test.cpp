// The identity mirror's thread against a scripted core: which signals bring a pass, that passes
// never overlap and none is merged away, that a signal sent during the start-up pass is not lost,
// how the thread ends; and, over a real core, that a signalled identity reaches the documents.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "dashboard/backend/mirror_worker.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/tests/support/mirror_fixture.hpp"

namespace vorn::dashboard {
namespace mirror_worker_test {

namespace {

using namespace vorn::test;
using namespace std::chrono_literals;

// A stand-in pass that counts, notices overlap, and holds the start-up pass until released.
class CountingPass {
 public:
  void operator()() {
    if (running_.exchange(true)) overlapped_ = true;
    std::unique_lock l(mu_);
    ++started_;
    cv_.notify_all();
    if (started_ == 1) cv_.wait(l, [&] { return released_; });
    l.unlock();
    running_ = false;
  }
  bool wait_started(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return started_ >= n; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
  std::atomic<bool> running_{false}, overlapped_{false};
};

TEST(MirrorWorker, EachIdentitySignalGetsItsOwnPassInTurn) {
  RecordingCore core;
  ASSERT_TRUE(core.kernel());
  core.stream("signals");
  CountingPass pass;
  DoubleReader worker(core, [&] { follow_identity_signals(*core.client(), std::ref(pass)); });

  // The start-up pass is held; the stream is already open, so what the core signals now counts.
  ASSERT_TRUE(pass.wait_started(1));
  ASSERT_TRUE(core.wait_open("signals", 1));
  const CborItem signals[] = {
      A({T("identity")}),
      A({T("identity.verify.request"), M({{T("id"), I(1)}})}),
      A({T("identityX")}),
      A({}),
      A({I(7)}),
      T("identity"),
      A({T("identity"), T("only the first element counts")}),
      A({T("Identity")}),
      A({T("identity")}),
  };
  for (const CborItem &s : signals) core.emit("signals", s);
  pass.release();

  ASSERT_TRUE(pass.wait_started(4));
  core.end_streams("signals");
  worker.join();  // the stream's end ends the loop, after every item before it
  EXPECT_EQ(pass.started(), 4);
  EXPECT_FALSE(pass.overlapped());
  EXPECT_EQ(core.count("signals"), 1u) << "one subscription, never renewed";
}

TEST(MirrorWorker, WithoutAStreamOnlyTheStartUpPassRuns) {
  struct Case {
    const char *what;
    bool hang_up_first;  // else the core refuses "signals"
  };
  for (const Case c : {Case{"the connection is already gone", true}, Case{"the core refuses the stream", false}}) {
    RecordingCore core;
    ASSERT_TRUE(core.kernel());
    auto client = core.client();
    if (c.hang_up_first) core.stop();
    int passes = 0;
    follow_identity_signals(*client, [&] { ++passes; });
    EXPECT_EQ(passes, 1) << c.what;
  }
}

// The real pass over a real core: an identity the core makes after start and then signals gets
// its document, written from the genesis the core keeps.
TEST(MirrorWorker, ASignalledIdentityIsMirrored) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  f.recorder->stream("signals");
  DoubleReader worker(*f.recorder, [&] { mirror_thread_main(MirrorWorker{f.ctx, f.recorder->client()}); });
  ASSERT_TRUE(f.recorder->wait_open("signals", 1));

  const Bytes uid = bytes_of(f.core_call("identity.create", A({T("bar")})).get("uid"));
  ASSERT_EQ(uid.size(), 32u);
  auto written = [&] { return rt::block_on(read_identity(f.ctx.rendered, uid)).has_value(); };
  f.recorder->emit("signals", A({T("identity")}));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(written());
}

}  // namespace
}  // namespace mirror_worker_test
}  // namespace vorn::dashboard
