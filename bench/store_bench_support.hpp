// Shared by the store benchmarks: temporary directories, the runtime, an in-process Ed25519
// signer (libsodium) and storage and render wrappers that count what reaches them.
#pragma once

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "document-store/engine/store.hpp"
#include "runtime/runtime.hpp"

namespace vorn::bench {

inline std::string fresh_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

inline rt::Runtime &runtime() {
  static rt::Runtime r;
  return r;
}

class SodiumSigner final : public DocumentSigner {
 public:
  SodiumSigner() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[32];
    for (auto &b : seed) b = 0x11;
    crypto_sign_seed_keypair(pk_, sk_, seed);
  }
  rt::Task<Result<Signature, std::string>> sign(Bytes uid, Bytes data, Bytes claim) override {
    Bytes msg = data;
    msg.insert(msg.end(), claim.begin(), claim.end());
    Signature s;
    s.uid = std::move(uid);
    s.signer_id = Bytes(pk_, pk_ + 32);
    s.sign.resize(64);
    crypto_sign_detached(s.sign.data(), nullptr, msg.data(), msg.size(), sk_);
    s.claim = std::move(claim);
    co_return s;
  }

 private:
  unsigned char pk_[32];
  unsigned char sk_[64];
};

// Counts what reaches storage: single statements and atomic batches (one commit each).
struct Counts {
  std::atomic<uint64_t> reads{0}, writes{0}, batches{0}, batch_statements{0}, renders{0}, render_ops{0};
};

using QueryRows = std::vector<std::pair<Hash, StoredDocument>>;

class CountingPersistence final : public Persistence {
 public:
  CountingPersistence(std::shared_ptr<Persistence> inner, Counts &c) : in_(std::move(inner)), c_(c) {}
#define VORN_READ(R, name, params, args) \
  R name params override {               \
    ++c_.reads;                          \
    return in_->name args;               \
  }
#define VORN_WRITE(R, name, params, args) \
  R name params override {                \
    ++c_.writes;                          \
    return in_->name args;                \
  }
  VORN_WRITE(rt::Task<PersistResult<void>>, put_document, (Hash h, StoredDocument r), (h, std::move(r)))
  VORN_READ(rt::Task<PersistResult<std::optional<StoredDocument>>>, get_document, (Hash h), (h))
  VORN_WRITE(rt::Task<PersistResult<void>>, append_log, (LogEntry e), (std::move(e)))
  VORN_READ(rt::Task<PersistResult<std::optional<LogEntry>>>, get_log_entry, (Hash h), (h))
  VORN_READ(rt::Task<PersistResult<std::vector<LogEntry>>>, log_for_root, (Hash h), (h))
  VORN_READ(rt::Task<PersistResult<std::vector<LogEntry>>>, log_since, (Hash h, int64_t s), (h, s))
  VORN_WRITE(rt::Task<PersistResult<void>>, delete_document, (Hash h), (h))
  VORN_WRITE(rt::Task<PersistResult<void>>, put_trash, (TrashEntry e), (std::move(e)))
  VORN_READ(rt::Task<PersistResult<std::optional<TrashEntry>>>, get_trash, (Hash h), (h))
  VORN_READ(rt::Task<PersistResult<std::vector<TrashEntry>>>, trash_group, (Hash h), (h))
  VORN_READ(rt::Task<PersistResult<std::vector<TrashEntry>>>, list_trash, (), ())
  VORN_WRITE(rt::Task<PersistResult<void>>, delete_trash, (Hash h), (h))
  VORN_WRITE(rt::Task<PersistResult<void>>, delete_log, (Hash h), (h))
  VORN_WRITE(rt::Task<PersistResult<void>>, ban_root, (Hash h), (h))
  VORN_WRITE(rt::Task<PersistResult<void>>, unban_root, (Hash h), (h))
  VORN_READ(rt::Task<PersistResult<bool>>, is_banned, (Hash h), (h))
  VORN_READ(rt::Task<PersistResult<std::vector<Hash>>>, list_bans, (), ())
  VORN_READ(rt::Task<PersistResult<QueryRows>>, query_documents,
            (std::vector<FilterPredicate> p), (std::move(p)))
#undef VORN_READ
#undef VORN_WRITE
  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override {
    ++c_.batches;
    c_.batch_statements += b.size();
    return in_->write_batch(std::move(b));
  }

 private:
  std::shared_ptr<Persistence> in_;
  Counts &c_;
};

class CountingRenderer final : public RenderHandler {
 public:
  CountingRenderer(std::shared_ptr<RenderHandler> inner, Counts &c) : in_(std::move(inner)), c_(c) {}
  rt::Task<Result<void, std::string>> render(const RenderBatch &batch) override {
    ++c_.renders;
    c_.render_ops += batch.size();
    return in_->render(batch);
  }

 private:
  std::shared_ptr<RenderHandler> in_;
  Counts &c_;
};

}  // namespace vorn::bench
