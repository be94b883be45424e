// The inspector's reads: each op checks its hash and paging arguments, then reads through the
// store step by step; a write between the steps may show in some of them and not in others.
#include "app-base/debug_endpoints.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"

namespace vorn::appbase {

namespace {

using Store = std::shared_ptr<DocumentStore>;

// The page size when the request gives none or one that cannot be used.
constexpr uint64_t kDefaultLimit = 50;

// "debug.ds.get" names the length it refused; the history ops tell a missing hash apart.
enum class HashTexts { Get, History };

// Checks from the outside in: array, not empty, bytes, length. For a hash of 31 bytes, Get answers
// "hash must be 32 bytes, got 31" and History leaves out the number.
Result<Hash, std::string> hash_arg(const CborItem &args, HashTexts texts) {
  if (!args.is_array()) return fail(std::string("args must be array"));
  const CborArray &a = args.as_array();
  if (a.empty()) return fail(std::string(texts == HashTexts::Get ? "expected [hash: bytes]" : "missing [hash: bytes]"));
  if (!a[0].is_bytes()) return fail(std::string("expected [hash: bytes]"));
  auto h = Hash::from_bytes(ByteView(a[0].as_bytes()));
  if (!h) {
    if (texts == HashTexts::Get) return fail("hash must be 32 bytes, got " + std::to_string(a[0].as_bytes().size()));
    return fail(std::string("hash must be 32 bytes"));
  }
  return *h;
}

// An unsigned 64-bit integer at index, else the default: a page's -1 or "x" asks for nothing
// in particular.
uint64_t paging_arg(const CborItem &args, size_t index, uint64_t fallback) {
  // Relies on hash_arg having accepted args as an array, so history_args must call that first.
  const CborArray &a = args.as_array();
  if (index >= a.size() || !a[index].is_integer()) return fallback;
  // CBOR integers run from -2^64 to 2^64-1, which no 64-bit type covers, so the range is checked
  // in 128 bits. 18446744073709551615 is still taken; -1 gives the fallback.
  const Int128 v = a[index].as_integer();
  if (v < 0 || v > Int128(std::numeric_limits<uint64_t>::max())) return fallback;
  return static_cast<uint64_t>(v);
}

// The arguments [hash, limit, offset] after checking, with the last two optional.
struct HistoryArgs {
  Hash hash;
  uint64_t limit = kDefaultLimit;
  uint64_t offset = 0;
};

Result<HistoryArgs, std::string> history_args(const CborItem &args) {
  auto h = hash_arg(args, HashTexts::History);
  if (!h) return fail(std::move(h).error());
  // [h] gives limit 50 and offset 0, and [h, "x", 20] gives 50 and 20: a bad limit does not spoil
  // the offset. Only the hash can make this fail; a large limit is passed on as it is.
  return HistoryArgs{*h, paging_arg(args, 1, kDefaultLimit), paging_arg(args, 2, 0)};
}

CborItem signature_record(const Signature &s) {
  std::vector<std::pair<std::string, CborItem>> e{
      {"uid", CborItem::bytes(s.uid)}, {"sign", CborItem::bytes(s.sign)}, {"algo", CborItem::text(s.algo)}};
  // Optional parts are left out when absent, not written as null.
  if (s.signer_id) e.emplace_back("signerId", CborItem::bytes(*s.signer_id));
  if (s.claim) e.emplace_back("claim", CborItem::bytes(*s.claim));
  return cbor_text_map(std::move(e));
}

// Turns a missing field into CBOR null, so the reply keeps its key.
CborItem or_null(const CborItem *item) { return item ? *item : CborItem::null(); }

// Builds the reply from values already read and touches no store. Every key is present in every
// reply, with null for what the document lacks. The signed list goes out under both "signed" and
// "signatures", which is why inspect_task counts its size twice.
CborItem inspection(const Hash &hash, const Document &doc, const std::optional<Document> &rendered,
                    const std::optional<DocumentVersions> &versions) {
  const auto uid = doc_uid(doc);
  const auto type = doc_type(doc);
  // A document without a time shows 0 here.
  const uint64_t created = doc_time(doc).value_or(0);
  // The newest edit of the page, as its record shows it.
  CborItem updated = CborItem::integer(created);
  // When the page holds no edits, "updated" stays equal to "created".
  if (versions && !versions->edits.empty()) updated = CborItem::integer(versions->edits.front().time);
  const CborItem signed_list = or_null(get_field(doc, "signed"));
  return cbor_text_map({
      {"hash", hash.to_cbor()},
      {"type", type ? CborItem::text(*type) : CborItem::null()},
      {"owner", uid ? CborItem::bytes(*uid) : CborItem::null()},
      {"created", CborItem::integer(created)},
      {"updated", std::move(updated)},
      {"raw", doc.item()},
      {"rendered", rendered ? rendered->item() : CborItem::null()},
      {"share", or_null(get_field(doc, "share"))},
      {"signed", signed_list},
      {"versions", versions ? versions_value(*versions) : CborItem::null()},
      {"signatures", signed_list},
  });
}

// The arguments are taken by value because the handler returns before the task ends; the frame
// then keeps the store and the request's data alive. An unknown hash is answered with null as a
// success, where the history ops answer 404.
rt::Task<void> ds_get_task(Store store, RequestContext ctx, CborItem args) {
  auto hash = hash_arg(args, HashTexts::Get);
  if (!hash) co_return respond_error(ctx, 400, std::move(hash).error());
  auto doc = co_await store->get(*hash);
  if (!doc) co_return respond_error(ctx, 500, "debug.ds.get: " + doc.error().to_string());
  respond_ok(ctx, *doc ? (*doc)->item() : CborItem::null());
}

rt::Task<void> edits_task(Store store, RequestContext ctx, CborItem args) {
  auto a = history_args(args);
  if (!a) co_return respond_error(ctx, 400, std::move(a).error());
  auto versions = co_await store->inspect_versions(a->hash, a->limit, a->offset);
  if (!versions) co_return respond_error(ctx, 500, "debug.document.edits: " + versions.error().to_string());
  // The outer result holds a store error, the inner optional a document that is not there; the two
  // become 500 and 404.
  if (!*versions) co_return respond_error(ctx, 404, "document not found");
  respond_ok(ctx, versions_value(**versions));
}

// Reads the document, its rendering and then its versions, in that order, because the sizes of the
// first two decide how many bytes the versions may take.
rt::Task<void> inspect_task(Store store, RequestContext ctx, CborItem args) {
  auto a = history_args(args);
  if (!a) co_return respond_error(ctx, 400, std::move(a).error());
  const std::string prefix = "debug.document.inspect: ";
  auto doc = co_await store->get(a->hash);
  if (!doc) co_return respond_error(ctx, 500, prefix + "get: " + doc.error().to_string());
  if (!*doc) co_return respond_error(ctx, 404, "document not found");
  auto rendered = co_await store->render_for(a->hash);
  if (!rendered) co_return respond_error(ctx, 500, prefix + "render_for: " + rendered.error().to_string());
  // The versions get what the document's own entries leave of a reply's bound.
  const uint64_t own = encoded_cbor_size((*doc)->item()) + (*rendered ? encoded_cbor_size((*rendered)->item()) : 0) +
                       encoded_cbor_size(or_null(get_field(**doc, "share"))) +
                       2 * encoded_cbor_size(or_null(get_field(**doc, "signed")));
  // Held at zero because the subtraction is unsigned: one byte over the bound would wrap to 2^64-1
  // and lift the limit altogether.
  const uint64_t budget = own < MAX_VERSIONS_PAGE_BYTES ? MAX_VERSIONS_PAGE_BYTES - own : 0;
  auto versions = co_await store->inspect_versions(a->hash, a->limit, a->offset, budget);
  if (!versions) co_return respond_error(ctx, 500, prefix + "inspect_versions: " + versions.error().to_string());
  // The versions may be empty here although the document was found, as a write can fall between
  // the reads; the reply then carries null for them, not a 404.
  respond_ok(ctx, inspection(a->hash, **doc, *rendered, *versions));
}

using ReadTask = rt::Task<void> (*)(Store, RequestContext, CborItem);

// The handler starts the task and returns without waiting for it. The store is copied for each
// request, since the same handler serves later ones, while the context and arguments are moved in.
MethodHandler spawning(Store store, ReadTask task) {
  return [store = std::move(store), task](Request request, RequestContext ctx) {
    rt::spawn(task(store, std::move(ctx), std::move(request.args)));
  };
}

}  // namespace

CborItem edit_record(const LogEntry &entry) {
  CborMap out;
  // The whole edit, however large; only nesting is bounded, as everywhere it is decoded.
  auto stored = decode_cbor_prefix(ByteView(entry.cbor.data(), entry.cbor.size()), MAX_DECODE_DEPTH);
  // Stored bytes that do not decode to a map are no error: the record then starts empty and holds
  // only the entries added below.
  if (stored && stored->item.is_map()) out = std::move(stored->item.as_map());
  out.push_back({CborItem::text("hash"), entry.hash.to_cbor()});
  out.push_back({CborItem::text("receivedAt"), CborItem::integer(entry.received_at)});
  out.push_back({CborItem::text("updatedAt"), CborItem::integer(entry.time)});
  // No list leaves the key out, while an empty list gives an empty array.
  if (entry.signed_) {
    CborArray list;
    for (const Signature &s : *entry.signed_) list.push_back(signature_record(s));
    out.push_back({CborItem::text("signed"), CborItem::array(std::move(list))});
  }
  return CborItem::map(std::move(out));
}

CborItem versions_value(const DocumentVersions &versions) {
  CborArray states, edits;
  // An empty state becomes null and is not skipped, so the others keep their positions in the
  // list.
  for (const auto &s : versions.states) states.push_back(s ? s->item() : CborItem::null());
  for (const LogEntry &e : versions.edits) edits.push_back(edit_record(e));
  return cbor_text_map({{"original", versions.original.item()},
                        {"states", CborItem::array(std::move(states))},
                        {"edits", CborItem::array(std::move(edits))},
                        {"editCount", CborItem::integer(versions.edit_count)}});
}

// Each handler holds its own share of the store, which therefore lives at least as long as the
// handlers do.
void register_debug_endpoints(const RpcServer &server, std::shared_ptr<DocumentStore> store) {
  rpc_server_register(server, "debug.ds.get", spawning(store, ds_get_task));
  rpc_server_register(server, "debug.document.inspect", spawning(store, inspect_task));
  rpc_server_register(server, "debug.document.edits", spawning(store, edits_task));
}

}  // namespace vorn::appbase
