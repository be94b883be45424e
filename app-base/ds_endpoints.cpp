// The document write ops: argument readers, the four tasks, and the one order every
// successful write keeps (store call, "peer.notify", ack).
#include "app-base/ds_endpoints.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace vorn::appbase {

namespace {

using Handles = std::pair<std::shared_ptr<DocumentStore>, std::shared_ptr<SignalBus>>;

std::string at(size_t index) { return std::to_string(index); }

// The pointer leads into args, so args must outlive it; the tasks hold their args by value for
// that reason. With two arguments, index 2 answers "missing argument at index 2".
Result<const CborItem *, std::string> element(const CborItem &args, size_t index) {
  if (!args.is_array()) return fail("args must be an array (arg " + at(index) + ")");
  if (index >= args.as_array().size()) return fail("missing argument at index " + at(index));
  return &args.as_array()[index];
}

// Hands back a copy, so a caller may move the text on without touching args.
Result<std::string, std::string> arg_text(const CborItem &args, size_t index) {
  auto e = element(args, index);
  if (!e) return fail(std::move(e).error());
  if (!(*e)->is_text()) return fail("arg " + at(index) + ": expected text, got " + kind_name((*e)->kind()));
  return (*e)->as_text();
}

// The index only goes into the error text; the length check itself is left to Hash::from_bytes.
Result<Hash, std::string> hash_of(const Bytes &b, size_t index) {
  auto h = Hash::from_bytes(ByteView(b.data(), b.size()));
  if (!h) return fail("arg " + at(index) + ": hash must be 32 bytes, got " + std::to_string(b.size()));
  return *h;
}

// "@" and ":" stand for "$" and "." in keys a page writes.
std::string unescape_path(std::string key) {
  // Each character is replaced wherever it stands, so "a:b:@c" becomes "a.b.$c". There is no
  // escape: a path that comes through here holds neither "@" nor ":".
  for (char &c : key) {
    if (c == '@') c = '$';
    if (c == ':') c = '.';
  }
  return key;
}

// Call this only once the store call has succeeded, as the last step of a task. Publishing comes
// first, so the signal is already handed to the bus when the page gets its answer.
void announce_and_ack(SignalBus &bus, const RequestContext &ctx, CborItem value) {
  bus.publish("peer.notify", {});
  respond_ok(ctx, std::move(value));
}

// Keeps the order of the roots; no roots give an empty array, not null.
CborItem hash_list(const std::vector<Hash> &roots) {
  CborArray out;
  out.reserve(roots.size());
  for (const Hash &h : roots) out.push_back(h.to_cbor());
  return CborItem::array(std::move(out));
}

// A change too big for the peers a document is shared with is the caller's to make smaller
// (or to keep private): a client error.
int status_of(const StoreError &e) { return e.kind() == StoreError::Kind::TooLarge ? 413 : 500; }

// Parameters are taken by value because the task goes on after the handler that spawned it has
// returned; references would dangle at the first suspension. All readers run before the store is
// called, so a 400 means nothing was written.
rt::Task<void> add_task(Handles h, RequestContext ctx, CborItem args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) co_return respond_error(ctx, 400, std::move(uid).error());
  auto type = arg_text(args, 1);
  if (!type) co_return respond_error(ctx, 400, std::move(type).error());
  auto doc = arg_document(args);
  if (!doc) co_return respond_error(ctx, 400, std::move(doc).error());
  // The page names the owner only when the document does not.
  if (!doc_uid(*doc)) set_uid(*doc, *uid);
  // The uid is moved only here because set_uid above may still need it.
  auto made = co_await h.first->create_document(std::move(*doc), std::move(*type), std::move(*uid));
  if (!made) co_return respond_error(ctx, status_of(made.error()), "document.add: " + made.error().to_string());
  announce_and_ack(*h.second, ctx, made->to_cbor());
}

// Same shape as add_task, but the store's error is split further: a filter error gets its own
// status and text, and anything else goes through status_of.
rt::Task<void> edit_task(Handles h, RequestContext ctx, CborItem args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) co_return respond_error(ctx, 400, std::move(uid).error());
  auto filter = arg_edit_filter(args);
  if (!filter) co_return respond_error(ctx, 400, std::move(filter).error());
  auto update = arg_update(args);
  if (!update) co_return respond_error(ctx, 400, std::move(update).error());
  auto out = co_await h.first->edit_document(std::move(*uid), std::move(*filter), std::move(*update));
  if (!out) {
    const StoreError &e = out.error();
    if (e.kind() == StoreError::Kind::Filter) {
      // A mismatch means the filter was well formed but did not match, which the page can tell by
      // the 409. The other filter kinds are errors in the request itself, hence 400.
      const bool stale = e.filter().kind == FilterError::Kind::Mismatch;
      co_return respond_error(ctx, stale ? 409 : 400,
                              std::string("document.edit: ") + (stale ? "stale filter: " : "invalid filter: ") +
                                  e.filter().detail);
    }
    co_return respond_error(ctx, status_of(e), "document.edit: " + e.to_string());
  }
  announce_and_ack(*h.second, ctx, out->hash.to_cbor());
}

rt::Task<void> save_task(Handles h, RequestContext ctx, CborItem args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) co_return respond_error(ctx, 400, std::move(uid).error());
  auto hash = arg_hash32(args);
  if (!hash) co_return respond_error(ctx, 400, std::move(hash).error());
  auto doc = arg_document(args);
  if (!doc) co_return respond_error(ctx, 400, std::move(doc).error());
  // The result has two layers: the outer one fails with a store error, the inner one is empty when
  // there was nothing to write. Test the outer layer first.
  auto out = co_await h.first->save_document(std::move(*uid), *hash, std::move(*doc));
  if (!out) co_return respond_error(ctx, status_of(out.error()), "document.save: " + out.error().to_string());
  // Equal content wrote nothing, so there is nothing for peers to fetch.
  if (!*out) co_return respond_ok(ctx, CborItem::null());
  announce_and_ack(*h.second, ctx, (*out)->hash.to_cbor());
}

// The ack carries a list of hashes, where an edit or a save answers with one. A store failure is
// 500 whatever its kind, since status_of is not asked here.
rt::Task<void> delete_task(Handles h, RequestContext ctx, CborItem args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) co_return respond_error(ctx, 400, std::move(uid).error());
  auto hash = arg_hash32(args);
  if (!hash) co_return respond_error(ctx, 400, std::move(hash).error());
  auto roots = co_await h.first->remove_document(std::move(*uid), *hash);
  if (!roots) co_return respond_error(ctx, 500, "document.delete: " + roots.error().to_string());
  announce_and_ack(*h.second, ctx, hash_list(*roots));
}

using WriteTask = rt::Task<void> (*)(Handles, RequestContext, CborItem);

// Each request copies the handles into its task, so store and bus stay alive until that task ends,
// even if the handler is replaced meanwhile. Nothing here orders the spawned tasks among
// themselves: two writes can be in flight at once.
MethodHandler spawning(Handles handles, WriteTask task) {
  return [handles = std::move(handles), task](Request request, RequestContext ctx) {
    rt::spawn(task(handles, std::move(ctx), std::move(request.args)));
  };
}

}  // namespace

// Checks the kind only, so an empty byte string passes; length is the caller's concern.
Result<Bytes, std::string> arg_bytes(const CborItem &args, size_t index) {
  auto e = element(args, index);
  if (!e) return fail(std::move(e).error());
  if (!(*e)->is_bytes()) return fail("arg " + at(index) + ": expected bytes, got " + kind_name((*e)->kind()));
  return (*e)->as_bytes();
}

// Position 1 is fixed, as the ops keep the uid at 0. A 31-byte string passes arg_bytes and then
// fails with "arg 1: hash must be 32 bytes, got 31".
Result<Hash, std::string> arg_hash32(const CborItem &args) {
  auto b = arg_bytes(args, 1);
  if (!b) return fail(std::move(b).error());
  return hash_of(*b, 1);
}

// No kind check of its own: Document::from_item judges the item, and its error is put behind the
// argument's position.
Result<Document, std::string> arg_document(const CborItem &args) {
  auto e = element(args, 2);
  if (!e) return fail(std::move(e).error());
  auto doc = Document::from_item(**e);
  if (!doc) return fail("arg 2: document: " + doc.error().debug());
  return std::move(*doc);
}

// Both accepted forms end as equality predicates: bare hash bytes give the same filter as a map
// with a single "hash" entry. An empty map gives a filter without predicates, which is passed on
// to the store as it is.
Result<EditFilter, std::string> arg_edit_filter(const CborItem &args) {
  auto e = element(args, 1);
  if (!e) return fail(std::move(e).error());
  const CborItem &value = **e;
  EditFilter filter;
  if (value.is_bytes()) {
    auto h = hash_of(value.as_bytes(), 1);
    if (!h) return fail(std::move(h).error());
    filter.push_back(FilterPredicate::eq("hash", h->to_cbor()));
    return filter;
  }
  if (!value.is_map()) return fail("arg 1: expected filter object or hash bytes, got " + std::string(kind_name(value.kind())));
  for (const CborEntry &entry : value.as_map()) {
    if (!entry.key.is_text()) return fail(std::string("arg 1: filter keys must be strings"));
    // Unescaped before the comparison below, so "hash" is tested against the path the store will
    // see.
    std::string path = unescape_path(entry.key.as_text());
    if (path == "hash") {
      if (!entry.value.is_bytes())
        return fail("arg 1: filter.hash must be bytes, got " + std::string(kind_name(entry.value.kind())));
      // Going through Hash checks the length and gives the predicate the same CBOR form as the
      // bare hash above.
      auto h = hash_of(entry.value.as_bytes(), 1);
      if (!h) return fail(std::move(h).error());
      filter.push_back(FilterPredicate::eq("hash", h->to_cbor()));
    } else {
      // Other values are taken as they are, of whatever kind.
      filter.push_back(FilterPredicate::eq(std::move(path), entry.value));
    }
  }
  return filter;
}

// The item goes to parse_update whole; its error name and quoted detail make up the 400 text.
Result<Update, std::string> arg_update(const CborItem &args) {
  auto e = element(args, 2);
  if (!e) return fail(std::move(e).error());
  auto update = parse_update(**e);
  if (!update) return fail("update: " + std::string(update.error().debug_name()) + "(" + debug_quoted(update.error().detail) + ")");
  return std::move(*update);
}

void register_document_endpoints(const RpcServer &server, std::shared_ptr<DocumentStore> store,
                                 std::shared_ptr<SignalBus> bus) {
  // Store and bus are moved from here on, so use the handles below. Every registered handler keeps
  // its own copy of the pair.
  const Handles handles{std::move(store), std::move(bus)};
  rpc_server_register(server, "document.add", spawning(handles, add_task));
  rpc_server_register(server, "document.edit", spawning(handles, edit_task));
  rpc_server_register(server, "document.save", spawning(handles, save_task));
  rpc_server_register(server, "document.delete", spawning(handles, delete_task));
}

}  // namespace vorn::appbase
