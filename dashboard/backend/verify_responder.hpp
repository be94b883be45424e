// The verification responder's thread: the core's requests to check a signature by a signer it
// does not hold, answered from the rendered identity signers and the core's raw check.
#pragma once

#include <memory>

#include "document-store/persistence/render_sqlite.hpp"
#include "sdk/rpc.hpp"

namespace vorn::dashboard {

// What the thread holds for its life.
struct VerifyWorker {
  std::shared_ptr<RpcClient> core;  // the core connection's client, used without the kernel lock
  std::shared_ptr<RenderDb> rendered;
};

// Subscribes to the core's "signals" and answers every ["identity.verify.request", {id, uid,
// hash, sign, signerId, claim?}] whose entries are well formed with "identity.verify.response"
// [id, ok], one request at a time. The key is the "pubkey" of the first "identity_signers" row
// of uid (removed signers included) whose "signerId" is signerId's lowercase hex; ok is the
// core's "identity.verifyRaw" [key, hash, sign, claim], false without a key or a claim or when
// that call fails. Waits for the rendered database's lock, never holding it across a core call.
// Returns when the stream ends or cannot be opened. Blocks; never call it on a runtime thread.
void verify_thread_main(VerifyWorker worker);

}  // namespace vorn::dashboard
