// A registered dashboard whose core is a recording double over a real vorn-core, with the
// mirror's context over its stores, the bus's "sync.trigger_pull" signals kept, and the test's
// own admin connection to the real core.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dashboard/backend/mirror_context.hpp"
#include "dashboard/backend/tests/support/backend_fixture.hpp"
#include "dashboard/backend/tests/support/recording_core.hpp"
#include "document-store/model/cbor.hpp"
#include "sdk/tests/support/core_app.hpp"

namespace vorn::test {

// 32 random bytes (sodium_init first).
inline Bytes random_id() {
  Bytes b(32);
  randombytes_buf(b.data(), b.size());
  return b;
}

struct MirrorFixture {
  CoreProcess core;
  std::shared_ptr<SharedApp> admin;  // unrecorded; also the double's way to the real core
  std::unique_ptr<RecordingCore> recorder;
  DashboardBackend b;
  dashboard::MirrorContext ctx;

  bool start() {
    auto up = core.start_and_connect("test-admin");
    if (!up) {
      ADD_FAILURE() << up.error().display() << "\n" << core.log();
      return false;
    }
    admin = std::make_shared<SharedApp>(std::move(*up));
    recorder = std::make_unique<RecordingCore>(admin);
    if (!recorder->kernel()) {
      ADD_FAILURE() << "the double's login failed";
      return false;
    }
    if (!b.start_with_kernel(recorder->kernel())) return false;
    ctx = dashboard::MirrorContext{b.services, b.rendered.db, b.bus};
    b.bus->add_listener([this](const std::string &name, const std::vector<CborItem> &args) {
      if (name != "sync.trigger_pull") return;
      std::lock_guard l(mu_);
      pulls_.push_back(CborItem::array(CborArray(args.begin(), args.end())));
    });
    return true;
  }

  // A new own identity, its genesis stored and rendered as the page's "identity.create" does.
  Bytes make_identity(const std::string &name) {
    CborItem made = b.call_data("identity.create", A({T(name)}));
    return bytes_of(made.get("uid"));
  }

  // The real core's reply, past the double; null (and a failure) when the call fails.
  CborItem core_call(const std::string &op, CborItem args) {
    auto r = admin->with([&](AppConnection &c) { return rpc_call(c.client(), op, std::move(args)); });
    if (!r || !*r) {
      ADD_FAILURE() << op << ": " << (r ? (*r).error().display() : r.error());
      return CborItem::null();
    }
    return std::move(**r);
  }

  // One edit of uid's own identity document, made by uid.
  void edit_identity(const Bytes &uid, Update update) {
    EditFilter filter{FilterPredicate::eq("hash", CborItem::bytes(uid))};
    auto done = rt::block_on(b.services->store->edit_document(uid, std::move(filter), std::move(update)));
    if (!done) ADD_FAILURE() << "edit: " << done.error().to_string();
  }

  // Log entries of the document under root.
  size_t log_size(const Bytes &root) {
    auto log = rt::block_on(b.services->store->persistence()->log_for_root(*Hash::from_bytes(ByteView(root))));
    return log ? log->size() : 0;
  }

  // The "sync.trigger_pull" argument lists seen so far, taken.
  std::vector<CborItem> take_pulls() {
    std::lock_guard l(mu_);
    return std::exchange(pulls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<CborItem> pulls_;
};

}  // namespace vorn::test
