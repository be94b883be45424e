/* Host configuration: loading and saving "vorn.conf" (host id, name, relays) and the "host."
 * operations. The file is replaced through a temporary file, so a crash never loses the host id. */
#include "core/host_config.h"

#include <stdio.h>
#include <string.h>

#include "core/cbor.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/ops.h"
#include "core/relay.h"
#include "core/rpc.h"

/* 1 when the host id was taken from the file. */
static int load_settings(vorn_core *core, const uint8_t *buf, size_t size) {
  // Fills core from the CBOR map in buf. The three settings are read independently: with an id of
  // the wrong length the host name and the relays are still taken over, and only the result says
  // that the id is missing, on which config_load moves the file aside.
  cbor_reader reader;
  cbor_value v, it;
  if (cbor_reader_init(&reader, buf, size) != 0) {
    core_log_line("Failed reading hostid!");
    return 0;
  }
  size_t n = 0;
  int have_id = 0;
  if (cbor_reader_map_get(&reader.root, "id", &v) == 0 && cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES) {
    uint8_t id[VORN_ID_LEN];
    // The id goes to a local buffer first, so one that is too short or too long leaves
    // core->host_id as it was.
    if (cbor_reader_get_bytes(&v, id, sizeof id, &n) == 0 && n == VORN_ID_LEN) {
      memcpy(core->host_id, id, VORN_ID_LEN);
      have_id = 1;
    } else {
      core_log_line("Failed reading hostid - wrong length!");
    }
  } else {
    core_log_line("Failed reading hostid!");
  }

  // One byte more than the reader may fill: a name of exactly VORN_HOST_NAME_SIZE bytes still
  // leaves name[n] inside the array for the terminator.
  char name[VORN_HOST_NAME_SIZE + 1];
  if (cbor_reader_map_get(&reader.root, "host_name", &v) == 0 &&
      cbor_reader_get_text(&v, name, VORN_HOST_NAME_SIZE, &n) == 0) {
    name[n] = 0;
    identity_copy_text(core->host_name, sizeof core->host_name, name);
  }

  // The count restarts at zero even when the file has no relay list, so a load replaces the
  // configured relays instead of adding to them.
  core->configured_relay_count = 0;
  if (cbor_reader_map_get(&reader.root, "relay", &v) == 0 && cbor_reader_enter_array(&v, &it) == 0) {
    for (; !cbor_reader_at_end(&it) && core->configured_relay_count < VORN_CONFIG_RELAYS; cbor_reader_next(&it)) {
      char text[256];
      // An entry that is not text, or is longer than 255 bytes, is skipped and takes no slot, so
      // the entries after it still count towards the limit.
      if (cbor_reader_type(&it) != VORN_CBOR_TYPE_TEXT || cbor_reader_get_text(&it, text, sizeof text - 1, &n) != 0)
        continue;
      text[n] = 0;
      identity_copy_text(core->configured_relays[core->configured_relay_count++], VORN_CONFIG_RELAY_SIZE, text);
    }
  }
  return have_id;
}

int config_load(vorn_core *core) {
  int fd = vorn_fs_open(CONFIG_FILE);
  if (fd < 0) {
    core_log_line("Error opening file! Configuration could not be loaded! vorn.conf");
    return -1;
  }
  long size = vorn_fs_lseek(fd, 0, SEEK_END);
  // A failed seek lands here as well as an empty file. Either way the file is written from what
  // core holds at this moment.
  if (size <= 0) {
    vorn_fs_close(fd);
    config_save(core);
    return -2;
  }
  // A file of exactly 4096 bytes passes and fills buf to the end. This check is what keeps the
  // read below within the array.
  if (size > CONFIG_MAX_SIZE) {
    core_log_line("Configuration load, file too large (4KiB limit). Found: %i bytes.", (int)size);
    vorn_fs_close(fd);
    /* A new host id is made and saved next: the refused file must not be replaced by it. */
    vorn_fs_set_aside(CONFIG_FILE);
    return -3;
  }
  // The size was found by seeking to the end, so without going back the read would start there and
  // get nothing.
  vorn_fs_lseek(fd, 0, SEEK_SET);
  uint8_t buf[CONFIG_MAX_SIZE];
  long got = vorn_fs_read_full(fd, buf, (size_t)size);
  vorn_fs_close(fd);
  if (got != size) core_log_line("Configuration failed to read %i bytes, got %i.", (int)size, (int)got);
  if (!load_settings(core, buf, (size_t)got)) vorn_fs_set_aside(CONFIG_FILE);
  // Also the result when no id was found and the file was set aside: 0 does not tell the caller
  // that the host id came from the file.
  return 0;
}

// The put calls are not checked one by one. The writer is asked once, at the end, whether the
// whole map fitted.
size_t config_encode(vorn_core *core, uint8_t *buf, size_t size) {
  cbor_writer w;
  cbor_writer_init(&w, buf, size);
  cbor_writer_put_string(&w, "version", CONFIG_VERSION);
  cbor_writer_put_bytes(&w, "id", core->host_id, VORN_ID_LEN);
  char name[VORN_HOST_NAME_SIZE];
  identity_copy_text(name, sizeof name, core->host_name);
  // An empty name is left out, and load_settings then leaves the name in core alone.
  if (name[0]) cbor_writer_put_string(&w, "host_name", name);
  /* Each server once, however many identities it serves; while no entry exists (no local identity
   * yet) the configured servers stay written. */
  uint8_t ips[CONFIG_RELAYS_WRITTEN][4];
  uint16_t ports[CONFIG_RELAYS_WRITTEN];
  int relays = relay_servers(core, ips, ports, CONFIG_RELAYS_WRITTEN, true);
  if (relays > 0) {
    cbor_writer_open_array(&w, "relay");
    for (int i = 0; i < relays; i++) {
      char text[VORN_CONFIG_RELAY_SIZE];
      // At its longest this is 21 characters, four numbers of three digits, three dots, a colon
      // and a five-digit port, plus the terminator. load_settings reads the entries back as text.
      snprintf(text, sizeof text, "%d.%d.%d.%d:%d", ips[i][0], ips[i][1], ips[i][2], ips[i][3], (int)ports[i]);
      cbor_writer_add_text(&w, text);
    }
    cbor_writer_close(&w);
  }
  return cbor_writer_finish(&w);
}

int config_save(vorn_core *core) {
  uint8_t buf[CONFIG_MAX_SIZE];
  size_t n = config_encode(core, buf, sizeof buf);
  // Settings that do not fit end here, before the file is touched, so the previous one stays in
  // place.
  if (n == 0) {
    core_log_line("error writing configuration");
    return -3;
  }
  int rc = vorn_fs_replace(CONFIG_FILE, buf, n);
  if (rc == -1) {
    core_log_line("could not open configuration db");
    return -1;
  }
  if (rc != 0) {
    core_log_line("error writing configuration");
    return -3;
  }
  return (int)n;
}

/* ---- the "host." operations ---- */

static vorn_core *request_core(rpc_server_request *req) { return (vorn_core *)req->server->context; }

// Finds one element of the CBOR array that carries the arguments. index counts from 0, so index 0
// is what the error texts call argument 1.
static int arg_at(rpc_server_request *req, const uint8_t *args, size_t length, int index, cbor_value *out) {
  (void)req;
  cbor_reader reader;
  return cbor_reader_array_at(&reader, args, length, index, out);
}

// Shared end of the operations here: closes the map and sends it, or answers with an internal
// error when it outgrew the caller's buffer.
static int send_map(rpc_server_request *req, cbor_writer *w) {
  size_t n = cbor_writer_finish(w);
  if (n == 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  return rpc_server_send_ack(req, cbor_writer_buffer(w), n);
}

int host_config_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t hid[VORN_ID_LEN];
  core_get_host_id(core, hid);
  uint8_t buf[128];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "version", CONFIG_VERSION);
  cbor_writer_put_bytes(&w, "hid", hid, VORN_ID_LEN);
  return send_map(req, &w);
}

int host_get_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t hid[VORN_ID_LEN];
  core_get_host_id(core, hid);
  char name[VORN_HOST_NAME_SIZE];
  identity_copy_text(name, sizeof name, core->host_name);
  uint8_t buf[160];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bytes(&w, "hid", hid, VORN_ID_LEN);
  if (name[0]) cbor_writer_put_string(&w, "name", name);
  return send_map(req, &w);
}

// Changes the name in the order check, remember, apply, save. config_encode reads the name from
// core, so the new one has to be there before the save, and the copy in before brings the old one
// back when the save fails.
int host_set_name_op(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  cbor_value v;
  if (arg_at(req, args, args_length, 0, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 must be string");
  char name[VORN_HOST_NAME_SIZE + 1];
  size_t n = 0;
  if (cbor_reader_get_text(&v, name, VORN_HOST_NAME_SIZE, &n) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Name too long");
  name[n] = 0;
  char before[sizeof core->host_name];
  memcpy(before, core->host_name, sizeof before);
  identity_copy_text(core->host_name, sizeof core->host_name, name);
  /* A name the file does not hold would be gone after a restart: it is not taken. */
  if (config_save(core) < 0) {
    memcpy(core->host_name, before, sizeof before);
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, CONFIG_NOT_SAVED_TEXT);
  }
  // Reached only once the file holds the new name, so a name that was rolled back does not get
  // this far.
  identity_add_own_host(core);
  uint8_t buf[32];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, "success", 1);
  return send_map(req, &w);
}

/* host.skipConnectionAcl's own error code. */
enum { SKIP_ACL_NOT_BOOL = 306 /* the argument is not a bool */ };

// Sets the flag in memory only: config_encode does not write it, so vorn.conf does not carry it
// over a restart.
int host_skip_connection_acl_op(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  cbor_value v;
  int flag = 0;
  if (arg_at(req, args, args_length, 0, &v) != 0 || cbor_reader_get_bool(&v, &flag) != 0)
    return vorn_rpc_server_error(req, SKIP_ACL_NOT_BOOL, "Argument must be bool");
  core->skip_connection_acl = (uint8_t)flag;
  const char *text = flag ? "Warning: the core is set to insecure state!" : "Note: the core is set to secure state.";
  core_log_line("%s", text);
  // The longer text has 43 characters. With the key "msg" and a few bytes of CBOR headers the map
  // stays well under 96 bytes.
  uint8_t buf[96];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "msg", text);
  return send_map(req, &w);
}
