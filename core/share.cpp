/* Room in the bounded tables strangers fill, shared by origin: networks first, then addresses, then
 * how often an entry was seen and its age. Tables hold at most a few hundred entries, so counting
 * shares pairwise stays small. */
#include "core/share.h"

#include <string.h>

void vorn_origin_ipv4(vorn_origin *origin, const uint8_t *ipv4) {
  memset(origin, 0, sizeof *origin);
  origin->family = 4;
  memcpy(origin->address, ipv4, 4);
}

void vorn_origin_ipv6(vorn_origin *origin, const uint8_t *ipv6) {
  memset(origin, 0, sizeof *origin);
  origin->family = 6;
  memcpy(origin->address, ipv6, 16);
}

static bool same_prefix(const vorn_origin *a, const vorn_origin *b, int bits4, int bits6) {
  if (a->family == 0 || a->family != b->family) return false;
  int bits = a->family == 4 ? bits4 : bits6;
  return memcmp(a->address, b->address, (size_t)bits / 8) == 0;
}

bool vorn_origin_same_address(const vorn_origin *a, const vorn_origin *b) { return same_prefix(a, b, 32, 128); }

bool vorn_origin_same_network(const vorn_origin *a, const vorn_origin *b) {
  return same_prefix(a, b, VORN_NETWORK_PREFIX_IPV4, VORN_NETWORK_PREFIX_IPV6);
}

typedef struct share {
  int network, address;
} share;

/* What the origin's network and address hold: every entry of it, the newcomer's too, and at least
 * itself (an unknown origin shares with nobody). */
static share share_of(const vorn_share_entry *entries, int count, const vorn_origin *origin, const vorn_origin *from,
                      int self) {
  share s = {0, 0};
  for (int i = 0; i < count; i++) {
    s.network += i == self || vorn_origin_same_network(entries[i].origin, origin);
    s.address += i == self || vorn_origin_same_address(entries[i].origin, origin);
  }
  if (from && self >= 0) {
    s.network += vorn_origin_same_network(from, origin);
    s.address += vorn_origin_same_address(from, origin);
  }
  if (self < 0) s.network++, s.address++;
  return s;
}

static bool larger(share a, share b) { return a.network > b.network || (a.network == b.network && a.address > b.address); }

/* Of two entries whose origins hold as much, the weaker: seen fewer times, then older. With more
 * networks than slots each network holds one entry, and age alone let hosts heard once from ever
 * new networks push out one heard for as long as anyone listened. */
static bool weaker(const vorn_share_entry *a, const vorn_share_entry *b) {
  return a->seen < b->seen || (a->seen == b->seen && a->since < b->since);
}

int vorn_share_victim(const vorn_share_entry *entries, int count, const vorn_origin *from, bool *newcomer_first) {
  int victim = -1;
  share most = {0, 0};
  for (int i = 0; i < count; i++) {
    if (!entries[i].can_go) continue;
    share s = share_of(entries, count, entries[i].origin, from, i);
    if (victim < 0 || larger(s, most) || (!larger(most, s) && weaker(&entries[i], &entries[victim])))
      victim = i, most = s;
  }
  if (newcomer_first) *newcomer_first = from && victim >= 0 && larger(share_of(entries, count, from, nullptr, -1), most);
  return victim;
}
