// Signing and verifying through the core's identities ("identity.sign", "identity.verify",
// "identity.verifyGenesis"), and the store's signer and verifier built over them.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/result.hpp"
#include "document-store/engine/signing.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"
#include "runtime/runtime.hpp"
#include "sdk/app.hpp"

namespace vorn {

// The application's connection to the core behind the app mutex. Whoever calls the core
// through it holds the mutex for the whole call, so those calls reach the core one at a time.
class SharedApp {
 public:
  explicit SharedApp(AppConnection conn) : conn_(std::move(conn)) {}

  // Runs fn(conn) holding the mutex and returns its value. A holder that threw leaves the
  // mutex failed: every later use is refused with "app mutex poisoned" instead of running.
  template <class F, class R = std::invoke_result_t<F &, AppConnection &>>
  Result<R, std::string> with(F &&fn) {
    std::lock_guard lock(mu_);
    if (poisoned_) return fail(std::string("app mutex poisoned"));
    try {
      return fn(conn_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  AppConnection conn_;
};

// Has the core sign `data` (the 32-byte value) as identity `uid` together with `claim`. The
// core call runs on the runtime's blocking pool; the caller's task thread stays free. Every
// failure is an error text: "identity.sign: ...", "identity.sign returned non-map: ...",
// "identity.sign: missing `sign`", "app mutex poisoned", "sign join: ...".
rt::Task<Result<Signature, std::string>> sign(std::shared_ptr<SharedApp> app, Bytes uid, Bytes data, Bytes claim);

// True only when the core answers true. A signature whose uid is the hash itself is an
// identity's own genesis and is checked with "identity.verifyGenesis" over `data` (the genesis
// document); any other with "identity.verify". The signature's own claim is not used: `claim`
// is. Failures are false with one "[vorn-verifier] ..." line on standard error.
rt::Task<bool> verify(std::shared_ptr<SharedApp> app, Hash hash, Signature signature, Bytes claim, Bytes data);

// The store's signer and verifier over the same connection.
class CoreSigner final : public DocumentSigner {
 public:
  explicit CoreSigner(std::shared_ptr<SharedApp> app) : app_(std::move(app)) {}
  rt::Task<Result<Signature, std::string>> sign(Bytes uid, Bytes data, Bytes claim) override;

 private:
  std::shared_ptr<SharedApp> app_;
};

class CoreVerifier final : public DocumentVerifier {
 public:
  explicit CoreVerifier(std::shared_ptr<SharedApp> app) : app_(std::move(app)) {}
  // The signing identity is the signature's own uid; `uid` (the same, as the store passes it)
  // is not consulted separately. `payload` is the claim, `envelope` the genesis data.
  // A failed call is an error, not false: the core did not judge the signature.
  rt::Task<Result<bool, std::string>> verify(Bytes uid, Hash hash, Signature sig, Bytes payload,
                                             Bytes envelope) override;

 private:
  std::shared_ptr<SharedApp> app_;
};

}  // namespace vorn
