/* Tokens and the engine's start: secrets that no one can know from the first second, tokens that
 * live through one rotation and no more, and a start that a failing hook leaves undone. */
#include <errno.h>

#include "core/dht/dht_internal.h"
#include "core/dht/tests/support/engine_harness.h"

namespace dhttest {
namespace tokens_test {

namespace {

class Tokens : public EngineTest {
 protected:
  Node a;
  Id hash;
  void SetUp() override {
    EngineTest::SetUp();
    a = node_at(own, 200);
    hash = id_with(own, {0x99});
  }
  std::string token_from_engine() {
    feed(query("get_peers", {{"id", a.id}, {"info_hash", hash}}, "gp"), a);
    Value m = take_answers().at(0).message();
    return m.find("r")->find("token")->bytes;
  }
  /* The error text of the answer, or "" for an ack. */
  std::string outcome(const std::string &datagram) {
    feed(datagram, a);
    auto sent = take_answers();
    if (sent.size() != 1) return std::to_string(sent.size()).append(" answers");
    Value m = sent[0].message();
    return m.find("e") ? m.find("e")->list.at(1).bytes : "";
  }
  std::string announce(const std::string &token) {
    return outcome(query(
        "announce_peer", {{"id", a.id}, {"info_hash", hash}, {"port", Value::number(6881)}, {"token", token}}, "ap"));
  }
  std::string put(const std::string &token) {
    return outcome(query("put_mutable",
                         {{"blob", "b"}, {"id", a.id}, {"seq", Value::number(1)}, {"target", hash}, {"token", token}},
                         "pm"));
  }
};

/* A previous secret that started all zero would make this token valid for up to 45 minutes. */
TEST_F(Tokens, RightAfterTheStartATokenOverAnAllZeroSecretIsRefused) {
  std::string forged = token_for(std::string(8, '\0'), a.ip, a.port);
  EXPECT_EQ(announce(forged), "Announce_peer with wrong token");
  EXPECT_EQ(put(forged), "Put_mutable with wrong token");
  EXPECT_EQ(dht_mutable_count(), 0);
  std::string real = token_from_engine();
  EXPECT_NE(real, forged);
  EXPECT_EQ(announce(real), "");
  EXPECT_EQ(put(real), "");
}

TEST_F(Tokens, ATokenIsTiedToTheAddressItWasHandedTo) {
  std::string token = token_from_engine();
  Node b = node_at(own, 201);
  feed(query("announce_peer", {{"id", b.id}, {"info_hash", hash}, {"port", Value::number(1)}, {"token", token}}, "ap"),
       b);
  Value m = take_answers().at(0).message();
  ASSERT_TRUE(m.find("e"));
  EXPECT_EQ(m.find("e")->list[1].bytes, "Announce_peer with wrong token");
}

/* Secrets rotate 900 to 2699 s apart; stepping 2700 s makes exactly one rotation each time. */
TEST_F(Tokens, ATokenHandedOutBeforeARotationPassesAfterItAndFailsAfterTheNext) {
  std::string token = token_from_engine();
  advance(2700);
  EXPECT_EQ(announce(token), "");
  std::string fresh = token_from_engine();
  EXPECT_NE(fresh, token);
  advance(2700);
  EXPECT_EQ(announce(token), "Announce_peer with wrong token");
  EXPECT_EQ(announce(fresh), "");
}

TEST_F(Tokens, ARotationWhoseRandomHookFailsKeepsBothSecretsAndTriesAgain) {
  std::string token = token_from_engine();
  world().random_fails = true;
  advance(2700);
  EXPECT_EQ(announce(token), "");
  world().random_fails = false;
  advance(1); /* rotates now: the token's secret becomes the previous one */
  EXPECT_EQ(announce(token), "");
  advance(2700);
  EXPECT_EQ(announce(token), "Announce_peer with wrong token");
}

TEST_F(Tokens, AFailingRandomHookFailsTheStartAndLeavesNothingBehind) {
  install_hooks();
  world().random_fails = true;
  errno = 0;
  EXPECT_EQ(dht_engine_init(4, -1, (const uint8_t *)own.data(), nullptr), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(world().random_calls, 1);
  time_t sleep;
  EXPECT_EQ(dht_engine_process(nullptr, 0, nullptr, 0, &sleep, nullptr, nullptr), -1) << "not started";
  EXPECT_EQ(dht_search_start((const uint8_t *)own.data(), 0, AF_INET, nullptr, nullptr), -1);
  world().random_fails = false;
  EXPECT_EQ(dht_engine_init(4, -1, (const uint8_t *)own.data(), nullptr), 1) << "a later start still works";
}

TEST_F(Tokens, AStartIsRefusedWhileRunningOrWithoutWhatItNeeds) {
  errno = 0;
  EXPECT_EQ(dht_engine_init(5, -1, (const uint8_t *)own.data(), nullptr), -1);
  EXPECT_EQ(errno, EBUSY);

  install_hooks();
  EXPECT_EQ(dht_engine_init(-1, -1, (const uint8_t *)own.data(), nullptr), -1) << "no socket";
  EXPECT_EQ(errno, EINVAL);
  dht_engine_hooks partial{};
  partial.now = [] { return (time_t)1; };
  dht_engine_set_hooks(&partial);
  EXPECT_EQ(dht_engine_init(4, -1, (const uint8_t *)own.data(), nullptr), -1) << "hooks missing";
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace tokens_test
}  // namespace dhttest
