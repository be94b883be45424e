// A vorn-core process for the benchmarks, with an admin app on its unix socket that calls ops in
// the core's own CBOR; started in a temporary directory and killed (with the directory) at the end.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/cbor.h"
#include "core/tests/peer_wire.h"

namespace benchcore {

using Bytes = std::vector<uint8_t>;

inline std::string core_binary() {
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(".");
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../core/vorn-core";
}

inline uint16_t free_port() {
  peerwire::Listener l;
  return l.port;
}

/* ---- a vorn-core process and an admin app on its unix socket ---- */

struct Core {
  std::string dir, sock;
  pid_t pid = -1;
  uint16_t port = 0;
  int app = -1;
  Bytes in;
  int32_t next_id = 1;
  Bytes uid, pk, hid;

  ~Core() { stop(); }

  void stop() {
    if (app >= 0) close(app);
    app = -1;
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    dir.clear();
    in.clear();
    in_at = 0;
  }

  /* A port found free can be taken by another process before the core binds it: try a few. */
  bool start() {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (start_once()) return true;
      stop();
    }
    return false;
  }

  bool start_once() {
    char tmpl[] = "/tmp/vorn-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    sock = dir + "/app.sock";
    port = free_port();
    std::string bin = core_binary(), p = std::to_string(port), t = "unix:" + sock;
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open("core.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(out, 2);
      prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlives the run */
      execl(bin.c_str(), bin.c_str(), "-b", "-l", "-p", p.c_str(), "-t", t.c_str(), (char *)nullptr);
      _exit(127);
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    /* The core binds its path before it listens: the first connects may be refused. */
    for (int i = 0; i < 2000 && app < 0; i++) {
      app = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(app, (sockaddr *)&a, sizeof a) == 0) break;
      close(app);
      app = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (app < 0) return false;
    /* A core that stops answering ends the call, not the run. */
    timeval limit{10, 0};
    setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return login();
  }

  bool write_all(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(app, b.data() + done, b.size() - done);
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }
  /* The header and the payload leave from where they lie, as an app that keeps its buffers sends:
   * a fresh copy of a 4 MiB frame per send would time this process's page faults, not the core. */
  bool send_frame(const uint8_t *p, size_t n) {
    uint8_t head[5] = {0x20, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
    iovec pieces[2] = {{head, sizeof head}, {const_cast<uint8_t *>(p), n}};
    ssize_t w = writev(app, pieces, 2);
    if (w <= 0) return false;
    size_t done = (size_t)w;
    for (; done < sizeof head; done++)
      if (write(app, head + done, 1) != 1) return false;
    for (done -= sizeof head; done < n; done += (size_t)w)
      if ((w = write(app, p + done, n - done)) <= 0) return false;
    return true;
  }

  /* Bytes read past the last frame wait in `in` from `in_at` on; a frame's payload beyond them is
   * read straight into `out`, whose storage is kept from frame to frame. */
  size_t in_at = 0;
  bool fill_in() {
    in.erase(in.begin(), in.begin() + (long)in_at);
    in_at = 0;
    size_t had = in.size();
    in.resize(had + 65536);
    ssize_t r = read(app, in.data() + had, 65536);
    in.resize(had + (r > 0 ? (size_t)r : 0));
    return r > 0;
  }
  bool read_frame(Bytes &out) {
    while (in.size() - in_at < 5)
      if (!fill_in()) return false;
    const uint8_t *h = in.data() + in_at;
    size_t n = (size_t)h[1] << 24 | (size_t)h[2] << 16 | (size_t)h[3] << 8 | h[4];
    in_at += 5;
    size_t buffered = std::min(n, in.size() - in_at);
    out.resize(n);
    memcpy(out.data(), in.data() + in_at, buffered);
    in_at += buffered;
    for (size_t got = buffered; got < n;) {
      ssize_t r = read(app, out.data() + got, n - got);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  }

  bool login() {
    if (!write_all(Bytes{'V', '.', 0x2A})) return false;
    uint8_t buf[256], vsid[32] = {'b', 'e', 'n', 'c', 'h'};
    cbor_writer w;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_writer_put_bytes(&w, "vsid", vsid, sizeof vsid);
    cbor_writer_put_string(&w, "name", "bench");
    cbor_writer_open_array(&w, "protocols");
    cbor_writer_add_text(&w, "bench");
    cbor_writer_close(&w);
    cbor_writer_open_map(&w, "permissions");
    cbor_writer_put_bool(&w, "admin", 1);
    cbor_writer_close(&w);
    size_t n = cbor_writer_finish(&w);
    Bytes ready;
    if (!send_frame(buf, n) || !read_frame(ready)) return false;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_writer_put_bool(&w, "ready", 1);
    n = cbor_writer_finish(&w);
    return send_frame(buf, n);
  }

  int32_t signals_id = 0;
  int connection_signals = 0; /* "connection" signals seen on the open "signals" request */

  /* Counts a "connection" item of the signals request; true when the frame was one. */
  bool count_signal(const Bytes &frame) {
    cbor_reader r;
    cbor_value v;
    int32_t got = 0;
    if (signals_id == 0 || cbor_reader_find(&r, frame.data(), frame.size(), "sig", &v) != 0 ||
        cbor_reader_get_int(&v, &got) != 0 || got != signals_id)
      return false;
    char name[32] = {0};
    size_t n = 0;
    if (cbor_reader_find(&r, frame.data(), frame.size(), "data.0", &v) == 0 &&
        cbor_reader_get_text(&v, name, sizeof name - 1, &n) == 0 && std::string(name, n) == "connection")
      connection_signals++;
    return true;
  }

  /* Opens "signals": from here every connection change of this core is counted. */
  bool subscribe() {
    signals_id = next_id++;
    uint8_t buf[64];
    cbor_writer w;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_writer_put_string(&w, "op", "signals");
    cbor_writer_put_raw(&w, "args", (const uint8_t *)"\x80", 1);
    cbor_writer_put_int(&w, "id", signals_id);
    size_t n = cbor_writer_finish(&w);
    return n > 0 && send_frame(buf, n);
  }

  /* Reads until at least `count` connection signals were seen in all; false on a timeout. */
  bool wait_connection_signals(int count) {
    Bytes frame;
    while (connection_signals < count)
      if (!read_frame(frame)) return false;
      else
        count_signal(frame);
    return true;
  }

  /* The reply's "data" item as encoded bytes (empty on error). */
  Bytes call(const char *op, const Bytes &args = Bytes{0x80}) {
    int32_t id = next_id++;
    Bytes buf(args.size() + 128);
    cbor_writer w;
    cbor_writer_init(&w, buf.data(), buf.size());
    cbor_writer_put_string(&w, "op", op);
    cbor_writer_put_raw(&w, "args", args.data(), args.size());
    cbor_writer_put_int(&w, "id", id);
    size_t n = cbor_writer_finish(&w);
    if (!send_frame(buf.data(), n)) return {};
    Bytes reply;
    while (read_frame(reply)) {
      if (count_signal(reply)) continue;
      cbor_reader r;
      cbor_value v;
      int32_t got = 0;
      if (cbor_reader_find(&r, reply.data(), reply.size(), "ack", &v) == 0 && cbor_reader_get_int(&v, &got) == 0 &&
          got == id) {
        if (cbor_reader_find(&r, reply.data(), reply.size(), "data", &v) != 0) return Bytes{0xf6};
        size_t len = cbor_encoded_length(v.ptr, (size_t)(v.end - v.ptr));
        return Bytes(v.ptr, v.ptr + len);
      }
      if (cbor_reader_find(&r, reply.data(), reply.size(), "err", &v) == 0 && cbor_reader_get_int(&v, &got) == 0 &&
          got == id)
        return {};
    }
    return {};
  }

  static Bytes field(const Bytes &item, const char *path) {
    cbor_reader r;
    cbor_value v;
    uint8_t out[4096];
    size_t n = 0;
    if (cbor_reader_find(&r, item.data(), item.size(), path, &v) != 0 || cbor_reader_get_bytes(&v, out, sizeof out, &n) != 0)
      return {};
    return Bytes(out, out + n);
  }

  bool create_identity(const char *name) {
    Bytes args = peerwire::Cbor().array(1).text(name).b;
    Bytes created = call("identity.create", args);
    uid = field(created, "uid");
    pk = field(field(created, "data"), "signers.0.pubkey");
    hid = field(call("host.get"), "hid");
    return uid.size() == 32 && pk.size() == 32 && hid.size() == 32;
  }

  /* This identity's own export, with this core's host reachable at its port: what another core imports. */
  Bytes export_self() {
    peerwire::Cbor update;
    update.array(2).bytes(uid).map(1).text("hosts").array(1).map(2).text("hostId").bytes(hid).text("transports");
    update.array(1).text("vorn://127.0.0.1:" + std::to_string(port));
    if (call("identity.update", update.b).empty()) return {};
    return call("identity.export", peerwire::Cbor().array(1).bytes(uid).b);
  }

  bool add_contact(Core &other) {
    Bytes doc = other.export_self();
    if (doc.empty() || call("identity.contact.import", peerwire::Cbor().array(1).bytes(doc).b).empty()) return false;
    return !call("identity.contact.add", peerwire::Cbor().array(2).bytes(uid).bytes(other.uid).b).empty();
  }

  bool add_contact(const Bytes &ruid, const Bytes &rpk, const Bytes &rhid, uint16_t rport) {
    peerwire::Cbor doc;
    doc.map(4).text("uid").bytes(ruid).text("name").text("contact");
    doc.text("signers").array(1).map(1).text("pubkey").bytes(rpk);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(rhid).text("transports").array(1).text(
        "vorn://127.0.0.1:" + std::to_string(rport));
    if (call("identity.contact.import", peerwire::Cbor().array(1).bytes(doc.b).b).empty()) return false;
    return !call("identity.contact.add", peerwire::Cbor().array(2).bytes(uid).bytes(ruid).b).empty();
  }

  /* Entries of connection.list (all of them are past the handshake). */
  int running() {
    Bytes list = call("connection.list");
    int n = 0;
    cbor_reader r;
    cbor_value v;
    while (cbor_reader_find(&r, list.data(), list.size(), std::to_string(n).c_str(), &v) == 0) n++;
    return n;
  }
};

}  // namespace benchcore
