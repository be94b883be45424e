// What an application learns about its peers: the Peer record a core reports, the events the
// reader thread queues for the owner of a connection, and the text key that names a peer.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

// One service on one host of a remote identity, as seen by a local identity.
struct Peer {
  Bytes luid;
  Bytes ruid;
  Bytes rhid;
  Bytes rsid;
  std::string protocol;
  bool online = false;
  bool operator==(const Peer &) const = default;
};

struct PeerEvent {
  // The order is the numbering of the kinds.
  enum class Kind : uint8_t { Online, Offline, Frame, Disconnected, Reconnected };
  Kind kind = Kind::Disconnected;
  Peer peer;   // Online, Offline, Frame
  Bytes data;  // Frame
};

const char *peer_event_kind_name(PeerEvent::Kind kind);

// Two lowercase hex digits per byte.
std::string hex_encode(const Bytes &bytes);

// "luid>ruid@rhid/rsid/protocol" with the ids in hex; the online flag takes no part, so two
// reports about one service of one host name the same peer.
std::string peer_key(const Peer &peer);
// The same key written over `out`, whose room is kept: for a lookup per frame without an
// allocation per frame.
void peer_key_into(const Peer &peer, std::string &out);

// A core's peer map: byte-string ids of any length, a text protocol, an optional bool "online"
// (missing means false); tags are looked through, unknown keys skipped. A repeated field, a
// value of the wrong kind or a missing id or protocol is refused with the reason.
Result<Peer, std::string> peer_from_value(const CborItem &item);

}  // namespace vorn
