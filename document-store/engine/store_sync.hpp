// What a store offers a peer: the logged changes of the documents shared with it, of one
// document found by type and owner, and of one document with its visible descendants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document-store/engine/store.hpp"

namespace vorn {

// Who asks: the peer's identity (documents are shared with it) and the local identity it is
// connected through (only documents stored under that one are offered).
struct SyncRequester {
  Bytes ruid;
  Bytes luid;
};

// Every query below reads the log entries received strictly after `since`, ascending by
// received_at; any storage failure is the error and no partial list is returned.

// Documents whose "share" names the requester in "users", or that are its own ("self" with
// its uid or its root), live or trashed, that the store's share rules let it see; of one that
// named it and no longer does, the changes up to the one that took it out. Only the
// first entries are read, until their bytes pass `budget` (an entry larger than the budget on
// its own, which no reply carries, does not count) or `most` of them are taken, and never up to
// part of a run of equal receive times: the cost follows what a reply can carry, not how much
// is shared.
rt::Task<Result<std::vector<LogEntry>, StoreError>> discover_edits(DocumentStore store, SyncRequester who,
                                                                   uint64_t since, size_t budget = SIZE_MAX,
                                                                   size_t most = SIZE_MAX);

// The first document of the type and owner that the requester may see; nothing when none.
rt::Task<Result<std::vector<LogEntry>, StoreError>> find_edits(DocumentStore store, SyncRequester who,
                                                               std::string type, Bytes uid, uint64_t since);

struct PullFilter {
  std::optional<uint64_t> limit;    // the earliest received this many
  std::optional<std::string> type;  // only entries of this doc_type
};

// The root, when the requester may see it, with every live descendant it may see (the walk
// goes on through those it may not) and every trashed descendant it may see, reached through
// trashed parents too; and the deletions and restores of its ancestors stored under the
// requester's luid, which the root follows.
rt::Task<Result<std::vector<LogEntry>, StoreError>> pull_edits(DocumentStore store, SyncRequester who, Hash root,
                                                               uint64_t since, PullFilter filter);

}  // namespace vorn
