// The store's signer and verifier: interfaces the app base implements over its connection to
// the core ("identity.sign", "identity.verify") and installs in the store.
#pragma once

#include <string>

#include "base/result.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

class DocumentSigner {
 public:
  virtual ~DocumentSigner() = default;
  // Signs `data` (the 32-byte hash of a document or edit) as identity `uid`, with `claim` the
  // intent bytes. The returned Signature may lack a claim. Failure: the signer's text.
  virtual rt::Task<Result<Signature, std::string>> sign(Bytes uid, Bytes data, Bytes claim) = 0;
};

class DocumentVerifier {
 public:
  virtual ~DocumentVerifier() = default;
  // True only when the core confirms `sig` by `uid` over the edit whose hash is `hash`
  // (SHA-256 of `envelope`), with `payload` its intent bytes; false when it refuses it. An
  // error when nobody judged it (the core was not reached): a later try may still take it.
  virtual rt::Task<Result<bool, std::string>> verify(Bytes uid, Hash hash, Signature sig, Bytes payload,
                                                     Bytes envelope) = 0;
};

}  // namespace vorn
