// The mirror's steps over one pass: core records read on the blocking pool, rendered documents
// read once per identity, every addition one signed edit of the identity's own document.
#include "dashboard/backend/mirror.hpp"

#include <iostream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "dashboard/backend/followups.hpp"
#include "dashboard/backend/pull_roots.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"

namespace vorn::dashboard {

namespace {

const CborArray *array_at(const CborItem &item, std::string_view key) {
  const CborItem *value = item.get(key);
  return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

// One list edit of uid's document: the element of the same id out, the new one in.
rt::Task<void> replace_in_list(MirrorContext ctx, Bytes uid, std::string list, std::string id_key, Bytes id,
                               CborItem entry) {
  CborMap criterion{{CborItem::text(id_key), CborItem::bytes(std::move(id))}};
  Update update = update_remove_from_list(Update{}, list, CborItem::map(std::move(criterion)));
  update = update_add_to_list(std::move(update), list, std::move(entry));
  EditFilter filter{FilterPredicate::eq("hash", CborItem::bytes(uid))};
  // A refused edit is tried again by the next pass: the document still lacks the entry.
  (void)co_await ctx.services->store->edit_document(std::move(uid), std::move(filter), std::move(update));
}

// This host as "host.get" names it.
struct LocalHost {
  std::optional<Bytes> id;
  std::optional<std::string> name;
};

rt::Task<void> mirror_signers(MirrorContext ctx, Bytes uid, CborItem doc, CborArray core_signers) {
  std::map<std::string, Bytes> keys;
  auto exported = co_await core_call(ctx, "identity.export", uid_args(uid));
  if (exported) {
    if (const CborArray *signers = array_at(*exported, "signers")) {
      for (const CborItem &s : *signers) {
        auto id = s.is_map() ? id_text(s.get("signerId")) : std::nullopt;
        auto key = map_get_bytes(s, "pubkey");
        if (id && key) keys[*id] = std::move(*key);
      }
    }
  }
  std::set<std::string> documented;
  if (const CborArray *signers = array_at(doc, "signers"))
    for (const CborItem &s : *signers)
      if (auto id = s.is_map() ? id_text(s.get("signerId")) : std::nullopt) documented.insert(*id);

  for (const CborItem &s : core_signers) {
    auto id = id_text(s.get("signerId"));
    if (!id || documented.contains(*id)) continue;
    auto decoded = hex_decode(*id);
    if (!decoded) continue;
    CborMap entry{{CborItem::text("signerId"), CborItem::bytes(*decoded)}};
    if (auto name = map_get_text(s, "name")) entry.push_back({CborItem::text("name"), CborItem::text(*name)});
    if (auto key = keys.find(*id); key != keys.end())
      entry.push_back({CborItem::text("pubkey"), CborItem::bytes(key->second)});
    co_await replace_in_list(ctx, uid, "signers", "signerId", std::move(*decoded), CborItem::map(std::move(entry)));
  }
}

rt::Task<void> mirror_hosts(MirrorContext ctx, Bytes uid, CborItem doc, CborArray core_hosts, LocalHost local) {
  const CborArray *doc_hosts = array_at(doc, "hosts");
  std::set<std::string> documented;
  if (doc_hosts != nullptr)
    for (const CborItem &h : *doc_hosts)
      if (auto id = find_host(h)) documented.insert(*id);
  const std::optional<std::string> local_hex =
      local.id ? std::optional<std::string>(to_hex(ByteView(*local.id))) : std::nullopt;

  // The core's hosts the document lacks.
  for (const CborItem &h : core_hosts) {
    auto id = find_host(h);
    if (!id || documented.contains(*id)) continue;
    auto decoded = hex_decode(*id);
    if (!decoded) continue;
    CborMap entry{{CborItem::text("hostId"), CborItem::bytes(*decoded)}};
    std::optional<std::string> name = map_get_text(h, "name");
    if (!name && local_hex == *id) name = local.name;
    if (name) entry.push_back({CborItem::text("name"), CborItem::text(*name)});
    for (const char *key : {"transports", "role"})
      if (const CborItem *value = h.get(key)) entry.push_back({CborItem::text(key), *value});
    co_await replace_in_list(ctx, uid, "hosts", "hostId", std::move(*decoded), CborItem::map(std::move(entry)));
  }

  // This host, when neither side lists it.
  if (local.id) {
    bool listed = documented.contains(*local_hex);
    for (const CborItem &h : core_hosts) listed = listed || find_host(h) == local_hex;
    if (!listed) {
      CborMap entry{{CborItem::text("hostId"), CborItem::bytes(*local.id)}};
      if (local.name) entry.push_back({CborItem::text("name"), CborItem::text(*local.name)});
      co_await replace_in_list(ctx, uid, "hosts", "hostId", *local.id, CborItem::map(std::move(entry)));
    }
  }

  // Names the core knows for hosts the document lists unnamed.
  if (doc_hosts == nullptr) co_return;
  for (const CborItem &h : core_hosts) {
    auto id = find_host(h);
    auto name = map_get_text(h, "name");
    if (!id || !name || name->empty()) continue;
    const CborItem *match = nullptr;
    for (const CborItem &d : *doc_hosts) {
      if (find_host(d) == id) {
        match = &d;
        break;
      }
    }
    if (match == nullptr) continue;
    if (const CborItem *current = match->get("name"); current && !(current->is_text() && current->as_text().empty()))
      continue;
    auto decoded = hex_decode(*id);
    if (!decoded) continue;
    CborMap entry{{CborItem::text("hostId"), CborItem::bytes(*decoded)}};
    for (CborEntry &e : host_entry_fields(*match)) entry.push_back(std::move(e));
    entry.push_back({CborItem::text("name"), CborItem::text(*name)});
    co_await replace_in_list(ctx, uid, "hosts", "hostId", std::move(*decoded), CborItem::map(std::move(entry)));
  }
}

Document contact_document(const Bytes &owner, const Bytes &contact, std::string name) {
  return Document(CborMap{{CborItem::text("uid"), CborItem::bytes(owner)},
                          {CborItem::text("contactUid"), CborItem::bytes(contact)},
                          {CborItem::text("name"), CborItem::text(std::move(name))},
                          {CborItem::text("write"), cbor_text_map({{"*", CborItem::text("uid")}})},
                          {CborItem::text("share"), cbor_text_map({{"self", CborItem::boolean(true)}})}});
}

}  // namespace

CborMap host_entry_fields(const CborItem &entry) {
  CborMap out;
  if (!entry.is_map()) return out;
  for (const CborEntry &e : entry.as_map()) {
    if (e.key.is_text() && (e.key.as_text() == "name" || e.key.as_text() == "hostId" || e.key.as_text() == "host_id"))
      continue;
    out.push_back(e);
  }
  return out;
}

rt::Task<void> mirror_identities(MirrorContext ctx) {
  auto listed = co_await core_call(ctx, "identity.list", CborArray());
  if (!listed || !listed->is_array()) co_return;
  const CborArray identities = std::move(listed->as_array());
  LocalHost local;
  if (auto host = co_await core_call(ctx, "host.get", CborArray()); host && host->is_map()) {
    local.id = map_get_bytes(*host, "hid");
    local.name = map_get_text(*host, "name");
  }
  for (const CborItem &entry : identities) {
    if (!is_own_identity(entry)) continue;
    auto uid = map_get_bytes(entry, "uid");
    if (!uid || uid->size() != 32) continue;
    auto doc = co_await read_identity(ctx.rendered, *uid);
    if (!doc) {
      co_await update_pull_roots(ctx, *uid, *uid);
      continue;
    }
    auto record = co_await core_call(ctx, "identity.get", uid_args(*uid));
    if (!record) continue;
    if (const CborArray *signers = record->is_map() ? array_at(*record, "signers") : nullptr)
      co_await mirror_signers(ctx, *uid, *doc, *signers);
    const CborArray *hosts = record->is_map() ? array_at(*record, "hosts") : nullptr;
    CborArray core_hosts = hosts ? *hosts : CborArray();
    co_await mirror_hosts(ctx, *uid, std::move(*doc), std::move(core_hosts), local);
  }
}

rt::Task<std::set<std::string>> owned_contact_ids(std::shared_ptr<RenderDb> db, Bytes owner) {
  const std::vector<CborItem> contacts = co_await read_contacts(std::move(db), std::move(owner));
  std::set<std::string> ids;
  for (const CborItem &c : contacts)
    if (auto id = id_text(c.get("contactUid"))) ids.insert(std::move(*id));
  co_return ids;
}

rt::Task<void> sync_contacts(MirrorContext ctx) {
  auto listed = co_await core_call(ctx, "identity.list", CborArray());
  if (!listed || !listed->is_array()) co_return;
  const CborArray identities = std::move(listed->as_array());
  for (const CborItem &entry : identities) {
    if (!is_own_identity(entry)) continue;
    auto owner = map_get_bytes(entry, "uid");
    if (!owner) continue;
    auto contacts = co_await core_call(ctx, "identity.contact.list", uid_args(*owner));
    if (!contacts || !contacts->is_array() || contacts->as_array().empty()) continue;
    const std::set<std::string> known = co_await owned_contact_ids(ctx.rendered, *owner);
    for (const CborItem &c : contacts->as_array()) {
      auto contact = map_get_bytes(c, "uid");
      if (!contact || known.contains(to_hex(ByteView(*contact)))) continue;
      Document doc = contact_document(*owner, *contact, map_get_text(c, "name").value_or(""));
      auto made = co_await ctx.services->store->create_document(std::move(doc), "contact", *owner);
      if (!made) std::cerr << "[sync_contacts] store.add(contact) failed: " << made.error().debug() << "\n";
    }
  }
}

rt::Task<void> mirror_pass(MirrorContext ctx) {
  rt::AsyncMutex::Guard held = co_await ctx.locks->followups.lock();
  co_await mirror_identities(ctx);
  co_await sync_contacts(ctx);
  co_await identity_signer_add_step(ctx);
  co_await identity_update_step(ctx);
  co_await contact_import_step(ctx);
}

void run_mirror(MirrorContext ctx) { rt::block_on(mirror_pass(std::move(ctx))); }

}  // namespace vorn::dashboard
