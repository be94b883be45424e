/* Fuzz target for the core's CBOR reader: every entry point over arbitrary bytes, with
 * the invariants that a bounds-checked, non-recursive reader must keep. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/cbor.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void inside(const cbor_value *v, const uint8_t *data, size_t size) {
  check(v->ptr >= data && v->ptr <= data + size && v->end <= data + size);
}

/* Reads one value through every typed accessor; nothing may read outside the input. */
void touch(const cbor_value *v, const uint8_t *data, size_t size) {
  inside(v, data, size);
  int type = cbor_reader_type(v);
  char text[64];
  uint8_t bytes[64];
  size_t length = 0;
  int32_t i = 0;
  int flag = 0;
  uint64_t declared = 0;
  if (cbor_reader_get_text(v, text, sizeof text, &length) == 0) check(type == VORN_CBOR_TYPE_TEXT && length <= sizeof text);
  if (cbor_reader_get_bytes(v, bytes, sizeof bytes, &length) == 0) check(type == VORN_CBOR_TYPE_BYTES && length <= sizeof bytes);
  if (cbor_reader_get_int(v, &i) == 0) check(type == VORN_CBOR_TYPE_INTEGER);
  if (cbor_reader_get_bool(v, &flag) == 0) check(type == VORN_CBOR_TYPE_BOOLEAN);
  const uint8_t *p = cbor_reader_bytes_ptr(v, &length);
  if (p) {
    check(type == VORN_CBOR_TYPE_BYTES && p >= data && p + length <= data + size);
    check(cbor_reader_bytes_len(v, &declared) == 0 && declared == length);
  }
}

/* Walks the whole root item without recursion: arrays by iterator, maps by key lookup of
 * the first text keys found (bounded, so large inputs stay fast). */
void walk(const cbor_reader *r, const uint8_t *data, size_t size) {
  cbor_value stack[32];
  int depth = 0;
  stack[depth++] = r->root;
  int budget = 64; // each visit may walk the whole input: keep runs fast
  while (depth > 0 && budget-- > 0) {
    cbor_value v = stack[--depth];
    touch(&v, data, size);
    int type = cbor_reader_type(&v);
    if (type == VORN_CBOR_TYPE_ARRAY) {
      cbor_value it;
      check(cbor_reader_enter_array(&v, &it) == 0);
      int n = 0;
      while (!cbor_reader_at_end(&it) && n++ < 16) {
        inside(&it, data, size);
        if (depth < 32) stack[depth++] = it;
        if (cbor_reader_next(&it) != 0) break;
      }
    } else if (type == VORN_CBOR_TYPE_MAP) {
      static const char *const keys[] = {"op", "args", "id", "data", "a", ""};
      for (const char *key : keys) {
        cbor_value found;
        if (cbor_reader_map_get(&v, key, &found) == 0 && depth < 32) stack[depth++] = found;
      }
    }
  }
}

/* A lookup's first step as the reader's parts take it: the root checked whole, then the key looked up
 * in a map root or the index counted off in an array root. A lookup must find what this finds. */
int first_step(const uint8_t *data, size_t size, const char *key, long index, cbor_value *out) {
  cbor_reader r;
  if (cbor_reader_init(&r, data, size) != 0) return -1;
  if (cbor_reader_type(&r.root) == VORN_CBOR_TYPE_MAP) return key ? cbor_reader_map_get(&r.root, key, out) : -1;
  cbor_value it;
  if (index < 0 || cbor_reader_enter_array(&r.root, &it) != 0) return -1;
  for (long i = 0; i < index; i++)
    if (cbor_reader_next(&it) != 0) return -1;
  if (cbor_reader_at_end(&it)) return -1;
  *out = it;
  return 0;
}

void same_step(int got, const cbor_value *v, int want, const cbor_value *w) {
  check(got == want);
  if (got == 0) check(v->ptr == w->ptr && v->end == w->end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t length = cbor_encoded_length(data, size);
  check(length <= size);
  if (length > 0) {
    // A complete item needs all of its bytes, and nothing after them.
    check(cbor_encoded_length(data, length) == length);
    check(cbor_encoded_length(data, length - 1) == 0);
  }

  cbor_reader r;
  int root = cbor_reader_init(&r, data, size);
  check(root != 0 || length > 0);
  if (root == 0) {
    check(r.root.end == data + length);
    walk(&r, data, size);
  }

  static const char *const paths[] = {"", "op", "args.0", "args.1.name", "0", "0.0.0", "data.code", "list.-1", "a."};
  for (const char *path : paths) {
    cbor_value v;
    if (cbor_reader_find(&r, data, size, path, &v) == 0) {
      check(root == 0);
      touch(&v, data, size);
      check(cbor_encoded_length(v.ptr, (size_t)(v.end - v.ptr)) > 0);
    }
  }
  for (int index = 0; index < 3; index++) {
    cbor_value v, w;
    int got = cbor_reader_array_at(&r, data, size, index, &v);
    if (got == 0) touch(&v, data, size);
    same_step(got, &v, first_step(data, size, nullptr, index, &w), &w);
    static const char *const digits[] = {"0", "1", "2"};
    same_step(cbor_reader_find(&r, data, size, digits[index], &v), &v, first_step(data, size, digits[index], index, &w),
              &w);
  }
  static const char *const keys[] = {"op", "args", "id", "data", "a"};
  for (const char *key : keys) {
    cbor_value v, w;
    same_step(cbor_reader_find(&r, data, size, key, &v), &v, first_step(data, size, key, -1, &w), &w);
  }
  return 0;
}
