/* Reading the positional arguments of an app operation: elements of the request's CBOR array,
 * ids of exactly 32 bytes, byte strings within bounds and texts that must fit a field. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/cbor.h"
#include "core/rpc.h"

#define OP_ARG_OK 0
#define OP_ARG_WRONG_KIND -1
#define OP_ARG_BAD_LENGTH -2
#define OP_ARG_UNREADABLE -3

/* Element `index` of the request's argument array; -1 when there is none. */
int op_arg(const rpc_server_request *req, int index, cbor_value *out);
/* 1 when the element exists and is null (an absent optional value). */
int op_arg_is_null(const cbor_value *v);
/* A byte string of min..max bytes. A definite one is read in place; an indefinite one is joined
 * into scratch (max bytes). *out points at the bytes. */
int op_arg_bytes(const cbor_value *v, size_t min, size_t max, uint8_t *scratch, const uint8_t **out, size_t *length);
/* Element `index` as a byte string of exactly 32 bytes copied into out: OP_ARG_OK,
 * OP_ARG_WRONG_KIND (missing or not bytes) or OP_ARG_BAD_LENGTH. */
int op_arg_id(const rpc_server_request *req, int index, uint8_t *out);
/* A text of at most max bytes copied and terminated into out (max + 1 bytes): OP_ARG_OK,
 * OP_ARG_WRONG_KIND or OP_ARG_BAD_LENGTH (longer). */
int op_arg_text(const cbor_value *v, char *out, size_t max, size_t *length);
/* An integer element as a signed 64-bit value: 0, or -1 when it is not an integer or lies outside
 * that range (so a large id is never cut down to a small one). */
int op_arg_int64(const cbor_value *v, int64_t *out);
/* A text of any length, its first bytes copied into out (size bytes): at most size-1 of them,
 * cut before a UTF-8 character that would not fit whole, mended as cbor_reader_get_text mends, and
 * terminated. OP_ARG_OK,
 * OP_ARG_WRONG_KIND or OP_ARG_UNREADABLE (malformed). */
int op_arg_text_cut(const cbor_value *v, char *out, size_t size, size_t *length);
/* Cuts a text to at most max bytes without splitting a UTF-8 sequence; the new length. */
size_t op_utf8_cut(const char *text, size_t length, size_t max);
