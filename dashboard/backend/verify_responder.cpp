// The responder's steps: read the request, look the signer's key up under the rendered
// database's lock, then decide and answer with the lock released.
#include "dashboard/backend/verify_responder.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "sdk/ops/signals.hpp"

namespace vorn::dashboard {

namespace {

struct VerifyRequest {
  int64_t id = 0;
  Bytes uid;
  Bytes hash;
  Bytes sign;
  Bytes signer_id;
  std::optional<Bytes> claim;  // the core leaves it out of a verification that carries none
};

std::optional<int64_t> request_id(const CborItem &request) {
  const CborItem *id = request.get("id");
  if (id == nullptr || !id->is_integer()) return std::nullopt;
  const Int128 v = id->as_integer();
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// None when an entry is missing or of the wrong kind; "claim" may only be absent.
std::optional<VerifyRequest> read_request(const CoreSignal &signal) {
  if (signal.name != "identity.verify.request" || signal.args.empty() || !signal.args[0].is_map()) return std::nullopt;
  const CborItem &request = signal.args[0];
  auto id = request_id(request);
  auto uid = map_get_bytes(request, "uid");
  auto hash = map_get_bytes(request, "hash");
  auto sign = map_get_bytes(request, "sign");
  auto signer_id = map_get_bytes(request, "signerId");
  if (!id || !uid || !hash || !sign || !signer_id) return std::nullopt;
  std::optional<Bytes> claim;
  if (request.get("claim") != nullptr) {
    claim = map_get_bytes(request, "claim");
    if (!claim) return std::nullopt;
  }
  return VerifyRequest{*id, std::move(*uid), std::move(*hash), std::move(*sign), std::move(*signer_id),
                       std::move(claim)};
}

// uid's signer rows in the statement's order; a row that does not read as text is skipped and a
// failing step keeps what was read.
std::vector<std::string> signer_rows(sqlite3 *db, const Bytes &uid) {
  std::vector<std::string> rows;
  auto st = SqlStatement::prepare(db, "SELECT row FROM identity_signers WHERE doc_hash = ?1");
  if (!st) return rows;
  const std::array<SqlDatum, 1> binds{SqlDatum(uid)};
  if (!st->bind_all(binds)) return rows;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) return rows;
    if (auto row = st->column(0, SqlCol::Text)) rows.push_back(std::get<std::string>(std::move(*row)));
  }
}

std::optional<Bytes> pubkey_of(const CborItem &signer) {
  const CborItem *key = signer.get("pubkey");
  if (key == nullptr) return std::nullopt;
  if (key->is_bytes()) return key->as_bytes();
  if (key->is_text()) return hex_decode(key->as_text());
  return std::nullopt;
}

// The first row whose signer id is wanted decides, even when it gives no key.
std::optional<Bytes> find_pubkey(const std::vector<std::string> &rows, const std::string &wanted) {
  for (const std::string &row : rows) {
    auto signer = display_reading(row);
    if (!signer || !signer->is_map()) continue;
    const CborItem *id_item = signer->get("signerId");
    if (id_item == nullptr) continue;
    auto id = id_text(id_item);
    if (!id) continue;
    if (*id == wanted) return pubkey_of(*signer);
  }
  return std::nullopt;
}

std::optional<Bytes> signer_pubkey(RenderDb &rendered, const VerifyRequest &request) {
  std::vector<std::string> rows;
  {
    auto guard = rendered.mu.lock_blocking();
    rows = signer_rows(rendered.raw(), request.uid);
  }
  return find_pubkey(rows, to_hex(ByteView(request.signer_id)));
}

CborItem b(const Bytes &bytes) { return CborItem::bytes(bytes); }

// The raw check has no claim-less form, so a verification without a claim is false.
bool verify_raw(RpcClient &core, const Bytes &key, const VerifyRequest &request) {
  if (!request.claim) return false;
  auto ok = rpc_call(core, "identity.verifyRaw",
                     CborItem::array({b(key), b(request.hash), b(request.sign), b(*request.claim)}));
  return ok && ok->is_bool() && ok->as_bool();
}

void answer(const VerifyWorker &worker, const VerifyRequest &request) {
  auto key = signer_pubkey(*worker.rendered, request);
  const bool ok = key && verify_raw(*worker.core, *key, request);
  // The asker may have gone, or another admin app answered first: nothing to do either way.
  (void)rpc_call(*worker.core, "identity.verify.response",
                 CborItem::array({CborItem::integer(request.id), CborItem::boolean(ok)}));
}

}  // namespace

void verify_thread_main(VerifyWorker worker) {
  auto subscribed = rpc_subscribe(*worker.core, "signals", CborItem::array());
  if (!subscribed) return;
  while (auto signal = next_signal(*subscribed))
    if (auto request = read_request(*signal)) answer(worker, *request);
}

}  // namespace vorn::dashboard
