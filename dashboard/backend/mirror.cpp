// The mirror's steps over one pass: core records read on the blocking pool, rendered documents
// read once per identity, every addition one signed edit of the identity's own document.
#include "dashboard/backend/mirror.hpp"

#include <atomic>
#include <iostream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "dashboard/backend/followups.hpp"
#include "dashboard/backend/identity_records.hpp"
#include "dashboard/backend/pull_roots.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/operators.hpp"
#include "sdk/signing.hpp"

namespace vorn::dashboard {

namespace {

// uid's live identity document as the store holds it: the one read a pass computes its edits of
// it from and holds them to. None while there is none (never made, not pulled yet, in the trash).
rt::Task<std::optional<CborItem>> read_stored_identity(MirrorContext ctx, Bytes uid) {
  const std::optional<Hash> root = Hash::from_bytes(ByteView(uid));
  if (!root) co_return std::nullopt;
  auto got = co_await ctx.services->store->get(*root);
  if (!got || !*got) co_return std::nullopt;
  if (map_get_text((*got)->item(), "_type") != "identity") co_return std::nullopt;
  co_return std::move(**got).into_item();
}

// One list of the identity's stored document, as the pass read it and as its own edits left it.
// Each edit holds only while the stored list is still this: a change made since the read (a
// rename, a toggle, an entry another device added) refuses it, and the next pass, which that
// change starts, computes afresh instead of putting the old entry back.
struct ReadList {
  std::string key;
  std::optional<CborItem> value;  // none: the document had no such field
  bool refused = false;           // the rest of the pass leaves the list alone
};

ReadList read_list(const CborItem &doc, std::string key) {
  const CborItem *value = doc.get(key);
  return ReadList{std::move(key), value ? std::optional<CborItem>(*value) : std::nullopt};
}

// One edit of uid's list: the element of the same id out, the new one in; the list as it is
// then. A list the read did not find is only added to: no element of it was seen to replace.
rt::Task<ReadList> replace_in_list(MirrorContext ctx, Bytes uid, ReadList list, std::string id_key, Bytes id,
                                   CborItem entry) {
  if (list.refused) co_return list;
  Update update;
  EditFilter filter{FilterPredicate::eq("hash", CborItem::bytes(uid))};
  CborMap before;
  if (list.value) {
    CborMap criterion{{CborItem::text(std::move(id_key)), CborItem::bytes(std::move(id))}};
    update = update_remove_from_list(std::move(update), list.key, CborItem::map(std::move(criterion)));
    filter.push_back(FilterPredicate::eq(list.key, *list.value));
    before.push_back({CborItem::text(list.key), *list.value});
  }
  update = update_add_to_list(std::move(update), list.key, std::move(entry));
  auto after = apply_update(CborItem::map(std::move(before)), update);
  list.refused = true;  // until the store is seen to keep what this edit made
  if (!after || !*after || !(*after)->get(list.key)) co_return list;
  const CborItem made = canonicalize(*(*after)->get(list.key));
  auto edited = co_await ctx.services->store->edit_document(uid, std::move(filter), std::move(update));
  if (!edited) co_return list;
  // The next edit's condition is the list as the store keeps it, which may order a map's entries
  // its own way; taken only while it is this edit's result, so a change made since is not.
  auto now = co_await read_stored_identity(ctx, std::move(uid));
  const CborItem *kept = now ? now->get(list.key) : nullptr;
  if (kept == nullptr || canonicalize(*kept) != made) co_return list;
  list.value = *kept;
  list.refused = false;
  co_return list;
}

// The join road's stand-in identity lives only until the join ends; a document made for it
// would outlive it as a stray card on every device.
constexpr std::string_view kJoinStandIn = "_join_temp";

// This host as "host.get" names it.
struct LocalHost {
  std::optional<Bytes> id;
  std::optional<std::string> name;
};

rt::Task<void> mirror_signers(MirrorContext ctx, IdentityRecord doc, IdentityRecord core, ReadList list) {
  std::set<std::string> documented;
  for (const SignerRecord &s : doc.signers.value_or(std::vector<SignerRecord>{})) documented.insert(s.id);
  for (const SignerRecord &s : *core.signers) {
    if (documented.contains(s.id)) continue;
    auto decoded = hex_decode(s.id);
    if (!decoded) continue;
    CborMap entry{{CborItem::text("signerId"), CborItem::bytes(*decoded)}};
    if (s.name) entry.push_back({CborItem::text("name"), CborItem::text(*s.name)});
    if (s.pubkey) entry.push_back({CborItem::text("pubkey"), CborItem::bytes(*s.pubkey)});
    list = co_await replace_in_list(ctx, doc.uid, std::move(list), "signerId", std::move(*decoded),
                                    CborItem::map(std::move(entry)));
  }
}

rt::Task<void> mirror_hosts(MirrorContext ctx, IdentityRecord doc, std::vector<HostRecord> core_hosts, LocalHost local,
                            ReadList list) {
  const std::vector<HostRecord> doc_hosts = doc.hosts.value_or(std::vector<HostRecord>{});
  const std::optional<std::string> local_hex =
      local.id ? std::optional<std::string>(to_hex(ByteView(*local.id))) : std::nullopt;

  // The core's hosts the document lacks.
  for (const HostRecord &h : core_hosts) {
    if (host_of(doc_hosts, h.id) != nullptr) continue;
    auto decoded = hex_decode(h.id);
    if (!decoded) continue;
    CborMap entry{{CborItem::text("hostId"), CborItem::bytes(*decoded)}};
    std::optional<std::string> name = h.name;
    if (!name && local_hex == h.id) name = local.name;
    if (name) entry.push_back({CborItem::text("name"), CborItem::text(*name)});
    for (const char *key : {"transports", "role"})
      if (const CborItem *value = h.entry.get(key)) entry.push_back({CborItem::text(key), *value});
    list = co_await replace_in_list(ctx, doc.uid, std::move(list), "hostId", std::move(*decoded),
                                    CborItem::map(std::move(entry)));
  }

  // This host, when neither side lists it.
  if (local.id && host_of(doc_hosts, *local_hex) == nullptr && host_of(core_hosts, *local_hex) == nullptr) {
    CborMap entry{{CborItem::text("hostId"), CborItem::bytes(*local.id)}};
    if (local.name) entry.push_back({CborItem::text("name"), CborItem::text(*local.name)});
    list = co_await replace_in_list(ctx, doc.uid, std::move(list), "hostId", *local.id,
                                    CborItem::map(std::move(entry)));
  }

  // Names the core knows for hosts the document lists unnamed.
  if (!doc.hosts) co_return;
  for (const HostRecord &h : core_hosts) {
    if (!h.name || h.name->empty()) continue;
    const HostRecord *match = host_of(doc_hosts, h.id);
    if (match == nullptr || match->name_not_text || (match->name && !match->name->empty())) continue;
    auto decoded = hex_decode(h.id);
    if (!decoded) continue;
    CborMap entry{{CborItem::text("hostId"), CborItem::bytes(*decoded)}};
    for (CborEntry &e : host_entry_fields(match->entry)) entry.push_back(std::move(e));
    entry.push_back({CborItem::text("name"), CborItem::text(*h.name)});
    list = co_await replace_in_list(ctx, doc.uid, std::move(list), "hostId", std::move(*decoded),
                                    CborItem::map(std::move(entry)));
  }
}

// The genesis "identity.create" made, stored again as it would have stored it: signed by the
// identity over its uid with the create claim, taken in as a pulled genesis is.
rt::Task<void> write_genesis(MirrorContext ctx, Bytes uid, Bytes genesis) {
  if (sha256_digest(ByteView(genesis)).to_bytes() != uid || !ctx.services->kernel) co_return;
  auto doc = decode_cbor(ByteView(genesis));
  const CborItem *time = doc && doc->is_map() ? doc->get("time") : nullptr;
  if (time == nullptr || !time->is_integer()) co_return;
  auto claim = intent_bytes(CreateIntent{"identity", static_cast<int64_t>(time->as_integer())});
  if (!claim) co_return;
  auto signature = co_await sign(ctx.services->kernel, uid, uid, std::move(*claim));
  if (!signature) co_return;
  SignedEdit edit{sha256_digest(ByteView(genesis)), std::move(genesis), now_millis(), std::nullopt,
                  std::vector<Signature>{std::move(*signature)}};
  (void)co_await ctx.services->store->inject(std::move(edit), uid);
}

// An own identity's document made live again: back from the trash, else its genesis written
// anew when the core holds it. None when neither is possible (an identity joined from another
// device, whose document only sync brings).
rt::Task<std::optional<CborItem>> make_live(MirrorContext ctx, Bytes uid) {
  Update restore;
  restore.restore = true;
  EditFilter filter{FilterPredicate::eq("hash", CborItem::bytes(uid))};
  auto restored = co_await ctx.services->store->edit_document(uid, std::move(filter), std::move(restore));
  if (!restored) {
    auto core = co_await read_core_identity(ctx, uid, false);
    if (!core || !core->genesis) co_return std::nullopt;
    co_await write_genesis(ctx, uid, std::move(*core->genesis));
  }
  co_return co_await read_stored_identity(ctx, std::move(uid));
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
    auto stored = co_await read_stored_identity(ctx, *uid);
    if (!stored && map_get_text(entry, "name") != kJoinStandIn) stored = co_await make_live(ctx, *uid);
    if (!stored) {
      co_await update_pull_roots(ctx, *uid, *uid);
      continue;
    }
    auto core = co_await read_core_identity(ctx, *uid, true);
    if (!core) continue;
    const IdentityRecord doc = identity_record_of(*uid, *stored);
    if (core->signers) co_await mirror_signers(ctx, doc, *core, read_list(*stored, "signers"));
    co_await mirror_hosts(ctx, doc, core->hosts.value_or(std::vector<HostRecord>{}), local,
                          read_list(*stored, "hosts"));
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
  co_await followup_steps(ctx);
}

void run_mirror(MirrorContext ctx) { rt::block_on(mirror_pass(std::move(ctx))); }

namespace {

rt::Task<void> queued_run(MirrorContext ctx, std::shared_ptr<std::atomic<bool>> queued) {
  rt::AsyncMutex::Guard held = co_await ctx.locks->followups.lock();
  // From here a change needs a run of its own: this one may have read before it.
  queued->store(false);
  co_await mirror_identities(ctx);
  co_await followup_steps(ctx);
}

}  // namespace

appbase::BusListener followups_on_change(MirrorContext ctx) {
  auto queued = std::make_shared<std::atomic<bool>>(false);
  return [ctx = std::move(ctx), queued](const std::string &name, const std::vector<CborItem> &) {
    if (name == "document.changed" && !queued->exchange(true)) rt::spawn(queued_run(ctx, queued));
  };
}

}  // namespace vorn::dashboard
