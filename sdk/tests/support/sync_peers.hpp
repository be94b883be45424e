// Two or more stores on temp files that sync through peer sinks: a libsodium signer and
// verifier per identity, and a pump thread standing in for the runners that carry frames.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document-store/engine/tests/support/test_signer.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "sdk/rpc_server.hpp"
#include "sdk/sync.hpp"

namespace vorn::testing {

// Checks hash ‖ claim against the public key of the signature's identity; counts calls. While
// `unreachable`, it fails as a verifier whose core cannot be reached.
class KeyVerifier final : public DocumentVerifier {
 public:
  void trust(const Bytes &uid, const Bytes &public_key) {
    std::lock_guard<std::mutex> l(mu_);
    keys_.push_back({uid, public_key});
  }
  std::atomic<int> calls{0};
  std::atomic<bool> unreachable{false};

  rt::Task<Result<bool, std::string>> verify(Bytes, Hash hash, Signature sig, Bytes claim, Bytes) override {
    ++calls;
    if (unreachable) co_return fail(std::string("disconnected from vorn-core"));
    Bytes key;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto &[uid, pk] : keys_)
        if (uid == sig.uid) key = pk;
    }
    if (key.size() != crypto_sign_PUBLICKEYBYTES || sig.sign.size() != crypto_sign_BYTES) co_return false;
    Bytes msg = hash.to_bytes();
    msg.insert(msg.end(), claim.begin(), claim.end());
    co_return crypto_sign_verify_detached(sig.sign.data(), msg.data(), msg.size(), key.data()) == 0;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Bytes, Bytes>> keys_;
};

inline Bytes id_bytes(uint8_t b) { return Bytes(32, b); }

// One backend's store: identity `uid` (signing with seed `seed`), local identity `luid`, its
// server with the sync methods, and its own files.
struct SyncSide {
  using Wrap = std::function<std::shared_ptr<Persistence>(std::shared_ptr<Persistence>)>;

  // `wrap` may put a fault-injecting layer between the store and its files.
  SyncSide(uint8_t seed, Bytes uid_, Bytes luid_, Wrap wrap = {})
      : uid(std::move(uid_)), luid(std::move(luid_)), signer(std::make_shared<TestSigner>(seed)) {
    // Memory-backed when the system has it: thousands of commits then cost no disk flushes.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vorn-sync-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    auto opened = rt::block_on(SqlitePersistence::open(dir + "/ds.db"));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    persistence = *opened;
    store.emplace(DocumentStore::create(wrap ? wrap(persistence) : persistence));
    store->set_signer(signer);
    store->set_verifier(verifier);
    verifier->trust(uid, signer->public_key());
    sessions = std::make_shared<SessionPeers>();
    SyncHooks hooks;
    hooks.roots = [this](const Bytes &) {
      std::lock_guard<std::mutex> l(roots_mu);
      return roots;
    };
    hooks.after_pull = [this](bool changed) {
      std::lock_guard<std::mutex> l(roots_mu);
      after_pull.push_back(changed);
    };
    sync = register_sync_methods(server, *store, hooks, sessions);
  }
  ~SyncSide() {
    sync.reset();
    store.reset();
    persistence.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Trusts the other side's identity, as a contact's signers are known.
  void knows(const SyncSide &other) { verifier->trust(other.uid, other.signer->public_key()); }

  Hash create(std::vector<std::pair<std::string, CborItem>> fields, const std::string &type = "memo") {
    fields.insert(fields.begin(), {"uid", CborItem::bytes(uid)});
    auto h = rt::block_on(store->create_document(Document(cbor_text_map(std::move(fields)).as_map()), type, luid));
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }

  std::vector<LogEntry> log(const Hash &root) {
    auto l = rt::block_on(persistence->log_for_root(root));
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<LogEntry>{};
  }
  bool holds(const Hash &root) {
    auto d = rt::block_on(store->get(root));
    return d.ok() && d->has_value();
  }

  Bytes uid, luid;
  std::string dir;
  std::shared_ptr<TestSigner> signer;
  std::shared_ptr<KeyVerifier> verifier = std::make_shared<KeyVerifier>();
  std::shared_ptr<SqlitePersistence> persistence;
  std::optional<DocumentStore> store;
  RpcServer server = rpc_server_new();
  std::shared_ptr<SessionPeers> sessions;
  std::shared_ptr<SyncProtocol> sync;
  std::mutex roots_mu;
  std::vector<Hash> roots;
  std::vector<bool> after_pull;
};

// `puller` pulls from `server_side`'s RpcServer through frame-queuing sinks; a thread carries
// requests to the server on one session and replies back to the puller's client, as the two
// runners and cores would. The largest reply frame is kept.
class SyncLink {
 public:
  SyncLink(SyncSide &puller, RpcServer server, Bytes server_luid, Bytes server_uid)
      : puller_(puller), server_(std::move(server)) {
    to_server_ = std::make_shared<OutgoingQueue>();
    to_puller_ = std::make_shared<OutgoingQueue>();
    // The server as the puller's core reports it, and the puller as the server's does.
    as_seen_by_puller_ = Peer{puller.luid, server_uid, id_bytes(0x71), app_service(), "dashboard", true};
    as_seen_by_server_ = Peer{std::move(server_luid), puller.uid, id_bytes(0x72), app_service(), "dashboard", true};
    client_ = rpc_client_new(peer_session_sink(to_server_, as_seen_by_puller_));
    session_ = rpc_server_open_session(server_);
    key_ = peer_key(as_seen_by_puller_);
    pump_ = std::thread([this] { pump(); });
  }
  // Server side's session map gets the puller's peer; the puller gets its SyncPeer record.
  void link(SessionPeers &server_sessions) {
    {
      std::lock_guard<std::mutex> l(server_sessions.mu);
      server_sessions.peers[session_] = as_seen_by_server_;
    }
    std::lock_guard<std::mutex> l(puller_.sync->peers_mu);
    SyncPeer rec;
    rec.luid = puller_.luid;
    rec.context = peer_context_new(client_, as_seen_by_puller_);
    puller_.sync->peers[key_] = rec;
  }
  ~SyncLink() {
    stop_ = true;
    pump_.join();
    fail_all_pending(*client_);
  }

  const std::string &key() const { return key_; }
  uint64_t session() const { return session_; }
  std::shared_ptr<RpcClient> client() const { return client_; }
  size_t largest_reply() const { return largest_; }

  // Schedules a pull and waits until no pass runs.
  void pull() {
    schedule_pull(puller_.sync, key_);
    wait_idle();
  }
  void wait_idle() {
    for (int i = 0; i < 24000; ++i) {
      {
        std::lock_guard<std::mutex> l(puller_.sync->peers_mu);
        auto it = puller_.sync->peers.find(key_);
        if (it == puller_.sync->peers.end() || !it->second.running) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "pull still running";
  }
  uint64_t last_discover() {
    std::lock_guard<std::mutex> l(puller_.sync->peers_mu);
    return puller_.sync->peers[key_].last_discover;
  }

  static Bytes app_service() {
    Bytes s(32, 0);
    const std::string name = "dashboard";
    std::copy(name.begin(), name.end(), s.begin());
    return s;
  }

 private:
  void pump() {
    while (!stop_) {
      bool idle = true;
      if (auto f = to_server_->try_pop()) {
        idle = false;
        auto msg = decode_envelope(f->data);
        if (msg) rpc_server_handle_message(server_, *msg, peer_session_sink(to_puller_, as_seen_by_server_), session_);
      }
      if (auto f = to_puller_->try_pop()) {
        idle = false;
        largest_ = std::max(largest_.load(), f->data.size());
        auto msg = decode_envelope(f->data);
        if (msg) rpc_client_handle_incoming(*client_, *msg);
      }
      if (idle) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  SyncSide &puller_;
  RpcServer server_;
  std::shared_ptr<OutgoingQueue> to_server_, to_puller_;
  Peer as_seen_by_puller_, as_seen_by_server_;
  std::shared_ptr<RpcClient> client_;
  uint64_t session_ = 0;
  std::string key_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> largest_{0};
  std::thread pump_;
};

}  // namespace vorn::testing
