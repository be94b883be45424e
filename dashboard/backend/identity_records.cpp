// The identity records: each list read once, ids in their compared form, keys decoded.
#include "dashboard/backend/identity_records.hpp"

#include <map>
#include <utility>

#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/value_functions.hpp"

namespace vorn::dashboard {

namespace {

// The pointer borrows from item, so it is good only while item lives unchanged.
const CborArray *array_at(const CborItem &item, std::string_view key) {
  const CborItem *value = item.get(key);
  return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

// None and an empty list stay apart: mirror_identities skips the signer step when the core's list
// is none, but runs it for an empty one.
std::optional<std::vector<SignerRecord>> signers_of(const CborItem &item) {
  const CborArray *list = array_at(item, "signers");
  if (list == nullptr) return std::nullopt;
  std::vector<SignerRecord> out;
  for (const CborItem &s : *list) {
    auto id = s.is_map() ? id_text(s.get("signerId")) : std::nullopt;
    if (!id) continue;
    auto key = id_text(s.get("pubkey"));
    // Key bytes become hex in id_text and bytes again in hex_decode, so 0a ff passes through as
    // "0aff". Text that does not decode leaves pubkey none but keeps the signer.
    out.push_back(SignerRecord{std::move(*id), map_get_text(s, "name"), key ? hex_decode(*key) : std::nullopt});
  }
  return out;
}

std::optional<std::vector<HostRecord>> hosts_of(const CborItem &item) {
  const CborArray *list = array_at(item, "hosts");
  if (list == nullptr) return std::nullopt;
  std::vector<HostRecord> out;
  for (const CborItem &h : *list) {
    auto id = find_host(h);
    if (!id) continue;
    const CborItem *name = h.get("name");
    // The whole entry is kept because mirror_hosts copies its other fields when it replaces a host
    // to give it a name.
    out.push_back(HostRecord{std::move(*id), map_get_text(h, "name"), name != nullptr && !name->is_text(), h});
  }
  return out;
}

}  // namespace

IdentityRecord identity_record_of(Bytes uid, const CborItem &item) {
  IdentityRecord r;
  r.uid = std::move(uid);
  if (!item.is_map()) return r;
  r.name = map_get_text(item, "name");
  r.signers = signers_of(item);
  r.hosts = hosts_of(item);
  r.genesis = map_get_bytes(item, "genesis");
  return r;
}

rt::Task<std::optional<IdentityRecord>> read_identity_document(std::shared_ptr<RenderDb> db, Bytes uid) {
  // uid is passed as a copy here, since the record built below still needs it.
  auto doc = co_await read_identity(std::move(db), uid);
  if (!doc) co_return std::nullopt;
  IdentityRecord r = identity_record_of(std::move(uid), *doc);
  // The rendered reading has no byte strings: a stored "genesis" field is no genesis.
  r.genesis.reset();
  co_return r;
}

rt::Task<std::optional<IdentityRecord>> read_core_identity(MirrorContext ctx, Bytes uid, bool with_keys) {
  auto got = co_await core_call(ctx, "identity.get", uid_args(uid));
  if (!got) co_return std::nullopt;
  IdentityRecord r = identity_record_of(uid, *got);
  if (!with_keys || !r.signers) co_return r;
  std::map<std::string, Bytes> keys;
  if (auto exported = co_await core_call(ctx, "identity.export", uid_args(uid))) {
    if (const CborArray *signers = array_at(*exported, "signers")) {
      for (const CborItem &s : *signers) {
        auto id = s.is_map() ? id_text(s.get("signerId")) : std::nullopt;
        auto key = map_get_bytes(s, "pubkey");
        // When the export repeats an id, the later key wins.
        if (id && key) keys[*id] = std::move(*key);
      }
    }
  }
  // This also overwrites keys read from "identity.get": a signer the export gives no key bytes
  // for, or every signer when the export fails, ends with pubkey none.
  for (SignerRecord &s : *r.signers) {
    auto key = keys.find(s.id);
    s.pubkey = key == keys.end() ? std::nullopt : std::optional<Bytes>(key->second);
  }
  co_return r;
}

// The result points into hosts, so the caller keeps that vector alive and unchanged while using
// it. With duplicate ids the first entry is found.
const HostRecord *host_of(const std::vector<HostRecord> &hosts, const std::string &id) {
  for (const HostRecord &h : hosts)
    if (h.id == id) return &h;
  return nullptr;
}

}  // namespace vorn::dashboard
