// An own identity as each side holds it, read once into plain records: the rendered "identity"
// document and the core's "identity.get" record, for the mirror's steps to compare.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/backend/mirror_context.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

struct SignerRecord {
  std::string id;  // compared form: a text as it is, bytes as lowercase hex
  std::optional<std::string> name;
  std::optional<Bytes> pubkey;  // bytes, or hex text decoded
};

struct HostRecord {
  std::string id;  // find_host's
  std::optional<std::string> name;
  bool name_not_text = false;  // a "name" of another kind, which the mirror leaves alone
  CborItem entry;              // the entry as read, for the fields the records do not name
};

// One side's copy. A list that is missing or no array is none; its elements that are no map,
// or carry no id, are left out.
struct IdentityRecord {
  Bytes uid;
  std::optional<std::string> name;
  std::optional<std::vector<SignerRecord>> signers;
  std::optional<std::vector<HostRecord>> hosts;
  std::optional<Bytes> genesis;  // the core's only: the document "identity.create" made
};

// The record of a rendered identity document or a core reply (any other kind reads as empty).
IdentityRecord identity_record_of(Bytes uid, const CborItem &item);

// The live document of uid; none while it is not rendered (never made, not pulled yet, or in
// the trash).
rt::Task<std::optional<IdentityRecord>> read_identity_document(std::shared_ptr<RenderDb> db, Bytes uid);

// The core's record of uid, with the signers' keys "identity.export" names when with_keys;
// none when "identity.get" fails.
rt::Task<std::optional<IdentityRecord>> read_core_identity(MirrorContext ctx, Bytes uid, bool with_keys);

// The host of that id, or null.
const HostRecord *host_of(const std::vector<HostRecord> &hosts, const std::string &id);

}  // namespace vorn::dashboard
