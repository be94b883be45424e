/* The genesis document and claim of "identity.create" in canonical CBOR, encoded by the
 * document model's canonical encoder so the backend hashes them to the same uid. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* 0 with the encoding in out, or -1 when it cannot be built or is larger than size. */
int genesis_encode(const char *name, size_t name_length, uint64_t time_ms, const uint8_t *pubkey,
                   const uint8_t *signer_id, uint8_t *out, size_t size, size_t *out_length);
int genesis_claim_encode(uint64_t time_ms, uint8_t *out, size_t size, size_t *out_length);
