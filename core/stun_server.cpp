/* The STUN binding responder on the library's message functions: RFC 5389 when the request carries
 * the magic cookie, RFC 3489 otherwise; credentials are read past and nothing is remembered per asker. */
#include "core/stun_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stun/stunagent.h>

#include "core/hooks.h"

#define STUN_SERVER_DATAGRAM_MAX 1500 /* larger datagrams arrive cut and fail validation */
#define STUN_SERVER_READS_PER_PASS 64 /* a flood cannot hold the loop */

struct stun_server {
  int fd;
  uint16_t port;
  StunAgent rfc5389; /* requests with the magic cookie */
  StunAgent rfc3489; /* requests without it */
};

/* What a binding request may carry that the responder understands (or safely passes over): the
 * credential attributes too, since a client that sends them still learns its address. */
static const uint16_t known_attributes[] = {
    STUN_ATTRIBUTE_MAPPED_ADDRESS, STUN_ATTRIBUTE_RESPONSE_ADDRESS,   STUN_ATTRIBUTE_CHANGE_REQUEST,
    STUN_ATTRIBUTE_USERNAME,       STUN_ATTRIBUTE_MESSAGE_INTEGRITY,  STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
    STUN_ATTRIBUTE_PRIORITY,       STUN_ATTRIBUTE_USE_CANDIDATE,      STUN_ATTRIBUTE_SOFTWARE,
    STUN_ATTRIBUTE_FINGERPRINT,    STUN_ATTRIBUTE_ICE_CONTROLLED,     STUN_ATTRIBUTE_ICE_CONTROLLING,
    STUN_ATTRIBUTE_REALM,          STUN_ATTRIBUTE_NONCE,              0};

static int bind_udp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int stun_server_start(vorn_core *core, uint16_t port) {
  if (!core || core->stun_server) return -1;
  struct stun_server *s = (struct stun_server *)core_malloc(sizeof *s);
  if (!s) {
    core_log_line("stun_server: Failed to allocate context");
    return -1;
  }
  memset(s, 0, sizeof *s);
  s->fd = bind_udp(port);
  if (s->fd < 0) {
    core_log_line("stun_server: Failed to create server");
    core_free(s);
    return -1;
  }
  struct sockaddr_in bound;
  socklen_t length = sizeof bound;
  getsockname(s->fd, (struct sockaddr *)&bound, &length);
  s->port = ntohs(bound.sin_port);
  /* Not USE_FINGERPRINT: with it, validation refuses every request that comes without one. */
  stun_agent_init(&s->rfc5389, known_attributes, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  stun_agent_init(&s->rfc3489, known_attributes, STUN_COMPATIBILITY_RFC3489, STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  core->stun_server = s;
  return 0;
}

uint16_t stun_server_port(vorn_core *core) { return core && core->stun_server ? core->stun_server->port : 0; }

int stun_server_fd(vorn_core *core) { return core && core->stun_server ? core->stun_server->fd : -1; }

void stun_server_stop(vorn_core *core) {
  if (!core || !core->stun_server) return;
  close(core->stun_server->fd);
  core_free(core->stun_server);
  core->stun_server = nullptr;
}

static int has_cookie(const uint8_t *data, size_t length) {
  if (length < 8) return 0;
  uint32_t cookie = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 | (uint32_t)data[6] << 8 | data[7];
  return cookie == STUN_MAGIC_COOKIE; /* the library's constant */
}

static uint32_t crc32(const uint8_t *data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

/* The library reads a FINGERPRINT without checking it; a request whose FINGERPRINT is not its last
 * attribute or does not match was damaged or is no STUN at all. */
static int fingerprint_holds(const uint8_t *data, size_t length) {
  if (length < 28) return 0;
  const uint8_t *f = data + length - 8;
  if (f[0] != 0x80 || f[1] != 0x28 || f[2] != 0 || f[3] != 4) return 0;
  uint32_t sent = (uint32_t)f[4] << 24 | (uint32_t)f[5] << 16 | (uint32_t)f[6] << 8 | f[7];
  return sent == (crc32(data, length - 8) ^ 0x5354554Eu);
}

/* The response to a binding request: success with the asker's address, or error 420 naming the
 * attributes it must understand and does not; 0 when the datagram deserves no answer. */
static size_t answer(struct stun_server *s, const uint8_t *data, size_t length, const struct sockaddr_storage *from,
                     socklen_t from_length, uint8_t *out, size_t out_size) {
  if (length < 20) return 0; /* shorter than a header */
  if (20u + ((size_t)data[2] << 8 | data[3]) != length) return 0; /* the datagram is exactly one message */
  int modern = has_cookie(data, length);
  StunAgent *agent = modern ? &s->rfc5389 : &s->rfc3489;
  StunMessage request, response;
  StunValidationStatus valid = stun_agent_validate(agent, &request, data, length, nullptr, nullptr);
  if (valid != STUN_VALIDATION_SUCCESS && valid != STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE) return 0;
  if (stun_message_get_class(&request) != STUN_REQUEST || stun_message_get_method(&request) != STUN_BINDING) return 0;
  if (stun_message_has_attribute(&request, STUN_ATTRIBUTE_FINGERPRINT) && !fingerprint_holds(data, length)) return 0;
  if (valid == STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE)
    return stun_agent_build_unknown_attributes_error(agent, &response, out, out_size, &request);
  if (!stun_agent_init_response(agent, &response, out, out_size, &request)) return 0;
  StunMessageReturn added =
      modern ? stun_message_append_xor_addr(&response, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, (const struct sockaddr_storage *)from,
                                            from_length)
             : stun_message_append_addr(&response, STUN_ATTRIBUTE_MAPPED_ADDRESS, (const struct sockaddr *)from, from_length);
  if (added != STUN_MESSAGE_RETURN_SUCCESS) return 0;
  return stun_agent_finish_message(agent, &response, nullptr, 0);
}

void stun_server_read(vorn_core *core) {
  struct stun_server *s = core ? core->stun_server : nullptr;
  if (!s) return;
  uint8_t in[STUN_SERVER_DATAGRAM_MAX], out[STUN_SERVER_DATAGRAM_MAX];
  for (int i = 0; i < STUN_SERVER_READS_PER_PASS; i++) {
    struct sockaddr_storage from;
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(s->fd, in, sizeof in, MSG_TRUNC, (struct sockaddr *)&from, &from_length);
    if (n < 0) return; /* drained, or an error the next datagram clears */
    if ((size_t)n > sizeof in) continue;
    size_t length = answer(s, in, (size_t)n, &from, from_length, out, sizeof out);
    if (length > 0) sendto(s->fd, out, length, 0, (struct sockaddr *)&from, from_length);
  }
}
