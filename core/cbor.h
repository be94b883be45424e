/* The core's CBOR writer (indefinite-length containers, minimal heads, sticky error) and its
 * bounds-checked, non-recursive reader with dotted-path lookups. Neither allocates. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CBOR_WRITER_MAX_DEPTH 16
/* Deeper input is refused rather than walked: the reader keeps one small stack frame per
 * level, so a frame of nested containers cannot exhaust the thread's stack. */
#define CBOR_READER_MAX_DEPTH 1024
#define CBOR_READER_MAX_PATH 255
/* A raw item taken from the wire is passed on only when it nests no deeper than this (tags
 * count): an app's reader refuses a frame nested past 256 levels, the reply around it included. */
#define CBOR_SHOWN_MAX_DEPTH 64

/* Type codes as cbor_reader_type reports them. */
#define VORN_CBOR_TYPE_INTEGER 0x00
#define VORN_CBOR_TYPE_BYTES 0x40
#define VORN_CBOR_TYPE_TEXT 0x60
#define VORN_CBOR_TYPE_ARRAY 0x80
#define VORN_CBOR_TYPE_MAP 0xA0
#define VORN_CBOR_TYPE_TAG 0xC0
#define VORN_CBOR_TYPE_SIMPLE 0xE0
#define VORN_CBOR_TYPE_BOOLEAN 0xF5
#define VORN_CBOR_TYPE_NULL 0xF6
#define VORN_CBOR_TYPE_UNDEFINED 0xF7
#define VORN_CBOR_TYPE_HALF_FLOAT 0xF9
#define VORN_CBOR_TYPE_FLOAT 0xFA
#define VORN_CBOR_TYPE_DOUBLE 0xFB
#define VORN_CBOR_TYPE_INVALID 0xFF

typedef struct cbor_writer {
  uint8_t *buffer;
  size_t size;
  size_t pos;
  int depth; /* innermost open container, -1 when none */
  int error; /* sticky: 0, or -1 after the first failure */
  uint8_t is_array[CBOR_WRITER_MAX_DEPTH];
  /* A map holding an odd number of items has a key without value; closing it would emit
   * malformed CBOR, so that close fails instead. */
  uint8_t odd[CBOR_WRITER_MAX_DEPTH];
} cbor_writer;

/* One item inside the caller's buffer. As an iterator (cbor_reader_enter_array) it is the
 * current element, and `remaining`/`indefinite` tell where the array ends. */
typedef struct cbor_value {
  const uint8_t *ptr;
  const uint8_t *end;
  uint64_t remaining;
  uint8_t indefinite;
} cbor_value;

typedef struct cbor_reader {
  const uint8_t *buffer;
  size_t length;
  cbor_value root;
  int error;
} cbor_reader;

int cbor_writer_init(cbor_writer *w, uint8_t *buffer, size_t size);
void cbor_writer_init_empty(cbor_writer *w, uint8_t *buffer, size_t size);
int cbor_writer_put_string(cbor_writer *w, const char *key, const char *text);
int cbor_writer_put_bytes(cbor_writer *w, const char *key, const uint8_t *data, size_t length);
int cbor_writer_put_int(cbor_writer *w, const char *key, int32_t value);
int cbor_writer_put_int64(cbor_writer *w, const char *key, int64_t value);
int cbor_writer_put_bool(cbor_writer *w, const char *key, int flag);
int cbor_writer_put_raw(cbor_writer *w, const char *key, const uint8_t *encoded, size_t length);
int cbor_writer_open_map(cbor_writer *w, const char *key);
int cbor_writer_open_array(cbor_writer *w, const char *key);
int cbor_writer_open_map_item(cbor_writer *w);
int cbor_writer_close(cbor_writer *w);
int cbor_writer_close_array(cbor_writer *w);
int cbor_writer_add_text(cbor_writer *w, const char *text);
int cbor_writer_add_bytes(cbor_writer *w, const uint8_t *data, size_t length);
int cbor_writer_add_raw(cbor_writer *w, const uint8_t *encoded, size_t length);
int cbor_writer_root_bool(cbor_writer *w, int flag);
int cbor_writer_root_text(cbor_writer *w, const char *text);
int cbor_writer_root_null(cbor_writer *w);
int cbor_writer_root_array(cbor_writer *w);
int cbor_writer_root_map(cbor_writer *w);
/* Closes everything still open; the byte count, or 0 when the message could not be built. */
size_t cbor_writer_finish(cbor_writer *w);
uint8_t *cbor_writer_buffer(cbor_writer *w);

/* The whole first item must be well-formed, and its root a map or an array. */
int cbor_reader_init(cbor_reader *r, const uint8_t *buffer, size_t length);
int cbor_reader_find(cbor_reader *r, const uint8_t *buffer, size_t length, const char *path,
                     cbor_value *out);
int cbor_reader_array_at(cbor_reader *r, const uint8_t *buffer, size_t length, int index,
                         cbor_value *out);
int cbor_reader_map_get(const cbor_value *map, const char *key, cbor_value *out);
int cbor_reader_enter_array(const cbor_value *array, cbor_value *it);
int cbor_reader_next(cbor_value *it);
int cbor_reader_at_end(const cbor_value *it);
int cbor_reader_type(const cbor_value *v);
/* Every text the core takes comes out as UTF-8: a byte that belongs to no well-formed sequence is
 * copied as '?', so nothing taken from a peer can make an answer no app can read; and so is a zero
 * byte, which would silently cut the text where it is kept as a C string. */
int cbor_reader_get_text(const cbor_value *v, char *out, size_t capacity, size_t *out_length);
int cbor_reader_get_bytes(const cbor_value *v, uint8_t *out, size_t capacity, size_t *out_length);
int cbor_reader_get_int(const cbor_value *v, int32_t *out);
/* The integer whole; -1 for one past int64_t's range, as for anything that is not an integer. */
int cbor_reader_get_int64(const cbor_value *v, int64_t *out);
int cbor_reader_get_bool(const cbor_value *v, int *out);
int cbor_reader_bytes_len(const cbor_value *v, uint64_t *out);
const uint8_t *cbor_reader_bytes_ptr(const cbor_value *v, size_t *out_length);
/* Length of the first complete, well-formed item; 0 when it is incomplete or invalid. */
size_t cbor_encoded_length(const uint8_t *buffer, size_t length);
/* As cbor_encoded_length, but 0 also for an item some reader of this system cannot show: a text
 * that is not UTF-8, nesting past CBOR_SHOWN_MAX_DEPTH, or a simple value other than false, true,
 * null and undefined. Raw items from the wire pass this before they are stored or passed on. */
size_t cbor_shown_length(const uint8_t *buffer, size_t length);
/* Replaces in place every byte of the text that belongs to no well-formed UTF-8 sequence (overlong
 * forms, surrogates and code points past U+10FFFF included) with '?'; how many were replaced. The
 * writer applies it to every text it emits. */
size_t cbor_text_mend(char *text, size_t length);
/* cbor_text_mend for a text kept as a C string: a zero byte inside becomes '?' as well. */
size_t cbor_text_mend_whole(char *text, size_t length);
