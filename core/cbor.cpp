/* The core's CBOR writer and reader, written directly over bytes.
 * Every read is bounded by the buffer's end; nesting is walked with an explicit stack. */
#include "core/cbor.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "document-store/model/utf8.hpp"

/* ---------------------------------------------------------------- heads */

namespace {

struct cbor_head {
  uint8_t major;
  uint8_t info;   /* additional information, 0..31 */
  uint64_t arg;   /* the argument; 0 for indefinite lengths and the break */
  size_t size;    /* bytes of the head itself */
};

/* Decodes one head; -1 when it is truncated or uses a reserved or misplaced value. */
int read_head(const uint8_t *p, const uint8_t *end, cbor_head *h) {
  if (p >= end) return -1;
  h->major = (uint8_t)(p[0] >> 5);
  h->info = (uint8_t)(p[0] & 0x1f);
  h->arg = 0;
  h->size = 1;
  if (h->info < 24) {
    h->arg = h->info;
    return 0;
  }
  if (h->info <= 27) {
    size_t n = (size_t)1 << (h->info - 24);
    if ((size_t)(end - p) - 1 < n) return -1;
    for (size_t i = 0; i < n; i++) h->arg = (h->arg << 8) | p[1 + i];
    h->size = 1 + n;
    /* A simple value in the two-byte form must not repeat one of the one-byte forms. */
    if (h->major == 7 && h->info == 24 && h->arg < 32) return -1;
    return 0;
  }
  if (h->info == 31 && (h->major == 2 || h->major == 3 || h->major == 4 || h->major == 5 || h->major == 7))
    return 0;
  return -1;
}

/* Walks the text; with mend set, every byte outside a well-formed sequence becomes '?'. The count
 * of such bytes. */
size_t utf8_walk(uint8_t *p, size_t length, int mend) {
  size_t bad = 0, i = 0;
  while (i < length) {
    /* Eight ASCII bytes at a time: names and keys are mostly ASCII. */
    uint64_t word;
    if (length - i >= 8 && (memcpy(&word, p + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    size_t n = vorn::utf8_sequence_length(std::string_view((const char *)p + i, length - i));
    if (n) {
      i += n;
      continue;
    }
    if (mend) p[i] = '?';
    bad++;
    i++;
  }
  return bad;
}

int utf8_valid(const uint8_t *p, size_t length) { return utf8_walk((uint8_t *)p, length, 0) == 0; }

struct skip_level {
  uint64_t left;      /* items still due in a definite container */
  uint8_t indefinite;
  uint8_t map;
  uint8_t odd;        /* an indefinite map holding a key without its value */
};

/* Walks one complete item and returns the byte after it, or NULL when it is malformed,
 * truncated or nested deeper than max_depth (at most CBOR_READER_MAX_DEPTH). With shown set, also
 * NULL for what cbor_shown_length refuses; a tag then counts as a level of one item, as an app's
 * reader counts it. */
const uint8_t *skip_nested(const uint8_t *p, const uint8_t *end, int shown, int max_depth) {
  skip_level stack[CBOR_READER_MAX_DEPTH];
  int depth = 0;
  int after_tag = 0;
  for (;;) {
    if (p >= end) return NULL;
    if (*p == 0xff) {
      if (depth == 0 || after_tag) return NULL;
      skip_level *l = &stack[depth - 1];
      if (!l->indefinite || (l->map && l->odd)) return NULL;
      p++;
      depth--;
    } else {
      cbor_head h;
      if (read_head(p, end, &h) != 0) return NULL;
      p += h.size;
      size_t avail = (size_t)(end - p);
      switch (h.major) {
        case 0:
        case 1:
          break;
        case 7:
          /* false, true, null, undefined and the floats: the simple values every reader knows */
          if (shown && (h.info < 20 || h.info == 24 || h.info == 31)) return NULL;
          break;
        case 6:
          if (shown) {
            if (depth == max_depth) return NULL;
            skip_level *l = &stack[depth++];
            l->indefinite = 0;
            l->map = 0;
            l->odd = 0;
            l->left = 1;
          }
          after_tag = 1;
          continue;
        case 2:
        case 3:
          if (h.info != 31) {
            if (h.arg > avail) return NULL;
            if (shown && h.major == 3 && !utf8_valid(p, (size_t)h.arg)) return NULL;
            p += h.arg;
            break;
          }
          for (;;) {
            if (p >= end) return NULL;
            if (*p == 0xff) {
              p++;
              break;
            }
            cbor_head c;
            if (read_head(p, end, &c) != 0 || c.major != h.major || c.info == 31) return NULL;
            p += c.size;
            if (c.arg > (uint64_t)(end - p)) return NULL;
            /* A character is never split between chunks, so each chunk is checked alone. */
            if (shown && h.major == 3 && !utf8_valid(p, (size_t)c.arg)) return NULL;
            p += c.arg;
          }
          break;
        case 4:
        case 5: {
          int map = h.major == 5;
          if (h.info != 31) {
            /* Every item takes at least one byte: a count the buffer cannot hold is refused
             * before it can overflow. */
            if (h.arg > avail || (map && h.arg > avail / 2)) return NULL;
            if (shown && depth == max_depth) return NULL;
            if (h.arg == 0) break;
          }
          if (depth == max_depth) return NULL;
          skip_level *l = &stack[depth++];
          l->indefinite = h.info == 31;
          l->map = (uint8_t)map;
          l->odd = 0;
          l->left = map ? h.arg * 2 : h.arg;
          after_tag = 0;
          continue;
        }
      }
    }
    after_tag = 0;
    /* One item is complete: count it against its container, and every container it
     * completes in turn. */
    while (depth > 0) {
      skip_level *l = &stack[depth - 1];
      if (l->indefinite) {
        l->odd ^= 1;
        break;
      }
      if (--l->left > 0) break;
      depth--;
    }
    if (depth == 0) return p;
  }
}

/* A scalar or definite string, or NULL for anything else or when it is malformed or truncated. */
const uint8_t *skip_flat_item(const uint8_t *p, const uint8_t *end) {
  if (p >= end || *p == 0xff) return NULL;
  uint8_t major = (uint8_t)(*p >> 5);
  int string = (major == 2 || major == 3) && (*p & 0x1f) != 31;
  if (major > 1 && major != 7 && !string) return NULL;
  cbor_head h;
  if (read_head(p, end, &h) != 0) return NULL;
  p += h.size;
  if (string) {
    if (h.arg > (uint64_t)(end - p)) return NULL;
    p += h.arg;
  }
  return p;
}

/* Scalars and definite strings, most of what a lookup steps over, and definite containers of only
 * those (a request's args) need no nesting stack; the rest, and whatever is malformed, is left to
 * skip_nested, whose verdict stands. max_depth as there. */
const uint8_t *skip_item_within(const uint8_t *p, const uint8_t *end, int max_depth) {
  if (p < end && *p != 0xff) {
    if (const uint8_t *after = skip_flat_item(p, end)) return after;
    cbor_head h;
    if ((*p >> 5 == 4 || *p >> 5 == 5) && read_head(p, end, &h) == 0 && h.info != 31 && max_depth > 0) {
      const uint8_t *q = p + h.size;
      uint64_t avail = (uint64_t)(end - q);
      if (h.arg <= avail && (h.major == 4 || h.arg <= avail / 2)) {
        uint64_t left = h.major == 5 ? h.arg * 2 : h.arg;
        while (left > 0 && (q = skip_flat_item(q, end)) != NULL) left--;
        if (left == 0) return q;
      }
    }
  }
  return skip_nested(p, end, 0, max_depth);
}

const uint8_t *skip_item(const uint8_t *p, const uint8_t *end) {
  return skip_item_within(p, end, CBOR_READER_MAX_DEPTH);
}

int value_head(const cbor_value *v, cbor_head *h) {
  if (!v || !v->ptr) return -1;
  return read_head(v->ptr, v->end, h);
}

/* Compares a text item (definite or chunked) with a key, bounded by the buffer. */
int text_equals(const uint8_t *p, const uint8_t *end, const char *key, size_t key_len) {
  cbor_head h;
  if (read_head(p, end, &h) != 0 || h.major != 3) return 0;
  p += h.size;
  if (h.info != 31) return h.arg == key_len && h.arg <= (uint64_t)(end - p) && memcmp(p, key, key_len) == 0;
  size_t seen = 0;
  for (;;) {
    if (p >= end) return 0;
    if (*p == 0xff) return seen == key_len;
    cbor_head c;
    if (read_head(p, end, &c) != 0 || c.major != 3 || c.info == 31) return 0;
    p += c.size;
    if (c.arg > (uint64_t)(end - p) || c.arg > key_len - seen) return 0;
    if (memcmp(p, key + seen, (size_t)c.arg) != 0) return 0;
    seen += (size_t)c.arg;
    p += c.arg;
  }
}

/* Copies a string item of the given major type; chunks are joined. */
int copy_string(const cbor_value *v, uint8_t major, uint8_t *out, size_t capacity, size_t *out_length,
                int terminate) {
  cbor_head h;
  if (value_head(v, &h) != 0 || h.major != major) return -1;
  const uint8_t *p = v->ptr + h.size;
  const uint8_t *end = v->end;
  if (h.info != 31) {
    if (h.arg > (uint64_t)(end - p) || h.arg > capacity) return -1;
    if (h.arg) memcpy(out, p, (size_t)h.arg);
    if (major == 3) cbor_text_mend_whole((char *)out, (size_t)h.arg);
    if (terminate && h.arg < capacity) out[h.arg] = 0;
    if (out_length) *out_length = (size_t)h.arg;
    return 0;
  }
  /* Measure first, so a string that does not fit leaves the output untouched. */
  size_t total = 0;
  const uint8_t *q = p;
  for (;;) {
    if (q >= end) return -1;
    if (*q == 0xff) break;
    cbor_head c;
    if (read_head(q, end, &c) != 0 || c.major != major || c.info == 31) return -1;
    q += c.size;
    if (c.arg > (uint64_t)(end - q)) return -1;
    q += c.arg;
    total += (size_t)c.arg;
  }
  if (total > capacity) return -1;
  size_t done = 0;
  while (*p != 0xff) {
    cbor_head c;
    read_head(p, end, &c);
    p += c.size;
    if (c.arg) memcpy(out + done, p, (size_t)c.arg);
    done += (size_t)c.arg;
    p += c.arg;
  }
  if (major == 3) cbor_text_mend_whole((char *)out, total);
  if (terminate && total < capacity) out[total] = 0;
  if (out_length) *out_length = total;
  return 0;
}

/* ---------------------------------------------------------------- writer */

int fail(cbor_writer *w) {
  w->error = -1;
  return -1;
}

int emit(cbor_writer *w, const void *data, size_t n) {
  if (w->size - w->pos < n) return fail(w);
  if (n) memcpy(w->buffer + w->pos, data, n);
  w->pos += n;
  return 0;
}

int emit_head(cbor_writer *w, uint8_t major, uint64_t arg) {
  uint8_t head[9];
  size_t n;
  uint8_t mt = (uint8_t)(major << 5);
  if (arg < 24) {
    head[0] = (uint8_t)(mt | arg);
    n = 1;
  } else {
    int bytes = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffffu ? 4 : 8;
    head[0] = (uint8_t)(mt | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
    for (int i = 0; i < bytes; i++) head[1 + i] = (uint8_t)(arg >> (8 * (bytes - 1 - i)));
    n = 1 + (size_t)bytes;
  }
  return emit(w, head, n);
}

int emit_string(cbor_writer *w, uint8_t major, const void *data, size_t n) {
  if (n && !data) return fail(w);
  if (emit_head(w, major, n) != 0) return -1;
  if (emit(w, data, n) != 0) return -1;
  /* Whatever a fixed field was cut to or a file held, no text leaves the core that is not UTF-8. */
  if (major == 3) utf8_walk(w->buffer + w->pos - n, n, 1);
  return 0;
}

int emit_int(cbor_writer *w, int64_t value) {
  if (value >= 0) return emit_head(w, 0, (uint64_t)value);
  return emit_head(w, 1, ~(uint64_t)value);
}

/* Counts one complete item in the innermost container. */
void counted(cbor_writer *w, int items) {
  if (w->depth >= 0 && !w->is_array[w->depth]) w->odd[w->depth] ^= (uint8_t)(items & 1);
}

/* Shared checks of the keyed puts: -1 without touching the error when nothing is open. */
int begin_put(cbor_writer *w, const char *key) {
  if (w->error) return -1;
  if (w->depth < 0) return -1;
  if (!key) return fail(w);
  if (emit_string(w, 3, key, strlen(key)) != 0) return -1;
  counted(w, 1);
  return 0;
}

int open_container(cbor_writer *w, const char *key, int array) {
  if (w->error) return -1;
  if (w->depth < 0) return -1;
  if (w->depth >= CBOR_WRITER_MAX_DEPTH - 1) return fail(w);
  if (!w->is_array[w->depth]) {
    if (!key) return fail(w);
    if (emit_string(w, 3, key, strlen(key)) != 0) return -1;
    counted(w, 1);
  }
  uint8_t b = array ? 0x9f : 0xbf;
  if (emit(w, &b, 1) != 0) return -1;
  counted(w, 1);
  w->depth++;
  w->is_array[w->depth] = (uint8_t)array;
  w->odd[w->depth] = 0;
  return 0;
}

int close_innermost(cbor_writer *w) {
  if (!w->is_array[w->depth] && w->odd[w->depth]) return fail(w);
  uint8_t b = 0xff;
  if (emit(w, &b, 1) != 0) return -1;
  w->depth--;
  return 0;
}

int open_root(cbor_writer *w, int array) {
  if (w->error) return -1;
  if (w->depth != -1) return -1;
  uint8_t b = array ? 0x9f : 0xbf;
  if (emit(w, &b, 1) != 0) return -1;
  w->depth = 0;
  w->is_array[0] = (uint8_t)array;
  w->odd[0] = 0;
  return 0;
}

int root_check(cbor_writer *w) {
  if (w->error) return -1;
  return w->depth == -1 ? 0 : -1;
}

}  // namespace

void cbor_writer_init_empty(cbor_writer *w, uint8_t *buffer, size_t size) {
  memset(w, 0, sizeof *w);
  w->buffer = buffer;
  w->size = buffer ? size : 0;
  w->depth = -1;
}

int cbor_writer_init(cbor_writer *w, uint8_t *buffer, size_t size) {
  cbor_writer_init_empty(w, buffer, size);
  return open_root(w, 0);
}

int cbor_writer_put_string(cbor_writer *w, const char *key, const char *text) {
  if (begin_put(w, key) != 0) return -1;
  if (!text) return fail(w);
  if (emit_string(w, 3, text, strlen(text)) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_put_bytes(cbor_writer *w, const char *key, const uint8_t *data, size_t length) {
  if (begin_put(w, key) != 0) return -1;
  if (emit_string(w, 2, data, length) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_put_int(cbor_writer *w, const char *key, int32_t value) {
  return cbor_writer_put_int64(w, key, value);
}

int cbor_writer_put_int64(cbor_writer *w, const char *key, int64_t value) {
  if (begin_put(w, key) != 0) return -1;
  if (emit_int(w, value) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_put_bool(cbor_writer *w, const char *key, int flag) {
  if (begin_put(w, key) != 0) return -1;
  uint8_t b = flag ? 0xf5 : 0xf4;
  if (emit(w, &b, 1) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_put_raw(cbor_writer *w, const char *key, const uint8_t *encoded, size_t length) {
  if (begin_put(w, key) != 0) return -1;
  if (!encoded || length == 0) return fail(w);
  if (emit(w, encoded, length) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_open_map(cbor_writer *w, const char *key) { return open_container(w, key, 0); }
int cbor_writer_open_array(cbor_writer *w, const char *key) { return open_container(w, key, 1); }
int cbor_writer_open_map_item(cbor_writer *w) { return open_container(w, NULL, 0); }

int cbor_writer_close(cbor_writer *w) {
  if (w->error) return -1;
  if (w->depth <= 0) return -1;
  return close_innermost(w);
}

int cbor_writer_close_array(cbor_writer *w) { return cbor_writer_close(w); }

int cbor_writer_add_text(cbor_writer *w, const char *text) {
  if (w->error) return -1;
  if (w->depth < 0) return -1;
  if (!text) return fail(w);
  if (emit_string(w, 3, text, strlen(text)) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_add_bytes(cbor_writer *w, const uint8_t *data, size_t length) {
  if (w->error) return -1;
  if (w->depth < 0) return -1;
  if (emit_string(w, 2, data, length) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_add_raw(cbor_writer *w, const uint8_t *encoded, size_t length) {
  if (w->error) return -1;
  if (w->depth < 0) return -1;
  if (!encoded || length == 0) return fail(w);
  if (emit(w, encoded, length) != 0) return -1;
  counted(w, 1);
  return 0;
}

int cbor_writer_root_bool(cbor_writer *w, int flag) {
  if (root_check(w) != 0) return -1;
  uint8_t b = flag ? 0xf5 : 0xf4;
  return emit(w, &b, 1);
}

int cbor_writer_root_text(cbor_writer *w, const char *text) {
  if (root_check(w) != 0) return -1;
  if (!text) return fail(w);
  return emit_string(w, 3, text, strlen(text));
}

int cbor_writer_root_null(cbor_writer *w) {
  if (root_check(w) != 0) return -1;
  uint8_t b = 0xf6;
  return emit(w, &b, 1);
}

int cbor_writer_root_array(cbor_writer *w) { return open_root(w, 1); }
int cbor_writer_root_map(cbor_writer *w) { return open_root(w, 0); }

size_t cbor_writer_finish(cbor_writer *w) {
  if (w->error) return 0;
  while (w->depth >= 0) {
    if (close_innermost(w) != 0) return 0;
  }
  return w->pos;
}

uint8_t *cbor_writer_buffer(cbor_writer *w) { return w->buffer; }

/* ---------------------------------------------------------------- reader */

size_t cbor_encoded_length(const uint8_t *buffer, size_t length) {
  if (!buffer || length == 0) return 0;
  const uint8_t *after = skip_item(buffer, buffer + length);
  return after ? (size_t)(after - buffer) : 0;
}

size_t cbor_shown_length(const uint8_t *buffer, size_t length) {
  if (!buffer || length == 0) return 0;
  const uint8_t *after = skip_nested(buffer, buffer + length, 1, CBOR_SHOWN_MAX_DEPTH);
  return after ? (size_t)(after - buffer) : 0;
}

size_t cbor_text_mend(char *text, size_t length) { return text ? utf8_walk((uint8_t *)text, length, 1) : 0; }

size_t cbor_text_mend_whole(char *text, size_t length) {
  size_t bad = cbor_text_mend(text, length);
  for (char *z = text ? (char *)memchr(text, 0, length) : nullptr; z; z = (char *)memchr(z, 0, length - (size_t)(z - text))) {
    *z = '?';
    bad++;
  }
  return bad;
}

/* A reader over buffer that has not found its root yet. */
static void reader_start(cbor_reader *r, const uint8_t *buffer, size_t length) {
  r->buffer = buffer;
  r->length = length;
  r->root.ptr = NULL;
  r->root.end = NULL;
  r->root.remaining = 0;
  r->root.indefinite = 0;
  r->error = -1;
}

int cbor_reader_init(cbor_reader *r, const uint8_t *buffer, size_t length) {
  reader_start(r, buffer, length);
  size_t n = cbor_encoded_length(buffer, length);
  if (n == 0) return -1;
  int type = (buffer[0] >> 5) == 4 ? VORN_CBOR_TYPE_ARRAY : (buffer[0] >> 5) == 5 ? VORN_CBOR_TYPE_MAP : 0;
  if (!type) return -1;
  r->root.ptr = buffer;
  r->root.end = buffer + n;
  r->root.remaining = 1;
  r->error = 0;
  return 0;
}

int cbor_reader_type(const cbor_value *v) {
  cbor_head h;
  if (value_head(v, &h) != 0) return VORN_CBOR_TYPE_INVALID;
  switch (h.major) {
    case 0:
    case 1:
      return VORN_CBOR_TYPE_INTEGER;
    case 2:
      return VORN_CBOR_TYPE_BYTES;
    case 3:
      return VORN_CBOR_TYPE_TEXT;
    case 4:
      return VORN_CBOR_TYPE_ARRAY;
    case 5:
      return VORN_CBOR_TYPE_MAP;
    case 6:
      return VORN_CBOR_TYPE_TAG;
    default:
      switch (h.info) {
        case 20:
        case 21:
          return VORN_CBOR_TYPE_BOOLEAN;
        case 22:
          return VORN_CBOR_TYPE_NULL;
        case 23:
          return VORN_CBOR_TYPE_UNDEFINED;
        case 25:
          return VORN_CBOR_TYPE_HALF_FLOAT;
        case 26:
          return VORN_CBOR_TYPE_FLOAT;
        case 27:
          return VORN_CBOR_TYPE_DOUBLE;
        case 31:
          return VORN_CBOR_TYPE_INVALID;
        default:
          return VORN_CBOR_TYPE_SIMPLE;
      }
  }
}

int cbor_reader_enter_array(const cbor_value *array, cbor_value *it) {
  cbor_head h;
  if (value_head(array, &h) != 0 || h.major != 4) return -1;
  it->ptr = array->ptr + h.size;
  it->end = array->end;
  it->indefinite = h.info == 31;
  it->remaining = it->indefinite ? 0 : h.arg;
  return 0;
}

int cbor_reader_at_end(const cbor_value *it) {
  if (!it->ptr || it->ptr >= it->end) return 1;
  if (it->indefinite) return *it->ptr == 0xff;
  return it->remaining == 0;
}

int cbor_reader_next(cbor_value *it) {
  if (cbor_reader_at_end(it)) return -1;
  const uint8_t *after = skip_item(it->ptr, it->end);
  if (!after) return -1;
  it->ptr = after;
  if (!it->indefinite) it->remaining--;
  return 0;
}

int cbor_reader_map_get(const cbor_value *map, const char *key, cbor_value *out) {
  cbor_head h;
  if (!key || value_head(map, &h) != 0 || h.major != 5) return -1;
  const uint8_t *p = map->ptr + h.size;
  const uint8_t *end = map->end;
  int indefinite = h.info == 31;
  uint64_t left = h.arg;
  size_t key_len = strlen(key);
  for (;;) {
    if (p >= end) return -1;
    if (indefinite ? *p == 0xff : left == 0) return -1;
    int match = text_equals(p, end, key, key_len);
    const uint8_t *value = skip_item(p, end);
    if (!value) return -1;
    if (match) {
      if (!skip_item(value, end)) return -1;
      out->ptr = value;
      out->end = end;
      out->remaining = 1;
      out->indefinite = 0;
      return 0;
    }
    p = skip_item(value, end);
    if (!p) return -1;
    if (!indefinite) left--;
  }
}

namespace {

int array_step(const cbor_value *array, long index, cbor_value *out) {
  cbor_value it;
  if (index < 0 || cbor_reader_enter_array(array, &it) != 0) return -1;
  for (long i = 0; i < index; i++) {
    if (cbor_reader_next(&it) != 0) return -1;
  }
  if (cbor_reader_at_end(&it)) return -1;
  out->ptr = it.ptr;
  out->end = it.end;
  out->remaining = 1;
  out->indefinite = 0;
  return 0;
}

/* cbor_reader_init and the root's first step in one walk: the entry of key when the root is a map,
 * the item at index when it is an array (no step when key is NULL or index negative). Each item of
 * the root is checked once on the way, where a lookup after init walked the message twice, and
 * every peer frame is looked up several times. 0 when the step was found; r is initialised as
 * cbor_reader_init leaves it either way. */
int root_step(cbor_reader *r, const uint8_t *buffer, size_t length, const char *key, long index, cbor_value *out) {
  reader_start(r, buffer, length);
  cbor_head h;
  if (!buffer || length == 0 || read_head(buffer, buffer + length, &h) != 0 || (h.major != 4 && h.major != 5)) return -1;
  const uint8_t *p = buffer + h.size, *end = buffer + length;
  const int map = h.major == 5, indefinite = h.info == 31;
  /* As skip_nested refuses them: every item takes at least a byte. */
  if (!indefinite && (h.arg > (uint64_t)(end - p) || (map && h.arg > (uint64_t)(end - p) / 2))) return -1;
  uint64_t left = map ? h.arg * 2 : h.arg;
  size_t key_len = key ? strlen(key) : 0;
  const uint8_t *found = NULL;
  int matched = 0;
  for (uint64_t i = 0;; i++) {
    if (indefinite) {
      if (p >= end) return -1;
      if (*p == 0xff) {
        if (map && (i & 1)) return -1;
        p++;
        break;
      }
    } else if (left-- == 0) {
      break;
    }
    if (!found) {
      if (map && !(i & 1)) matched = key && text_equals(p, end, key, key_len);
      else if (map ? matched : index >= 0 && i == (uint64_t)index) found = p;
    }
    /* The root is a level of its own. */
    p = skip_item_within(p, end, CBOR_READER_MAX_DEPTH - 1);
    if (!p) return -1;
  }
  r->root.ptr = buffer;
  r->root.end = p;
  r->root.remaining = 1;
  r->error = 0;
  if (!found) return -1;
  out->ptr = found;
  out->end = p;
  out->remaining = 1;
  out->indefinite = 0;
  return 0;
}

}  // namespace

int cbor_reader_array_at(cbor_reader *r, const uint8_t *buffer, size_t length, int index, cbor_value *out) {
  /* A map root has no index: nothing is found in it. */
  return root_step(r, buffer, length, NULL, index, out);
}

namespace {

/* A path component as an array index; -1 when it is none. */
long path_index(const char *component) {
  char *stop = NULL;
  errno = 0;
  long index = strtol(component, &stop, 10);
  if (*stop != 0 || errno != 0 || index < 0) return -1;
  return index;
}

}  // namespace

int cbor_reader_find(cbor_reader *r, const uint8_t *buffer, size_t length, const char *path, cbor_value *out) {
  size_t path_len = path ? strlen(path) : 0;
  if (!path || path_len > CBOR_READER_MAX_PATH || !*path || *path == '.') {
    if (cbor_reader_init(r, buffer, length) != 0 || !path || path_len > CBOR_READER_MAX_PATH) return -1;
    *out = r->root;
    return 0;
  }
  char copy[CBOR_READER_MAX_PATH + 1];
  memcpy(copy, path, path_len + 1);
  char *component = copy;
  char *dot = strchr(component, '.');
  if (dot) *dot = 0;
  cbor_value current;
  if (root_step(r, buffer, length, component, path_index(component), &current) != 0) return -1;
  /* An empty component (a trailing '.') ends the walk. */
  component = dot ? dot + 1 : NULL;
  while (component && *component && *component != '.') {
    dot = strchr(component, '.');
    if (dot) *dot = 0;
    cbor_value next;
    int type = cbor_reader_type(&current);
    if (type == VORN_CBOR_TYPE_ARRAY) {
      long index = path_index(component);
      if (index < 0 || array_step(&current, index, &next) != 0) return -1;
    } else if (type == VORN_CBOR_TYPE_MAP) {
      if (cbor_reader_map_get(&current, component, &next) != 0) return -1;
    } else {
      return -1;
    }
    current = next;
    component = dot ? dot + 1 : NULL;
  }
  *out = current;
  return 0;
}

int cbor_reader_get_text(const cbor_value *v, char *out, size_t capacity, size_t *out_length) {
  if (!out && capacity) return -1;
  return copy_string(v, 3, (uint8_t *)out, capacity, out_length, 1);
}

int cbor_reader_get_bytes(const cbor_value *v, uint8_t *out, size_t capacity, size_t *out_length) {
  if (!out && capacity) return -1;
  return copy_string(v, 2, out, capacity, out_length, 1);
}

int cbor_reader_get_int(const cbor_value *v, int32_t *out) {
  cbor_head h;
  if (value_head(v, &h) != 0) return -1;
  if (h.major == 0) {
    *out = (int32_t)(uint32_t)h.arg;
  } else if (h.major == 1) {
    *out = (int32_t)(uint32_t)~h.arg;
  } else {
    return -1;
  }
  return 0;
}

int cbor_reader_get_int64(const cbor_value *v, int64_t *out) {
  cbor_head h;
  if (value_head(v, &h) != 0 || (h.major != 0 && h.major != 1) || h.arg > (uint64_t)INT64_MAX) return -1;
  *out = h.major == 0 ? (int64_t)h.arg : -1 - (int64_t)h.arg;
  return 0;
}

int cbor_reader_get_bool(const cbor_value *v, int *out) {
  if (!v || !v->ptr || v->ptr >= v->end) return -1;
  if (*v->ptr != 0xf4 && *v->ptr != 0xf5) return -1;
  *out = *v->ptr == 0xf5;
  return 0;
}

int cbor_reader_bytes_len(const cbor_value *v, uint64_t *out) {
  cbor_head h;
  if (value_head(v, &h) != 0 || h.major != 2 || h.info == 31) return -1;
  *out = h.arg;
  return 0;
}

const uint8_t *cbor_reader_bytes_ptr(const cbor_value *v, size_t *out_length) {
  cbor_head h;
  if (value_head(v, &h) != 0 || h.major != 2 || h.info == 31) return NULL;
  const uint8_t *p = v->ptr + h.size;
  if (h.arg > (uint64_t)(v->end - p)) return NULL;
  if (out_length) *out_length = (size_t)h.arg;
  return p;
}
