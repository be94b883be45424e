// Contact requests whose texts no app could read, as an independent peer sends them to a real
// core, and the name each must be listed under once the core has mended it.
#pragma once

#include <string>
#include <vector>

#include "core/tests/peer_wire.h"

namespace vorn::test {

inline peerwire::Bytes nested_arrays(size_t depth) {
  peerwire::Bytes b(depth, 0x81);
  b.push_back(0x00);
  return b;
}

struct BadText {
  const char *what;
  std::string name, signer_name;
  peerwire::Bytes meta;
  const char *listed;  // the name the request is listed under, or "" when it is refused
};

inline const std::vector<BadText> &bad_texts() {
  static const std::vector<BadText> cases = {
      {"a name of stray bytes", "b\xff\xfe", "laptop", {0xa0}, "b??"},
      {"a signer's name of an overlong slash", "sam", "s\xc0\xaf", {0xa0}, "sam"},
      {"meta of stray bytes", "dan", "laptop", {0x63, 'b', 0xff, 0xfe}, ""},
      {"meta of 511 nested arrays", "eve", "laptop", nested_arrays(511), ""},
  };
  return cases;
}

// One request sent: who sent it, and the connection it waits on for the answer.
struct SentBadText {
  peerwire::Identity asker;
  peerwire::Stream stream;
  peerwire::Result result;
};

// Sends c's request from a fresh identity to uid, whose key is pk, on the core at port.
inline SentBadText send_bad_text(const BadText &c, uint16_t port, const peerwire::Bytes &uid, const peerwire::Bytes &pk) {
  SentBadText sent{peerwire::Identity::make(c.name), peerwire::Stream::connect_to(port), {}};
  peerwire::Cbor doc;
  doc.map(3).text("uid").bytes(sent.asker.uid).text("name").text(c.name).text("signers").array(1);
  doc.map(2).text("pubkey").bytes(sent.asker.pk).text("name").text(c.signer_name);
  sent.result = peerwire::ask_contact(sent.stream, sent.asker, uid, pk, doc.b, c.meta);
  return sent;
}

}  // namespace vorn::test
