// Pull roots: lookup, create, look up again, append. The per-owner lock spans the whole
// sequence, so overlapping first calls make one document between them.
#include "dashboard/backend/pull_roots.hpp"

#include <utility>
#include <vector>

#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"

namespace vorn::dashboard {

namespace {

// The owner goes in as bytes. read_pull_roots compares ids as hex text, which is how a later call
// finds this document again once it is rendered.
Document pull_roots_content(const Bytes &uid) {
  return Document(CborMap{
      {CborItem::text("uid"), CborItem::bytes(uid)},
      {CborItem::text("roots"), CborItem::array()},
      {CborItem::text("share"), cbor_text_map({{"self", CborItem::boolean(true)}})},
      {CborItem::text("write"), cbor_text_map({{"*", CborItem::text("uid")}})},
  });
}

}  // namespace

rt::Task<std::optional<PullRoots>> read_pull_roots(std::shared_ptr<RenderDb> db, Bytes uid) {
  const std::string owner = to_hex(ByteView(uid));
  std::vector<RenderedRow> rows = co_await read_rendered_rows(std::move(db), "SELECT hash, content FROM pullRoots");
  for (RenderedRow &row : rows) {
    auto content = display_reading(row.content);
    // An unreadable row is passed over rather than ending the search, so it cannot hide the
    // owner's row behind it.
    if (!content || !content->is_map()) continue;
    if (id_text(content->get("uid")) != owner) continue;
    PullRoots found{std::move(row.hash), {}};
    // A row with missing or non-array roots still counts as found, with an empty set, so
    // update_pull_roots appends to it and does not create a second document.
    if (const CborItem *roots = content->get("roots"); roots && roots->is_array()) {
      for (const CborItem &root : roots->as_array())
        if (auto hex = id_text(&root)) found.roots.insert(std::move(*hex));
    }
    co_return found;
  }
  co_return std::nullopt;
}

rt::Task<void> update_pull_roots(MirrorContext ctx, Bytes uid, Bytes root) {
  if (!ctx.services || !ctx.services->store) co_return;
  const DocumentStore &store = *ctx.services->store;
  // This pointer is declared before the guard and so destroyed after it: the mutex outlives its
  // own unlocking.
  std::shared_ptr<rt::AsyncMutex> owner_lock = ctx.locks->pull_roots.get(uid);
  rt::AsyncMutex::Guard held = co_await owner_lock->lock();

  Bytes hash;
  if (auto found = co_await read_pull_roots(ctx.rendered, uid)) {
    hash = std::move(found->hash);
  } else {
    auto made = co_await store.create_document(pull_roots_content(uid), "pullRoots", uid);
    if (!made) co_return;
    // The new document's hash comes straight from the store, so the append below does not depend
    // on its row having reached rendered.db.
    hash = made->to_bytes();
  }
  // Only a row that already lists root stops the call here. When no row is found, the append still
  // goes ahead with the hash in hand.
  auto again = co_await read_pull_roots(ctx.rendered, uid);
  if (again && again->roots.contains(to_hex(ByteView(root)))) co_return;
  if (hash.size() != 32) co_return;

  Update update = update_add_to_list(Update{}, "roots", CborItem::bytes(root));
  EditFilter filter{FilterPredicate::eq("hash", CborItem::bytes(std::move(hash)))};
  auto edited = co_await store.edit_document(uid, std::move(filter), std::move(update));
  if (!edited) co_return;
  // Reached only after a successful edit, so a failed append is not announced. It is the last use
  // of uid, hence the move.
  ctx.bus->publish("sync.trigger_pull", {CborItem::bytes(std::move(uid))});
}

}  // namespace vorn::dashboard
