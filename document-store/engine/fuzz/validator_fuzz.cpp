// Fuzzes write-rule validation over decoded [old, new, rules, parent] arrays: it must never
// crash, and it reports at most one violation per judged entry or change.
#include <cstdint>
#include <cstdlib>

#include "document-store/engine/validator.hpp"
#include "document-store/model/cbor.hpp"

using namespace vorn;

namespace {

class OneParent final : public DocumentFetcher {
 public:
  // Whatever hash is asked for, the answer is the same document, so any parent reference in the
  // input resolves to it. None plays a missing parent.
  explicit OneParent(std::optional<Document> d) : doc_(std::move(d)) {}
  rt::Task<std::optional<Document>> fetch_document(Bytes) override { co_return doc_; }

 private:
  std::optional<Document> doc_;
};

// A short array or a slot that is not a map gives none, so [null, {..}] is judged as a creation
// and [{..}] as a deletion.
std::optional<Document> as_doc(const CborArray &a, size_t i) {
  if (i >= a.size() || !a[i].is_map()) return std::nullopt;
  return Document(a[i].as_map());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto r = decode_cbor_prefix(ByteView(data, size));
  if (!r || !r->item.is_array()) return 0;
  const CborArray &a = r->item.as_array();
  std::optional<Document> old_doc = as_doc(a, 0), new_doc = as_doc(a, 1);
  CborItem rules = a.size() > 2 && a[2].is_map() ? a[2] : CborItem::map();
  ValidationContext ctx;
  ctx.fetch_parent = std::make_shared<OneParent>(as_doc(a, 3));
  const Bytes uid(32, 0xaa);

  auto got = rt::block_on(validate_change(old_doc, new_doc, rules, uid, ctx));

  // The floor of 1 leaves room for a violation about the change as a whole: two equal documents
  // have no changes, yet one report is allowed. A new document with 3 entries allows 3, a deletion
  // 1.
  size_t judged = 1;
  if (old_doc && new_doc) judged = std::max<size_t>(1, compute_changes(old_doc->item(), new_doc->item()).size());
  else if (new_doc) judged = std::max<size_t>(1, new_doc->entries().size());
  if (got.size() > judged) abort();
  for (const auto &v : got)
    if (v.message.empty()) abort();
  return 0;
}
