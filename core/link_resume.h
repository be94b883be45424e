/* What a peer link keeps so that the link made again after its path died goes on where it stopped:
 * a copy of the app frames sent that the peer may not have taken in, and the count taken in. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct vorn_core;
struct vorn_context;
struct vorn_piece;

/* Bytes of sent app frames a link keeps until the peer says it took them in: a send that would pass
 * them waits (507), unless nothing is kept. */
#define VORN_RESUME_COPY_MAX 4194304u
/* Room the copies of all links and kept records take together: past it a copy grows no further than
 * its floor, which lets a link whose peer takes its frames in go on at some speed (twice what the
 * peer takes in before it tells its count) however many peers stopped reading. */
#define VORN_RESUME_COPIES_MAX (24u << 20)
#define VORN_RESUME_COPY_FLOOR (2u * VORN_RESUME_REPORT_BYTES)
/* The receiving side tells its count after this many frames or bytes taken in. */
#define VORN_RESUME_REPORT_FRAMES 32u
#define VORN_RESUME_REPORT_BYTES 262144u
/* Links that died and may come back, kept at once: as many as the pool holds, since a relay that
 * stalls takes every link through it at once; their copies count in VORN_RESUME_COPIES_MAX. Past
 * it the oldest goes first. */
#define VORN_RESUME_RECORDS VORN_POOL_SIZE
/* The count a resume message carries when this side keeps no earlier link; counts are otherwise
 * 0 … 2^32 − 1 on the wire, and go on from 0 after 2^32 − 1 on both sides. */
#define VORN_RESUME_NONE (-1)

/* App frames in the order sent, each a 4-byte length and the plaintext. Frames are numbered per
 * direction across the links of one resumed stream; the first kept is number base. */
typedef struct vorn_resume_copy {
  uint8_t *bytes;
  size_t head;     /* where the first kept frame starts */
  size_t length;   /* where the last ends */
  size_t capacity; /* of bytes */
  uint32_t base;   /* number of the first kept frame */
  uint32_t frames; /* frames kept */
} vorn_resume_copy;

/* A connection's side of it. */
typedef struct vorn_resume_link {
  uint8_t supported; /* the peer's handshake said it resumes */
  /* This side kept an earlier link of the triple: its counts wait for the peer's resume message,
   * and app sends with them. */
  uint8_t awaiting;
  /* The peer's resume message came before this side's start had read its own record. */
  uint8_t peer_said;
  uint8_t kept; /* the link died and what it holds waits for the next one */
  int64_t peer_count; /* what it said */
  uint32_t sent;             /* number of the next app frame sent */
  uint32_t taken;            /* number of the next app frame taken in */
  uint32_t reported;         /* the count last told to the peer */
  uint32_t unreported_bytes; /* taken in since */
  vorn_resume_copy copy;     /* sent, not known taken in */
  vorn_resume_copy resend;   /* the earlier link's frames to send again, ahead of new sends */
} vorn_resume_link;

/* The handshake map's key that says a core resumes; a peer that does not send it gets none of this. */
#define VORN_RESUME_CAPABILITY "resume"

/* c is connected: to a peer that resumes, this side says how far it took the triple's earlier
 * link in, if it keeps one, and waits for the peer's word before it sends again. */
void link_resume_start(struct vorn_core *core, struct vorn_context *c);
/* c's direct path died: what it holds is kept for a link of its triple made before tick `until`.
 * A link still waiting for the peer's resume leaves the earlier record as it was. */
void link_resume_save(struct vorn_core *core, struct vorn_context *c, uint32_t until);
/* Whether an app frame of `length` bytes must wait (507) on c: earlier frames are still to be sent
 * again, or the copy is full. */
bool link_resume_holds_sends(const struct vorn_context *c, size_t length);
/* An app frame went out on c (sent or pending): it is numbered and copied. */
void link_resume_sent(struct vorn_core *core, struct vorn_context *c, const struct vorn_piece *pieces, int count);
/* A core-to-core request came on c: counted when it is an app frame, and the count told now and then. */
void link_resume_request_in(struct vorn_core *core, struct vorn_context *c, const uint8_t *request, size_t length);
/* The peer's "resume" or "taken" message; false when the plaintext is neither. */
bool link_resume_message(struct vorn_core *core, struct vorn_context *c, const uint8_t *plaintext, size_t length);
/* Sends again what c still owes from the earlier link, while the transport takes it. */
void link_resume_drain(struct vorn_core *core, struct vorn_context *c);
/* Sends what the pool's links still owe from earlier links, and ends the records whose link did not
 * come back in time (their apps hear the peer went); every loop pass. */
void link_resume_periodic(struct vorn_core *core);
/* The services the earlier link of c's triple knew, while c waits for the peer's resume (apps have
 * heard of them); none otherwise. */
struct remote_service **link_resume_kept_services(struct vorn_core *core, const struct vorn_context *c);
/* c closes: true when it was kept for a resume, its services then waiting with the record and its
 * apps told nothing (a pause); false when they are to hear the peer went. */
bool link_resume_closing(struct vorn_core *core, struct vorn_context *c);
/* The triple's link was closed on purpose: what an earlier link of it kept goes, and its apps hear
 * the peer went and whether anything they sent may be lost. Every triple when luid is none. */
void link_resume_forget(struct vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
/* Whether app frames sent on c may not have reached the peer: some not yet said taken in, or, with
 * a peer that does not say, any. */
bool link_resume_unconfirmed(const struct vorn_context *c);
/* Frees what c keeps (its slot is released). */
void link_resume_release(struct vorn_core *core, struct vorn_context *c);
/* Frees the records of links that died, telling no one (the core's teardown). */
void link_resume_free(struct vorn_core *core);
