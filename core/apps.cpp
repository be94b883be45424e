/* The app permission database: the table of apps hashed by vsid, its rules for contacts and peers,
 * the pins, and the file "vorn_apps.db" that is replaced whole (temp file + rename) on every change. */
#include "core/hooks.h"

// uthash falls back to its own defaults for macros that are not defined when it is included, so
// these two must stay above the include that brings it in. They put the hash table's own memory on
// the core allocator, where the entries already live.
#define uthash_malloc(size) core_malloc(size)
#define uthash_free(ptr, size) core_free(ptr)

#include "core/apps.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/cbor.h"

// A shorter file is treated like a missing one: app_db_load adds nothing and still reports
// success.
#define APP_DB_MIN_FILE 5

/* Encoded sizes of the file's parts, used to size the save buffer from the table itself (a file
 * may hold more settings and pins than the operations would create). Keys are under 24 bytes:
 * one head byte and the text. Maps and lists are indefinite: an open and a break byte. */
#define DB_KEY(k) (sizeof(k))
#define DB_CONTAINER 2
// Two bytes cover the CBOR head of a byte string of up to 255 bytes: the type byte and one length
// byte.
#define DB_ID (2 + VORN_ID_LEN)
// One head byte and four value bytes, the most a 32-bit integer takes. A value under 24 needs a
// single byte, so the sums built from this are upper bounds, not exact sizes.
#define DB_UINT 5
// Must cover every key that write_entry emits for an entry, apart from the ids and list records
// that entry_size adds per item. The optional lists are counted even when they are left out. A key
// added to write_entry needs its bytes added here too, or the save buffer may be too small.
#define DB_ENTRY_FIXED                                                                                      \
  (DB_CONTAINER + DB_KEY("vsid") + DB_ID + DB_KEY("name") + 2 + APP_NAME_SIZE - 1 + DB_KEY("admin") + 1 + \
   DB_KEY("identities") + DB_CONTAINER + DB_KEY("contactSettings") + DB_CONTAINER + DB_KEY("pins") + DB_CONTAINER)
#define DB_SETTING_FIXED \
  (DB_CONTAINER + DB_KEY("uid") + DB_ID + DB_KEY("mode") + DB_UINT + DB_KEY("contacts") + DB_CONTAINER)
// The three id keys have four letters each, so one key size is tripled: 3 * (5 + DB_ID).
#define DB_PIN \
  (DB_CONTAINER + 3 * (DB_KEY("luid") + DB_ID) + DB_KEY("policy") + DB_UINT + DB_KEY("priority") + DB_UINT)
#define DB_TABLE_FIXED 64

// Cuts to APP_NAME_SIZE - 1 bytes and terminates the result; a null name gives an empty string.
// The file size estimate relies on this limit.
static void copy_name(char *out, const char *name) {
  size_t n = name ? strlen(name) : 0;
  if (n > APP_NAME_SIZE - 1) n = APP_NAME_SIZE - 1;
  if (n) memcpy(out, name, n);
  out[n] = 0;
}

// Frees the entry with its settings and pins. The uthash handle lies inside the entry, so an entry
// that is in the table must be taken out with HASH_DEL first.
static void free_entry(app_permission_entry *e) {
  while (e->contact_settings) {
    app_contact_settings *s = e->contact_settings;
    e->contact_settings = s->next;
    core_free(s);
  }
  app_pin_list_free(e->pins);
  core_free(e);
}

// Takes both an entry's own pins and the merged copy from pinned_peers_list. The next pointer is
// read before the node is freed.
void app_pin_list_free(app_pin *list) {
  while (list) {
    app_pin *next = list->next;
    core_free(list);
    list = next;
  }
}

void app_db_clear(vorn_core *core) {
  app_permission_entry *e, *tmp;
  // HASH_ITER fetches the following entry into tmp before the body runs, which is what allows the
  // current one to be deleted and freed here.
  HASH_ITER(hh, core->apps, e, tmp) {
    HASH_DEL(core->apps, e);
    free_entry(e);
  }
  core->apps = nullptr;
}

/* ---- loading ---- */

static int read_id(const cbor_value *map, const char *key, uint8_t *out) {
  // Returns 0 only for a byte string of exactly VORN_ID_LEN bytes. On failure out is left as it
  // was, so callers that go on regardless must have zeroed it beforehand.
  cbor_value v;
  size_t n = 0;
  if (cbor_reader_map_get(map, key, &v) != 0) return -1;
  const uint8_t *p = cbor_reader_bytes_ptr(&v, &n);
  if (!p || n != VORN_ID_LEN) return -1;
  memcpy(out, p, VORN_ID_LEN);
  return 0;
}

// The pointer handed out lies in the file buffer being parsed, so the id has to be copied before
// app_db_load frees that buffer.
static int is_id(const cbor_value *v, const uint8_t **out) {
  size_t n = 0;
  const uint8_t *p = cbor_reader_bytes_ptr(v, &n);
  if (!p || n != VORN_ID_LEN) return 0;
  *out = p;
  return 1;
}

/* An unsigned integer's value cut to 32 bits; -1 when the value is not an unsigned integer. */
static int read_unsigned(const cbor_value *map, const char *key, int32_t *out) {
  cbor_value v;
  if (cbor_reader_map_get(map, key, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_INTEGER) return -1;
  // The top three bits of a CBOR head are the major type: 0 is unsigned, 1 is negative. So 0x05
  // (5) passes, as 0x05 >> 5 is 0, while 0x20 (-1) gives 1 and is refused.
  if (v.ptr >= v.end || (*v.ptr >> 5) != 0) return -1;
  return cbor_reader_get_int(&v, out);
}

// Builds one record from its map. Missing or malformed fields keep the zeroes of the memset, and
// null comes back only when memory runs out, so a partly damaged record still loads.
static app_contact_settings *load_settings(const cbor_value *map) {
  app_contact_settings *s = (app_contact_settings *)core_malloc(sizeof *s);
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  read_id(map, "uid", s->uid); /* a bad uid stays all zero */
  int32_t mode;
  if (read_unsigned(map, "mode", &mode) == 0) s->mode = mode;
  cbor_value list, it;
  if (cbor_reader_map_get(map, "contacts", &list) == 0 && cbor_reader_enter_array(&list, &it) == 0) {
    // Reading stops at APP_MAX_CONTACTS, the size that app_db_set_contacts also keeps to; further
    // contacts in the file are dropped. Items that are not valid ids are skipped without using up
    // a place.
    for (; !cbor_reader_at_end(&it) && s->contact_count < APP_MAX_CONTACTS; cbor_reader_next(&it)) {
      const uint8_t *id;
      if (is_id(&it, &id)) memcpy(s->contacts[s->contact_count++], id, VORN_ID_LEN);
    }
  }
  return s;
}

// Like load_settings, leaves zeroes where a field cannot be read. Policy and priority are cut to
// their low eight bits.
static app_pin *load_pin(const cbor_value *map) {
  app_pin *p = (app_pin *)core_malloc(sizeof *p);
  if (!p) return nullptr;
  memset(p, 0, sizeof *p);
  read_id(map, "luid", p->luid);
  read_id(map, "ruid", p->ruid);
  read_id(map, "rhid", p->rhid);
  int32_t n;
  if (read_unsigned(map, "policy", &n) == 0) p->policy = (uint8_t)n;
  if (read_unsigned(map, "priority", &n) == 0) p->priority = (uint8_t)n;
  return p;
}

// Turns one map of the file into a table entry. The vsid is the one field it insists on, being the
// hash key; other fields that cannot be read are left empty or zero.
static void load_entry(vorn_core *core, const cbor_value *map) {
  uint8_t vsid[VORN_ID_LEN];
  if (read_id(map, "vsid", vsid) != 0) return;
  app_permission_entry *e = (app_permission_entry *)core_malloc(sizeof *e);
  if (!e) {
    core_log_line("Failed to allocate app permission entry");
    return;
  }
  memset(e, 0, sizeof *e);
  memcpy(e->vsid, vsid, VORN_ID_LEN);

  cbor_value v, it;
  // One byte larger than the length limit passed to the reader, so the terminator fits even when
  // the text fills all APP_NAME_SIZE bytes. copy_name then cuts it to what the entry holds.
  char name[APP_NAME_SIZE + 1];
  size_t name_len = 0;
  if (cbor_reader_map_get(map, "name", &v) == 0 && cbor_reader_get_text(&v, name, APP_NAME_SIZE, &name_len) == 0) {
    name[name_len] = 0;
    copy_name(e->name, name);
  }
  int flag;
  if (cbor_reader_map_get(map, "admin", &v) == 0 && cbor_reader_get_bool(&v, &flag) == 0) e->admin = (uint8_t)flag;
  if (cbor_reader_map_get(map, "identities", &v) == 0 && cbor_reader_enter_array(&v, &it) == 0) {
    for (; !cbor_reader_at_end(&it) && e->identity_count < APP_MAX_IDENTITIES; cbor_reader_next(&it)) {
      const uint8_t *id;
      if (is_id(&it, &id)) memcpy(e->identities[e->identity_count++], id, VORN_ID_LEN);
    }
  }
  /* Records and pins keep the file's order. */
  if (cbor_reader_map_get(map, "contactSettings", &v) == 0 && cbor_reader_enter_array(&v, &it) == 0) {
    // tail points at the link to fill next, so records are appended without walking the list. The
    // memset in load_settings left the last record's next null, which ends the list.
    app_contact_settings **tail = &e->contact_settings;
    for (; !cbor_reader_at_end(&it); cbor_reader_next(&it)) {
      // The loop's own step still runs after continue, so an item that is not a map is passed over
      // and the rest of the list loads.
      if (cbor_reader_type(&it) != VORN_CBOR_TYPE_MAP) continue;
      app_contact_settings *s = load_settings(&it);
      if (!s) continue;
      *tail = s;
      tail = &s->next;
    }
  }
  if (cbor_reader_map_get(map, "pins", &v) == 0 && cbor_reader_enter_array(&v, &it) == 0) {
    app_pin **tail = &e->pins;
    for (; !cbor_reader_at_end(&it); cbor_reader_next(&it)) {
      if (cbor_reader_type(&it) != VORN_CBOR_TYPE_MAP) continue;
      app_pin *p = load_pin(&it);
      if (!p) continue;
      *tail = p;
      tail = &p->next;
    }
  }
  /* One entry per vsid: a repeated one would come back after "app.remove". The later one is
   * kept, as it is the one lookups found. */
  app_permission_entry *older = app_db_find(core, vsid);
  if (older) {
    core_log_line("app db: repeated vsid, the later entry is kept");
    HASH_DEL(core->apps, older);
    free_entry(older);
  }
  // The key is e->vsid itself, not a copy, so an entry's vsid must not change while it is in the
  // table.
  HASH_ADD(hh, core->apps, vsid, VORN_ID_LEN, e);
}

// Returns 0 with the entries added to the table, or -1 when memory or the read fails. It does not
// clear the table first: call app_db_clear before a reload if entries absent from the file should
// go.
int app_db_load(vorn_core *core) {
  int fd = vorn_fs_open(APP_DB_FILE);
  // A file that cannot be opened counts as an empty database, so a first start without one is no
  // error.
  if (fd < 0) return 0;
  long size = vorn_fs_lseek(fd, 0, SEEK_END);
  vorn_fs_lseek(fd, 0, SEEK_SET);
  // A negative size also ends here, before it could be cast to size_t for the allocation.
  if (size < APP_DB_MIN_FILE) {
    vorn_fs_close(fd);
    return 0;
  }
  uint8_t *buf = (uint8_t *)core_malloc((size_t)size);
  if (!buf) {
    core_log_line("Failed to allocate memory for app db");
    vorn_fs_close(fd);
    return -1;
  }
  long got = vorn_fs_read_full(fd, buf, (size_t)size);
  vorn_fs_close(fd);
  // Unlike a missing file, a short read is an error: parsing part of the data could drop apps, and
  // the next save would then write that loss to the file.
  if (got != size) {
    core_log_line("Failed to read app db");
    core_free(buf);
    return -1;
  }

  cbor_reader reader;
  cbor_value apps, it;
  // The reader's values point into buf, so it is freed only after the loop, when load_entry has
  // copied what it keeps. Content without an "apps" array adds no entries and still returns 0.
  if (cbor_reader_find(&reader, buf, (size_t)size, "apps", &apps) == 0 && cbor_reader_enter_array(&apps, &it) == 0) {
    for (; !cbor_reader_at_end(&it); cbor_reader_next(&it))
      if (cbor_reader_type(&it) == VORN_CBOR_TYPE_MAP) load_entry(core, &it);
  }
  core_free(buf);
  return 0;
}

/* ---- saving ---- */

static void write_entry(cbor_writer *w, const app_permission_entry *e) {
  cbor_writer_open_map_item(w);
  cbor_writer_put_bytes(w, "vsid", e->vsid, VORN_ID_LEN);
  cbor_writer_put_string(w, "name", e->name);
  cbor_writer_put_bool(w, "admin", e->admin);
  cbor_writer_open_array(w, "identities");
  for (int i = 0; i < e->identity_count; i++) cbor_writer_add_bytes(w, e->identities[i], VORN_ID_LEN);
  cbor_writer_close(w);
  // Empty lists are left out of the file; on loading, a missing key leaves the list empty, so the
  // result is the same.
  if (e->contact_settings) {
    cbor_writer_open_array(w, "contactSettings");
    for (const app_contact_settings *s = e->contact_settings; s; s = s->next) {
      cbor_writer_open_map_item(w);
      cbor_writer_put_bytes(w, "uid", s->uid, VORN_ID_LEN);
      cbor_writer_put_int(w, "mode", s->mode);
      if (s->contact_count) {
        cbor_writer_open_array(w, "contacts");
        for (int i = 0; i < s->contact_count; i++) cbor_writer_add_bytes(w, s->contacts[i], VORN_ID_LEN);
        cbor_writer_close(w);
      }
      cbor_writer_close(w);
    }
    cbor_writer_close(w);
  }
  if (e->pins) {
    cbor_writer_open_array(w, "pins");
    for (const app_pin *p = e->pins; p; p = p->next) {
      cbor_writer_open_map_item(w);
      cbor_writer_put_bytes(w, "luid", p->luid, VORN_ID_LEN);
      cbor_writer_put_bytes(w, "ruid", p->ruid, VORN_ID_LEN);
      cbor_writer_put_bytes(w, "rhid", p->rhid, VORN_ID_LEN);
      cbor_writer_put_int(w, "policy", p->policy);
      cbor_writer_put_int(w, "priority", p->priority);
      cbor_writer_close(w);
    }
    cbor_writer_close(w);
  }
  cbor_writer_close(w);
}

// An upper bound on what write_entry produces. For an entry with two identities, one settings
// record with three contacts and one pin: DB_ENTRY_FIXED + DB_SETTING_FIXED + DB_PIN + 5 * DB_ID.
static size_t entry_size(const app_permission_entry *e) {
  size_t n = DB_ENTRY_FIXED + (size_t)e->identity_count * DB_ID;
  for (const app_contact_settings *s = e->contact_settings; s; s = s->next)
    n += DB_SETTING_FIXED + (size_t)s->contact_count * DB_ID;
  for (const app_pin *p = e->pins; p; p = p->next) n += DB_PIN;
  return n;
}

/* Saves the table, leaving out `skip` (an entry about to be removed) when given. */
static int save_table(vorn_core *core, const app_permission_entry *skip) {
  size_t size = DB_TABLE_FIXED;
  // The table's head is its first entry and hh.next follows insertion order, so the file lists
  // apps in that order. This loop and the writing loop below must leave out the same entry, or the
  // size would not match the content.
  for (const app_permission_entry *e = core->apps; e; e = (const app_permission_entry *)e->hh.next)
    if (e != skip) size += entry_size(e);
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) {
    core_log_line("Failed to allocate buffer for app db save");
    return -1;
  }
  cbor_writer w;
  cbor_writer_init(&w, buf, size);
  cbor_writer_open_array(&w, "apps");
  for (const app_permission_entry *e = core->apps; e; e = (const app_permission_entry *)e->hh.next)
    if (e != skip) write_entry(&w, e);
  cbor_writer_close(&w);
  size_t n = cbor_writer_finish(&w);
  // A length of 0 means the encoding failed. Leaving before the replace keeps the file on disk as
  // it was.
  if (n == 0) {
    core_log_line("CBOR error when saving app db");
    core_free(buf);
    return -1;
  }
  /* Written beside the old file and renamed over it: a crash mid-save keeps the old table. */
  int rc = vorn_fs_replace(APP_DB_FILE, buf, n);
  core_free(buf);
  if (rc != 0) {
    core_log_line("Failed to open/create app db file");
    return -1;
  }
  return 0;
}

int app_db_save(vorn_core *core) { return save_table(core, nullptr); }

/* ---- lookups and changes ---- */
/* A change that cannot be saved is undone, so the table, the file and the caller's answer agree. */

app_permission_entry *app_db_find(vorn_core *core, const uint8_t *vsid) {
  app_permission_entry *e = nullptr;
  if (!vsid) return nullptr;
  HASH_FIND(hh, core->apps, vsid, VORN_ID_LEN, e);
  return e;
}

// For a known app, a given name replaces a different one, and admin can only be switched on here;
// passing 0 does not take it away, which is left to app_db_set_admin. A null name keeps the
// current one. Returns null only when a new entry cannot be allocated.
app_permission_entry *app_db_get_or_create(vorn_core *core, const uint8_t *vsid, const char *name, int admin) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (e) {
    int changed = 0;
    if (name) {
      char cut[APP_NAME_SIZE];
      // The new name is cut before the comparison. Otherwise a name longer than the limit would
      // differ from its stored form at each call and cause a save every time.
      copy_name(cut, name);
      if (strcmp(cut, e->name) != 0) {
        memcpy(e->name, cut, sizeof cut);
        changed = 1;
      }
    }
    if (admin && !e->admin) {
      e->admin = 1;
      changed = 1;
    }
    if (changed) app_db_save(core);
    return e;
  }
  e = (app_permission_entry *)core_malloc(sizeof *e);
  if (!e) {
    core_log_line("Failed to allocate app permission entry");
    return nullptr;
  }
  memset(e, 0, sizeof *e);
  memcpy(e->vsid, vsid, VORN_ID_LEN);
  copy_name(e->name, name);
  e->admin = admin ? 1 : 0;
  HASH_ADD(hh, core->apps, vsid, VORN_ID_LEN, e);
  app_db_save(core);
  return e;
}

static int granted_index(const app_permission_entry *e, const uint8_t *uid) {
  for (int i = 0; i < e->identity_count; i++)
    if (memcmp(e->identities[i], uid, VORN_ID_LEN) == 0) return i;
  return -1;
}

// Returns 0 when the identity is granted or already was, -1 for an unknown app, -2 when the list
// is full, and APP_DB_NOT_SAVED when the save fails.
int app_permission_grant_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return -1;
  if (granted_index(e, uid) >= 0) return 0;
  if (e->identity_count >= APP_MAX_IDENTITIES) {
    core_log_line("App has reached max identities limit");
    return -2;
  }
  memcpy(e->identities[e->identity_count++], uid, VORN_ID_LEN);
  if (app_db_save(core) != 0) {
    // Lowering the count is enough to undo the grant, since ids beyond it are not read.
    e->identity_count--;
    return APP_DB_NOT_SAVED;
  }
  return 0;
}

/* The link that points at the uid's settings record, or at the list's end when it has none. */
static app_contact_settings **settings_link(app_permission_entry *e, const uint8_t *uid) {
  app_contact_settings **pp = &e->contact_settings;
  while (*pp && memcmp((*pp)->uid, uid, VORN_ID_LEN) != 0) pp = &(*pp)->next;
  return pp;
}

/* Unlinks the record at `at` (none when the link is the end) and returns it. */
static app_contact_settings *unlink_settings(app_contact_settings **at) {
  app_contact_settings *s = *at;
  if (s) *at = s->next;
  return s;
}

static void relink_settings(app_contact_settings **at, app_contact_settings *s) {
  if (!s) return;
  s->next = *at;
  *at = s;
}

// Takes back the identity together with the contact settings kept for it, so a later grant starts
// without the old rules. Returns -1 when the app is unknown or the identity was not granted.
int app_permission_revoke_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return -1;
  int i = granted_index(e, uid);
  if (i < 0) return -1;
  // Bytes behind the removed id. With four identities and i = 1 that is two ids: 2 and 3 move down
  // to 1 and 2, and the undo moves them back before putting the revoked id at 1 again.
  size_t after = (size_t)(e->identity_count - i - 1) * VORN_ID_LEN;
  uint8_t revoked[VORN_ID_LEN];
  memcpy(revoked, e->identities[i], VORN_ID_LEN);
  memmove(e->identities[i], e->identities[i + 1], after);
  e->identity_count--;
  app_contact_settings **at = settings_link(e, uid);
  // Unlinked but not yet freed, so a failed save can put it back through the same link. That link
  // stays valid because nothing else changes the list in between.
  app_contact_settings *s = unlink_settings(at);
  if (app_db_save(core) != 0) {
    relink_settings(at, s);
    memmove(e->identities[i + 1], e->identities[i], after);
    memcpy(e->identities[i], revoked, VORN_ID_LEN);
    e->identity_count++;
    return APP_DB_NOT_SAVED;
  }
  core_free(s);
  return 0;
}

int app_db_has_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid) {
  app_permission_entry *e = app_db_find(core, vsid);
  return e && granted_index(e, uid) >= 0;
}

// Sets or clears the flag and saves even when it does not change. It does not check whether
// another admin remains; app_db_admin_count lets a caller do that first.
int app_db_set_admin(vorn_core *core, const uint8_t *vsid, int admin) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return -1;
  uint8_t before = e->admin;
  e->admin = admin ? 1 : 0;
  if (app_db_save(core) != 0) {
    e->admin = before;
    return APP_DB_NOT_SAVED;
  }
  return 0;
}

int app_db_remove(vorn_core *core, const uint8_t *vsid) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return -1;
  // The file is written without the entry while the table still holds it. If that fails nothing
  // has changed, so there is nothing to undo and the entry keeps its place in the order.
  if (save_table(core, e) != 0) return APP_DB_NOT_SAVED;
  HASH_DEL(core->apps, e);
  free_entry(e);
  return 0;
}

int app_db_admin_count(vorn_core *core) {
  int n = 0;
  for (const app_permission_entry *e = core->apps; e; e = (const app_permission_entry *)e->hh.next)
    if (e->admin) n++;
  return n;
}

app_contact_settings *app_db_find_contact_settings(vorn_core *core, const uint8_t *vsid, const uint8_t *uid) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return nullptr;
  for (app_contact_settings *s = e->contact_settings; s; s = s->next)
    if (memcmp(s->uid, uid, VORN_ID_LEN) == 0) return s;
  return nullptr;
}

// Replaces the whole rule for one granted identity; the contacts are not merged with the earlier
// ones. Returns -1 for an unknown app, -2 when the identity is not granted, -3 when memory runs
// out and APP_DB_NOT_SAVED when the save fails.
int app_db_set_contacts(vorn_core *core, const uint8_t *vsid, const uint8_t *uid, int32_t mode,
                        const uint8_t (*contacts)[VORN_ID_LEN], int count) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return -1;
  if (granted_index(e, uid) < 0) return -2;
  if (count < 0 || !contacts) count = 0;
  app_contact_settings **at = settings_link(e, uid);
  // No mode and no contacts is stored as no record at all; app_contact_allowed refuses in both
  // cases. With contacts given, the record is kept even in this mode, so the list survives.
  if (mode == APP_CONTACTS_NONE && count == 0) {
    app_contact_settings *dropped = unlink_settings(at);
    if (app_db_save(core) != 0) {
      relink_settings(at, dropped);
      return APP_DB_NOT_SAVED;
    }
    core_free(dropped);
    return 0;
  }
  app_contact_settings *s = *at;
  app_contact_settings before;
  int created = !s;
  if (s) {
    // A copy of the whole record, its next pointer included. Writing it back on failure restores
    // mode, count and contacts at once and leaves the list linked as before.
    before = *s;
  } else {
    s = (app_contact_settings *)core_malloc(sizeof *s);
    if (!s) return -3;
    memset(s, 0, sizeof *s);
    memcpy(s->uid, uid, VORN_ID_LEN);
    s->next = e->contact_settings;
    e->contact_settings = s;
  }
  s->mode = mode;
  // Contacts beyond APP_MAX_CONTACTS are dropped without an error. The count is one byte, so that
  // limit must not exceed 255.
  s->contact_count = (uint8_t)(count < APP_MAX_CONTACTS ? count : APP_MAX_CONTACTS);
  if (s->contact_count) memcpy(s->contacts, contacts, (size_t)s->contact_count * VORN_ID_LEN);
  if (app_db_save(core) != 0) {
    if (created) {
      e->contact_settings = s->next; /* the new record went first */
      core_free(s);
    } else {
      *s = before;
    }
    return APP_DB_NOT_SAVED;
  }
  return 0;
}

static int listed(const app_contact_settings *s, const uint8_t *ruid) {
  for (int i = 0; i < s->contact_count; i++)
    if (memcmp(s->contacts[i], ruid, VORN_ID_LEN) == 0) return 1;
  return 0;
}

// Applies the contact rule alone: it does not check that luid is granted to the app, which
// app_peer_allowed does first. Admins pass without a rule; for others, no record means no.
int app_contact_allowed(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return 0;
  if (e->admin) return 1;
  const app_contact_settings *s = app_db_find_contact_settings(core, vsid, luid);
  if (!s) return 0;
  switch (s->mode) {
    case APP_CONTACTS_ALL:
      return 1;
    case APP_CONTACTS_ALLOW:
      return listed(s, ruid);
    case APP_CONTACTS_DENY:
      // With an empty list this mode lets everyone through, whereas the allow mode above lets no
      // one through.
      return !listed(s, ruid);
    default:
      return 0;
  }
}

int app_peer_allowed(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return 0;
  if (e->admin) return 1;
  // Checked before the same-identity case below, so an app cannot reach the other hosts of an
  // identity it was not granted.
  if (granted_index(e, luid) < 0) return 0;
  if (memcmp(luid, ruid, VORN_ID_LEN) == 0) return 1; /* another host of the same identity */
  return app_contact_allowed(core, vsid, luid, ruid);
}

static int same_triple(const app_pin *p, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  return memcmp(p->luid, luid, VORN_ID_LEN) == 0 && memcmp(p->ruid, ruid, VORN_ID_LEN) == 0 &&
         memcmp(p->rhid, rhid, VORN_ID_LEN) == 0;
}

// Pins a peer, or changes policy and priority when the same triple is already pinned. Returns -1
// for an unknown app, -2 when the list is full, -3 when memory runs out and APP_DB_NOT_SAVED when
// the save fails.
int app_pin_peer(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid,
                 const uint8_t *rhid, uint8_t policy, uint8_t priority) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return -1;
  int count = 0;
  for (app_pin *p = e->pins; p; p = p->next, count++) {
    if (same_triple(p, luid, ruid, rhid)) {
      uint8_t old_policy = p->policy, old_priority = p->priority;
      p->policy = policy;
      p->priority = priority;
      if (app_db_save(core) != 0) {
        p->policy = old_policy;
        p->priority = old_priority;
        return APP_DB_NOT_SAVED;
      }
      return 0;
    }
  }
  // Reached only when no pin matched, so count is the full length of the list. An existing pin can
  // therefore still be changed when the list is full.
  if (count >= APP_MAX_PINS) {
    core_log_line("App has reached max pins limit (%d)", APP_MAX_PINS);
    return -2;
  }
  app_pin *p = (app_pin *)core_malloc(sizeof *p);
  if (!p) return -3;
  memset(p, 0, sizeof *p);
  memcpy(p->luid, luid, VORN_ID_LEN);
  memcpy(p->ruid, ruid, VORN_ID_LEN);
  memcpy(p->rhid, rhid, VORN_ID_LEN);
  p->policy = policy;
  p->priority = priority;
  // New pins go first, and since saving and loading keep the list's order, that order survives a
  // restart.
  p->next = e->pins;
  e->pins = p;
  if (app_db_save(core) != 0) {
    e->pins = p->next;
    core_free(p);
    return APP_DB_NOT_SAVED;
  }
  return 0;
}

// Returns -1 both for an unknown app and for a triple that is not pinned.
int app_unpin_peer(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid,
                   const uint8_t *rhid) {
  app_permission_entry *e = app_db_find(core, vsid);
  if (!e) return -1;
  for (app_pin **pp = &e->pins; *pp; pp = &(*pp)->next) {
    if (same_triple(*pp, luid, ruid, rhid)) {
      app_pin *p = *pp;
      *pp = p->next;
      if (app_db_save(core) != 0) {
        *pp = p;
        return APP_DB_NOT_SAVED;
      }
      core_free(p);
      return 0;
    }
  }
  return -1;
}

// The list still belongs to the entry: callers must not free it, and its nodes may go with the
// next unpin or removal of the app. Null means no pins or an unknown app.
app_pin *app_pins(vorn_core *core, const uint8_t *vsid) {
  app_permission_entry *e = app_db_find(core, vsid);
  return e ? e->pins : nullptr;
}

// Builds a new list with one pin per triple across all apps. The caller owns it and frees it with
// app_pin_list_free; the table is not touched.
app_pin *pinned_peers_list(vorn_core *core) {
  app_pin *merged = nullptr;
  app_pin **tail = &merged;
  for (const app_permission_entry *e = core->apps; e; e = (const app_permission_entry *)e->hh.next) {
    for (const app_pin *p = e->pins; p; p = p->next) {
      app_pin *m = merged;
      while (m && !same_triple(m, p->luid, p->ruid, p->rhid)) m = m->next;
      if (m) {
        // Policy and priority are lowered separately, so the result may mix two pins: policy 2
        // with priority 5 and policy 1 with priority 7 merge into policy 1 with priority 5.
        if (p->policy < m->policy) m->policy = p->policy;
        if (p->priority < m->priority) m->priority = p->priority;
        continue;
      }
      m = (app_pin *)core_malloc(sizeof *m);
      // When memory runs out this pin is left out and the merge goes on, so the list may be
      // incomplete without the caller being told.
      if (!m) continue;
      *m = *p;
      // The copy above also took the source's next pointer, which leads into the app's own list.
      // It must be cleared before linking, or freeing the merged list would free the table's pins.
      m->next = nullptr;
      *tail = m;
      tail = &m->next;
    }
  }
  return merged;
}
