/* The app permission database: per app its admin flag, granted identities, contact settings and
 * peer pins, hashed by vsid and kept in "vorn_apps.db" (saved whole after every change). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <uthash.h>

#include "core/core.h"

#define APP_DB_FILE "vorn_apps.db"
#define APP_NAME_SIZE 32 /* names are kept to 31 characters */
#define APP_MAX_IDENTITIES 8
#define APP_MAX_CONTACTS 32
#define APP_MAX_PINS 32

/* What a changing operation returns when the file could not be written: the change is undone. */
#define APP_DB_NOT_SAVED (-4)

enum app_contact_mode { APP_CONTACTS_NONE = 0, APP_CONTACTS_ALL = 1, APP_CONTACTS_ALLOW = 2, APP_CONTACTS_DENY = 3 };
enum app_pin_policy { APP_PIN_ALWAYS = 0, APP_PIN_EAGER = 1 };

typedef struct app_contact_settings {
  uint8_t uid[VORN_ID_LEN];
  int32_t mode;
  uint8_t contacts[APP_MAX_CONTACTS][VORN_ID_LEN];
  uint8_t contact_count;
  struct app_contact_settings *next;
} app_contact_settings;

typedef struct app_pin {
  uint8_t luid[VORN_ID_LEN];
  uint8_t ruid[VORN_ID_LEN];
  uint8_t rhid[VORN_ID_LEN];
  uint8_t policy;
  uint8_t priority;
  struct app_pin *next;
} app_pin;

typedef struct app_permission_entry {
  uint8_t vsid[VORN_ID_LEN];
  char name[APP_NAME_SIZE];
  uint8_t admin;
  uint8_t identities[APP_MAX_IDENTITIES][VORN_ID_LEN];
  uint8_t identity_count;
  app_contact_settings *contact_settings;
  app_pin *pins;
  UT_hash_handle hh; /* iteration follows insertion order */
} app_permission_entry;

/* 0; -1 when the file cannot be read or memory runs out. A missing or short file is an empty table. */
int app_db_load(vorn_core *core);
/* Writes the table to a temporary file and renames it over the old one; 0 or -1 (old file kept). */
int app_db_save(vorn_core *core);
/* Frees every entry without saving. */
void app_db_clear(vorn_core *core);

app_permission_entry *app_db_find(vorn_core *core, const uint8_t *vsid);
/* At every login: creates the entry, or renames it / raises it to admin. Admin is never taken away here. */
app_permission_entry *app_db_get_or_create(vorn_core *core, const uint8_t *vsid, const char *name, int admin);
int app_permission_grant_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid);
int app_permission_revoke_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid);
int app_db_has_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid);
int app_db_set_admin(vorn_core *core, const uint8_t *vsid, int admin);
int app_db_remove(vorn_core *core, const uint8_t *vsid);
int app_db_admin_count(vorn_core *core);
int app_db_set_contacts(vorn_core *core, const uint8_t *vsid, const uint8_t *uid, int32_t mode,
                        const uint8_t (*contacts)[VORN_ID_LEN], int count);
app_contact_settings *app_db_find_contact_settings(vorn_core *core, const uint8_t *vsid, const uint8_t *uid);
int app_contact_allowed(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid);
int app_peer_allowed(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid);
int app_pin_peer(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid,
                 const uint8_t *rhid, uint8_t policy, uint8_t priority);
int app_unpin_peer(vorn_core *core, const uint8_t *vsid, const uint8_t *luid, const uint8_t *ruid,
                   const uint8_t *rhid);
app_pin *app_pins(vorn_core *core, const uint8_t *vsid);
/* One pin per (luid, ruid, rhid) over all apps, with the smallest policy and priority seen;
 * a fresh list that the caller releases with app_pin_list_free. */
app_pin *pinned_peers_list(vorn_core *core);
void app_pin_list_free(app_pin *list);
