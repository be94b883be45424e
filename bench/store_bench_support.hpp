// Shared by the store benchmarks: temporary directories, the runtime, an in-process Ed25519
// signer (libsodium), storage and render wrappers that count what reaches them, and raw
// connections on the store's files.
#pragma once

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "document-store/engine/store.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"
#include "runtime/runtime.hpp"

namespace vorn::bench {

// Checks hash ‖ claim against the key the signature names as its signer.
class SodiumVerifier final : public DocumentVerifier {
 public:
  rt::Task<Result<bool, std::string>> verify(Bytes, Hash hash, Signature sig, Bytes claim, Bytes) override {
    if (sig.sign.size() != crypto_sign_BYTES || !sig.signer_id || sig.signer_id->size() != crypto_sign_PUBLICKEYBYTES) co_return false;
    Bytes msg = hash.to_bytes();
    msg.insert(msg.end(), claim.begin(), claim.end());
    co_return crypto_sign_verify_detached(sig.sign.data(), msg.data(), msg.size(), sig.signer_id->data()) == 0;
  }
};

inline std::string fresh_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

inline rt::Runtime &runtime() {
  static rt::Runtime r;
  return r;
}

// A distinct hash per n, with a fixed last byte.
inline Hash hash_n(uint64_t n) {
  Hash h;
  for (size_t i = 0; i < 8; ++i) h.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  h.bytes[31] = 0x5a;
  return h;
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

class CountingPersistence final : public testing::ForwardingPersistence {
 public:
  CountingPersistence(std::shared_ptr<Persistence> inner, Counts &c) : ForwardingPersistence(std::move(inner)), c_(c) {}
  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override {
    ++c_.batches;
    c_.batch_statements += b.size();
    return in_->write_batch(std::move(b));
  }
  // One trip however many reads it holds, as the storage answers it.
  rt::Task<PersistResult<ReadAnswers>> read_batch(ReadBatch b) override {
    ++c_.reads;
    return in_->read_batch(std::move(b));
  }

 private:
  void before_single(Access a) override { ++(a == Access::Write ? c_.writes : c_.reads); }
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

// A store on "ds.db" and "rendered.db" in dir whose storage and renderer count into `counts`.
inline DocumentStore counted_store(const std::string &dir, Counts &counts, bool with_signer, const TypeSchema &schema) {
  auto ds = *runtime().block_on(SqlitePersistence::open(dir + "/ds.db"));
  auto rendered = *runtime().block_on(open_render_db(dir + "/rendered.db"));
  auto store = DocumentStore::create(std::make_shared<CountingPersistence>(ds, counts));
  store.set_render_handler(std::make_shared<CountingRenderer>(rendered.renderer, counts));
  if (with_signer) store.set_signer(std::make_shared<SodiumSigner>());
  if (!store.register_type(schema).ok()) std::abort();
  return store;
}

// The items processed, and each named count divided among them.
inline void report_per_item(benchmark::State &state, uint64_t items,
                            std::initializer_list<std::pair<const char *, uint64_t>> counts) {
  state.SetItemsProcessed(static_cast<int64_t>(items));
  const double per = 1.0 / static_cast<double>(std::max<uint64_t>(items, 1));
  for (const auto &[name, count] : counts) state.counters[name] = static_cast<double>(count) * per;
}

// Own connections on the store's two files in dir. "rendered.db" runs as the store's renderer
// runs it: a sync per commit would flatter the store's ratio.
struct RawFiles {
  explicit RawFiles(const std::string &dir) {
    sqlite3_open_v2((dir + "/ds.db").c_str(), &ds, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_open_v2((dir + "/rendered.db").c_str(), &rendered, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(rendered, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  }
  ~RawFiles() {
    sqlite3_close_v2(ds);
    sqlite3_close_v2(rendered);
  }
  RawFiles(const RawFiles &) = delete;
  RawFiles &operator=(const RawFiles &) = delete;
  sqlite3 *ds = nullptr;
  sqlite3 *rendered = nullptr;
};

}  // namespace vorn::bench
