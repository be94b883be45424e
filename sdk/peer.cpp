// Peer records read from the core's maps, their key text, and the names of event kinds.
#include "sdk/peer.hpp"

#include <array>
#include <string_view>

#include "document-store/model/cbor.hpp"

namespace vorn {
namespace {

// Checks a core's CBOR map field by field into a Peer, and writes a Peer back out as the text that
// indexes it. Both the map and its values pass through untagged, which follows nested tags down to
// the first untagged item, or to a tag holding none. The reference it returns points into the
// caller's item and lives only as long as that does.
const CborItem &untagged(const CborItem &item) {
  const CborItem *p = &item;
  while (p->is_tag() && p->as_tag().item) p = p->as_tag().item.get();
  return *p;
}

}  // namespace

const char *peer_event_kind_name(PeerEvent::Kind kind) {
  switch (kind) {
    case PeerEvent::Kind::Online: return "Online";
    case PeerEvent::Kind::Offline: return "Offline";
    case PeerEvent::Kind::Frame: return "Frame";
    case PeerEvent::Kind::Disconnected: return "Disconnected";
    case PeerEvent::Kind::Reconnected: return "Reconnected";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string hex_encode(const Bytes &bytes) { return to_hex(ByteView(bytes.data(), bytes.size())); }

std::string peer_key(const Peer &peer) {
  std::string key;
  peer_key_into(peer, key);
  return key;
}

// Written in place: the sync runner looks up a link for every frame a peer sends.
void peer_key_into(const Peer &peer, std::string &out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Bytes *ids[] = {&peer.luid, &peer.ruid, &peer.rhid, &peer.rsid};
  static constexpr char kAfter[] = {'>', '@', '/', '/'};
  // The size must match exactly what the loop writes, since it stores through a bare pointer: two
  // digits and one separator per id byte string, then the protocol. One-byte ids 11, 22, 40, 50
  // with "dashboard" give 4 * 3 + 9 = 21 characters, "11>22@40/50/dashboard".
  size_t size = peer.protocol.size();
  for (const Bytes *id : ids) size += 2 * id->size() + 1;
  out.resize(size);
  char *at = out.data();
  for (size_t i = 0; i < 4; ++i) {
    for (const uint8_t *p = ids[i]->data(), *end = p + ids[i]->size(); p < end; ++p) {
      *at++ = kDigits[*p >> 4];
      *at++ = kDigits[*p & 0x0f];
    }
    *at++ = kAfter[i];
  }
  peer.protocol.copy(at, peer.protocol.size());
}

Result<Peer, std::string> peer_from_value(const CborItem &item) {
  const CborItem &map = untagged(item);
  if (!map.is_map()) return fail(std::string("peer is not a map"));
  Peer peer;
  struct Field {
    std::string_view name;
    CborKind kind;
    bool seen = false;
  };
  // Positions matter: 0 to 3 pair with ids below, 4 is the protocol, and 5, "online", is last
  // because it alone may be missing.
  std::array<Field, 6> fields{{{"luid", CborKind::Bytes, false},
                               {"ruid", CborKind::Bytes, false},
                               {"rhid", CborKind::Bytes, false},
                               {"rsid", CborKind::Bytes, false},
                               {"protocol", CborKind::Text, false},
                               {"online", CborKind::Bool, false}}};
  Bytes *ids[4] = {&peer.luid, &peer.ruid, &peer.rhid, &peer.rsid};
  for (const CborEntry &e : map.as_map()) {
    if (!e.key.is_text()) continue;
    size_t i = 0;
    while (i < fields.size() && fields[i].name != e.key.as_text()) ++i;
    if (i == fields.size()) continue;
    Field &f = fields[i];
    const std::string name(f.name);
    // Refused even when both values agree, so the result never depends on entry order.
    if (f.seen) return fail("duplicate field " + name);
    f.seen = true;
    const CborItem &v = untagged(e.value);
    if (v.kind() != f.kind) return fail("field " + name + " is not " + kind_name(f.kind));
    if (i < 4) {
      *ids[i] = v.as_bytes();
    } else if (i == 4) {
      peer.protocol = v.as_text();
    } else {
      peer.online = v.as_bool();
    }
  }
  // Stops before "online", which keeps its default of false when absent.
  for (size_t i = 0; i < 5; ++i) {
    if (!fields[i].seen) return fail("missing field " + std::string(fields[i].name));
  }
  return peer;
}

}  // namespace vorn
