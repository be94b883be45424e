/* The file "vorn_identity_db.cbor": the whole identity table as definite-length CBOR, replaced
 * whole (temp file and rename) on every save, and read back record by record at start. */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include "core/cbor.h"
#include "core/hooks.h"
#include "core/identity.h"

/* ---- definite-length encoder: every container's size is known before its entries ---- */

typedef struct db_writer {
  uint8_t *buf;
  size_t size;
  // Never exceeds size: put moves it only after checking the room left.
  size_t pos;
  // Once set it stays set and later writes do nothing, so the encoders need no checks of their own
  // and identity_db_save tests it once at the end.
  int error;
} db_writer;

// Compares n with the room left instead of testing pos + n, which could wrap. With 4 bytes left, a
// write of 5 copies nothing and sets the error.
static void put(db_writer *w, const void *data, size_t n) {
  if (w->error || n > w->size - w->pos) {
    w->error = 1;
    return;
  }
  // An empty item may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) memcpy(w->buf + w->pos, data, n);
  w->pos += n;
}

// Writes a CBOR head in its shortest form: the major type in the top three bits, and the value, or
// a code for how many bytes of it follow, in the lower five. A map of 2 entries is 0xa2; a byte
// string of 32 bytes starts 0x58 0x20, since 32 no longer fits below 24.
static void head(db_writer *w, uint8_t major, uint64_t v) {
  uint8_t b[9];
  size_t n;
  major = (uint8_t)(major << 5);
  if (v < 24) {
    b[0] = (uint8_t)(major | v);
    n = 1;
  } else if (v <= 0xff) {
    b[0] = major | 24;
    b[1] = (uint8_t)v;
    n = 2;
  } else if (v <= 0xffff) {
    b[0] = major | 25;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)v;
    n = 3;
  } else if (v <= 0xffffffffu) {
    b[0] = major | 26;
    // Big-endian, as CBOR requires: 0x00012345 is written 00 01 23 45.
    for (int i = 0; i < 4; i++) b[1 + i] = (uint8_t)(v >> (24 - 8 * i));
    n = 5;
  } else {
    b[0] = major | 27;
    for (int i = 0; i < 8; i++) b[1 + i] = (uint8_t)(v >> (56 - 8 * i));
    n = 9;
  }
  put(w, b, n);
}

static void w_uint(db_writer *w, uint64_t v) { head(w, 0, v); }
static void w_bytes(db_writer *w, const uint8_t *p, size_t n) {
  head(w, 2, n);
  put(w, p, n);
}
static void w_text(db_writer *w, const char *t) {
  // The head counts bytes, not characters, and the terminator is not stored, so t has to be
  // terminated.
  size_t n = strlen(t);
  head(w, 3, n);
  put(w, t, n);
}
static void w_array(db_writer *w, uint64_t n) { head(w, 4, n); }
static void w_map(db_writer *w, uint64_t n) { head(w, 5, n); }
static void w_bool(db_writer *w, int flag) {
  // CBOR's one-byte codes for true and false.
  uint8_t b = flag ? 0xf5 : 0xf4;
  put(w, &b, 1);
}

static void write_signer(db_writer *w, const identity_signer *s) {
  // The count has to match the pairs that follow: pubkey, has_privkey and name, with privkey as
  // the fourth. A new key needs a new count here, or the reader takes the surplus pair for the
  // next item.
  w_map(w, s->has_privkey ? 4 : 3);
  w_text(w, "pubkey");
  w_bytes(w, s->pubkey, sizeof s->pubkey);
  if (s->has_privkey) {
    w_text(w, "privkey");
    w_bytes(w, s->privkey, sizeof s->privkey);
  }
  w_text(w, "has_privkey");
  w_bool(w, s->has_privkey);
  w_text(w, "name");
  w_text(w, s->name);
}

static void write_host(db_writer *w, const identity_host *h) {
  // Four keys are written for every host: host_id, transports, role and last_seen. An empty role
  // is still written, while an empty name is left out and not counted.
  w_map(w, 4 + (h->name[0] ? 1 : 0) + (h->is_public ? 1 : 0));
  w_text(w, "host_id");
  w_bytes(w, h->host_id, sizeof h->host_id);
  if (h->name[0]) {
    w_text(w, "name");
    w_text(w, h->name);
  }
  int count = h->transport_count > IDENTITY_HOST_TRANSPORTS ? IDENTITY_HOST_TRANSPORTS : h->transport_count;
  w_text(w, "transports");
  w_array(w, (uint64_t)count);
  for (int i = 0; i < count; i++) w_text(w, h->transports[i]);
  w_text(w, "role");
  w_text(w, h->role);
  w_text(w, "last_seen");
  w_uint(w, h->last_seen);
  if (h->is_public) {
    w_text(w, "public");
    w_bool(w, 1);
  }
}

static void write_identity(db_writer *w, const vorn_identity *r) {
  // Clamped at both ends: a negative count would turn into a huge array size once cast to
  // uint64_t, and one above 16 would read past the signers array.
  int signers = r->num_signers < 0 ? 0 : r->num_signers > IDENTITY_MAX_SIGNERS ? IDENTITY_MAX_SIGNERS : r->num_signers;
  uint64_t hosts = 0;
  for (const identity_host *h = r->hosts; h; h = h->next) hosts++;
  // Five fixed keys (uid, name, has_privkey, num_signers, signers) plus one for each optional
  // part. A record with contacts and a genesis but no hosts or head hash gives 7. Each term has to
  // stay the same test as its block below, otherwise the rest of the file is misread.
  int entries = 5 + (r->contact_count > 0) + (hosts > 0) + (r->genesis_length > 0) + (r->has_head_hash != 0);
  w_map(w, (uint64_t)entries);
  w_text(w, "uid");
  w_bytes(w, r->uid, sizeof r->uid);
  w_text(w, "name");
  w_text(w, r->name);
  w_text(w, "has_privkey");
  w_bool(w, r->has_privkey);
  w_text(w, "num_signers");
  w_uint(w, (uint64_t)signers);
  w_text(w, "signers");
  w_array(w, (uint64_t)signers);
  for (int i = 0; i < signers; i++) write_signer(w, &r->signers[i]);
  if (r->contact_count > 0) {
    w_text(w, "contacts");
    w_array(w, r->contact_count);
    for (int i = 0; i < r->contact_count; i++) w_bytes(w, r->contacts[i], VORN_ID_LEN);
  }
  if (hosts > 0) {
    /* The array's size is what the list holds, whatever the count field says. */
    w_text(w, "hosts");
    w_array(w, hosts);
    for (const identity_host *h = r->hosts; h; h = h->next) write_host(w, h);
  }
  if (r->genesis_length > 0) {
    w_text(w, "genesis");
    w_bytes(w, r->genesis, (size_t)r->genesis_length);
  }
  if (r->has_head_hash) {
    w_text(w, "head_hash");
    w_bytes(w, r->head_hash, sizeof r->head_hash);
  }
}

// Encodes the whole table into one buffer and touches the file only if everything fitted. The
// result is 0 or -1, and the table in memory is not changed either way.
int identity_db_save(vorn_core *core) {
  uint8_t *buf = (uint8_t *)core_malloc(IDENTITY_DB_MAX_SIZE);
  if (!buf) {
    core_log_line("Failed to allocate buffer for identity DB write");
    return -1;
  }
  db_writer w = {buf, IDENTITY_DB_MAX_SIZE, 0, 0};
  w_map(&w, 2);
  w_text(&w, "version");
  w_uint(&w, 1);
  w_text(&w, "identities");
  // The array's size is fixed before the walk, so identity_count has to equal the number of
  // records the loop visits.
  w_array(&w, (uint64_t)identity_count(core));
  for (vorn_identity *r = identity_first(core); r; r = identity_next(r)) write_identity(&w, r);
  int rc = 0;
  size_t written = 0;
  if (w.error) {
    /* The file keeps its last good content; the table stays as it is in memory. */
    core_log_line("Identity DB does not fit in %d bytes; not saved", IDENTITY_DB_MAX_SIZE);
    rc = -1;
  } else if ((rc = vorn_fs_replace_counted(IDENTITY_DB_FILE, buf, w.pos, &written)) == -1) {
    core_log_line("Failed to open identity DB for writing");
  } else if (rc != 0) {
    core_log_line("Failed to write identity DB: %d/%zu", (int)written, w.pos);
    // The other nonzero results are folded into -1 so that callers see a single failure value.
    rc = -1;
  }
  // The buffer holds private keys. Nothing was written past pos, so wiping up to there covers
  // them, also when the encoding stopped early.
  sodium_memzero(buf, w.pos);
  core_free(buf);
  return rc;
}

/* ---- loading ---- */

/* Walks a map's entries (definite or indefinite) without recursion of its own. */
typedef struct map_iter {
  const uint8_t *p;
  const uint8_t *end;
  // Pairs still to come; used for maps of definite length only. An indefinite map ends at its
  // break byte instead.
  uint64_t left;
  int indefinite;
} map_iter;

// Reads the map's head: a low part below 24 is the count itself, 24 to 27 mean that 1, 2, 4 or 8
// count bytes follow, and 31 marks an indefinite map. 0xb8 0x1e has the low part 24 and one count
// byte, so 30 pairs. Anything that is not a map, or is cut off inside its head, gives -1.
static int map_begin(const cbor_value *v, map_iter *it) {
  const uint8_t *p = v->ptr, *end = v->end;
  if (!p || p >= end || (*p >> 5) != 5) return -1;
  uint8_t info = *p & 31;
  p++;
  it->indefinite = info == 31;
  uint64_t n = 0;
  if (info < 24) {
    n = info;
  } else if (info >= 24 && info <= 27) {
    size_t len = (size_t)1 << (info - 24);
    if ((size_t)(end - p) < len) return -1;
    for (size_t i = 0; i < len; i++) n = n << 8 | p[i];
    p += len;
  } else if (info != 31) {
    return -1;
  }
  it->p = p;
  // A bound for reading, not the end of this map: map_next passes the same end on to nested
  // values. The count or the break byte is what stops the walk.
  it->end = end;
  it->left = n;
  return 0;
}

/* The next key and value; 0, or -1 at the end of the map or on malformed input. */
static int map_next(map_iter *it, cbor_value *key, cbor_value *value) {
  if (it->p >= it->end) return -1;
  // 0xff is CBOR's break byte, which closes an indefinite container.
  if (it->indefinite ? *it->p == 0xff : it->left == 0) return -1;
  // A length of 0 means the item is malformed or cut off. The walk then stops, and callers keep
  // the entries read so far.
  size_t klen = cbor_encoded_length(it->p, (size_t)(it->end - it->p));
  if (klen == 0) return -1;
  const uint8_t *v = it->p + klen;
  size_t vlen = cbor_encoded_length(v, (size_t)(it->end - v));
  if (vlen == 0) return -1;
  *key = {it->p, it->end, 1, 0};
  *value = {v, it->end, 1, 0};
  // Moves past the value whether or not the caller reads it, so a caller can skip an unknown key
  // with a plain continue.
  it->p = v + vlen;
  if (!it->indefinite) it->left--;
  return 0;
}

/* The key as text of at most 32 bytes; 0 when it is one. */
static int key_text(const cbor_value *key, char *out) {
  // out needs 33 bytes: 32 for the text and one for the terminator. On -1 the callers skip the
  // entry, so keys that are longer or not text do no harm to the rest of the map.
  size_t n = 0;
  if (cbor_reader_get_text(key, out, 32, &n) != 0) return -1;
  out[n] = 0;
  return 0;
}

/* Text that fits the field (at most size-1 characters) is copied; a longer one leaves it empty. */
static void read_text(const cbor_value *v, char *out, size_t size) {
  size_t n = 0;
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_TEXT) return;
  // One byte is kept for the terminator, so a field of 48 takes up to 47 bytes. A value that is
  // not text has already returned above and leaves the field as it was.
  if (cbor_reader_get_text(v, out, size - 1, &n) != 0) {
    out[0] = 0;
    return;
  }
  out[n] = 0;
}

/* A byte string of at most `size` bytes; the count read, or -1. */
static long read_bytes(const cbor_value *v, uint8_t *out, size_t size) {
  size_t n = 0;
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_BYTES) return -1;
  // Reading goes through tmp so that a failure leaves out unchanged; 64 bytes hold the largest
  // field, the private key. A shorter string is accepted and fills only the start of out, so a
  // caller that needs the exact length has to compare the returned count.
  uint8_t tmp[64];
  if (size > sizeof tmp || cbor_reader_get_bytes(v, tmp, size, &n) != 0) return -1;
  memcpy(out, tmp, n);
  return (long)n;
}

static int read_flag(const cbor_value *v, uint8_t *out) {
  int flag;
  if (cbor_reader_get_bool(v, &flag) != 0) return -1;
  *out = (uint8_t)flag;
  return 0;
}

// Expects a cleared slot: keys absent from the map leave their fields at zero. When a key is
// repeated, the later readable value overwrites the earlier one.
static void read_signer(const cbor_value *map, identity_signer *s) {
  map_iter it;
  cbor_value k, v;
  char key[33];
  if (map_begin(map, &it) != 0) return;
  while (map_next(&it, &k, &v) == 0) {
    if (key_text(&k, key) != 0) continue;
    if (strcmp(key, "pubkey") == 0) {
      read_bytes(&v, s->pubkey, sizeof s->pubkey);
    } else if (strcmp(key, "privkey") == 0) {
      read_bytes(&v, s->privkey, sizeof s->privkey);
    } else if (strcmp(key, "has_privkey") == 0) {
      read_flag(&v, &s->has_privkey);
    } else if (strcmp(key, "name") == 0) {
      read_text(&v, s->name, sizeof s->name);
    }
  }
}

// Gives a heap node that belongs to the caller, with zero in each field the map does not supply.
// It is null only when memory runs out.
static identity_host *read_host(const cbor_value *map) {
  identity_host *h = (identity_host *)core_malloc(sizeof *h);
  if (!h) return nullptr;
  memset(h, 0, sizeof *h);
  map_iter it;
  cbor_value k, v, e;
  char key[33];
  if (map_begin(map, &it) != 0) return h;
  while (map_next(&it, &k, &v) == 0) {
    if (key_text(&k, key) != 0) continue;
    if (strcmp(key, "host_id") == 0) {
      read_bytes(&v, h->host_id, sizeof h->host_id);
    } else if (strcmp(key, "name") == 0) {
      read_text(&v, h->name, sizeof h->name);
    } else if (strcmp(key, "role") == 0) {
      read_text(&v, h->role, sizeof h->role);
    } else if (strcmp(key, "last_seen") == 0) {
      int32_t n;
      if (cbor_reader_get_int(&v, &n) == 0) h->last_seen = (uint32_t)n;
    } else if (strcmp(key, "public") == 0) {
      read_flag(&v, &h->is_public);
    } else if (strcmp(key, "transports") == 0 && cbor_reader_enter_array(&v, &e) == 0) {
      // A repeated "transports" key starts over, so the last list replaces the earlier one.
      h->transport_count = 0;
      // The step to the next element sits in the loop head, so the continue for a non-text element
      // still advances.
      for (; !cbor_reader_at_end(&e) && h->transport_count < IDENTITY_HOST_TRANSPORTS; cbor_reader_next(&e)) {
        if (cbor_reader_type(&e) != VORN_CBOR_TYPE_TEXT) continue;
        char *slot = h->transports[h->transport_count];
        slot[0] = 0;
        read_text(&e, slot, IDENTITY_TRANSPORT_SIZE);
        h->transport_count++;
      }
    }
  }
  return h;
}

// Two passes over the array: the first counts the elements to size the block, the second copies
// the ids.
static void read_contacts(const cbor_value *array, vorn_identity *r) {
  cbor_value e;
  if (cbor_reader_enter_array(array, &e) != 0) return;
  size_t n = 0;
  // Walks a copy, so e still stands at the first element for the second pass. The limit of 65535
  // keeps the 16-bit contact_count from wrapping.
  for (cbor_value c = e; !cbor_reader_at_end(&c) && n < IDENTITY_MAX_CONTACTS; cbor_reader_next(&c)) n++;
  if (n == 0) return;
  core_free(r->contacts); /* a repeated "contacts" key: the last one wins */
  r->contact_count = 0;
  r->contacts = (uint8_t(*)[VORN_ID_LEN])core_malloc(n * VORN_ID_LEN);
  if (!r->contacts) return;
  for (size_t i = 0; i < n && !cbor_reader_at_end(&e); i++, cbor_reader_next(&e)) {
    uint8_t id[VORN_ID_LEN] = {0};
    // Elements that are not byte strings are skipped without leaving a gap. Of three elements with
    // a text in the middle, the block has room for three ids and contact_count ends at 2.
    if (read_bytes(&e, id, VORN_ID_LEN) < 0) continue;
    memcpy(r->contacts[r->contact_count++], id, VORN_ID_LEN);
  }
}

static void read_hosts(const cbor_value *array, vorn_identity *r) {
  cbor_value e;
  if (cbor_reader_enter_array(array, &e) != 0) return;
  // tail points at the link to fill next, so hosts are appended in file order. The file is written
  // in list order, which keeps the list newest first across a save and a load. A second "hosts"
  // key continues after the first.
  identity_host **tail = &r->hosts;
  while (*tail) tail = &(*tail)->next;
  // Stops at 255 because host_count has 8 bits and one more host would wrap it to 0.
  for (; !cbor_reader_at_end(&e) && r->host_count < IDENTITY_MAX_HOSTS; cbor_reader_next(&e)) {
    if (cbor_reader_type(&e) != VORN_CBOR_TYPE_MAP) continue;
    identity_host *h = read_host(&e);
    if (!h) continue;
    *tail = h;
    tail = &h->next;
    r->host_count++;
  }
}

// Collects one record on the stack, in whatever order its keys come, and then passes it to the
// table. Unknown keys are skipped, and missing ones leave zeros.
static void read_identity(vorn_core *core, const cbor_value *map) {
  vorn_identity r;
  memset(&r, 0, sizeof r);
  int signers_read = 0;
  // Stays 0 when the file has no readable "num_signers", and the record then ends up with no
  // signers. Otherwise the smaller count wins: 3 stored with 2 read gives 2, and 1 stored with 2
  // read gives 1.
  int32_t stored_signers = 0;
  map_iter it;
  cbor_value k, v, e;
  char key[33];
  if (map_begin(map, &it) != 0) return;
  while (map_next(&it, &k, &v) == 0) {
    if (key_text(&k, key) != 0) continue;
    if (strcmp(key, "uid") == 0) {
      read_bytes(&v, r.uid, sizeof r.uid);
    } else if (strcmp(key, "name") == 0) {
      read_text(&v, r.name, sizeof r.name);
    } else if (strcmp(key, "has_privkey") == 0) {
      read_flag(&v, &r.has_privkey);
    } else if (strcmp(key, "num_signers") == 0) {
      cbor_reader_get_int(&v, &stored_signers);
    } else if (strcmp(key, "signers") == 0 && cbor_reader_enter_array(&v, &e) == 0) {
      signers_read = 0;
      for (; !cbor_reader_at_end(&e) && signers_read < IDENTITY_MAX_SIGNERS; cbor_reader_next(&e)) {
        if (cbor_reader_type(&e) != VORN_CBOR_TYPE_MAP) continue;
        // A repeated "signers" key fills the same slots again, so the remains of the earlier
        // signer have to go first.
        memset(&r.signers[signers_read], 0, sizeof r.signers[0]);
        read_signer(&e, &r.signers[signers_read++]);
      }
    } else if (strcmp(key, "contacts") == 0) {
      read_contacts(&v, &r);
    } else if (strcmp(key, "hosts") == 0) {
      read_hosts(&v, &r);
    } else if (strcmp(key, "genesis") == 0) {
      size_t n = 0;
      // p points into the file buffer, which identity_db_load wipes and frees after the walk, so
      // the record needs a copy of its own.
      const uint8_t *p = cbor_reader_bytes_ptr(&v, &n);
      if (p && n > 0) {
        uint8_t *copy = (uint8_t *)core_malloc(n);
        if (copy) {
          memcpy(copy, p, n);
          // The earlier genesis is released only once the new copy exists, so a failed allocation
          // keeps it.
          core_free(r.genesis);
          r.genesis = copy;
          r.genesis_length = n;
        }
      }
    } else if (strcmp(key, "head_hash") == 0) {
      long n = read_bytes(&v, r.head_hash, sizeof r.head_hash);
      // Only a hash of full length counts; a shorter one is cleared again so that no partial value
      // stays behind.
      r.has_head_hash = n == VORN_ID_LEN;
      if (!r.has_head_hash) memset(r.head_hash, 0, sizeof r.head_hash);
    }
  }
  /* The stored count never reaches past the signers actually read. */
  r.num_signers = stored_signers < 0 ? 0 : stored_signers > signers_read ? signers_read : stored_signers;
  // On success the table owns the contacts, hosts and genesis; on failure they still belong to r
  // and are freed here. Of two entries with the same uid, the later replaces the earlier.
  if (!identity_put(core, &r)) identity_free_contents(&r);
  sodium_memzero(&r, sizeof r);
}

// Gives the number of entries read, 0 when the file cannot be opened or is empty, and -1 when it
// is too large, cannot be read in full or does not start with a map.
int identity_db_load(vorn_core *core) {
  int fd = vorn_fs_open(IDENTITY_DB_FILE);
  if (fd < 0) return 0;
  long size = vorn_fs_lseek(fd, 0, SEEK_END);
  if (size <= 0) {
    vorn_fs_close(fd);
    return 0;
  }
  // The same limit as the buffer in identity_db_save, so a file written there is never refused
  // here for its size.
  if (size > IDENTITY_DB_MAX_SIZE) {
    core_log_line("Invalid identity DB size: %d", (int)size);
    vorn_fs_close(fd);
    return -1;
  }
  // Finding the size left the position at the end; without this the read would get nothing.
  vorn_fs_lseek(fd, 0, SEEK_SET);
  uint8_t *buf = (uint8_t *)core_malloc((size_t)size);
  if (!buf) {
    core_log_line("Failed to allocate buffer for identity DB read");
    vorn_fs_close(fd);
    return -1;
  }
  long got = vorn_fs_read_full(fd, buf, (size_t)size);
  vorn_fs_close(fd);
  if (got != size) {
    core_log_line("Failed to read identity DB: %d/%d", (int)got, (int)size);
    core_free(buf);
    return -1;
  }

  cbor_reader reader;
  map_iter root;
  if (cbor_reader_init(&reader, buf, (size_t)size) != 0 || map_begin(&reader.root, &root) != 0) {
    core_log_line("Invalid identity DB format");
    sodium_memzero(buf, (size_t)size);
    core_free(buf);
    return -1;
  }
  int count = 0;
  cbor_value k, v, e;
  char key[33];
  while (map_next(&root, &k, &v) == 0) {
    // Other keys, "version" among them, are passed over unread.
    if (key_text(&k, key) != 0 || strcmp(key, "identities") != 0) continue;
    if (cbor_reader_enter_array(&v, &e) != 0) continue;
    for (; !cbor_reader_at_end(&e); cbor_reader_next(&e)) {
      if (cbor_reader_type(&e) != VORN_CBOR_TYPE_MAP) continue;
      read_identity(core, &e);
      // Counts the map entries handed to read_identity, so two entries with one uid count as two
      // although the table keeps one record.
      count++;
    }
    // Only the first "identities" array is used.
    break;
  }
  // The buffer held private keys. By now the records have copies of all they need, so nothing
  // points into it any more.
  sodium_memzero(buf, (size_t)size);
  core_free(buf);
  return count;
}
