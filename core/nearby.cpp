/* Local discovery: what this core announces, what it keeps of the announcements it hears, the
 * connects they trigger, and the admin operations over the table. */
#include "core/nearby.h"

#include <stdio.h>
#include <string.h>

#include "core/cbor.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/contact_ops.h"
#include "core/relay.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/op_args.h"
#include "core/ops.h"
#include "core/services.h"
#include "core/timers.h"

/* The nearby ops' own error codes. */
enum {
  NEARBY_NO_ENTRY = 304,   /* nearby.contactRequest: no such host in the table, or no free connection */
  NEARBY_BAD_ID = 307,     /* nearby.contactRequest: an id argument that is not 32 bytes */
  NEARBY_BAD_META = 340,   /* nearby.contactRequest: the meta is too big or cannot be copied */
};

// Two plain bytes with no terminating zero, sent ahead of the CBOR map. The writer and the parser
// both start at offset 2, so its size and those offsets change together.
static const char NEARBY_MAGIC[2] = {'V', '.'};

/* ---- the table ---- */

static void slot_release(nearby_entry *e) {
  // Works on an empty slot too, since a slot not in use holds null pointers. The memset also
  // clears in_use and both pointers, so releasing a slot twice frees nothing twice.
  if (e->meta) core_free(e->meta);
  if (e->product) core_free(e->product);
  memset(e, 0, sizeof *e);
}

// Null while no table is allocated. Otherwise it has NEARBY_SLOTS slots, in use or not, so a
// caller checks in_use on each.
const nearby_entry *nearby_table(vorn_core *core) { return core->nearby; }

// Takes over entry->meta and entry->product either way: the slot keeps the pointers on success,
// and they are freed here on failure, so the caller must not free them and both must come from
// core_malloc. It does not look for the same uid and host: inserted twice, they fill two slots,
// and nearby_find returns the first.
int nearby_table_insert(vorn_core *core, const nearby_entry *entry) {
  for (int i = 0; core->nearby && i < NEARBY_SLOTS; i++) {
    nearby_entry *slot = &core->nearby[i];
    if (slot->in_use) continue;
    *slot = *entry;
    // Set after the copy, which would otherwise overwrite it with the caller's value.
    slot->in_use = 1;
    return 0;
  }
  core_log_line("Dropped a nearby entry due to memory being full.");
  if (entry->meta) core_free(entry->meta);
  if (entry->product) core_free(entry->product);
  return -1;
}

// Every kind of entry goes, contact requests included. No "nearby" signal is sent from here.
void nearby_table_clear(vorn_core *core) {
  for (int i = 0; core->nearby && i < NEARBY_SLOTS; i++) slot_release(&core->nearby[i]);
}

// A null host_id matches any host of the uid, the lowest slot first. The result points into the
// table, so it holds only until that slot is released or reused.
const nearby_entry *nearby_find(vorn_core *core, const uint8_t *uid, const uint8_t *host_id) {
  for (int i = 0; core->nearby && i < NEARBY_SLOTS; i++) {
    const nearby_entry *e = &core->nearby[i];
    if (e->in_use && memcmp(e->uid, uid, VORN_ID_LEN) == 0 &&
        (!host_id || memcmp(e->host_id, host_id, VORN_ID_LEN) == 0))
      return e;
  }
  return nullptr;
}

const nearby_entry *nearby_find_by_uid(vorn_core *core, const uint8_t *uid) { return nearby_find(core, uid, nullptr); }

/* ---- announcing ---- */

void nearby_announce_identity(vorn_core *core, const uint8_t *uid) {
  vorn_identity *identity = identity_find(core, uid);
  const identity_signer *signer = identity ? identity_local_signer(core, uid) : nullptr;
  if (!signer) return;
  uint8_t signer_id[VORN_ID_LEN], host_id[VORN_ID_LEN];
  sha256_32(signer->pubkey, signer_id);
  core_get_host_id(core, host_id);
  char ip[32];
  core_local_ipv4(core, ip, sizeof ip);

  uint8_t buf[NEARBY_ANNOUNCEMENT_SIZE];
  memcpy(buf, NEARBY_MAGIC, sizeof NEARBY_MAGIC);
  cbor_writer w;
  // The writer is given only the room behind the two magic bytes, so n below counts the map alone
  // and the datagram is 2 + n bytes long.
  cbor_writer_init(&w, buf + 2, sizeof buf - 2);
  cbor_writer_put_string(&w, "name", identity->name);
  cbor_writer_put_bytes(&w, "uid", uid, VORN_ID_LEN);
  // The same id goes out under two keys: parse_announcement looks for "signerId" first and takes
  // "vuid" when that is missing.
  cbor_writer_put_bytes(&w, "signerId", signer_id, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "vuid", signer_id, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "vhid", host_id, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "pubkey", signer->pubkey, VORN_ID_LEN);
  cbor_writer_open_array(&w, "transports");
  if (ip[0]) {
    char transport[NEARBY_TRANSPORT_MAX + 1];
    snprintf(transport, sizeof transport, "vorn://%s:%d", ip, core->port);
    cbor_writer_add_text(&w, transport);
  } else {
    core_log_line("Could not get Host IP addr");
  }
  cbor_writer_close(&w);
  // Written only when true. A receiver starts from a zeroed entry, so a missing key reads as no
  // claim.
  if (core->skip_connection_acl) cbor_writer_put_bool(&w, "claim", 1);
  size_t n = cbor_writer_finish(&w);
  // A length of 0 means the map did not fit in the buffer; nothing is sent then, rather than a map
  // cut short.
  if (n == 0) {
    core_log_line("nearby: announcement does not fit");
    return;
  }
  nearby_broadcast(core, buf, (int)(2 + n));
}

void nearby_announce_all(vorn_core *core) {
  // Above the limit no identity is announced at all, not just the first few.
  if (local_identity_count(core) > NEARBY_ANNOUNCE_MAX_LOCALS) return;
  for (vorn_identity *r = identity_first(core); r; r = identity_next(r))
    if (r->has_privkey) nearby_announce_identity(core, r->uid);
}

static void nearby_timer(vorn_core *core, void *) { nearby_announce_all(core); }

// Without memory for the table this returns before the timer is added, so the periodic
// announcements do not start either. The other functions here check for a null table or are
// reached only after such a check.
void nearby_init(vorn_core *core) {
  if (!core->nearby) {
    core->nearby = (nearby_entry *)core_malloc(NEARBY_SLOTS * sizeof(nearby_entry));
    if (!core->nearby) {
      core_log_line("nearby: no memory for the table");
      return;
    }
    // The slots must start zeroed: in_use is read, and the two pointers may be freed, before
    // anything was stored in them.
    memset(core->nearby, 0, NEARBY_SLOTS * sizeof(nearby_entry));
  }
  core_timer_add(core, nearby_timer, nullptr, NEARBY_ANNOUNCE_INTERVAL);
}

/* ---- hearing ---- */

/* An id of exactly 32 bytes at path: a shorter one would make a different id. */
static bool read_id(cbor_reader *r, const uint8_t *data, size_t len, const char *path, uint8_t *out) {
  cbor_value v;
  size_t n = 0;
  return cbor_reader_find(r, data, len, path, &v) == 0 && cbor_reader_get_bytes(&v, out, VORN_ID_LEN, &n) == 0 &&
         n == VORN_ID_LEN;
}

/* A text of at most max bytes at path, terminated into out (max + 1 bytes). */
static bool read_text(cbor_reader *r, const uint8_t *data, size_t len, const char *path, char *out, size_t max) {
  cbor_value v;
  size_t n = 0;
  if (cbor_reader_find(r, data, len, path, &v) != 0 || cbor_reader_get_text(&v, out, max, &n) != 0) return false;
  out[n] = 0;
  return true;
}

/* The announcement as an entry (product not yet copied); false, logged, when it is malformed. */
static bool parse_announcement(const uint8_t *address, const uint8_t *data, size_t len, nearby_entry *e,
                               char *product, bool *has_product) {
  cbor_reader r;
  if (!read_id(&r, data, len, "signerId", e->signer_id) && !read_id(&r, data, len, "vuid", e->signer_id)) {
    core_log_line("Malformed nearby message (no signerId or vuid)");
    return false;
  }
  // The uid is optional: without it the announcing identity is taken to be its own signer. The
  // copy overwrites all of e->uid, so nothing of a uid of the wrong length stays behind.
  if (!read_id(&r, data, len, "uid", e->uid)) memcpy(e->uid, e->signer_id, VORN_ID_LEN);
  if (!read_id(&r, data, len, "vhid", e->host_id)) {
    core_log_line("Malformed nearby message (no vhid)");
    return false;
  }
  if (!read_id(&r, data, len, "pubkey", e->pubkey)) {
    core_log_line("Malformed nearby message (no pubkey)");
    return false;
  }
  if (!read_text(&r, data, len, "name", e->name, NEARBY_NAME_SIZE - 1)) {
    core_log_line("Malformed nearby message (no name)");
    return false;
  }
  cbor_value v;
  int claim = 0;
  // A missing claim, or one that is not a boolean, is no error: e->claim keeps the zero that
  // nearby_receive put there.
  if (cbor_reader_find(&r, data, len, "claim", &v) == 0 && cbor_reader_get_bool(&v, &claim) == 0) e->claim = (uint8_t)claim;
  *has_product = read_text(&r, data, len, "meta.product", product, NEARBY_PRODUCT_MAX);

  char transport[NEARBY_TRANSPORT_MAX + 1];
  // Only the first transport is looked at, and an announcement with an empty list is turned away.
  if (!read_text(&r, data, len, "transports.0", transport, NEARBY_TRANSPORT_MAX)) {
    core_log_line("No transport in nearby discovery message");
    return false;
  }
  size_t n = strlen(transport);
  if (n > 7 && strncmp(transport, "vorn://", 7) == 0) {
    if (parse_url_ip_port(transport, n, e->ip, &e->port) != 0) {
      core_log_line("nearby: Error while parsing ip");
      return false;
    }
    // Port 0 is the mark for a host without a dialable address, so an address given in full may
    // not carry it.
    if (e->port == 0) {
      core_log_line("nearby: Error while parsing port");
      return false;
    }
  } else {
    memcpy(e->ip, address, 4);
    e->port = 0;
  }
  return true;
}

// Running number of announcements taken into the table. It orders hosts heard within the same
// tick, which last_seen cannot do.
static uint32_t heard_count;

/* A full table's room for a host heard from `source`: the slot of the sender holding most (of its
 * hosts the one heard fewest times), or -1 when the newcomer's own sender holds most and it is the
 * one left out. */
static int make_room(vorn_core *core, const vorn_origin *source) {
  // Entry i describes slot i, so the victim's index is used as a slot number directly. Free slots
  // and contact requests are not marked as candidates, so a heard host does not push out a contact
  // request.
  vorn_share_entry entries[NEARBY_SLOTS];
  for (int i = 0; i < NEARBY_SLOTS; i++) {
    const nearby_entry *e = &core->nearby[i];
    entries[i] = {&e->source, e->heard, e->in_use && e->kind == NEARBY_KIND_LOCAL, e->seen};
  }
  bool newcomer_first = false;
  int victim = vorn_share_victim(entries, NEARBY_SLOTS, source, &newcomer_first);
  // With -1 table_update drops the newcomer and the table stays as it was.
  if (victim < 0 || newcomer_first) return -1;
  slot_release(&core->nearby[victim]);
  return victim;
}

/* Walks the table once: expires silent hosts, refreshes the announcing one or stores it. */
static void table_update(vorn_core *core, const nearby_entry *heard, const char *product) {
  uint32_t now = core->tick;
  int free_slot = -1;
  bool changed = false;
  for (int i = 0; i < NEARBY_SLOTS; i++) {
    nearby_entry *e = &core->nearby[i];
    if (!e->in_use) {
      free_slot = i;
      continue;
    }
    // A host silent for exactly NEARBY_EXPIRY_TICKS stays; one tick more and it goes. This comes
    // before the match below, so a host heard again after too long a silence is released and
    // stored as new, with seen back at 1. Contact requests do not expire here.
    if (e->kind == NEARBY_KIND_LOCAL && now - e->last_seen > NEARBY_EXPIRY_TICKS) {
      slot_release(e);
      core_signal_all(core, "nearby");
      free_slot = i;
      continue;
    }
    // An entry is known by uid and host id together: one identity on two hosts takes two slots.
    if (memcmp(e->uid, heard->uid, VORN_ID_LEN) != 0 || memcmp(e->host_id, heard->host_id, VORN_ID_LEN) != 0) continue;
    e->last_seen = now;
    e->heard = heard_count++;
    // Stops at the maximum: wrapping to 0 would make the host heard most often look like the one
    // heard least, and so the first to go in make_room.
    if (e->seen < UINT32_MAX) e->seen++;
    // The entry counts against whoever announced it last, which is what make_room weighs when the
    // table is full.
    e->source = heard->source;
    if (strcmp(e->name, heard->name) != 0) {
      memcpy(e->name, heard->name, sizeof e->name);
      changed = true;
    }
    /* A host that came back elsewhere is dialled where it is now, not where it was first heard. */
    if (memcmp(e->ip, heard->ip, 4) != 0 || e->port != heard->port) {
      memcpy(e->ip, heard->ip, 4);
      e->port = heard->port;
      changed = true;
    }
    if (e->claim != heard->claim) changed = true;
    if (changed) core_signal_all(core, "nearby");
    // The walk ends at the match, so silent hosts in later slots wait for a later announcement to
    // be expired.
    return;
  }
  // Room is made by force only when the walk met neither a free slot nor an expired host.
  if (free_slot < 0) free_slot = make_room(core, &heard->source);
  if (free_slot < 0) return;
  nearby_entry *e = &core->nearby[free_slot];
  *e = *heard;
  e->in_use = 1;
  e->kind = NEARBY_KIND_LOCAL;
  e->last_seen = now;
  e->heard = heard_count++;
  e->seen = 1;
  // The struct copy brought heard's pointers along. They are cleared so that the slot owns only
  // what is allocated for it here; if that allocation fails, the host is kept without a product.
  e->meta = nullptr;
  e->product = nullptr;
  if (product) {
    size_t n = strlen(product);
    e->product = (char *)core_malloc(n + 1);
    if (e->product) memcpy(e->product, product, n + 1);
  }
  core_signal_all(core, "nearby");
}

static unsigned heard_dials_refused;

/* A contact, or this identity elsewhere, was heard: connect to it directly unless already there. */
static void connect_heard(vorn_core *core, const nearby_entry *heard) {
  // A host whose uid or signer is not known here stays in the table for the admin to see, but
  // causes no dial.
  if (!identity_find(core, heard->uid) || !identity_find_signer(core, heard->uid, heard->signer_id)) return;
  const uint8_t *local = nullptr;
  // The first own identity that has the heard uid as a contact makes the connection. Failing that,
  // the heard uid may itself be an identity whose private key is here, announced from another of
  // its hosts.
  for (vorn_identity *r = identity_first(core); r && !local; r = identity_next(r))
    if (r->has_privkey && contact_exists(core, r->uid, heard->uid)) local = r->uid;
  if (!local) {
    vorn_identity *self = identity_find(core, heard->uid);
    if (!self || !self->has_privkey) return;
    local = self->uid;
  }
  vorn_context *existing = connection_find(core, local, heard->uid, heard->host_id);
  if (existing) {
    if (existing->state == CTX_IN_MAKING) return;
    if (existing->state != CTX_CONNECTED) {
      core_log_line("nearby: Unexpected context state");
      return;
    }
    // A direct link is all that is wanted. A relayed one does not stop the dial, so a host heard
    // nearby can get a direct link beside it.
    if (!existing->via_relay) return;
  }
  // This core's own broadcast can come back to it, and its uid would pass the tests above; the
  // host id tells it apart.
  uint8_t own[VORN_ID_LEN];
  core_get_host_id(core, own);
  if (memcmp(own, heard->host_id, VORN_ID_LEN) == 0) return;
  uint8_t luid[VORN_ID_LEN];
  memcpy(luid, local, VORN_ID_LEN);
  /* Anyone on the network can announce a stored host at an address of its choosing: where the
   * host is stored to be reached directly, that is where it is dialled. */
  const identity_host *stored = identity_find_host(core, heard->uid, heard->host_id);
  // This way out lies ahead of the count below, so a dial to a stored address is not held back by
  // NEARBY_DIALS_MAX, and the announced address plays no part in it.
  if (stored && host_has_direct_transport(stored)) {
    connect_to_host(core, luid, heard->uid, stored);
    return;
  }
  /* A host that announced no dialable address is reached by the other paths. */
  if (heard->port == 0) return;
  /* Datagrams prove nothing: the dials they cause are few at a time. */
  int heard_dials = 0;
  vorn_context *pool = connection_pool_get(core);
  // Only dials still in the making count, so one that connects or fails makes room for the next.
  for (int i = 0; pool && i < VORN_POOL_SIZE; i++) heard_dials += pool[i].state == CTX_IN_MAKING && pool[i].heard;
  if (heard_dials >= NEARBY_DIALS_MAX) {
    if (core_log_allowed(&heard_dials_refused))
      core_log_line("nearby: %d dials to heard hosts under way, not dialling another", heard_dials);
    return;
  }
  vorn_context *c = connection_alloc(core, luid, heard->uid);
  if (!c) return;
  // The count above relies on this mark: without it the dial would not be held against the limit.
  c->heard = 1;
  memcpy(c->remote_signer, heard->signer_id, VORN_ID_LEN);
  memcpy(c->rhid, heard->host_id, VORN_ID_LEN);
  core_tcp_connect(core, c, heard->ip, heard->port);
}

void nearby_receive(vorn_core *core, const uint8_t *address, const uint8_t *data, int len) {
  // At least one byte must follow the magic, and the length is checked before memcmp reads it. The
  // check for a table here is what lets table_update and make_room index it without their own.
  if (!core->nearby || len < 3 || memcmp(data, NEARBY_MAGIC, sizeof NEARBY_MAGIC) != 0) return;
  nearby_entry heard;
  memset(&heard, 0, sizeof heard);
  char product[NEARBY_PRODUCT_MAX + 1];
  bool has_product = false;
  if (!parse_announcement(address, data + 2, (size_t)len - 2, &heard, product, &has_product)) return;
  vorn_origin_ipv4(&heard.source, address);
  // The product is still in this function's buffer, so table_update makes its own copy. The
  // connect that follows is tried even when the table had no room for the host.
  table_update(core, &heard, has_product ? product : nullptr);
  connect_heard(core, &heard);
}

/* ---- operations ---- */

static vorn_core *request_core(rpc_server_request *req) { return (vorn_core *)req->server->context; }

static int ack_true(rpc_server_request *req) {
  // 0xf5 is the whole CBOR encoding of true.
  uint8_t yes = 0xf5;
  return rpc_server_send_ack(req, &yes, 1);
}

/* Encoded sizes of one listed entry at its largest: keys under 24 bytes take a head byte and the
 * text, ids a two-byte head, maps and arrays an open and a break byte. */
#define LIST_KEY(k) (sizeof(k))
// For a 32-byte id this is 34: the type byte, the length byte and the id.
#define LIST_ID (2 + VORN_ID_LEN)
#define LIST_CONTAINER 2
// The text is 28 characters and sizeof adds its zero, so this is 31. It serves as the size of
// nearby_list_op's text buffer too, which needs 29.
#define LIST_TRANSPORT (2 + sizeof "vorn://255.255.255.255:65535")
// Must cover every key nearby_list_op writes for a local entry. A key added there and not here
// could make a full table outgrow its buffer, and the whole list would then fail, not just one
// entry.
#define LIST_LOCAL_MAX                                                                                         \
  (LIST_CONTAINER + LIST_KEY("type") + LIST_KEY("local") + LIST_KEY("name") + 2 + NEARBY_NAME_SIZE +          \
   LIST_KEY("ruid") + LIST_ID + LIST_KEY("rhid") + LIST_ID + LIST_KEY("pubkey") + LIST_ID +                   \
   LIST_KEY("transports") + LIST_CONTAINER + LIST_TRANSPORT + LIST_KEY("claim") + 1 + LIST_KEY("class") + 3 + \
   NEARBY_PRODUCT_MAX)
// The same for a contact request, which has the service id but no transports, claim or class.
#define LIST_REQUEST_MAX                                                                                        \
  (LIST_CONTAINER + LIST_KEY("type") + LIST_KEY("contactReq") + LIST_KEY("name") + 2 + NEARBY_NAME_SIZE +      \
   LIST_KEY("ruid") + LIST_ID + LIST_KEY("rhid") + LIST_ID + LIST_KEY("rsid") + LIST_ID + LIST_KEY("pubkey") + \
   LIST_ID)

int nearby_list_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t own[VORN_ID_LEN];
  core_get_host_id(core, own);
  /* Sized from the table: every slot full with the longest name and product still fits. */
  size_t size = LIST_CONTAINER;
  // Counts each slot in use at the larger of the two sizes, even those the second loop skips, so
  // this is an upper bound. An empty table gives 2 bytes, just enough for the open and break bytes
  // of an empty array.
  for (int i = 0; core->nearby && i < NEARBY_SLOTS; i++)
    if (core->nearby[i].in_use) size += LIST_LOCAL_MAX > LIST_REQUEST_MAX ? LIST_LOCAL_MAX : LIST_REQUEST_MAX;
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, size);
  cbor_writer_root_array(&w);
  for (int i = 0; core->nearby && i < NEARBY_SLOTS; i++) {
    const nearby_entry *e = &core->nearby[i];
    // The table can hold this core's own announcement, heard back from the network; the list
    // leaves it out.
    if (!e->in_use || memcmp(e->host_id, own, VORN_ID_LEN) == 0) continue;
    if (e->kind != NEARBY_KIND_LOCAL && e->kind != NEARBY_KIND_CONTACT_REQUEST) continue;
    bool local = e->kind == NEARBY_KIND_LOCAL;
    cbor_writer_open_map_item(&w);
    cbor_writer_put_string(&w, "type", local ? "local" : "contactReq");
    cbor_writer_put_string(&w, "name", e->name);
    cbor_writer_put_bytes(&w, "ruid", e->uid, VORN_ID_LEN);
    cbor_writer_put_bytes(&w, "rhid", e->host_id, VORN_ID_LEN);
    if (!local) cbor_writer_put_bytes(&w, "rsid", e->service_id, VORN_ID_LEN);
    cbor_writer_put_bytes(&w, "pubkey", e->pubkey, VORN_ID_LEN);
    if (local) {
      char transport[LIST_TRANSPORT];
      // A host without a dialable address is listed with port 0.
      snprintf(transport, sizeof transport, "vorn://%hhu.%hhu.%hhu.%hhu:%d", e->ip[0], e->ip[1], e->ip[2], e->ip[3],
               e->port);
      cbor_writer_open_array(&w, "transports");
      cbor_writer_add_text(&w, transport);
      cbor_writer_close(&w);
      if (e->claim) cbor_writer_put_bool(&w, "claim", 1);
      if (e->product) cbor_writer_put_string(&w, "class", e->product);
    }
    cbor_writer_close(&w);
  }
  size_t n = cbor_writer_finish(&w);
  // A length of 0 means the writer ran out of room, and the caller gets an error instead of a
  // partial list. Either answer is sent before buf is freed.
  int rc = n == 0 ? vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.")
                  : rpc_server_send_ack(req, buf, n);
  core_free(buf);
  return rc;
}

int nearby_clear_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  nearby_table_clear(request_core(req));
  return ack_true(req);
}

int nearby_announce_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  // The answer is true even when nothing went out, for example with more local identities than
  // NEARBY_ANNOUNCE_MAX_LOCALS.
  nearby_announce_all(request_core(req));
  return ack_true(req);
}

int nearby_contact_request_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  // In order: the own identity that asks, the uid to reach and its host id. Arguments are indexed
  // from 0 but numbered from 1 in the messages, so a bad ids[2] is reported as argument 3.
  uint8_t ids[3][VORN_ID_LEN];
  for (int i = 0; i < 3; i++) {
    int rc = op_arg_id(req, i, ids[i]);
    if (rc == OP_ARG_OK) continue;
    char message[32];
    snprintf(message, sizeof message, rc == OP_ARG_WRONG_KIND ? "Argument %d not Buffer." : "Argument %d not Buffer(32).",
             i + 1);
    return vorn_rpc_server_error(req, NEARBY_BAD_ID, message);
  }
  const nearby_entry *entry = nearby_find(core, ids[1], ids[2]);
  if (!entry) return vorn_rpc_server_error(req, NEARBY_NO_ENTRY, "Nearby entry not found.");

  uint8_t *meta = nullptr;
  size_t meta_length = 0;
  cbor_value v;
  // The meta is optional: when it is missing or not a byte string the request goes out without
  // one. Only a byte string that is too long or cannot be read is refused.
  if (op_arg(req, 3, &v) == 0 && cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES) {
    uint8_t scratch[NEARBY_META_MAX];
    const uint8_t *bytes = nullptr;
    int rc = op_arg_bytes(&v, 0, NEARBY_META_MAX, scratch, &bytes, &meta_length);
    if (rc == OP_ARG_BAD_LENGTH) return vorn_rpc_server_error(req, NEARBY_BAD_META, "Argument 4 too big");
    if (rc != OP_ARG_OK) return vorn_rpc_server_error(req, NEARBY_BAD_META, "Failed reading contact request meta.");
    // Bytes may point into scratch, which ends with this block, so the meta is copied. An empty
    // meta still gets one byte, which keeps its pointer non-null and so distinct from no meta at
    // all.
    meta = (uint8_t *)core_malloc(meta_length ? meta_length : 1);
    if (!meta) return vorn_rpc_server_error(req, NEARBY_BAD_META, "Failed allocating memory for contact request meta.");
    if (meta_length) memcpy(meta, bytes, meta_length);
  }
  uint8_t ip[4];
  memcpy(ip, entry->ip, sizeof ip);
  uint16_t port = entry->port;
  vorn_context *c = connection_alloc(core, ids[0], ids[1]);
  if (!c) {
    // No context has taken the meta over yet, so it is freed here. Once it is stored in c below,
    // this function no longer frees it.
    if (meta) core_free(meta);
    return vorn_rpc_server_error(req, NEARBY_NO_ENTRY, "No vacant connection available.");
  }
  c->contact_request = 1;
  c->contact_request_data = meta;
  c->contact_request_length = meta_length;
  // The key heard in the announcement is used only when no stored keys could be held for this uid.
  if (!contact_request_hold_stored_keys(core, c, ids[1])) contact_request_hold_key(c, entry->pubkey);
  memcpy(c->rhid, ids[2], VORN_ID_LEN);
  core_tcp_connect(core, c, ip, port);
  // Says that the dial was handed over, not that the host was reached or took the request.
  return ack_true(req);
}
