/* How the bounded tables that strangers fill make room: by where each entry came from, so that one
 * address, and one network around it, pushes out only its own entries. */
#pragma once

#include <stdint.h>

/* One site usually holds an IPv4 /24 or an IPv6 /64: a flood from it counts as one network. */
#define VORN_NETWORK_PREFIX_IPV4 24
#define VORN_NETWORK_PREFIX_IPV6 64

typedef struct vorn_origin {
  uint8_t family;      /* 0: unknown, shares with nobody; 4 or 6 */
  uint8_t address[16]; /* network order; an IPv4 address in the first 4 bytes */
} vorn_origin;

void vorn_origin_ipv4(vorn_origin *origin, const uint8_t *ipv4);
void vorn_origin_ipv6(vorn_origin *origin, const uint8_t *ipv6);
bool vorn_origin_same_address(const vorn_origin *a, const vorn_origin *b);
bool vorn_origin_same_network(const vorn_origin *a, const vorn_origin *b);

typedef struct vorn_share_entry {
  const vorn_origin *origin;
  uint32_t since; /* smaller is older */
  bool can_go;    /* whether this entry may be pushed out */
  uint32_t seen = 0; /* how often it was heard (tables that do not count leave 0): one heard again
                      * and again outranks one heard once */
} vorn_share_entry;

/* The entry of a full table that makes room: of the network holding most entries, the address
 * holding most, of its entries that can go the one seen fewest times, the oldest of those; a
 * newcomer from `from` (none: no newcomer) counts with its origin. -1 when no entry can go.
 * *newcomer_first (when given) tells whether the newcomer's own share is the larger one, so that
 * it is the newcomer that finds no room. */
int vorn_share_victim(const vorn_share_entry *entries, int count, const vorn_origin *from, bool *newcomer_first);
