// The core calls behind sign and verify, made on the blocking pool under the app mutex, and
// the reading of their replies.
#include "sdk/signing.hpp"

#include <cstdio>
#include <string_view>

#include "document-store/model/operators.hpp"
#include "sdk/rpc.hpp"

namespace vorn {

namespace {

// Up to 15 s inside rpc_call: only ever on a blocking-pool thread.
Result<Result<CborItem, SdkError>, std::string> call_core(SharedApp &app, std::string_view op, CborItem args) {
  return app.with([&](AppConnection &conn) { return rpc_call(conn.client(), op, std::move(args)); });
}

Result<Signature, std::string> signature_from_reply(const CborItem &reply, Bytes uid, Bytes claim) {
  if (!reply.is_map()) return fail("identity.sign returned non-map: " + debug_string(reply));
  const Bytes *sign = nullptr;
  const Bytes *signer_id = nullptr;
  const Bytes *reply_uid = nullptr;
  for (const auto &e : reply.as_map()) {
    if (!e.key.is_text() || !e.value.is_bytes()) continue;
    const std::string &k = e.key.as_text();
    if (k == "sign") sign = &e.value.as_bytes();
    else if (k == "signerId") signer_id = &e.value.as_bytes();
    else if (k == "uid") reply_uid = &e.value.as_bytes();
  }
  if (sign == nullptr) return fail(std::string("identity.sign: missing `sign`"));
  Signature sig;
  sig.uid = reply_uid != nullptr ? *reply_uid : std::move(uid);
  if (signer_id != nullptr) sig.signer_id = *signer_id;
  sig.algo = "ed25519";
  sig.sign = *sign;
  sig.claim = std::move(claim);
  return sig;
}

void log_verifier(const char *what, const std::string &text) {
  // One write, so concurrent verifiers never interleave their lines.
  std::string line = std::string("[vorn-verifier] ") + what + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

rt::Task<Result<Signature, std::string>> sign(std::shared_ptr<SharedApp> app, Bytes uid, Bytes data, Bytes claim) {
  auto job = [app, uid, data = std::move(data), claim]() -> Result<Signature, std::string> {
    auto reply = call_core(*app, "identity.sign",
                           CborItem::array({CborItem::bytes(uid), CborItem::bytes(data), CborItem::bytes(claim)}));
    if (!reply) return fail(std::move(reply).error());
    if (!*reply) return fail("identity.sign: " + reply->error().display());
    return signature_from_reply(reply->value(), uid, claim);
  };
  auto done = co_await rt::spawn_blocking(std::move(job));
  if (!done) co_return fail("sign join: " + done.error().text());
  co_return std::move(*done);
}

namespace {

// The core's verdict, or an error when it gave none: the call did not reach it or its answer
// did not come back. A refusal the core answered with is a verdict: false.
rt::Task<Result<bool, std::string>> judge(std::shared_ptr<SharedApp> app, Hash hash, Signature signature, Bytes claim,
                                          Bytes data) {
  // An identity's uid is the hash of its genesis document: a signature by the uid over that
  // very hash is the genesis signature, checked against the key the genesis names.
  const bool genesis = signature.uid.size() == 32 && Hash::from_bytes(ByteView(signature.uid)) == hash;
  std::string op;
  CborItem args;
  if (genesis) {
    op = "identity.verifyGenesis";
    args = CborItem::array({CborItem::bytes(std::move(data)), CborItem::bytes(signature.sign), CborItem::bytes(claim)});
  } else {
    op = "identity.verify";
    args = CborItem::array({CborItem::bytes(signature.uid), hash.to_cbor(), CborItem::bytes(signature.sign),
                            signature.signer_id ? CborItem::bytes(*signature.signer_id) : CborItem::null(),
                            CborItem::bytes(claim)});
  }
  struct Answer {
    Result<bool, std::string> verdict = false;
    bool judged = true;
  };
  auto job = [app, op, args = std::move(args)]() mutable -> Answer {
    auto reply = call_core(*app, op, std::move(args));
    if (!reply) return {fail(std::move(reply).error()), false};
    if (!*reply)
      return {fail(op + ": " + reply->error().display()), reply->error().kind() == SdkError::Kind::Remote};
    const CborItem &v = reply->value();
    return {v.is_bool() && v.as_bool(), true};
  };
  auto done = co_await rt::spawn_blocking(std::move(job));
  if (!done) {
    log_verifier("verify join failed: ", done.error().text());
    co_return fail("verify join failed: " + done.error().text());
  }
  if (!done->verdict) {
    log_verifier("verify failed: ", done->verdict.error());
    if (!done->judged) co_return fail(std::move(done->verdict).error());
    co_return false;
  }
  co_return *done->verdict;
}

}  // namespace

rt::Task<bool> verify(std::shared_ptr<SharedApp> app, Hash hash, Signature signature, Bytes claim, Bytes data) {
  auto verdict = co_await judge(std::move(app), hash, std::move(signature), std::move(claim), std::move(data));
  co_return verdict && *verdict;
}

rt::Task<Result<Signature, std::string>> CoreSigner::sign(Bytes uid, Bytes data, Bytes claim) {
  return vorn::sign(app_, std::move(uid), std::move(data), std::move(claim));
}

rt::Task<Result<bool, std::string>> CoreVerifier::verify(Bytes, Hash hash, Signature sig, Bytes payload,
                                                         Bytes envelope) {
  return judge(app_, hash, std::move(sig), std::move(payload), std::move(envelope));
}

}  // namespace vorn
