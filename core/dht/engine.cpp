/* The engine's one state struct, its start, and dht_engine_process: one received datagram, then
 * every timer in a fixed order (secrets, expiry, search steps, table maintenance). */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/dht/dht_internal.h"

/* Zero-initialised, so its pools cost no file space; a family is served while its table exists. */
dht_engine_state dht_g;

// Copies the struct by value, so the caller's copy may go away afterwards. Missing hooks are not
// noticed here but in dht_engine_init, through hooks_complete.
void dht_engine_set_hooks(const dht_engine_hooks *hooks) { dht_g.hooks = *hooks; }

static int hooks_complete(void) {
  const dht_engine_hooks *h = &dht_g.hooks;
  return h->send && h->hash && h->random && h->is_blocked && h->now;
}

// The table pointers double as the started flag, which is why the failure paths of dht_engine_init
// call table_clear once a table may exist.
static int started(void) { return dht_g.tables[0] || dht_g.tables[1]; }

int dht_engine_init(int socket4, int socket6, const uint8_t *id, const uint8_t *version) {
  if (started()) {
    errno = EBUSY;
    return -1;
  }
  if (!hooks_complete() || (socket4 < 0 && socket6 < 0) || !id) {
    errno = EINVAL;
    return -1;
  }
  searches_clear();
  peer_store_clear();

  const int sockets[DHT_FAMILIES] = {socket4, socket6};
  for (int fi = 0; fi < DHT_FAMILIES; fi++) {
    if (sockets[fi] < 0) continue;
    dht_bucket *b;
    // The record comes zeroed: its range starts at the all-zero id and no next bucket ends it, so
    // this one bucket covers every id until it is split.
    DHT_POOL_TAKE(dht_g.bucket_pool, b);
    if (!b) {
      table_clear();
      errno = ENOMEM;
      return -1;
    }
    b->family = fi == 0 ? AF_INET : AF_INET6;
    b->capacity = DHT_FIRST_CAPACITY;
    dht_g.tables[fi] = b;
  }

  memcpy(dht_g.myid, id, DHT_ID_LEN);
  dht_g.has_version = version != nullptr;
  if (version) {
    memcpy(dht_g.version, "1:v4:", 5);
    // The 5-byte prefix and the 4-byte tag fill the 9-byte array exactly, with no terminator.
    memcpy(dht_g.version + 5, version, DHT_VERSION_LEN);
  }

  dht_g.now = dht_g.hooks.now();
  // Counts the start as growth, so run_maintenance may probe the neighbourhood during the first
  // 150 seconds.
  dht_g.grow_time[0] = dht_g.grow_time[1] = dht_g.now;
  dht_g.maintenance_time = dht_g.now + random() % 3;
  dht_g.next_search = (uint16_t)random();
  dht_g.search_time = 0;
  dht_g.rate_refill = dht_g.now;
  dht_g.rate_tokens = DHT_RATE_TOKENS;

  dht_g.blocklist_next = 0;
  if (tokens_start() != 0) {
    table_clear();
    errno = EIO;
    return -1;
  }

  dht_g.sockets[0] = socket4;
  dht_g.sockets[1] = socket6;
  for (int fi = 0; fi < DHT_FAMILIES; fi++)
    if (dht_g.tables[fi]) table_expire(fi == 0 ? AF_INET : AF_INET6);
  return 1;
}

int dht_engine_ping(const struct sockaddr *address, int length) {
  // The upper bound keeps the copy below within the sockaddr_storage of a dht_address.
  if (!address || length < 1 || length > (int)sizeof(struct sockaddr_storage)) {
    errno = EINVAL;
    return -1;
  }
  dht_address a;
  dht_address_set(&a, address, length);
  return query_ping((const struct sockaddr *)&a.sa, a.len, 0);
}

static void run_expiry(dht_event_fn fn, void *closure) {
  if (dht_g.now < dht_g.expire_time) return;
  for (int fi = 0; fi < DHT_FAMILIES; fi++)
    if (dht_g.tables[fi]) table_expire(fi == 0 ? AF_INET : AF_INET6);
  peer_store_expire();
  items_expire();
  searches_expire(fn, closure);
}

static void run_maintenance(void) {
  if (dht_g.now < dht_g.maintenance_time) return;
  // Both families are refreshed on every run; the neighbourhood probes get a turn only when
  // neither refresh reported work.
  int busy = table_refresh(AF_INET);
  busy |= table_refresh(AF_INET6);
  if (!busy) {
    // With a last new node at 1000, probing goes on up to and including 1150 and stops at 1151.
    if (dht_g.grow_time[0] >= dht_g.now - 150) busy |= table_probe_neighbourhood(AF_INET);
    if (dht_g.grow_time[1] >= dht_g.now - 150) busy |= table_probe_neighbourhood(AF_INET6);
  }
  // The next run comes in 5 to 14 seconds after a busy one, otherwise in 60 to 179.
  dht_g.maintenance_time = dht_g.now + (busy ? 5 + random() % 10 : 60 + random() % 120);
}

// The nearer of the two deadlines, 0 when one is overdue: maintenance in 70 seconds and a search
// step in 3 give 3. Expiry and secret rotation do not shorten the hint; they run with whichever
// call comes next.
static time_t sleep_hint(void) {
  time_t hint = dht_g.maintenance_time > dht_g.now ? dht_g.maintenance_time - dht_g.now : 0;
  if (dht_g.search_time) {
    time_t until = dht_g.search_time > dht_g.now ? dht_g.search_time - dht_g.now : 0;
    if (until < hint) hint = until;
  }
  return hint;
}

int dht_engine_process(const uint8_t *data, size_t length, const struct sockaddr *from, int from_length,
                       time_t *sleep, dht_event_fn fn, void *closure) {
  if (!started()) {
    errno = EINVAL;
    return -1;
  }
  // Read once per call, so the message and all timers work with the same time.
  dht_g.now = dht_g.hooks.now();
  if (data && length > 0) {
    if (!from || from_length < 1 || from_length > (int)sizeof(struct sockaddr_storage)) {
      errno = EINVAL;
      return -1;
    }
    /* An aligned copy, zero beyond its length like every address the engine keeps. */
    dht_address sender;
    dht_address_set(&sender, from, from_length);
    const struct sockaddr *sa = (const struct sockaddr *)&sender.sa;
    /* Only the two families the engine can answer; others could not be told a token. */
    int served = dht_family_index(sa->sa_family) >= 0;
    // A datagram from a refused sender is dropped silently: the timers still run and the call
    // returns 1.
    if (served && !node_is_martian(sa, sender.len) && !dht_address_blocked(sa, sender.len)) {
      // Reads one byte past the datagram, so the caller's buffer must hold at least length + 1
      // bytes.
      if (data[length] != 0) {
        errno = EINVAL;
        return -1;
      }
      dht_message m;
      // The parsed message points into data for its nodes and blob, so the buffer must stay
      // unchanged until message_handle returns. An unreadable datagram is skipped and the timers
      // still run.
      if (dht_parse_message(data, length, &m) == 0) message_handle(&m, sa, sender.len, fn, closure);
    }
  }

  tokens_rotate();
  run_expiry(fn, closure);
  searches_run(fn, closure);
  run_maintenance();
  // Comes last because the search and maintenance runs above move the deadlines it reads.
  if (sleep) *sleep = sleep_hint();
  return 1;
}

void dht_engine_reset(void) {
  // Peer arrays belong to their entries, not to a pool, so forgetting pool slots below would not
  // release them.
  peer_store_clear();
  dht_g.hooks = dht_engine_hooks{};
  dht_g.now = 0;
  memset(dht_g.myid, 0, sizeof dht_g.myid);
  memset(dht_g.version, 0, sizeof dht_g.version);
  dht_g.has_version = 0;
  // Descriptor 0 is a valid socket, so none is marked by -1.
  dht_g.sockets[0] = dht_g.sockets[1] = -1;
  dht_g.tables[0] = dht_g.tables[1] = nullptr;
  dht_g.grow_time[0] = dht_g.grow_time[1] = 0;
  dht_g.expire_time = dht_g.maintenance_time = 0;
  memset(dht_g.blocklist, 0, sizeof dht_g.blocklist);
  dht_g.blocklist_next = 0;
  memset(dht_g.secret, 0, sizeof dht_g.secret);
  memset(dht_g.old_secret, 0, sizeof dht_g.old_secret);
  dht_g.rotate_time = 0;
  dht_g.rate_tokens = 0;
  dht_g.rate_refill = 0;
  queries_out_clear();
  dht_g.searches = nullptr;
  dht_g.search_count = 0;
  dht_g.next_search = 0;
  dht_g.search_time = 0;
  dht_g.items = nullptr;
  dht_g.item_count = 0;
  /* Pool slots are zeroed when handed out, so forgetting what was handed out is enough. */
  dht_g.node_pool.free = nullptr;
  // The free list and the mark must be dropped together: a slot left on the list would be handed
  // out a second time once the mark reached it.
  dht_g.node_pool.used = 0;
  dht_g.bucket_pool.free = nullptr;
  dht_g.bucket_pool.used = 0;
  dht_g.search_pool.free = nullptr;
  dht_g.search_pool.used = 0;
  dht_g.item_pool.free = nullptr;
  dht_g.item_pool.used = 0;
}
