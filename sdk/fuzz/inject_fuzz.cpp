// Fuzz target for documents taken in from peers: signed edit lists as sync receives them, injected
// one by one into a document store over database files in a temporary folder, renewed now and then.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "document-store/engine/store.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "sdk/signed_edit.hpp"

using namespace vorn;

namespace {

constexpr int kInputsPerStore = 4000;

FieldEntry field(FieldSpec spec, bool required = false) { return FieldEntry{std::move(spec), required}; }

struct Store {
  std::string dir;
  std::optional<DocumentStore> store;
  std::shared_ptr<RenderDb> render;

  Store() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/dev/shm/vorn-inject-fuzz-XXXXXX"; /* fsync costs nothing here */
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    auto opened = rt::block_on(SqlitePersistence::open(dir + "/ds.db"));
    auto rendered = rt::block_on(open_render_db(dir + "/rendered.db"));
    // A failed setup aborts at once, so no input runs against a half-built store.
    if (!opened || !rendered) abort();
    render = rendered->db;
    store.emplace(DocumentStore::create(*opened));
    store->set_render_handler(rendered->renderer);
    TypeSchema note;
    note.name = "note";
    note.fields["title"] = field(FieldSpec::string(std::nullopt, 20), true);
    note.fields["tags"] = field(FieldSpec::array_of(FieldSpec::string()));
    TypeSchema card;
    card.name = "card";
    card.fields["title"] = field(FieldSpec::string());
    card.fields["size"] = field(FieldSpec::number(0, 100));
    if (!store->register_type(note).ok() || !store->register_type(card).ok()) abort();
  }
  // The store and the render database are let go before their folder is deleted. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Store() {
    store.reset();
    render.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<Store> s;
  static int served = 0;
  // The first call makes a store without counting, as the left side already holds. The count
  // reaches 4000 on call 4001, which renews it, so each store serves 4000 inputs, undecodable ones
  // included.
  if (!s || ++served % kInputsPerStore == 0) {
    // The old store goes first; assigning alone would build the new one while the old was still
    // open.
    s.reset();
    s = std::make_unique<Store>();
  }
  auto item = decode_cbor(ByteView(data, size));
  if (!item) return 0;
  auto edits = deserialize_signed_edit(*item);
  if (!edits) return 0;
  // Every edit is injected under the same luid, and accepted edits stay in the store, so an
  // outcome can depend on earlier inputs.
  const Bytes luid(32, 0x77);
  for (SignedEdit &e : *edits) {
    auto outcome = rt::block_on(s->store->inject(std::move(e), luid));
    // The property under test is that a refusal states its reason. Errors and accepted edits pass.
    if (outcome && outcome->refused() && outcome->reason.empty()) abort();
  }
  return 0;
}
