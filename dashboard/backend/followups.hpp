// The follow-ups: what the own identities' documents know and the core lacks (signers, hosts,
// contacts) carried into the core, after every mirror pass and every pull that stored an edit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/backend/mirror_context.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

// Most hosts, and longest name in bytes, that the core keeps for one identity.
inline constexpr size_t kCoreMaxHosts = 255;
inline constexpr size_t kCoreNameBytes = 47;

// Each step reads "identity.list" first and does nothing when that fails. Core calls run on the
// blocking pool; their failures are dropped. Call them holding ctx.locks->followups.

// Signers a document lists and the core lacks: one "identity.signer.add" [uid, pubkey, name]
// each, then one "connection.check" [0] when any was sent.
rt::Task<void> identity_signer_add_step(MirrorContext ctx);
// One "identity.update" [uid, {"hosts"?: list, "name"?: text}] per identity whose document
// differs from the core: its hosts, as the core would keep them (core_host_list), in ids or
// names; its name, as the core would keep it (core_kept_name).
rt::Task<void> identity_update_step(MirrorContext ctx);
// Every contact an owner's "contact" documents name: its identity document's root added to the
// owner's pull roots; its identity imported when the core does not know it and its document is
// here; it added as the owner's contact when the core lacks that; then one "connection.check".
rt::Task<void> contact_import_step(MirrorContext ctx);

// The three steps in order; followup_steps expects the follow-ups' lock held, mirror_followups
// takes it.
rt::Task<void> followup_steps(MirrorContext ctx);
rt::Task<void> mirror_followups(MirrorContext ctx);

// The after-pull hook: starts mirror_followups as a task and returns at once.
std::function<void()> sync_spawn_hook(MirrorContext ctx);

// {"pubkey": bytes, "name"?} per entry whose "pubkey" (bytes, or hex text) decodes.
std::vector<CborItem> signer_record_value(const CborArray &entries);
// {"host_id": bytes, "name"?, "transports"?} per entry whose host id decodes.
std::vector<CborItem> host_record_value(const CborArray &entries);

// A name as the core keeps it: up to its first zero byte, cut to kCoreNameBytes at a character
// boundary; none when nothing is left.
std::optional<std::string> core_kept_name(std::string_view name);

// The document's hosts as the core would keep them, in order: {"hostId", "name"?, "role"?,
// "transports"?} for each entry whose id decodes to 32 bytes, the first entry per id, at most
// kCoreMaxHosts. The name is the entry's own, else the core's for that id, both as kept.
// core_hosts maps lowercase hex ids to the core's host entries.
CborArray core_host_list(const CborArray &document_hosts, const std::map<std::string, CborItem> &core_hosts);

// Whether sending list would change the core's hosts: another count, an id it lacks, or a name
// that differs (none and the empty name being the same).
bool hosts_differ(const CborArray &list, const std::map<std::string, CborItem> &core_hosts);

}  // namespace vorn::dashboard
