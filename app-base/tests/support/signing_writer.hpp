// A writer that builds changes itself, has its backend's core sign them as its identity and
// logs them in that backend's files beside the running process, as a client of its own making.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-base/tests/support/sync_backend.hpp"
#include "app-base/tests/support/sync_stores.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/sqlite.hpp"

namespace vorn::test {

// Its peers pull what it logs as any other change.
struct Writer {
  SyncBackend &w;
  std::shared_ptr<SqlitePersistence> db;
  int64_t received = 0;

  std::string open() {
    auto opened = rt::block_on(SqlitePersistence::open(w.h.state_dir + "/ds.db"));
    if (!opened) return opened.error().to_string();
    db = *opened;
    return "";
  }
  // Signs and logs the change; a genesis gets its document row too. Its hash, or none.
  std::optional<Bytes> log(const CborItem &envelope, const CborItem &claim) {
    auto bytes = to_canonical_cbor(envelope);
    auto claimed = to_canonical_cbor(claim);
    if (!bytes || !claimed) return std::nullopt;
    const Hash hash = sha256_digest(ByteView(bytes->data(), bytes->size()));
    auto doc = document_from_cbor(ByteView(bytes->data(), bytes->size()));
    auto sig = w.core("identity.sign", A({B(w.uid), B(hash.to_bytes()), B(*claimed)}));
    if (!doc || !sig || !sig->is_map() || sig->get("sign") == nullptr) return std::nullopt;
    Signature s;
    s.uid = w.uid;
    if (const CborItem *id = sig->get("signerId"); id != nullptr && id->is_bytes()) s.signer_id = id->as_bytes();
    s.sign = sig->get("sign")->as_bytes();
    s.claim = *claimed;
    LogEntry e;
    e.hash = hash;
    e.prev = doc_prev(*doc);
    e.root = e.prev ? *edit_root(ByteView(bytes->data(), bytes->size())) : hash;
    e.doc_type = doc_type(*doc).value_or("note");
    const Int128 time = envelope.get("time")->as_integer();
    e.time = static_cast<int64_t>(std::clamp<Int128>(time, INT64_MIN, INT64_MAX));
    received = std::max<int64_t>(received + 1, static_cast<int64_t>(now_millis()));
    e.received_at = received;
    e.cbor = *bytes;
    e.signed_ = std::vector<Signature>{s};
    WriteBatch batch;
    if (!e.prev) batch.put_document(hash, StoredDocument{*doc, w.uid, hash});
    batch.append_log(std::move(e));
    if (!rt::block_on(db->write_batch(std::move(batch)))) return std::nullopt;
    return hash.to_bytes();
  }
  std::optional<Bytes> edit(const Bytes &root, const Bytes &prev, Int128 time, CborItem update) {
    const CborItem envelope = M({{T("root"), B(root)}, {T("prev"), B(prev)}, {T("uid"), B(w.uid)},
                                 {T("time"), CborItem::integer(time)}, {T("_type"), T("note")},
                                 {T("update"), std::move(update)}});
    return log(envelope, M({{T("intent"), T("edit")}, {T("root"), B(root)}, {T("time"), CborItem::integer(time)}}));
  }
  std::optional<Bytes> remove(const Bytes &root, const Bytes &prev, Int128 time, const CborItem &share) {
    const CborItem envelope =
        M({{T("root"), B(root)}, {T("prev"), B(prev)}, {T("uid"), B(w.uid)}, {T("time"), CborItem::integer(time)},
           {T("_type"), T("note")}, {T("update"), M({{T("$delete"), CborItem::boolean(true)}})}, {T("share"), share}});
    return log(envelope, M({{T("intent"), T("edit")}, {T("root"), B(root)}, {T("time"), CborItem::integer(time)}}));
  }
  std::optional<Bytes> create(CborItem fields, Int128 time) {
    fields.as_map().push_back({T("uid"), B(w.uid)});
    fields.as_map().push_back({T("_type"), T("note")});
    fields.as_map().push_back({T("time"), CborItem::integer(time)});
    return log(fields, M({{T("intent"), T("create")}, {T("type"), T("note")}, {T("time"), CborItem::integer(time)}}));
  }
  // Its peers hear that it changed something and pull.
  bool tell() { return w.page.command(M({{T("publish"), A({T("document.changed")})}})); }
};

// Three stores held to agree and the writer, a fourth, that each knows.
struct StoresAndWriter : Stores {
  std::optional<Writer> writer;
  // Each wait allows for four sanitized backends on a loaded machine.
  static constexpr int kWaitMs = 60000;

  void SetUp() override {
    compared = 3;
    up(4);
    if (HasFailure()) return;
    writer.emplace(Writer{*side[3], nullptr, 0});
    ASSERT_EQ(writer->open(), "");
  }
};

}  // namespace vorn::test
