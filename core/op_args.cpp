/* Positional argument reading for the app operations: bounds-checked views into the request's
 * own copy of its argument array, so handlers never copy more than a field holds. */
#include "core/op_args.h"

#include <string.h>

#include "core/core.h"

int op_arg(const rpc_server_request *req, int index, cbor_value *out) {
  cbor_reader reader;
  if (!req->args || req->args_length == 0) return -1;
  return cbor_reader_array_at(&reader, req->args, req->args_length, index, out);
}

int op_arg_is_null(const cbor_value *v) { return cbor_reader_type(v) == VORN_CBOR_TYPE_NULL; }

int op_arg_bytes(const cbor_value *v, size_t min, size_t max, uint8_t *scratch, const uint8_t **out, size_t *length) {
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_BYTES) return OP_ARG_WRONG_KIND;
  uint64_t declared = 0;
  if (cbor_reader_bytes_len(v, &declared) == 0) {
    if (declared < min || declared > max) return OP_ARG_BAD_LENGTH;
    size_t n = 0;
    const uint8_t *p = cbor_reader_bytes_ptr(v, &n);
    if (!p) return OP_ARG_UNREADABLE;
    *out = p;
    *length = n;
    return OP_ARG_OK;
  }
  /* Indefinite: the chunks are joined; a total over max does not fit the scratch space. */
  size_t n = 0;
  if (!scratch || cbor_reader_get_bytes(v, scratch, max, &n) != 0) return OP_ARG_BAD_LENGTH;
  if (n < min) return OP_ARG_BAD_LENGTH;
  *out = scratch;
  *length = n;
  return OP_ARG_OK;
}

int op_arg_id(const rpc_server_request *req, int index, uint8_t *out) {
  cbor_value v;
  if (op_arg(req, index, &v) != 0) return OP_ARG_WRONG_KIND;
  uint8_t scratch[VORN_ID_LEN];
  const uint8_t *p = nullptr;
  size_t n = 0;
  int rc = op_arg_bytes(&v, VORN_ID_LEN, VORN_ID_LEN, scratch, &p, &n);
  if (rc == OP_ARG_WRONG_KIND) return rc;
  if (rc != OP_ARG_OK) return OP_ARG_BAD_LENGTH;
  memcpy(out, p, VORN_ID_LEN);
  return OP_ARG_OK;
}

int op_arg_text(const cbor_value *v, char *out, size_t max, size_t *length) {
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_TEXT) return OP_ARG_WRONG_KIND;
  size_t n = 0;
  if (cbor_reader_get_text(v, out, max, &n) != 0) return OP_ARG_BAD_LENGTH;
  out[n] = 0;
  /* A text with a zero byte inside would end early in the core's fixed fields. */
  if (strlen(out) != n) n = strlen(out);
  if (length) *length = n;
  return OP_ARG_OK;
}

size_t op_utf8_cut(const char *text, size_t length, size_t max) {
  if (length <= max) return length;
  size_t n = max;
  while (n > 0 && ((uint8_t)text[n] & 0xc0) == 0x80) n--;
  return n;
}

/* The head of a string chunk at p: its length and the head's size; -1 when it is not a definite
 * string of the major type or runs past end. */
static int chunk_head(const uint8_t *p, const uint8_t *end, uint8_t major, uint64_t *length, size_t *head) {
  if (p >= end || (p[0] >> 5) != major) return -1;
  uint8_t info = p[0] & 31;
  if (info > 27) return -1;
  size_t extra = info < 24 ? 0 : (size_t)1 << (info - 24);
  if ((size_t)(end - p) < 1 + extra) return -1;
  uint64_t n = info < 24 ? info : 0;
  for (size_t i = 0; i < extra; i++) n = n << 8 | p[1 + i];
  if (n > (uint64_t)(end - p - 1 - extra)) return -1;
  *length = n;
  *head = 1 + extra;
  return 0;
}

int op_arg_text_cut(const cbor_value *v, char *out, size_t size, size_t *length) {
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_TEXT) return OP_ARG_WRONG_KIND;
  const uint8_t *p = v->ptr, *end = v->end;
  const int indefinite = (p[0] & 31) == 31;
  if (indefinite) p++;
  /* One byte more than is kept: the cut needs to see where the next character starts. */
  size_t n = 0;
  for (;;) {
    if (indefinite && p < end && *p == 0xff) break;
    uint64_t chunk = 0;
    size_t head = 0;
    if (chunk_head(p, end, 3, &chunk, &head) != 0) return OP_ARG_UNREADABLE;
    p += head;
    size_t take = chunk < size - n ? (size_t)chunk : size - n;
    memcpy(out + n, p, take);
    n += take;
    p += chunk;
    if (!indefinite) break;
  }
  n = op_utf8_cut(out, n, size - 1);
  cbor_text_mend_whole(out, n);
  out[n] = 0;
  if (length) *length = n;
  return OP_ARG_OK;
}

int op_arg_int64(const cbor_value *v, int64_t *out) {
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_INTEGER) return -1;
  const uint8_t *p = v->ptr;
  uint8_t major = p[0] >> 5, info = p[0] & 31;
  if (info > 27) return -1;
  size_t extra = info < 24 ? 0 : (size_t)1 << (info - 24);
  if ((size_t)(v->end - p) < 1 + extra) return -1;
  uint64_t arg = info < 24 ? info : 0;
  for (size_t i = 0; i < extra; i++) arg = arg << 8 | p[1 + i];
  if (arg > (uint64_t)INT64_MAX) return -1;
  *out = major == 0 ? (int64_t)arg : -1 - (int64_t)arg;
  return 0;
}
