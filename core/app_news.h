/* Service news for apps: the "peer" frames about remote services, written at once while an app
 * keeps up and, while its output is full, kept as the newest state per service in a fixed pool. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/services.h"

/* Services whose news may wait for one app that is behind, and for all of them (each app has its
 * own part, so one app's peers never take another's room). Of an app's part one peer (a pair of
 * identities, whatever its hosts and links) takes at most APP_NEWS_PER_PEER, one link's whole list:
 * a peer whose services keep coming and going cannot push out others' news. News that finds no room,
 * in the peer's part or the app's, is written behind the app's backlog, as payloads are, and counts
 * in the share of the source it tells of, whose links are held past it. */
#define APP_NEWS_PER_APP 512
#define APP_NEWS_PER_PEER 64
#define APP_NEWS_MAX (SERVICE_MAX * APP_NEWS_PER_APP)

/* One report about a remote service, as the core learnt it. */
typedef struct app_news {
  const uint8_t *luid, *ruid, *rhid, *rsid;
  const char *protocol;
  int online;
  int lost; /* told on a link's end: payloads the app was told were sent may not have arrived; -1 not said */
} app_news;

enum app_news_result {
  APP_NEWS_TOLD = 0,  /* written, or kept to be written in order */
  APP_NEWS_QUEUED = 1, /* no room to keep it: written behind the app's backlog, which its link should wait for */
  APP_NEWS_UNWRITTEN = -1,
};

/* The news for one app: folded into what is kept of the same service, kept while the app's output
 * is full, or else written now. */
int app_news_tell(vorn_core *core, const struct service_entry *app, const app_news *news);
/* A payload from that service is about to be written to the app `to`: what is kept of the
 * service goes first, so no frame comes before the "online" that preceded it. */
void app_news_before_frame(vorn_core *core, const uint8_t *to, const uint8_t *luid, const uint8_t *ruid,
                           const uint8_t *rhid, const uint8_t *rsid, const char *protocol);
/* Writes what is kept for the apps whose output fell to the low mark, oldest service first. */
void app_news_drain(vorn_core *core);
/* The app went: what was kept for it goes too. */
void app_news_forget(vorn_core *core, const uint8_t *vsid);
