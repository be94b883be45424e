// A real vorn-core process for the SDK's signing tests, the identity "identity.create" gives,
// and PyNaCl's independent verdict on the signatures the core makes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/tests/support/core_process.h"
#include "core/tests/support/signature_verdict.h"
#include "document-store/model/cbor.hpp"
#include "sdk/app.hpp"
#include "sdk/rpc.hpp"
#include "sdk/signing.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::test {

// vorn-core without discovery on a free port and a Unix socket, in its own temporary
// directory (output in core.log there); killed and removed at the end. A core that exits at
// start (its port taken in between) is started again on another port.
class CoreProcess {
 public:
  CoreProcess() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-signing-core-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    sock = dir + "/core.sock";
  }
  ~CoreProcess() {
    stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  CoreProcess(const CoreProcess &) = delete;
  CoreProcess &operator=(const CoreProcess &) = delete;

  // Starts the core and logs in as an admin app.
  Result<AppConnection, SdkError> start_and_connect(const std::string &name) {
    using Clock = std::chrono::steady_clock;
    for (int attempt = 0;; ++attempt) {
      spawn();
      auto end = Clock::now() + std::chrono::milliseconds(coretest::kWaitMs);
      for (;;) {
        auto fd = connect_unix_socket(sock);
        if (fd) return app_connect(*fd, name, LoginOptions{{"test"}, true}, std::nullopt);
        if (exited() && attempt < 3) break;
        if (Clock::now() > end) return fail(std::move(fd).error());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  std::string log() const {
    std::ifstream f(dir + "/core.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir;
  std::string sock;
  uint16_t port = 0;  // where peers reach it

 private:
  void spawn() {
    int out = open((dir + "/core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    port = coretest::free_tcp_port();
    pid_ = coretest::spawn_core(dir, {"-b", "-l", "-p", std::to_string(port), "-t", "unix:" + sock}, {-1, out, out});
    if (out >= 0) close(out);
  }
  bool exited() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void stop() { coretest::kill_and_reap(pid_); }
  pid_t pid_ = -1;
};

inline Bytes bytes_of(const CborItem *item) { return item != nullptr && item->is_bytes() ? item->as_bytes() : Bytes{}; }

inline std::string hex(const Bytes &b) { return to_hex(ByteView(b)); }

// An identity made by the core: its uid, its genesis document and the genesis signature.
struct Identity {
  Bytes uid;
  Bytes genesis;
  Signature signed0;
  Bytes pubkey;  // the first signer's, read from the genesis
};

// What "identity.create" answered, read without judging it; the text of what went wrong.
inline Result<Identity, std::string> create_identity(SharedApp &app, const std::string &name) {
  auto made = app.with([&](AppConnection &c) { return rpc_call(c.client(), "identity.create", A({T(name)})); });
  if (!made) return fail(made.error());
  if (!*made) return fail(made->error().display());
  const CborItem &r = made->value();
  Identity id;
  id.uid = bytes_of(r.get("uid"));
  id.genesis = bytes_of(r.get("data"));
  const CborItem *list = r.get("signed");
  if (!list || !list->is_array() || list->as_array().size() != 1) return fail(std::string("not one signature"));
  const CborItem &s = list->as_array()[0];
  id.signed0.uid = bytes_of(s.get("uid"));
  id.signed0.signer_id = bytes_of(s.get("signerId"));
  id.signed0.sign = bytes_of(s.get("sign"));
  id.signed0.claim = bytes_of(s.get("claim"));
  auto doc = decode_cbor(ByteView(id.genesis));
  if (!doc) return fail(std::string("genesis does not decode"));
  const CborItem *signers = doc->get("signers");
  if (!signers || !signers->is_array() || signers->as_array().empty()) return fail(std::string("no signers"));
  id.pubkey = bytes_of(signers->as_array()[0].get("pubkey"));
  if (id.uid.size() != 32 || id.pubkey.size() != 32) return fail(std::string("uid or pubkey not 32 bytes"));
  return id;
}

// PyNaCl's verdict on a signature over SHA-256(data) XOR SHA-256(claim), as the core signs;
// the script is written into `dir`.
inline std::string python_verdict(const std::string &dir, const Bytes &pubkey, const Bytes &data, const Bytes &claim,
                                  const Bytes &sig) {
  return coretest::signature_verdict(dir, pubkey, data, claim, sig);
}

}  // namespace vorn::test
