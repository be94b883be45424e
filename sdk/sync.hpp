// Document sync between peers: the three methods a peer calls here, the pull that asks a peer
// for what is new, and the step that checks and stores each pulled edit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "sdk/rpc_server.hpp"
#include "sdk/signed_edit.hpp"
#include "sdk/sync_protocol.hpp"

namespace vorn {

// Largest encoded reply a method sends: a frame over 4 MiB never arrives, and the envelope and
// the core's wrapping need room beside it.
inline constexpr size_t MAX_SYNC_REPLY_BYTES = 3 * 1024 * 1024;
// Changes a discover reply carries, a run of equal receive times completed past it: a reply
// costs the server in proportion to its changes, and a catch-up's first one is to come at once.
inline constexpr size_t MAX_DISCOVER_REPLY_CHANGES = 1024;

// "document.discover", "document.pull" and "document.find" over the protocol's store, each
// answered from a task of the protocol's runtime; the requester is the peer of the request's
// session in `sessions`.
BuiltinDocumentMethods sync_document_methods(std::shared_ptr<SyncProtocol> sync,
                                             std::shared_ptr<SessionPeers> sessions);

// Builds the protocol and registers the built-ins with its three methods on the server.
std::shared_ptr<SyncProtocol> register_sync_methods(const RpcServer &server, DocumentStore store,
                                                    const SyncHooks &hooks, std::shared_ptr<SessionPeers> sessions);

// What became of one pulled edit.
enum class PulledEdit : uint8_t {
  Applied,   // stored here now
  Held,      // already here: its state or its log entry
  Skipped,   // a wrong hash, or a failure of the store no try cures
  Unrooted,  // refused: this store holds nothing of its root, which a fetch of it may bring
  Refused,   // refused by the store over what it holds now, which a fetch may complete
  Failed,    // the store, or the verifier it asked, failed in a way a later try may not
};

// One pulled edit's fate, with the store's reason when it refused it.
struct Pulled {
  PulledEdit kind = PulledEdit::Skipped;
  std::string refusal;  // the store's reason, or for a failure its words
  bool waits = false;   // refused over a state a later change may alter
};

// Checks the claimed hash, skips a state already stored, and hands the rest to the store's
// inject under the peer link's local identity; failures of the store get one line. For an edit
// already held, its root is rendered again when its rendered row fell behind.
rt::Task<Pulled> take_pulled_edit(std::shared_ptr<SyncProtocol> sync, SignedEdit edit, Bytes luid);
// The same for the edits of one reply, in reply order, stored in one commit: a stop before it
// keeps none of them. One answer per edit.
rt::Task<std::vector<Pulled>> take_pulled_edits(std::shared_ptr<SyncProtocol> sync, std::vector<SignedEdit> edits,
                                                Bytes luid);
// True only when the edit was stored now.
rt::Task<bool> inject_pulled_edit(std::shared_ptr<SyncProtocol> sync, SignedEdit edit, Bytes luid);

// Starts a pull from the peer unless one runs, which then makes one more pass. Any thread;
// never waits. A key with no record starts nothing.
void schedule_pull(std::shared_ptr<SyncProtocol> sync, std::string peer_key);

// Takes the kept changes a change of these roots here may release out of the waiting pool and
// offers them to the store again in a task of the protocol's runtime. The store calls it for
// every change it commits; any thread, never waits.
void release_waiting(std::shared_ptr<SyncProtocol> sync, const std::vector<Hash> &roots);

// Waits until no pull task runs. Records left in place let pulls go on making passes, so the
// caller removes them first.
void wait_pulls_ended(SyncProtocol &sync);

}  // namespace vorn
