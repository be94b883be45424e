// The identity mirror: one pass makes every own identity's "identity" document live and brings
// it up to what the core knows of its signers and hosts, makes a "contact" document for each
// core contact without one, then runs the follow-ups so that both sides settle.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "app-base/signal_bus.hpp"
#include "dashboard/backend/mirror_context.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

// One mirror_pass, blocking the calling thread: only from a thread outside the runtime (it
// throws std::logic_error on a runtime thread).
void run_mirror(MirrorContext ctx);

// mirror_identities, sync_contacts, then the follow-ups' three steps, all under the follow-ups'
// lock. No step's failure stops the next.
rt::Task<void> mirror_pass(MirrorContext ctx);

// A bus listener that, after each "document.changed", runs mirror_identities and the follow-ups:
// an own identity's document trashed, or its hosts or name edited here or by a pull, is made
// live and brought level with the core again at once, and an edit made here reaches the core
// without waiting for a pull or a core signal. Changes that come while a run waits for its turn
// share that run.
appbase::BusListener followups_on_change(MirrorContext ctx);

// For each own identity with a 32-byte uid: a document that is not live is brought back from
// the trash, else written anew from the genesis the core keeps, else asked of sync
// (update_pull_roots with the uid as root); a live one gets the core's signers (with their
// public keys) and hosts it lacks, this host, and names for unnamed hosts the core can name.
// Each addition is its own edit by the identity, replacing any entry of the same id; all are
// judged against the document as read before the first.
rt::Task<void> mirror_identities(MirrorContext ctx);

// For each own identity, a "contact" document for each core contact that has none of this
// owner's; a refusal is written to standard error and the rest go on.
rt::Task<void> sync_contacts(MirrorContext ctx);

// The "contactUid"s (compared form) of the rendered contacts whose "uid" is owner.
rt::Task<std::set<std::string>> owned_contact_ids(std::shared_ptr<RenderDb> db, Bytes owner);

// The entry's (key, value) pairs but "name", "hostId" and "host_id", in order.
CborMap host_entry_fields(const CborItem &entry);

}  // namespace vorn::dashboard
