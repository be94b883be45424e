// The follow-up steps: each reads the core's identity list, then per own identity compares its
// rendered documents with the core's records and sends the difference.
#include "dashboard/backend/followups.hpp"

#include <memory>
#include <set>
#include <utility>

#include "dashboard/backend/identity_records.hpp"
#include "dashboard/backend/pull_roots.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"

namespace vorn::dashboard {

namespace {

// The core's identity list; none when the call fails or answers something else.
rt::Task<std::optional<CborArray>> identity_list(MirrorContext ctx) {
  auto listed = co_await core_call(ctx, "identity.list", CborArray());
  // None differs from an empty list only for the caller's early return; either way no identity is
  // touched.
  if (!listed || !listed->is_array()) co_return std::nullopt;
  co_return std::move(listed->as_array());
}

// The uids (any length) of the entries holding a private key here.
std::vector<Bytes> own_uids(const CborArray &identities) {
  std::vector<Bytes> out;
  for (const CborItem &entry : identities)
    if (auto uid = is_own_identity(entry) ? map_get_bytes(entry, "uid") : std::nullopt) out.push_back(std::move(*uid));
  return out;
}

// Bytes and hex text both pass through hex, so callers get raw bytes whichever form the document
// uses. An absent or undecodable field gives none.
std::optional<Bytes> decoded_field(const CborItem &entry, std::string_view key) {
  auto hex = id_text(entry.get(key));
  return hex ? hex_decode(*hex) : std::nullopt;
}

// What "identity.contact.import" takes for contact, or none when its document names no usable
// signer key.
std::optional<CborItem> contact_import_record(const Bytes &contact, const CborItem &identity_doc,
                                              const CborItem &contact_doc) {
  const CborItem *signers = identity_doc.get("signers");
  if (signers == nullptr || !signers->is_array()) return std::nullopt;
  std::vector<CborItem> signer_records = signer_record_value(signers->as_array());
  // signer_record_value drops entries whose key does not decode, so a list that is not empty can
  // still end here.
  if (signer_records.empty()) return std::nullopt;
  const CborItem *name = identity_doc.get("name");
  // The contact document's name is used only when the identity document has no "name" at all. One
  // that is present but not text becomes the empty name, not the contact's.
  if (name == nullptr) name = contact_doc.get("name");
  // The order of the keys matters: contact_import_step encodes the record just as it is built
  // here, with "hosts" last when there is one.
  CborMap record{{CborItem::text("uid"), CborItem::bytes(contact)},
                 {CborItem::text("name"), CborItem::text(name && name->is_text() ? name->as_text() : "")},
                 {CborItem::text("signers"), CborItem::array(std::move(signer_records))}};
  if (const CborItem *hosts = identity_doc.get("hosts"); hosts && hosts->is_array()) {
    std::vector<CborItem> host_records = host_record_value(hosts->as_array());
    if (!host_records.empty()) record.push_back({CborItem::text("hosts"), CborItem::array(std::move(host_records))});
  }
  return CborItem::map(std::move(record));
}

CborArray check_args() { return CborArray{CborItem::integer(0)}; }

}  // namespace

std::optional<std::string> core_kept_name(std::string_view name) {
  // With no zero byte, find gives npos and substr keeps the whole name.
  name = name.substr(0, name.find('\0'));
  if (name.size() > kCoreNameBytes) {
    // name[n] is in range because the name is longer than n. The loop steps back while the first
    // byte cut off is a UTF-8 continuation byte. With 46 ASCII bytes and then a two-byte
    // character, byte 47 is a continuation, n drops to 46 where the lead byte stands, and 46 bytes
    // are kept. A plain ASCII name keeps 47.
    size_t n = kCoreNameBytes;
    while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xc0) == 0x80) --n;
    name = name.substr(0, n);
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

CborArray core_host_list(const CborArray &document_hosts, const std::map<std::string, CborItem> &core_hosts) {
  CborArray list;
  std::set<std::string> seen;
  for (const CborItem &entry : document_hosts) {
    // Counts the hosts kept, so skipped and repeated entries do not use up the limit.
    if (list.size() == kCoreMaxHosts) break;
    auto id = find_host(entry);
    auto bytes = id ? hex_decode(*id) : std::nullopt;
    if (!bytes || bytes->size() != 32) continue;
    // Made again from the bytes, so the duplicate check and the lookup in core_hosts use one
    // spelling of the id, however the document writes it.
    const std::string hex = to_hex(ByteView(*bytes));
    if (!seen.insert(hex).second) continue;
    auto core = core_hosts.find(hex);
    const CborItem *core_entry = core == core_hosts.end() ? nullptr : &core->second;
    std::optional<std::string> name = map_get_text(entry, "name");
    // An empty name counts as none. If the document leaves a host unnamed and the core calls it
    // "desk", "desk" is sent back, so the replacement does not erase it and hosts_differ sees no
    // change.
    if ((!name || name->empty()) && core_entry) name = map_get_text(*core_entry, "name");
    CborMap host{{CborItem::text("hostId"), CborItem::bytes(std::move(*bytes))}};
    // A name that starts with a zero byte is cut to nothing, and the host then goes out without a
    // "name" key.
    if (auto kept = name ? core_kept_name(*name) : std::nullopt)
      host.push_back({CborItem::text("name"), CborItem::text(std::move(*kept))});
    // The list replaces the core's: a document entry that names no role or transports (the
    // mirror writes this host's entry without them) must not wipe what the core holds.
    for (const char *key : {"role", "transports"}) {
      // Decided key by key: an entry with its own role but no transports keeps that role and takes
      // the core's transports.
      const CborItem *value = entry.get(key);
      if (value == nullptr && core_entry) value = core_entry->get(key);
      if (value) host.push_back({CborItem::text(key), *value});
    }
    list.push_back(CborItem::map(std::move(host)));
  }
  return list;
}

bool hosts_differ(const CborArray &list, const std::map<std::string, CborItem> &core_hosts) {
  // Since core_host_list gives each id once, equal counts and every id found below mean the same
  // set. Without this test, a list of two hosts against a core holding those two and a third would
  // pass as equal.
  if (list.size() != core_hosts.size()) return true;
  for (const CborItem &host : list) {
    auto id = find_host(host);
    auto core = id ? core_hosts.find(*id) : core_hosts.end();
    if (core == core_hosts.end()) return true;
    // Role and transports are not compared: a change in them alone sends nothing, and they go
    // along when an id or a name differs.
    if (map_get_text(host, "name").value_or("") != map_get_text(core->second, "name").value_or("")) return true;
  }
  return false;
}

std::vector<CborItem> signer_record_value(const CborArray &entries) {
  std::vector<CborItem> out;
  for (const CborItem &entry : entries) {
    if (!entry.is_map()) continue;
    auto key = decoded_field(entry, "pubkey");
    if (!key) continue;
    CborMap record{{CborItem::text("pubkey"), CborItem::bytes(std::move(*key))}};
    if (auto name = map_get_text(entry, "name")) record.push_back({CborItem::text("name"), CborItem::text(*name)});
    out.push_back(CborItem::map(std::move(record)));
  }
  return out;
}

// Builds records for an import, not for an update: the key is "host_id" where core_host_list
// writes "hostId", and ids are neither held to 32 bytes nor checked for repeats, nor are names
// cut.
std::vector<CborItem> host_record_value(const CborArray &entries) {
  std::vector<CborItem> out;
  for (const CborItem &entry : entries) {
    auto id = find_host(entry);
    auto bytes = id ? hex_decode(*id) : std::nullopt;
    if (!bytes) continue;
    CborMap record{{CborItem::text("host_id"), CborItem::bytes(std::move(*bytes))}};
    if (auto name = map_get_text(entry, "name")) record.push_back({CborItem::text("name"), CborItem::text(*name)});
    if (const CborItem *transports = entry.get("transports"))
      record.push_back({CborItem::text("transports"), *transports});
    out.push_back(CborItem::map(std::move(record)));
  }
  return out;
}

rt::Task<void> identity_signer_add_step(MirrorContext ctx) {
  auto listed = co_await identity_list(ctx);
  if (!listed) co_return;
  const std::vector<Bytes> owners = own_uids(*listed);
  bool called = false;
  for (const Bytes &uid : owners) {
    auto doc = co_await read_identity_document(ctx.rendered, uid);
    if (!doc || !doc->signers) continue;
    auto core = co_await read_core_identity(ctx, uid, false);
    // Without the core's side, every signer in the document would look missing, so the identity is
    // left for a later run.
    if (!core) continue;
    std::set<std::string> known;
    // A core identity without a signer list counts as having none, so each signer with a public
    // key is sent.
    for (const SignerRecord &s : core->signers.value_or(std::vector<SignerRecord>{})) known.insert(s.id);
    for (const SignerRecord &signer : *doc->signers) {
      if (known.contains(signer.id) || !signer.pubkey) continue;
      CborArray args{CborItem::bytes(uid), CborItem::bytes(*signer.pubkey), CborItem::text(signer.name.value_or(""))};
      (void)co_await core_call(ctx, "identity.signer.add", std::move(args));
      // Set whether or not the add succeeded. A signer the core did not take is still missing on
      // the next run and is sent again then.
      called = true;
    }
  }
  if (called) (void)co_await core_call(ctx, "connection.check", check_args());
}

rt::Task<void> identity_update_step(MirrorContext ctx) {
  auto listed = co_await identity_list(ctx);
  if (!listed) co_return;
  const std::vector<Bytes> owners = own_uids(*listed);
  for (const Bytes &uid : owners) {
    auto doc = co_await read_identity_document(ctx.rendered, uid);
    if (!doc) continue;
    // An empty host list is treated like no list, so such a document leaves the core's hosts
    // alone.
    const bool has_hosts = doc->hosts && !doc->hosts->empty();
    // As the core would keep it, so that a long name is sent once, not on every run.
    const std::optional<std::string> name = doc->name ? core_kept_name(*doc->name) : std::nullopt;
    // Nothing to compare, so the core is not asked about this identity.
    if (!has_hosts && !name) continue;
    auto core = co_await read_core_identity(ctx, uid, false);
    if (!core) continue;
    CborMap changes;
    if (has_hosts) {
      std::map<std::string, CborItem> core_hosts;
      // Keyed by host id, the key by which core_host_list and hosts_differ look hosts up.
      for (const HostRecord &h : core->hosts.value_or(std::vector<HostRecord>{})) core_hosts[h.id] = h.entry;
      CborArray wanted;
      for (const HostRecord &h : *doc->hosts) wanted.push_back(h.entry);
      CborArray list = core_host_list(wanted, core_hosts);
      if (hosts_differ(list, core_hosts)) changes.push_back({CborItem::text("hosts"), CborItem::array(std::move(list))});
    }
    // A core identity with no name differs from any name here, so the document's name is sent.
    if (name && name != core->name) changes.push_back({CborItem::text("name"), CborItem::text(*name)});
    // The usual end once the core has taken an earlier update: the comparison finds nothing and no
    // call is made.
    if (changes.empty()) continue;
    CborArray args{CborItem::bytes(uid), CborItem::map(std::move(changes))};
    (void)co_await core_call(ctx, "identity.update", std::move(args));
  }
}

rt::Task<void> contact_import_step(MirrorContext ctx) {
  auto listed = co_await identity_list(ctx);
  if (!listed) co_return;
  // Holds all the identities the core lists, own or not, since a contact needs importing only when
  // the core has no entry for it.
  std::set<std::string> known;
  for (const CborItem &entry : *listed)
    if (auto uid = map_get_bytes(entry, "uid")) known.insert(to_hex(ByteView(*uid)));
  const std::vector<Bytes> owners = own_uids(*listed);
  bool called = false;
  for (const Bytes &owner : owners) {
    const std::vector<CborItem> documents = co_await read_contacts(ctx.rendered, owner);
    if (documents.empty()) continue;
    auto contact_list = co_await core_call(ctx, "identity.contact.list", uid_args(owner));
    // Stays empty when the contact list cannot be read; each contact is then treated as not yet
    // added.
    std::set<std::string> owner_contacts;
    if (contact_list && contact_list->is_array()) {
      for (const CborItem &c : contact_list->as_array())
        if (auto uid = map_get_bytes(c, "uid")) owner_contacts.insert(to_hex(ByteView(*uid)));
    }
    for (const CborItem &document : documents) {
      auto contact = decoded_field(document, "contactUid");
      if (!contact) continue;
      const std::string contact_hex = to_hex(ByteView(*contact));
      // Comes before the checks that can skip this contact. If its identity document is not here
      // yet, the root is already among the owner's pull roots, and a later run can import it once
      // it has arrived.
      co_await update_pull_roots(ctx, owner, *contact);
      if (!known.contains(contact_hex)) {
        auto identity_doc = co_await read_identity(ctx.rendered, *contact);
        if (!identity_doc) continue;
        auto record = contact_import_record(*contact, *identity_doc, document);
        if (!record) continue;
        // Plain encoding: the record's key order is part of what the core reads.
        CborArray args{CborItem::bytes(encode_cbor(*record))};
        auto imported = co_await core_call(ctx, "identity.contact.import", std::move(args));
        // A failed import also skips the add, leaving both to a later run.
        if (!imported) continue;
        // Spares a second import: when two owners name the same contact, the second finds it here
        // and goes straight to the add.
        known.insert(contact_hex);
      }
      if (owner_contacts.contains(contact_hex)) continue;
      CborArray args{CborItem::bytes(owner), CborItem::bytes(*contact)};
      (void)co_await core_call(ctx, "identity.contact.add", std::move(args));
      called = true;
    }
  }
  if (called) (void)co_await core_call(ctx, "connection.check", check_args());
}

rt::Task<void> followup_steps(MirrorContext ctx) {
  // Each step reads the identity list afresh and drops its own failures, so the later steps run
  // whatever became of the earlier ones.
  co_await identity_signer_add_step(ctx);
  co_await identity_update_step(ctx);
  co_await contact_import_step(ctx);
}

rt::Task<void> mirror_followups(MirrorContext ctx) {
  // The guard lives until the task ends, across all the awaits inside the steps, so two runs
  // cannot interleave and send the same difference twice. Code that already holds this lock must
  // call followup_steps instead, or it would wait for itself.
  rt::AsyncMutex::Guard held = co_await ctx.locks->followups.lock();
  co_await followup_steps(ctx);
}

std::function<void()> sync_spawn_hook(MirrorContext ctx) {
  // Each call copies the captured context into a new task, so the hook can be called repeatedly
  // and the task does not depend on the hook staying alive.
  return [ctx = std::move(ctx)] { rt::spawn(mirror_followups(ctx)); };
}

}  // namespace vorn::dashboard
