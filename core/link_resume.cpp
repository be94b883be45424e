/* The resume of a peer link whose path died: the copy of sent app frames, the counts both ways, the
 * "resume" and "taken" messages, and the records that carry a dead link's part to the next one. */
#include "core/link_resume.h"

#include <string.h>

#include "core/byte_order.h"
#include "core/c2c.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/hooks.h"

/* A link whose path died, kept for the next link of its triple until `until`. */
typedef struct resume_record {
  uint8_t used;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  uint32_t until;
  uint32_t taken;        /* the peer's frames it took in */
  vorn_resume_copy copy; /* its frames the peer may not have */
  remote_service *services; /* the peer's, whose apps hear nothing unless the resume fails */
} resume_record;

/* ---- the copy ---- */

static void copy_free(vorn_core *core, vorn_resume_copy *k) {
  core->resume_held -= k->capacity;
  core_free(k->bytes);
  memset(k, 0, sizeof *k);
}

/* The room a copy starts with and keeps between bursts. */
#define RESUME_COPY_START 65536u

static size_t copy_bytes(const vorn_resume_copy *k) { return k->length - k->head; }

/* The room the copy has once it takes `more` bytes: its own while they fit, else doubled, or just
 * enough for one frame larger than that. */
static size_t copy_room_for(const vorn_resume_copy *k, size_t more) {
  size_t need = copy_bytes(k) + more;
  if (need <= k->capacity) return k->capacity;
  size_t doubled = k->capacity ? 2 * k->capacity : RESUME_COPY_START;
  return doubled > need ? doubled : need;
}

static bool copy_room(vorn_core *core, vorn_resume_copy *k, size_t more) {
  if (k->length + more <= k->capacity) return true;
  /* Kept frames move to the front before the buffer grows. */
  if (k->head > 0) {
    memmove(k->bytes, k->bytes + k->head, copy_bytes(k));
    k->length -= k->head;
    k->head = 0;
    if (k->length + more <= k->capacity) return true;
  }
  size_t capacity = copy_room_for(k, more);
  uint8_t *grown = (uint8_t *)core_realloc(k->bytes, capacity);
  if (!grown) return false;
  core->resume_held += capacity - k->capacity;
  k->bytes = grown;
  k->capacity = capacity;
  return true;
}

static bool copy_append(vorn_core *core, vorn_resume_copy *k, const vorn_piece *pieces, int count) {
  size_t n = 0;
  for (int i = 0; i < count; i++) n += pieces[i].length;
  if (!copy_room(core, k, 4 + n)) return false;
  uint8_t *at = k->bytes + k->length;
  put_be32(at, (uint32_t)n);
  at += 4;
  for (int i = 0; i < count; i++) {
    if (pieces[i].length) memcpy(at, pieces[i].bytes, pieces[i].length);
    at += pieces[i].length;
  }
  k->length += 4 + n;
  k->frames++;
  return true;
}

static const uint8_t *copy_first(const vorn_resume_copy *k, size_t *length) {
  if (k->frames == 0) return nullptr;
  *length = get_be32(k->bytes + k->head);
  return k->bytes + k->head + 4;
}

static void copy_pop(vorn_resume_copy *k) {
  size_t n = 0;
  if (!copy_first(k, &n)) return;
  k->head += 4 + n;
  k->base++;
  if (--k->frames == 0) k->head = k->length = 0;
}

/* A burst's room goes back once the peer has taken most of it in, so a link at rest holds about
 * what it started with, not the most it ever sent ahead. */
static void copy_shrink(vorn_core *core, vorn_resume_copy *k) {
  size_t used = copy_bytes(k);
  if (k->capacity <= RESUME_COPY_START || used > k->capacity / 4) return;
  size_t capacity = RESUME_COPY_START;
  while (capacity < used) capacity *= 2;
  uint8_t *smaller = (uint8_t *)core_malloc(capacity);
  if (!smaller) return;
  if (used) memcpy(smaller, k->bytes + k->head, used);
  core_free(k->bytes);
  core->resume_held -= k->capacity - capacity;
  k->bytes = smaller;
  k->capacity = capacity;
  k->head = 0;
  k->length = used;
}

/* Drops the frames numbered below `number`. */
static void copy_trim(vorn_core *core, vorn_resume_copy *k, uint32_t number) {
  while (k->frames > 0 && (int32_t)(number - k->base) > 0) copy_pop(k);
  if (k->frames == 0) k->base = number;
  copy_shrink(core, k);
}

/* ---- records ---- */

static resume_record *records(vorn_core *core) {
  if (!core->resume_records) {
    size_t size = VORN_RESUME_RECORDS * sizeof(resume_record);
    core->resume_records = (resume_record *)core_malloc(size);
    if (!core->resume_records) return nullptr;
    memset(core->resume_records, 0, size);
  }
  return core->resume_records;
}

/* The record is done with; its link's apps hear the peer went, and whether frames they were told
 * were sent may be lost, unless its services went on to the link made again. */
static void record_drop(vorn_core *core, resume_record *r, bool lost) {
  services_gone_notify(core, r->luid, r->ruid, r->rhid, &r->services, lost);
  copy_free(core, &r->copy);
  r->used = 0;
}

static bool record_expired(const vorn_core *core, const resume_record *r) {
  return (int32_t)(core->tick - r->until) > 0;
}

/* Frames the peer may not have taken in are lost with the record. */
static void record_expire(vorn_core *core, resume_record *r) {
  core_log_line("A link kept for a resume ends unresumed: %u frames are lost", r->copy.frames);
  record_drop(core, r, r->copy.frames > 0);
}

static bool record_is(const resume_record *r, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  return r->used && memcmp(r->luid, luid, VORN_ID_LEN) == 0 && memcmp(r->ruid, ruid, VORN_ID_LEN) == 0 &&
         memcmp(r->rhid, rhid, VORN_ID_LEN) == 0;
}

static resume_record *record_of(vorn_core *core, const vorn_context *c) {
  resume_record *all = core->resume_records;
  for (int i = 0; all && i < VORN_RESUME_RECORDS; i++) {
    resume_record *r = &all[i];
    if (!record_is(r, c->luid, c->ruid, c->rhid)) continue;
    if (record_expired(core, r)) {
      record_expire(core, r);
      return nullptr;
    }
    return r;
  }
  return nullptr;
}

/* ---- messages ---- */

static void say(vorn_core *core, vorn_context *c, const char *key, int64_t count) {
  uint8_t buf[32];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_int64(&w, key, count);
  size_t n = cbor_writer_finish(&w);
  if (n == 0 || !connection_send_taken(connection_send_control(core, c, buf, n)))
    core_log_line("Connection %u: the %s count was not sent", c->id, key);
}

/* Both sides kept the earlier link: the counts go on from it, and what the peer did not take in
 * is sent again first; its apps heard of no pause. Otherwise both start from nothing, and the apps
 * hear that the peer went (and whether anything they sent may be lost) and that it is back. */
static void resume_from(vorn_core *core, vorn_context *c, int64_t peer_taken) {
  c->resume.awaiting = 0;
  resume_record *r = record_of(core, c);
  if (!r) return;
  bool whole = peer_taken != VORN_RESUME_NONE;
  if (whole) {
    uint32_t from = (uint32_t)peer_taken;
    if (r->copy.frames > 0 && (int32_t)(from - r->copy.base) < 0) {
      core_log_line("Connection %u: the peer took in %u frames, %u are no longer kept", c->id, from, r->copy.base);
      whole = false;
    }
    copy_trim(core, &r->copy, from);
    c->resume.taken = c->resume.reported = r->taken;
    c->resume.sent = c->resume.copy.base = r->copy.frames ? r->copy.base : from;
    c->resume.resend = r->copy;
    memset(&r->copy, 0, sizeof r->copy);
    core_log_line("Connection %u resumes: %u frames sent again from %u, %u taken in", c->id,
                  c->resume.resend.frames, c->resume.sent, c->resume.taken);
    if (whole) remote_services_merge(&c->remote_services, &r->services);
  } else {
    core_log_line("Connection %u: the peer kept no earlier link, %u frames are not sent again", c->id,
                  r->copy.frames);
  }
  bool told = r->services != nullptr;
  record_drop(core, r, !whole && (peer_taken != VORN_RESUME_NONE || r->copy.frames > 0));
  if (told) connection_services_notify(core, c, nullptr);
  link_resume_drain(core, c);
}

void link_resume_start(vorn_core *core, vorn_context *c) {
  resume_record *r = record_of(core, c);
  if (!c->resume.supported) {
    /* The peer cannot say what it took in: what the earlier link held is lost. */
    if (r) record_drop(core, r, r->copy.frames > 0);
    return;
  }
  say(core, c, "resume", r ? (int64_t)r->taken : VORN_RESUME_NONE);
  if (!r) return;
  c->resume.awaiting = 1;
  if (c->resume.peer_said) resume_from(core, c, c->resume.peer_count);
}

/* A frame count as the wire carries it, whole: false for anything past 0 … 2^32 − 1. */
static bool read_count(const cbor_value *v, int64_t *count) {
  return cbor_reader_get_int64(v, count) == 0 && *count >= 0 && *count <= (int64_t)UINT32_MAX;
}

bool link_resume_message(vorn_core *core, vorn_context *c, const uint8_t *plaintext, size_t length) {
  cbor_reader reader;
  cbor_value v;
  int64_t count = 0;
  if (cbor_reader_find(&reader, plaintext, length, "taken", &v) == 0) {
    if (read_count(&v, &count)) copy_trim(core, &c->resume.copy, (uint32_t)count);
    else core_log_line("Connection %u: the peer's taken count is out of range", c->id);
    return true;
  }
  if (cbor_reader_find(&reader, plaintext, length, "resume", &v) != 0) return false;
  if (!read_count(&v, &count)) {
    if (cbor_reader_get_int64(&v, &count) != 0 || count != VORN_RESUME_NONE)
      core_log_line("Connection %u: the peer's resume count is out of range, taken as none", c->id);
    count = VORN_RESUME_NONE;
  }
  if (c->resume.awaiting) return resume_from(core, c, count), true;
  /* Before this side's start (the handshake's end is handled on the next pass). */
  c->resume.peer_said = 1;
  c->resume.peer_count = count;
  return true;
}

/* ---- frames ---- */

bool link_resume_holds_sends(const vorn_context *c, size_t length) {
  const vorn_resume_link *l = &c->resume;
  if (l->awaiting || l->resend.frames > 0) return true;
  /* A copy that holds nothing takes one frame whatever its size, as the link's own output does. */
  if (!l->supported || l->copy.frames == 0) return false;
  if (copy_bytes(&l->copy) + 4 + length > VORN_RESUME_COPY_MAX) return true;
  size_t room = copy_room_for(&l->copy, 4 + length);
  if (room <= l->copy.capacity || room <= VORN_RESUME_COPY_FLOOR) return false;
  return c->core->resume_held - l->copy.capacity + room > VORN_RESUME_COPIES_MAX;
}

void link_resume_sent(vorn_core *, vorn_context *c, const vorn_piece *pieces, int count) {
  if (c->resume.copy.frames == 0) c->resume.copy.base = c->resume.sent;
  c->resume.sent++;
  if (!c->resume.supported) return;
  if (!copy_append(c->core, &c->resume.copy, pieces, count))
    core_log_line("Connection %u: no memory to keep app frame %u for a resume", c->id, c->resume.sent - 1);
}

void link_resume_request_in(vorn_core *core, vorn_context *c, const uint8_t *request, size_t length) {
  cbor_reader reader;
  cbor_value v;
  char op[8];
  size_t n = 0;
  /* App frames are the "send" requests without an id; the others are the cores' own. */
  if (cbor_reader_find(&reader, request, length, "op", &v) != 0 || cbor_reader_get_text(&v, op, sizeof op - 1, &n) != 0)
    return;
  op[n] = 0;
  if (strcmp(op, "send") != 0 || cbor_reader_find(&reader, request, length, "id", &v) == 0) return;
  vorn_resume_link *l = &c->resume;
  l->taken++;
  l->unreported_bytes += (uint32_t)length;
  if (!l->supported || l->awaiting) return;
  if (l->taken - l->reported < VORN_RESUME_REPORT_FRAMES && l->unreported_bytes < VORN_RESUME_REPORT_BYTES) return;
  l->reported = l->taken;
  l->unreported_bytes = 0;
  say(core, c, "taken", l->taken);
}

void link_resume_drain(vorn_core *core, vorn_context *c) {
  vorn_resume_copy *k = &c->resume.resend;
  size_t n = 0;
  const uint8_t *frame;
  while (!c->resume.awaiting && (frame = copy_first(k, &n)) != nullptr) {
    vorn_piece piece = {frame, n};
    int rc = connection_send_pieces(core, c, &piece, 1);
    if (rc != SEND_OK && rc != SEND_PARTIAL) return;
    link_resume_sent(core, c, &piece, 1);
    copy_pop(k);
  }
  if (k->bytes) copy_free(core, k);
}

void link_resume_periodic(vorn_core *core) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->resume.resend.frames > 0 && c->state == CTX_CONNECTED) link_resume_drain(core, c);
  }
  for (int i = 0; core->resume_records && i < VORN_RESUME_RECORDS; i++) {
    resume_record *r = &core->resume_records[i];
    if (r->used && record_expired(core, r)) record_expire(core, r);
  }
}

/* ---- a link that dies ---- */

void link_resume_save(vorn_core *core, vorn_context *c, uint32_t until) {
  if (!c->resume.supported) return;
  if (c->resume.awaiting) {
    /* Its services join the earlier link's, whose record stays as it was. */
    c->resume.kept = record_of(core, c) != nullptr;
    return;
  }
  resume_record *all = records(core);
  if (!all) return core_log_line("Connection %u: no memory to keep it for a resume", c->id);
  resume_record *r = record_of(core, c);
  remote_service *services = nullptr;
  if (r) {
    services = r->services;
    r->services = nullptr;
  }
  for (int i = 0; !r && i < VORN_RESUME_RECORDS; i++)
    if (!all[i].used || record_expired(core, &all[i])) r = &all[i];
  if (!r) {
    r = &all[0];
    for (int i = 1; i < VORN_RESUME_RECORDS; i++)
      if ((int32_t)(all[i].until - r->until) < 0) r = &all[i];
  }
  if (r->used) record_expire(core, r);
  r->services = services;
  r->used = 1;
  memcpy(r->luid, c->luid, VORN_ID_LEN);
  memcpy(r->ruid, c->ruid, VORN_ID_LEN);
  memcpy(r->rhid, c->rhid, VORN_ID_LEN);
  r->until = until;
  r->taken = c->resume.taken;
  /* What was still to be sent again follows what was sent on this link. */
  vorn_resume_copy *k = &c->resume.copy, *rest = &c->resume.resend;
  if (k->frames == 0) k->base = c->resume.sent;
  size_t n = 0;
  const uint8_t *frame;
  while ((frame = copy_first(rest, &n)) != nullptr) {
    vorn_piece piece = {frame, n};
    if (!copy_append(core, k, &piece, 1)) {
      core_log_line("Connection %u: no memory to keep it for a resume", c->id);
      break;
    }
    copy_pop(rest);
  }
  r->copy = *k;
  memset(k, 0, sizeof *k);
  c->resume.kept = 1;
  copy_free(core, rest);
  core_log_line("Connection %u is kept for a resume: %u frames from %u, %u taken in", c->id, r->copy.frames,
                r->copy.base, r->taken);
}

remote_service **link_resume_kept_services(vorn_core *core, const vorn_context *c) {
  resume_record *r = c->resume.awaiting ? record_of(core, c) : nullptr;
  return r ? &r->services : nullptr;
}

bool link_resume_closing(vorn_core *core, vorn_context *c) {
  resume_record *r = c->resume.kept ? record_of(core, c) : nullptr;
  if (!r) return false;
  remote_services_merge(&r->services, &c->remote_services);
  return true;
}

void link_resume_forget(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  for (int i = 0; core->resume_records && i < VORN_RESUME_RECORDS; i++) {
    resume_record *r = &core->resume_records[i];
    if (r->used && (!luid || record_is(r, luid, ruid, rhid))) record_drop(core, r, r->copy.frames > 0);
  }
}

bool link_resume_unconfirmed(const vorn_context *c) {
  const vorn_resume_link *l = &c->resume;
  return l->supported ? l->copy.frames > 0 || l->resend.frames > 0 : l->sent > 0;
}

void link_resume_release(vorn_core *core, vorn_context *c) {
  copy_free(core, &c->resume.copy);
  copy_free(core, &c->resume.resend);
}

void link_resume_free(vorn_core *core) {
  for (int i = 0; core->resume_records && i < VORN_RESUME_RECORDS; i++) {
    resume_record *r = &core->resume_records[i];
    remote_services_free(&r->services);
    copy_free(core, &r->copy);
  }
  core_free(core->resume_records);
  core->resume_records = nullptr;
}
