/* Presence records in the DHT: building, signing and putting the record of each local identity,
 * and looking up, checking and decoding a contact's record. */
#include "core/dht_presence.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "core/cbor.h"
#include "core/crypto.h"
#include "core/dht/dht.h"
#include "core/dht_glue.h"
#include "core/hooks.h"
#include "core/identity_cert.h"

// Publishing walks the local identities, builds a CBOR map of each one's public hosts, appends a
// signature and puts the blob under a target hashed from the identity's uid. A lookup derives the
// same target, and hands what the engine finds to the parser, which accepts a record only if a
// known signer of that identity signed it. Both directions build the signed bytes with
// signed_bytes, so a change to that layout or to the tag makes existing records fail. Publishing
// all and looking up need the ready state; a single publish does not check it.
static const char presence_tag[] = "presence";
// Counts the letters without the terminating zero, which goes neither into the target's hash nor
// into the signed bytes.
#define PRESENCE_TAG_LEN 8
#define RELAY_PREFIX "relay://"
#define RELAY_PREFIX_LEN 8
/* What the signature covers: the tag, ts and the CBOR. */
#define PRESENCE_SIGNED_MAX (PRESENCE_TAG_LEN + 8 + DHT_BLOB_MAX)

// The target depends on the identity alone, not on the signer, so an identity has one place for
// its record whichever signer signs it.
void presence_target(const uint8_t *uid, uint8_t *target) {
  vorn_sha256_parts(uid, VORN_ID_LEN, presence_tag, PRESENCE_TAG_LEN, nullptr, 0, target);
}

/* "host:port" cut at its last ':'; false without a ':' or with a port that is not 1..65535. */
static bool split_relay(const char *text, size_t length, presence_host *out) {
  const char *colon = nullptr;
  // The last colon is the cut, so a host may contain colons itself: "[::1]:443" gives "[::1]" and
  // 443.
  for (size_t i = 0; i < length; i++)
    if (text[i] == ':') colon = text + i;
  if (!colon) return false;
  size_t host_len = (size_t)(colon - text);
  unsigned long port = 0;
  const char *p = colon + 1, *end = text + length;
  if (p == end) return false;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + (unsigned long)(*p - '0');
    // Checking after each digit keeps a long run of digits from overflowing port; "70000" is
    // refused at its fifth digit.
    if (port > 65535) return false;
  }
  if (port == 0 || host_len == 0) return false;
  if (host_len >= PRESENCE_RELAY_HOST_SIZE) host_len = PRESENCE_RELAY_HOST_SIZE - 1;
  // out is written only once the whole text has passed, and its hid is left alone. host_relay
  // counts on this when it goes on to the configured relay after a failure.
  memcpy(out->relay_host, text, host_len);
  out->relay_host[host_len] = 0;
  out->relay_port = (uint16_t)port;
  return true;
}

/* The host's own relay transport, else the first configured relay, else none. */
static void host_relay(vorn_core *core, const identity_host *h, presence_host *out) {
  int count = h->transport_count < IDENTITY_HOST_TRANSPORTS ? h->transport_count : IDENTITY_HOST_TRANSPORTS;
  for (int i = 0; i < count; i++) {
    const char *t = h->transports[i];
    if (strncmp(t, RELAY_PREFIX, RELAY_PREFIX_LEN) != 0) continue;
    const char *rest = t + RELAY_PREFIX_LEN;
    if (split_relay(rest, strnlen(rest, PRESENCE_RELAY_HOST_SIZE - 1), out)) return;
    // Only the first relay transport is tried. If it cannot be split, the configured relay is
    // next, not a later transport of the host.
    break;
  }
  if (core->configured_relay_count > 0) {
    const char *r = core->configured_relays[0];
    if (split_relay(r, strnlen(r, VORN_CONFIG_RELAY_SIZE - 1), out)) return;
  }
  // An empty host with port 0 means no relay; presence_record_build then writes an empty "t"
  // array.
  out->relay_host[0] = 0;
  out->relay_port = 0;
}

// The highest byte comes first on any machine, so signer and checker cover the same bytes: 258
// becomes six zeros, 1, 2.
static void put_be64(uint8_t *out, uint64_t v) {
  for (int i = 0; i < 8; i++) out[i] = (uint8_t)(v >> (56 - 8 * i));
}

/* The bytes the signature covers, into out (PRESENCE_SIGNED_MAX); their length. */
static size_t signed_bytes(uint64_t ts, const uint8_t *cbor, size_t length, uint8_t *out) {
  // Nothing is checked against out's size: length must be at most DHT_BLOB_MAX, which
  // PRESENCE_SIGNED_MAX allows for.
  memcpy(out, presence_tag, PRESENCE_TAG_LEN);
  put_be64(out + PRESENCE_TAG_LEN, ts);
  memcpy(out + PRESENCE_TAG_LEN + 8, cbor, length);
  return PRESENCE_TAG_LEN + 8 + length;
}

int presence_record_build(vorn_core *core, const uint8_t *uid, const identity_signer *signer, uint64_t ts,
                          uint8_t *out, size_t size) {
  presence_host hosts[PRESENCE_MAX_HOSTS];
  int n = 0;
  // Hosts that are not public are skipped without using a place; public ones after the eighth are
  // left out of the record.
  for (identity_host *h = identity_hosts(core, uid); h && n < PRESENCE_MAX_HOSTS; h = h->next) {
    if (!h->is_public) continue;
    memcpy(hosts[n].hid, h->host_id, VORN_ID_LEN);
    host_relay(core, h, &hosts[n]);
    n++;
  }
  if (n == 0) return 0;
  if (size < PRESENCE_BLOB_MAX) return -1;

  signer_key key;
  // key now holds a copy of the private key, so each return below this point must wipe it first.
  signer_key_from_signer(signer, &key);
  cbor_writer w;
  // The writer gets 800 bytes rather than size, which keeps the 64 bytes of the signature free
  // behind the longest CBOR.
  cbor_writer_init(&w, out, PRESENCE_CBOR_MAX);
  cbor_writer_put_int(&w, "v", PRESENCE_VERSION);
  // The record names its signer so that the reader knows which of the identity's keys to check it
  // with.
  cbor_writer_put_bytes(&w, "sid", key.signer_id, VORN_ID_LEN);
  cbor_writer_put_int64(&w, "ts", (int64_t)ts);
  cbor_writer_put_int(&w, "f", PRESENCE_FLAGS);
  cbor_writer_open_array(&w, "hosts");
  for (int i = 0; i < n; i++) {
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "hid", hosts[i].hid, VORN_ID_LEN);
    cbor_writer_open_array(&w, "t");
    if (hosts[i].relay_host[0] && hosts[i].relay_port) {
      char t[RELAY_PREFIX_LEN + PRESENCE_RELAY_HOST_SIZE + 8];
      snprintf(t, sizeof t, RELAY_PREFIX "%s:%u", hosts[i].relay_host, (unsigned)hosts[i].relay_port);
      cbor_writer_add_text(&w, t);
    }
    cbor_writer_close_array(&w);
    cbor_writer_close(&w);
  }
  cbor_writer_close_array(&w);
  size_t length = cbor_writer_finish(&w);
  if (length == 0) {
    core_log_line("Failed to encode presence CBOR");
    memset(&key, 0, sizeof key);
    return -1;
  }
  // signed_bytes fills covered while the arguments are evaluated, before the signing starts. The
  // signature lands directly behind the CBOR, so 200 bytes of CBOR make a blob of 264.
  uint8_t *covered = (uint8_t *)core_malloc(PRESENCE_SIGNED_MAX);
  int rc = covered ? identity_sign_data(&key, covered, signed_bytes(ts, out, length, covered), nullptr, 0,
                                        out + length)
                   : -1;
  core_free(covered);
  memset(&key, 0, sizeof key);
  if (rc != 0) {
    core_log_line("Failed to sign presence record");
    return -1;
  }
  return (int)(length + PRESENCE_SIGNATURE_LEN);
}

/* An unsigned integer's value; -1 for anything else. */
static int read_uint(const cbor_value *v, uint64_t *out) {
  // The top three bits are the CBOR major type; 0 is an unsigned integer, so negative ones fail
  // here and are left to read_integer.
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_INTEGER || (v->ptr[0] >> 5) != 0) return -1;
  uint8_t info = v->ptr[0] & 31;
  if (info > 27) return -1;
  // Values below 24 sit in the first byte; 24 to 27 announce 1, 2, 4 or 8 more bytes. 0x19 has
  // info 25, so 0x19 0x01 0xF4 reads two bytes and gives 500.
  size_t extra = info < 24 ? 0 : (size_t)1 << (info - 24);
  if ((size_t)(v->end - v->ptr) < 1 + extra) return -1;
  uint64_t value = info < 24 ? info : 0;
  for (size_t i = 0; i < extra; i++) value = value << 8 | v->ptr[1 + i];
  *out = value;
  return 0;
}

/* An integer as the record stores it: negative ones keep their two's complement bits. */
static uint64_t read_integer(const cbor_value *map, const char *key) {
  cbor_value v;
  if (cbor_reader_map_get(map, key, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_INTEGER) return 0;
  uint64_t value = 0;
  // The unsigned read comes first because cbor_reader_get_int yields only 32 bits. A stored -1
  // fails it and comes back as 64 set bits; a missing key or another type reads as 0.
  if (read_uint(&v, &value) == 0) return value;
  int32_t small = 0;
  return cbor_reader_get_int(&v, &small) == 0 ? (uint64_t)(int64_t)small : 0;
}

static void read_host(const cbor_value *map, presence_host *out) {
  // Fields that are missing or of the wrong type stay zero, and the host still takes its place in
  // the record.
  memset(out, 0, sizeof *out);
  cbor_value v, it;
  size_t n = 0;
  if (cbor_reader_map_get(map, "hid", &v) == 0 && cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES)
    cbor_reader_get_bytes(&v, out->hid, VORN_ID_LEN, &n);
  if (cbor_reader_map_get(map, "t", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_ARRAY ||
      cbor_reader_enter_array(&v, &it) != 0)
    return;
  for (; !cbor_reader_at_end(&it); cbor_reader_next(&it)) {
    char text[PRESENCE_TRANSPORT_READ_MAX + 1];
    if (cbor_reader_type(&it) != VORN_CBOR_TYPE_TEXT ||
        cbor_reader_get_text(&it, text, PRESENCE_TRANSPORT_READ_MAX, &n) != 0)
      continue;
    text[n] = 0;
    // The length test also keeps the subtraction below from wrapping around on a short text.
    if (n < RELAY_PREFIX_LEN || memcmp(text, RELAY_PREFIX, RELAY_PREFIX_LEN) != 0) continue;
    // A separate struct takes the split, so only the relay fields are copied and the hid read
    // above survives. The loop goes on after a match, so the last readable relay wins.
    presence_host relay;
    if (split_relay(text + RELAY_PREFIX_LEN, n - RELAY_PREFIX_LEN, &relay)) {
      memcpy(out->relay_host, relay.relay_host, sizeof out->relay_host);
      out->relay_port = relay.relay_port;
    }
  }
}

int presence_record_parse(vorn_core *core, const uint8_t *uid, const uint8_t *blob, size_t length,
                          parsed_presence *out) {
  // The upper bound keeps the CBOR within the covered buffer, the lower one leaves at least one
  // byte of CBOR before the signature.
  if (!blob || length <= PRESENCE_SIGNATURE_LEN || length > DHT_BLOB_MAX) return -1;
  size_t cbor_length = length - PRESENCE_SIGNATURE_LEN;
  cbor_reader r;
  if (cbor_reader_init(&r, blob, cbor_length) != 0 || cbor_reader_type(&r.root) != VORN_CBOR_TYPE_MAP) return -1;
  cbor_value v, it;
  uint64_t version = 0;
  if (cbor_reader_map_get(&r.root, "v", &v) != 0 || read_uint(&v, &version) != 0 || version != PRESENCE_VERSION)
    return -1;
  uint8_t sid[VORN_ID_LEN];
  size_t n = 0;
  uint64_t sid_length = 0;
  if (cbor_reader_map_get(&r.root, "sid", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES ||
      cbor_reader_bytes_len(&v, &sid_length) != 0 || sid_length != VORN_ID_LEN ||
      cbor_reader_get_bytes(&v, sid, sizeof sid, &n) != 0 || n != VORN_ID_LEN)
    return -1;

  // Decoding comes before the signature check, so out may be filled although -1 is returned;
  // callers may use it only after 0.
  memset(out, 0, sizeof *out);
  memcpy(out->uid, uid, VORN_ID_LEN);
  // This value goes back into signed_bytes, so a ts read differently from what the signer covered
  // makes the check fail.
  out->ts = read_integer(&r.root, "ts");
  out->f = (uint8_t)read_integer(&r.root, "f");
  if (cbor_reader_map_get(&r.root, "hosts", &v) == 0 && cbor_reader_type(&v) == VORN_CBOR_TYPE_ARRAY &&
      cbor_reader_enter_array(&v, &it) == 0) {
    // Elements that are not maps use no place, and hosts after the eighth are dropped, though the
    // signature still covers them.
    for (; !cbor_reader_at_end(&it) && out->host_count < PRESENCE_MAX_HOSTS; cbor_reader_next(&it)) {
      if (cbor_reader_type(&it) != VORN_CBOR_TYPE_MAP) continue;
      read_host(&it, &out->hosts[out->host_count++]);
    }
  }

  vorn_identity *contact = identity_find(core, uid);
  if (!contact || contact->num_signers < 1) return -1;
  // The sid is only the blob's claim; it must name a signer already held for this uid, or the
  // record is refused whatever its signature.
  identity_signer *signer = identity_find_signer(core, uid, sid);
  if (!signer) return -1;
  signer_key key;
  signer_key_from_signer(signer, &key);
  // Checking needs the public half only, so a private key that came with the signer is wiped
  // before use.
  memset(key.privkey, 0, sizeof key.privkey);
  key.has_privkey = 0;
  uint8_t *covered = (uint8_t *)core_malloc(PRESENCE_SIGNED_MAX);
  if (!covered) return -1;
  // The signature is checked over the received CBOR bytes themselves, never over a new encoding of
  // the decoded fields.
  int valid = identity_verify_signature(&key, covered, signed_bytes(out->ts, blob, cbor_length, covered), nullptr, 0,
                                        blob + cbor_length);
  core_free(covered);
  return valid == 1 ? 0 : -1;
}

int dht_presence_publish(vorn_core *core, const uint8_t *uid, const identity_signer *signer) {
  // The same second serves as the record's signed ts and as the sequence number of the put, so a
  // later publish carries a higher number as long as the clock advances.
  uint64_t ts = (uint64_t)time(nullptr);
  uint8_t blob[PRESENCE_BLOB_MAX];
  int length = presence_record_build(core, uid, signer, ts, blob, sizeof blob);
  if (length <= 0) return length < 0 ? -1 : 1;
  uint8_t target[VORN_ID_LEN];
  presence_target(uid, target);
  if (dht_put_mutable(target, ts, blob, length, dht_ignore_event, core) < 0) {
    core_log_line("Failed to store presence in DHT");
    return -1;
  }
  return 0;
}

int dht_presence_publish_all(vorn_core *core) {
  if (dht_state(core) != DHT_STATE_READY) return -1;
  int published = 0;
  for (vorn_identity *i = identity_first(core); i; i = identity_next(i)) {
    if (!i->has_privkey || i->num_signers < 1) continue;
    const identity_signer *signer = nullptr;
    // The first signer with a private key is taken; one is enough, since all signers of an
    // identity would write to the same target.
    for (int s = 0; s < i->num_signers && s < IDENTITY_MAX_SIGNERS && !signer; s++)
      if (i->signers[s].has_privkey) signer = &i->signers[s];
    /* Only a record that went out counts: an announce that put nothing must not report success. */
    if (signer && dht_presence_publish(core, i->uid, signer) == 0) published++;
  }
  return published;
}

static void presence_record_read(presence_lookup *lookup, const uint8_t *blob, size_t length) {
  parsed_presence record;
  // A blob that fails the check leaves answered at 0, so a later item in the same lookup can still
  // answer.
  if (presence_record_parse(lookup->core, lookup->uid, blob, length, &record) != 0) return;
  // Set before fn runs, so an event raised from inside fn finds the lookup answered.
  lookup->answered = 1;
  if (lookup->fn) lookup->fn(lookup->core, lookup->uid, &record, lookup->user);
}

/* The engine raises these only inside dht_get_mutable, and may raise a found item twice (from the
 * store, then as the search's best); the first answer wins. */
static void presence_lookup_event(void *closure, int event, const uint8_t *, const void *data, size_t length) {
  presence_lookup *lookup = (presence_lookup *)closure;
  if (lookup->answered) return;
  if (event == DHT_EVENT_ITEM || event == DHT_EVENT_ITEM6) {
    if (data && length > PRESENCE_SIGNATURE_LEN) presence_record_read(lookup, (const uint8_t *)data, length);
  } else if (event == DHT_EVENT_SEARCH_DONE || event == DHT_EVENT_SEARCH_DONE6) {
    // The search ended without an accepted record; fn hears this as a null record.
    lookup->answered = 1;
    if (lookup->fn) lookup->fn(lookup->core, lookup->uid, nullptr, lookup->user);
  }
}

int dht_presence_lookup(vorn_core *core, const uint8_t *uid, presence_result_fn fn, void *user) {
  if (dht_state(core) != DHT_STATE_READY) return -1;
  vorn_identity *contact = identity_find(core, uid);
  // Without a known signer presence_record_parse would refuse any blob, so no search is started.
  if (!contact || contact->num_signers < 1) {
    core_log_line("DHT presence: Contact not found or has no signers");
    return -1;
  }
  uint8_t target[VORN_ID_LEN];
  presence_target(uid, target);
  presence_lookup *lookup = (presence_lookup *)core_malloc(sizeof *lookup);
  if (!lookup) return -1;
  memset(lookup, 0, sizeof *lookup);
  lookup->core = core;
  memcpy(lookup->uid, uid, VORN_ID_LEN);
  lookup->fn = fn;
  lookup->user = user;
  /* The engine keeps no event function past this call: later replies reach the glue's ignoring one
   * and fill the local store, which the next lookup reads. So the lookup ends here either way. */
  int rc = dht_get_mutable(target, AF_INET, presence_lookup_event, lookup);
  core_free(lookup);
  if (rc < 0) {
    core_log_line("Failed to start DHT presence lookup");
    return -1;
  }
  // 0 does not promise that fn was called: if no event arrived during the call, it stays silent. A
  // caller must neither wait for it nor leave the release of user to it alone.
  return 0;
}
