/* The bytes a relayed connection's move to uTP puts on the wire, checked against the tests' own
 * sealing and hashing: the swap token and the last frame, and the IV the last frame uses up. */
#include <gtest/gtest.h>

#include <string.h>

#include "core/connection.h"
#include "core/ice.h"
#include "core/tests/peer_wire.h"

namespace ice_upgrade_wire_test {

namespace {

using peerwire::Bytes;

struct Keys {
  Bytes send_key, recv_key, send_iv;
};

vorn_context context_with(const Keys &k) {
  vorn_context c;
  memset(&c, 0, sizeof c);
  memcpy(c.send_key, k.send_key.data(), VORN_KEY_LEN);
  memcpy(c.receive_key, k.recv_key.data(), VORN_KEY_LEN);
  memcpy(c.send_iv, k.send_iv.data(), VORN_IV_LEN);
  return c;
}

Bytes filled(uint8_t start, uint8_t step, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(start + step * i);
  return b;
}

const std::vector<Keys> kCases = {
    {filled(0x00, 1, 16), filled(0x80, 3, 16), filled(0x10, 5, 12)},
    {Bytes(16, 0xff), Bytes(16, 0x00), Bytes(12, 0x00)},
    /* Equal keys make an all-zero mix: the token is still the hash's first bytes, never zero. */
    {Bytes(16, 0x5a), Bytes(16, 0x5a), {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(IceUpgradeWire, TokenIsTheHashOfTheXoredKeysAndBothSidesAgree) {
  for (size_t i = 0; i < kCases.size(); i++) {
    const Keys &k = kCases[i];
    Bytes mix(16);
    for (int j = 0; j < 16; j++) mix[j] = k.send_key[j] ^ k.recv_key[j];
    Bytes want = peerwire::sha256(mix);
    want.resize(ICE_TOKEN_LEN);

    vorn_context mine = context_with(k);
    uint8_t token[ICE_TOKEN_LEN];
    ice_upgrade_token(&mine, token);
    EXPECT_EQ(Bytes(token, token + ICE_TOKEN_LEN), want) << "case " << i;

    /* The peer holds the same keys the other way round. */
    vorn_context peer = context_with({k.recv_key, k.send_key, k.send_iv});
    uint8_t theirs[ICE_TOKEN_LEN];
    ice_upgrade_token(&peer, theirs);
    EXPECT_EQ(memcmp(token, theirs, ICE_TOKEN_LEN), 0) << "case " << i;
  }
}

TEST(IceUpgradeWire, LastFrameIsTheEmptyTagUnderTheCurrentSendIv) {
  for (size_t i = 0; i < kCases.size(); i++) {
    const Keys &k = kCases[i];
    peerwire::Session s;
    s.send_key = k.send_key;
    s.send_iv = k.send_iv;
    Bytes tag = s.seal({});
    Bytes want = {0x21, 0x00, 0x00, 0x00, 0x10};
    want.insert(want.end(), tag.begin(), tag.end());

    vorn_context c = context_with(k);
    uint8_t frame[ICE_LAST_FRAME_LEN];
    ASSERT_EQ(ice_upgrade_last_frame(&c, frame), 0);
    EXPECT_EQ(Bytes(frame, frame + ICE_LAST_FRAME_LEN), want) << "case " << i;

    /* Sent, it spends one nonce, as the receiver expects of any frame: the next frame seals under
     * the IV the test's session moved to. */
    frame_nonce_increment(c.send_iv);
    EXPECT_EQ(Bytes(c.send_iv, c.send_iv + VORN_IV_LEN), s.send_iv) << "case " << i;
  }
}

}  // namespace

}  // namespace ice_upgrade_wire_test
