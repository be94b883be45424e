// Each own identity's "pullRoots" document: the roots it wants its peers' copies of, grown one
// root at a time, each new root announced on the bus as "sync.trigger_pull".
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dashboard/backend/mirror_context.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

struct PullRoots {
  Bytes hash;                   // the rendered row's
  std::set<std::string> roots;  // lowercase hex; a root stored as text is taken as it is
};

// The first rendered "pullRoots" row whose "uid" is uid (as bytes or their hex text).
rt::Task<std::optional<PullRoots>> read_pull_roots(std::shared_ptr<RenderDb> db, Bytes uid);

// Adds root to uid's document, creating it (by uid, roots empty) when uid has none, then
// publishes "sync.trigger_pull" [uid]. A root already there writes and publishes nothing; any
// failure ends the call silently. Calls for one uid run one after another.
rt::Task<void> update_pull_roots(MirrorContext ctx, Bytes uid, Bytes root);

}  // namespace vorn::dashboard
