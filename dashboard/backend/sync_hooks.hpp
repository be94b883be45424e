// The dashboard's hooks in the document sync runner: the roots a pull asks a peer for, read from
// the rendered database, and the follow-ups after a pull that stored something.
#pragma once

#include <functional>
#include <memory>

#include "document-store/persistence/render_sqlite.hpp"
#include "sdk/sync_protocol.hpp"

namespace vorn::dashboard {

// For a pull from a peer of local identity uid: every rendered identity's hash, then every
// contact's, then the roots of uid's "pullRoots" document (hex of either case), keeping those of
// exactly 32 bytes in that order, repeats included. It runs on a runtime thread, so it only
// tries the rendered database's lock: while anyone holds it the list is empty. A table that is
// missing or a value of the wrong kind empties only its own part.
RootsProvider sync_roots(std::shared_ptr<RenderDb> rendered);

// Calls hook after a pull that applied at least one edit; nothing after one that did not.
AfterPullHook sync_predicate(std::function<void()> hook);

}  // namespace vorn::dashboard
