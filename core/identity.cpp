/* The identity table: records hashed by uid in insertion order, their deep copies, and the edits
 * of signers, contacts and hosts; every change is saved whole through identity_db_save. */
#include "core/hooks.h"

// These must be defined before uthash.h is first included: uthash falls back to malloc and free
// only when the macros are not set yet. They put the table's own bucket memory under core_malloc,
// like the records.
#define uthash_malloc(size) core_malloc(size)
#define uthash_free(ptr, size) core_free(ptr)

#include "core/identity.h"

#include <sodium.h>
#include <string.h>

#include "core/crypto.h"
#include "core/handshake.h"
#include "core/op_args.h"
#include "core/services.h"

/* One core per process: the table is process-wide, like the rest of the core's state. */
static vorn_identity *identity_table;

// Always leaves a terminated string; a null text gives an empty one. At most size bytes of text
// are read, so the source may lack a terminator. The size must be at least 1, since size - 1 would
// wrap on 0.
void identity_copy_text(char *out, size_t size, const char *text) {
  /* A cut text ends before the character it would split: replies must stay valid UTF-8. */
  size_t n = text ? op_utf8_cut(text, strnlen(text, size), size - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = 0;
}

void sha256_32(const uint8_t *in, uint8_t *out) { vorn_sha256(in, VORN_ID_LEN, out); }

/* ---- lookups ---- */

vorn_identity *identity_find(vorn_core *, const uint8_t *uid) {
  // The result is the live record, still owned by the table; a null uid or an unknown one gives
  // nullptr. The pointer survives identity_put, which replaces in place, but not identity_discard
  // or identity_table_clear.
  vorn_identity *found = nullptr;
  if (uid) HASH_FIND(hh, identity_table, uid, VORN_ID_LEN, found);
  return found;
}

int identity_exists(vorn_core *core, const uint8_t *uid) { return identity_find(core, uid) != nullptr; }

int identity_count(vorn_core *) { return (int)HASH_COUNT(identity_table); }

vorn_identity *identity_first(vorn_core *) { return identity_table; }
// Reads the link out of the record itself, so a caller that discards records while walking must
// fetch the next one first.
vorn_identity *identity_next(vorn_identity *record) {
  return record ? (vorn_identity *)record->hh.next : nullptr;
}

int local_identity_count(vorn_core *) {
  int n = 0;
  for (vorn_identity *r = identity_table; r; r = (vorn_identity *)r->hh.next)
    if (r->has_privkey) n++;
  return n;
}

// Fills out in insertion order and stops at max; the return value is the number written, so a
// result equal to max may mean that further local identities were left out.
int local_identity_uids(vorn_core *, uint8_t (*out)[VORN_ID_LEN], int max) {
  int n = 0;
  for (vorn_identity *r = identity_table; r && n < max; r = (vorn_identity *)r->hh.next)
    if (r->has_privkey) memcpy(out[n++], r->uid, VORN_ID_LEN);
  return n;
}

/* ---- ownership ---- */

static void free_hosts(identity_host *h) {
  while (h) {
    identity_host *next = h->next;
    core_free(h);
    h = next;
  }
}

/* Empties the record's contacts, hosts and genesis without freeing them: they belong elsewhere. */
static void detach_contents(vorn_identity *record) {
  record->contacts = nullptr;
  record->contact_count = 0;
  record->hosts = nullptr;
  record->host_count = 0;
  record->genesis = nullptr;
  record->genesis_length = 0;
}

// Frees what the record owns but not the record itself. Pointers and counts are reset together, so
// no count is left describing a freed list.
void identity_free_contents(vorn_identity *record) {
  if (!record) return;
  core_free(record->contacts);
  free_hosts(record->hosts);
  core_free(record->genesis);
  detach_contents(record);
}

// Makes a deep copy that the caller releases with identity_free_contents. Out is wiped first
// without freeing anything, so it must not own contents already, and uid must not point into it. A
// list that cannot be allocated comes back empty with a zero count, and the result is still 0.
int identity_get(vorn_core *core, const uint8_t *uid, vorn_identity *out) {
  memset(out, 0, sizeof *out);
  const vorn_identity *r = identity_find(core, uid);
  if (!r) return -1;
  memcpy(out, r, sizeof *out);
  memset(&out->hh, 0, sizeof out->hh);
  // The byte copy has just made out share the table's pointers. They are dropped before any
  // allocation, so a failed one cannot leave out holding memory that the stored record will free.
  detach_contents(out);
  if (r->contact_count) {
    out->contacts = (uint8_t(*)[VORN_ID_LEN])core_malloc((size_t)r->contact_count * VORN_ID_LEN);
    if (out->contacts) {
      memcpy(out->contacts, r->contacts, (size_t)r->contact_count * VORN_ID_LEN);
      out->contact_count = r->contact_count;
    }
  }
  // The tail points at the link to fill next, first out->hosts and then each copy's next, which
  // keeps the copied list in the stored order.
  identity_host **tail = &out->hosts;
  uint8_t hosts = 0;
  for (const identity_host *h = r->hosts; h; h = h->next) {
    identity_host *copy = (identity_host *)core_malloc(sizeof *copy);
    if (!copy) {
      // A failure midway drops the copies made so far: the caller gets the full host list or none,
      // never a shortened one.
      free_hosts(out->hosts);
      out->hosts = nullptr;
      hosts = 0;
      break;
    }
    memcpy(copy, h, sizeof *copy);
    copy->next = nullptr;
    *tail = copy;
    tail = &copy->next;
    hosts++;
  }
  out->host_count = hosts;
  if (r->genesis_length) {
    out->genesis = (uint8_t *)core_malloc((size_t)r->genesis_length);
    if (out->genesis) {
      memcpy(out->genesis, r->genesis, (size_t)r->genesis_length);
      out->genesis_length = r->genesis_length;
    }
  }
  return 0;
}

// Moves the record's contacts, hosts and genesis into the table. On success a caller's own record
// is left emptied, though its outer struct remains the caller's; on nullptr it keeps everything.
// Passing the stored record itself changes nothing, which lets the edit functions below go through
// identity_save.
vorn_identity *identity_put(vorn_core *core, vorn_identity *record) {
  vorn_identity *stored = identity_find(core, record->uid);
  if (stored == record) return stored; /* an edit of the stored record itself */
  if (stored) {
    /* Replaced in place, so the record keeps its position in the table. */
    UT_hash_handle keep = stored->hh;
    identity_free_contents(stored);
    memcpy(stored, record, sizeof *stored);
    // The struct copy overwrote the hash links with the caller's, which mean nothing to this
    // table; without the saved ones the chain would break.
    stored->hh = keep;
  } else {
    stored = (vorn_identity *)core_malloc(sizeof *stored);
    if (!stored) {
      core_log_line("Failed to allocate identity entry");
      return nullptr;
    }
    memcpy(stored, record, sizeof *stored);
    memset(&stored->hh, 0, sizeof stored->hh);
    // The hash keeps a pointer to the uid inside stored, so that field must not change while the
    // record is in the table.
    HASH_ADD(hh, identity_table, uid, VORN_ID_LEN, stored);
  }
  detach_contents(record);
  return stored;
}

// A change already made in memory stays there when the write fails; the return value then reports
// only that it did not reach storage.
int identity_save(vorn_core *core, vorn_identity *record) {
  if (!identity_put(core, record)) return -1;
  return identity_db_save(core);
}

// Takes a record that is in the table and leaves saving to the caller. Unlinking comes first
// because it needs the hash links that the wipe destroys; the wipe keeps private keys from
// lingering in freed memory.
void identity_discard(vorn_core *, vorn_identity *record) {
  HASH_DEL(identity_table, record);
  identity_free_contents(record);
  sodium_memzero(record, sizeof *record);
  core_free(record);
}

int identity_delete(vorn_core *core, const uint8_t *uid) {
  vorn_identity *r = identity_find(core, uid);
  if (!r) return -1;
  identity_discard(core, r);
  return identity_db_save(core);
}

void identity_table_clear(vorn_core *) {
  vorn_identity *r, *tmp;
  // HASH_ITER holds the following record in tmp, which is what allows r to be freed inside the
  // loop.
  HASH_ITER(hh, identity_table, r, tmp) {
    HASH_DEL(identity_table, r);
    identity_free_contents(r);
    sodium_memzero(r, sizeof *r);
    core_free(r);
  }
  identity_table = nullptr;
}

int identity_db_init(vorn_core *core) {
  identity_table_clear(core);
  int n = identity_db_load(core);
  if (n < 0) {
    // A load that fails partway may already have added records; they are removed so that the table
    // is truly empty.
    identity_table_clear(core);
    core_log_line("Failed to load identity database");
    /* The table starts empty; the first save must not replace the keys the refused file holds. */
    vorn_fs_set_aside(IDENTITY_DB_FILE);
    return -1;
  }
  return n;
}

/* ---- signers ---- */

identity_signer *identity_local_signer(vorn_core *core, const uint8_t *uid) {
  vorn_identity *r = identity_find(core, uid);
  if (!r) return nullptr;
  // Both bounds apply, so a num_signers above the array size cannot lead the loop past its end.
  // The returned pointer lies inside the record, and identity_delete_signer shifts that array, so
  // it should not be held across a deletion.
  for (int i = 0; i < r->num_signers && i < IDENTITY_MAX_SIGNERS; i++)
    if (r->signers[i].has_privkey) return &r->signers[i];
  return nullptr;
}

// A signer's id is not stored: it is the SHA-256 of its public key, computed afresh for each
// signer until one matches.
identity_signer *identity_find_signer(vorn_core *core, const uint8_t *uid, const uint8_t *signer_id) {
  vorn_identity *r = identity_find(core, uid);
  if (!r) return nullptr;
  for (int i = 0; i < r->num_signers && i < IDENTITY_MAX_SIGNERS; i++) {
    uint8_t id[VORN_ID_LEN];
    sha256_32(r->signers[i].pubkey, id);
    if (memcmp(id, signer_id, VORN_ID_LEN) == 0) return &r->signers[i];
  }
  return nullptr;
}

int identity_add_signer(vorn_core *core, const uint8_t *uid, const identity_signer *signer) {
  vorn_identity *r = identity_find(core, uid);
  if (!r) return -1;
  // A public key that is already listed counts as success, with the stored signer left as it is
  // and nothing saved.
  for (int i = 0; i < r->num_signers && i < IDENTITY_MAX_SIGNERS; i++)
    if (memcmp(r->signers[i].pubkey, signer->pubkey, VORN_ID_LEN) == 0) return 0;
  if (r->num_signers >= IDENTITY_MAX_SIGNERS) return -1;
  identity_signer *slot = &r->signers[r->num_signers];
  memcpy(slot, signer, sizeof *slot);
  slot->name[IDENTITY_NAME_SIZE - 1] = 0;
  r->num_signers++;
  // The record's flag sums up its signers, and local_identity_count and local_identity_uids look
  // only at the flag, so it must follow each change to the list.
  if (signer->has_privkey) r->has_privkey = 1;
  return identity_save(core, r);
}

int identity_delete_signer(vorn_core *core, const uint8_t *uid, const uint8_t *pubkey) {
  vorn_identity *r = identity_find(core, uid);
  if (!r) return -1;
  int n = r->num_signers < IDENTITY_MAX_SIGNERS ? r->num_signers : IDENTITY_MAX_SIGNERS;
  int at = -1;
  for (int i = 0; i < n && at < 0; i++)
    if (memcmp(r->signers[i].pubkey, pubkey, VORN_ID_LEN) == 0) at = i;
  if (at < 0) return -1;
  // Closes the gap and keeps the order. With n = 4 and at = 1, two entries move from slots 2 and 3
  // to slots 1 and 2; slot 3 then still holds a duplicate, private key included, and is wiped.
  memmove(&r->signers[at], &r->signers[at + 1], (size_t)(n - at - 1) * sizeof r->signers[0]);
  sodium_memzero(&r->signers[n - 1], sizeof r->signers[0]);
  r->num_signers = n - 1;
  // The flag is worked out again from the remaining signers, because the removed one may have been
  // the only one with a private key.
  r->has_privkey = 0;
  for (int i = 0; i < r->num_signers; i++)
    if (r->signers[i].has_privkey) r->has_privkey = 1;
  return identity_save(core, r);
}

/* ---- contacts ---- */

int contact_exists(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  const vorn_identity *r = identity_find(core, luid);
  if (!r) return 0;
  for (int i = 0; i < r->contact_count; i++)
    if (memcmp(r->contacts[i], ruid, VORN_ID_LEN) == 0) return 1;
  return 0;
}

// Adds ruid to the contacts of luid in one direction only, and ruid need not be in the table. An
// existing contact returns 0 without a save.
int contact_add(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  vorn_identity *r = identity_find(core, luid);
  if (!r) return -1;
  if (contact_exists(core, luid, ruid)) return 0;
  if (r->contact_count >= IDENTITY_MAX_CONTACTS) {
    core_log_line("Contact list full");
    return -1;
  }
  size_t n = (size_t)r->contact_count + 1;
  // The longer list is built beside the old one and swapped in at the end, so a failed allocation
  // leaves the contacts untouched.
  uint8_t(*grown)[VORN_ID_LEN] = (uint8_t(*)[VORN_ID_LEN])core_malloc(n * VORN_ID_LEN);
  if (!grown) return -1;
  if (r->contact_count) memcpy(grown, r->contacts, (size_t)r->contact_count * VORN_ID_LEN);
  memcpy(grown[n - 1], ruid, VORN_ID_LEN);
  core_free(r->contacts);
  r->contacts = grown;
  // The count is 16 bits wide, so IDENTITY_MAX_CONTACTS must fit in that.
  r->contact_count = (uint16_t)n;
  return identity_save(core, r);
}

/* ---- hosts ---- */

identity_host *identity_hosts(vorn_core *core, const uint8_t *uid) {
  // An unknown uid and an identity without hosts both give nullptr.
  vorn_identity *r = identity_find(core, uid);
  return r ? r->hosts : nullptr;
}

identity_host *identity_find_host(vorn_core *core, const uint8_t *uid, const uint8_t *host_id) {
  for (identity_host *h = identity_hosts(core, uid); h; h = h->next)
    if (memcmp(h->host_id, host_id, VORN_ID_LEN) == 0) return h;
  return nullptr;
}

/* Merges what the given entry adds to the stored one; 1 when something changed. */
static int host_merge(identity_host *stored, const identity_host *given) {
  int changed = 0;
  uint8_t count = given->transport_count > IDENTITY_HOST_TRANSPORTS ? IDENTITY_HOST_TRANSPORTS : given->transport_count;
  // Transports are replaced as a whole, and an empty list leaves the stored one alone. The
  // comparison covers every byte, unused slots included, so callers should zero an entry before
  // filling it, or leftover bytes count as a change.
  if (count > 0 && (count != stored->transport_count ||
                    memcmp(stored->transports, given->transports, sizeof stored->transports) != 0)) {
    memcpy(stored->transports, given->transports, sizeof stored->transports);
    for (int i = 0; i < IDENTITY_HOST_TRANSPORTS; i++) stored->transports[i][IDENTITY_TRANSPORT_SIZE - 1] = 0;
    stored->transport_count = count;
    changed = 1;
  }
  // The first name wins: a given one only fills an empty field, and the role below works the same
  // way.
  if (given->name[0] && !stored->name[0]) {
    identity_copy_text(stored->name, sizeof stored->name, given->name);
    changed = 1;
  }
  if (given->role[0] && !stored->role[0]) {
    identity_copy_text(stored->role, sizeof stored->role, given->role);
    changed = 1;
  }
  // The time only moves forward: with 100 stored, a given 90 is ignored and 120 is taken.
  if (given->last_seen != 0 && given->last_seen > stored->last_seen) {
    stored->last_seen = given->last_seen;
    changed = 1;
  }
  if (given->is_public && !stored->is_public) {
    stored->is_public = 1;
    changed = 1;
  }
  return changed;
}

// Signals only after a successful save, so listeners are not told of a change that failed to reach
// storage.
static int save_and_signal(vorn_core *core, vorn_identity *r) {
  int rc = identity_save(core, r);
  if (rc == 0) core_signal_all(core, "identity");
  return rc;
}

int identity_add_host(vorn_core *core, const uint8_t *uid, const identity_host *host) {
  vorn_identity *r = identity_find(core, uid);
  if (!r) return -1;
  identity_host *stored = identity_find_host(core, uid, host->host_id);
  // An entry that brings nothing new returns 0 and causes neither a write nor a signal.
  if (stored) return host_merge(stored, host) ? save_and_signal(core, r) : 0;
  if (r->host_count >= IDENTITY_MAX_HOSTS) {
    core_log_line("Host list full");
    return -1;
  }
  identity_host *h = (identity_host *)core_malloc(sizeof *h);
  if (!h) {
    core_log_line("Failed to allocate host");
    return -1;
  }
  memcpy(h, host, sizeof *h);
  h->name[IDENTITY_NAME_SIZE - 1] = 0;
  h->role[IDENTITY_ROLE_SIZE - 1] = 0;
  if (h->transport_count > IDENTITY_HOST_TRANSPORTS) h->transport_count = IDENTITY_HOST_TRANSPORTS;
  for (int i = 0; i < IDENTITY_HOST_TRANSPORTS; i++) h->transports[i][IDENTITY_TRANSPORT_SIZE - 1] = 0;
  // The copied next belonged to the caller's entry, so it is overwritten here. New hosts go to the
  // front, which makes the list newest first.
  h->next = r->hosts;
  r->hosts = h;
  r->host_count++;
  return save_and_signal(core, r);
}

// Returns 0 for a transport already listed, and -1 for an unknown identity or host or when all
// slots are taken. Unlike identity_add_host, it saves without signalling.
int identity_host_add_transport(vorn_core *core, const uint8_t *uid, const uint8_t *host_id, const char *transport) {
  vorn_identity *r = identity_find(core, uid);
  identity_host *h = r ? identity_find_host(core, uid, host_id) : nullptr;
  if (!h) return -1;
  for (int i = 0; i < h->transport_count && i < IDENTITY_HOST_TRANSPORTS; i++)
    if (strncmp(h->transports[i], transport, IDENTITY_TRANSPORT_SIZE) == 0) return 0;
  if (h->transport_count >= IDENTITY_HOST_TRANSPORTS) return -1;
  identity_copy_text(h->transports[h->transport_count], IDENTITY_TRANSPORT_SIZE, transport);
  h->transport_count++;
  return identity_save(core, r);
}

void identity_add_own_host(vorn_core *core) {
  uint8_t uids[IDENTITY_OWN_HOSTS_MAX][VORN_ID_LEN];
  int n = local_identity_uids(core, uids, IDENTITY_OWN_HOSTS_MAX);
  if (n == 0) return;
  identity_host own;
  // Role, transports and last_seen stay zero, which host_merge reads as nothing to add, so values
  // already stored for them are kept.
  memset(&own, 0, sizeof own);
  core_get_host_id(core, own.host_id);
  identity_copy_text(own.name, sizeof own.name, core->host_name);
  own.is_public = 1;
  for (int i = 0; i < n; i++) {
    identity_host *stored = identity_find_host(core, uids[i], own.host_id);
    if (!stored) {
      identity_add_host(core, uids[i], &own);
      continue;
    }
    /* This host's entry follows a rename; the merge alone keeps the first name forever. */
    int changed = 0;
    if (strncmp(stored->name, own.name, IDENTITY_NAME_SIZE) != 0) {
      identity_copy_text(stored->name, sizeof stored->name, own.name);
      changed = 1;
    }
    // The names already agree by now, so the merge can only turn on is_public. Its result is added
    // to the flag rather than assigned, or a rename alone would go unsaved.
    if (host_merge(stored, &own)) changed = 1;
    if (changed) save_and_signal(core, identity_find(core, uids[i]));
  }
}
