/* Fuzz target for a peer's stream of "peers" updates into a connection's remote-service table: each
 * update as the core's client receives it, checked against a model of what the peer left listed. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/timers.h"

namespace {

vorn_core the_core;

int quiet(const char *, va_list) { return 0; }
long discard(vorn_context *, const uint8_t *, size_t length) { return (long)length; }

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  memset(the_core.host_id, 3, sizeof the_core.host_id);
  context_pool(&the_core);
  c2c_servers_init(&the_core);
}

/* Definite-length CBOR, enough for one update. */
struct Out {
  std::vector<uint8_t> b;
  void head(uint8_t major, uint64_t n) {
    if (n < 24) {
      b.push_back((uint8_t)(major << 5 | n));
    } else if (n < 256) {
      b.push_back((uint8_t)(major << 5 | 24));
      b.push_back((uint8_t)n);
    } else {
      b.push_back((uint8_t)(major << 5 | 25));
      b.push_back((uint8_t)(n >> 8));
      b.push_back((uint8_t)n);
    }
  }
  void text(const std::string &s) {
    head(3, s.size());
    b.insert(b.end(), s.begin(), s.end());
  }
  void bytes(const uint8_t *p, size_t n) {
    head(2, n);
    b.insert(b.end(), p, p + n);
  }
};

/* Protocols as a peer may send them; the last two name the same service once cut to 10 characters. */
const char *const protocols[] = {"dashboard", "chat", "abcdefghij", "abcdefghijklm"};

/* The listed services of the connection, by first rsid byte and protocol, with their count. */
std::map<std::pair<uint8_t, std::string>, int> listed(const vorn_context *c) {
  std::map<std::pair<uint8_t, std::string>, int> out;
  for (const remote_service *s = c->remote_services; s; s = remote_service_next(s))
    out[{s->key.rsid[0], std::string(s->key.protocol)}]++;
  return out;
}

}  // namespace

/* Records of two bytes: flags (bit 0 online, bit 1 with a name, bits 2-3 the protocol, bit 4 a raw
 * update of the next byte's length follows instead), then the rsid's byte. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  uint8_t zero[32] = {0};
  vorn_context *c = connection_alloc(&the_core, zero, zero);
  if (!c) return 0;
  connection_set_send(&the_core, c, discard, nullptr);
  c->protocol_state = PS_VORN_RUNNING;
  vorn_core_send_peers_rpc_req(&the_core, c);
  const uint32_t id = c->client.next_id - 1;
  std::map<std::pair<uint8_t, std::string>, int> model;
  bool modelled = true;
  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t flags = data[at], seed = data[at + 1];
    at += 2;
    Out data_map;
    if (flags & 0x10) {
      size_t n = seed;
      if (at + n > size) n = size - at;
      data_map.b.assign(data + at, data + at + n);
      at += n;
      modelled = false;
    } else {
      const bool online = flags & 1, named = flags & 2;
      const std::string protocol = protocols[(flags >> 2) & 3];
      uint8_t rsid[32];
      memset(rsid, seed, sizeof rsid);
      data_map.head(5, named ? 4 : 3);
      data_map.text("rsid");
      data_map.bytes(rsid, sizeof rsid);
      if (named) {
        data_map.text("name");
        data_map.text("service " + std::to_string(seed));
      }
      data_map.text("protocol");
      data_map.text(protocol);
      data_map.text("online");
      data_map.b.push_back(online ? 0xf5 : 0xf4);
      const std::pair<uint8_t, std::string> key{seed, protocol.substr(0, 10)};
      if (!online)
        model.erase(key);
      else if (model.size() < REMOTE_SERVICES_PER_LINK)
        model[key] = 1;
    }
    Out reply;
    reply.head(5, 2);
    reply.text("sig");
    reply.head(0, id);
    reply.text("data");
    reply.b.insert(reply.b.end(), data_map.b.begin(), data_map.b.end());
    c2c_rpc_response(&the_core, c, reply.b.data(), reply.b.size());
    const auto now = listed(c);
    if (now.size() > REMOTE_SERVICES_PER_LINK) __builtin_trap();
    if (modelled && now != model) __builtin_trap();
  }
  core_event *e;
  while ((e = core_event_pop()) != nullptr) core_event_dispatch(&the_core, e);
  connection_close(&the_core, c);
  while ((e = core_event_pop()) != nullptr) core_event_dispatch(&the_core, e);
  return 0;
}
