/* A relay server for tests on 127.0.0.1, on a thread of its own: registrations over control
 * connections, waiting peers announced with ":", sessions paired by id, and knobs to misbehave. */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

class RelayDouble {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr size_t kControlHello = 67, kSessionHello = 13, kPeerHello = 131, kIdLen = 10;

  /* One control hello as it arrived, with the id the double answered. */
  struct Registration {
    Bytes hello;
    Bytes uid, hid, id;
  };

  /* Misbehaviour; each can change while the double runs. */
  std::atomic<bool> silent{false};         /* nothing more on control connections: no id, no ".", no ":" */
  std::atomic<int> keepalive_ms{1000};     /* "." on every registered control connection this often */
  std::atomic<int> throttle_ms{0};         /* a pause after each forwarded chunk */
  std::atomic<int> rate{0};                /* bytes a second forwarded, all sessions together (0: no cap) */
  /* Socket buffers of connections accepted from now on (0: the kernel's): small ones keep a slow
   * relay from hiding its backlog in the kernel, so senders see their output pending. */
  std::atomic<int> buffer_bytes{0};
  /* Nothing read from any connection but the registered controls, which keep their keepalives:
   * sessions stall, new ones included, with no byte lost, and flow again once this is cleared. */
  std::atomic<bool> sessions_held{false};
  /* What the dialling peers send on sessions is read but kept here, not forwarded: their writes go
   * on while that direction stalls, and what was kept follows, in order, once this is cleared. */
  std::atomic<bool> diallers_held{false};
  /* The same for what the accepting peers send. */
  std::atomic<bool> accepters_held{false};

  RelayDouble() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, (sockaddr *)&a, sizeof a) != 0 || listen(listener_, 256) != 0) return;
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    socklen_t len = sizeof a;
    getsockname(listener_, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~RelayDouble() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto &c : conns_) close(c->fd);
    close(listener_);
    if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
  }
  RelayDouble(const RelayDouble &) = delete;
  RelayDouble &operator=(const RelayDouble &) = delete;

  uint16_t port = 0;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  std::vector<Registration> registrations() {
    std::lock_guard<std::mutex> l(m_);
    return registrations_;
  }
  /* Control connections open now, per registered uid. */
  int controls_of(const Bytes &uid) {
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (auto &c : conns_) n += c->kind == Kind::Control && c->reg.uid == uid;
    return n;
  }
  int controls() {
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (auto &c : conns_) n += c->kind == Kind::Control;
    return n;
  }
  int sessions() const { return sessions_; }
  /* Paired sessions still open now (both ends). */
  int open_sessions() {
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (auto &c : conns_) n += c->kind == Kind::Paired && !c->dead;
    return n / 2;
  }
  int sessions_refused() const { return refused_; }
  uint64_t forwarded() const { return forwarded_; }

  /* Bytes to every control connection (a relay saying something unexpected). */
  void write_controls(const std::string &bytes) { post([this, bytes] { for_controls([&](int fd) { send_all(fd, bytes.data(), bytes.size()); }); }); }
  /* Closes every session at once, both ends, dropping what was kept or not yet taken: a relay that
   * loses its sessions. Controls stay, and new sessions pair as before. */
  void drop_sessions() {
    post([this] {
      for (auto &c : conns_)
        if (c->kind == Kind::Paired) {
          c->kept.clear();
          c->out.clear();
          c->dead = true;
        }
    });
  }
  /* Closes every control connection; sessions stay. */
  void drop_controls() {
    post([this] {
      for (auto &c : conns_)
        if (c->kind == Kind::Control) c->dead = true;
    });
  }

 private:
  enum class Kind { Unknown, Control, Peer, Session, Paired };
  struct Conn {
    int fd;
    Kind kind = Kind::Unknown;
    Bytes in;
    Registration reg;
    std::deque<Conn *> waiting; /* a control's peers, oldest first */
    Conn *partner = nullptr;
    Bytes out; /* forwarded to this end, not yet taken by its socket */
    bool dead = false;
    bool dialler = false; /* the peer that dialled the registered one */
    Bytes kept;           /* read from it while its side is held, not yet forwarded */
    bool ended = false;   /* it closed with bytes kept: its partner closes once they are forwarded */
    bool closing = false; /* its partner is gone: it closes once it has taken its out */
  };
  /* An end takes what waits for it as fast as it reads; its partner is read again once it took all.
   * So each direction waits only on its own reader, as on a relay that forwards both on their own. */
  static void flush(Conn *c) {
    while (!c->out.empty()) {
      ssize_t w = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (w <= 0) {
        c->dead = true;
        return;
      }
      c->out.erase(c->out.begin(), c->out.begin() + w);
    }
    if (c->closing) c->dead = true;
  }
  void forward(Conn *to, const uint8_t *data, size_t n) {
    to->out.insert(to->out.end(), data, data + n);
    flush(to);
    forwarded_ += n;
  }
  static bool partner_behind(const Conn *c) { return c->partner && !c->partner->out.empty(); }
  bool held(const Conn *c) const { return c->kind == Kind::Paired && (c->dialler ? diallers_held : accepters_held); }
  /* What it sends is kept: its side is held, or earlier bytes still wait to go on. */
  bool keeps(const Conn *c) const { return held(c) || !c->kept.empty(); }

  template <class F>
  void for_controls(F f) {
    for (auto &c : conns_)
      if (c->kind == Kind::Control && !c->dead) f(c->fd);
  }
  /* Returns once the thread ran the job and closed what it marked: tests read the effect right after. */
  void post(std::function<void()> job) {
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> l(jobs_m_);
      jobs_.push_back(std::move(job));
      ticket = ++posted_;
    }
    wake();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done_ < ticket && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void wake() {
    if (wake_[1] >= 0 && write(wake_[1], "w", 1) < 0) {
    }
  }
  static void send_all(int fd, const void *data, size_t n) {
    const char *p = (const char *)data;
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= (size_t)w;
    }
  }

  Conn *control_with_id(const Bytes &id) {
    for (auto &c : conns_)
      if (c->kind == Kind::Control && !c->dead && c->reg.id == id) return c.get();
    return nullptr;
  }
  Conn *control_for(const Bytes &uid, const Bytes &hid) {
    Bytes zero(32, 0);
    for (auto &c : conns_)
      if (c->kind == Kind::Control && !c->dead && !c->reg.id.empty() && c->reg.uid == uid &&
          (hid == zero || c->reg.hid == hid))
        return c.get();
    return nullptr;
  }

  void pair(Conn *session, Conn *peer) {
    session->kind = peer->kind = Kind::Paired;
    session->partner = peer;
    peer->partner = session;
    send_all(session->fd, peer->in.data(), peer->in.size()); /* the hello and anything after it */
    peer->in.clear();
    if (!session->in.empty()) send_all(peer->fd, session->in.data(), session->in.size());
    session->in.clear();
    sessions_++;
  }

  /* What the first bytes make of a new connection; false when it is to be closed. */
  bool classify(Conn *c) {
    if (c->in.size() < 3) return true;
    if (c->in[0] != 'V' || c->in[1] != '.') return false;
    uint8_t t = c->in[2];
    if (t == 0x16 && c->in.size() >= kControlHello) {
      c->kind = Kind::Control;
      c->reg.hello.assign(c->in.begin(), c->in.begin() + kControlHello);
      c->reg.uid.assign(c->in.begin() + 3, c->in.begin() + 35);
      c->reg.hid.assign(c->in.begin() + 35, c->in.begin() + 67);
      c->in.clear();
      if (!silent) {
        c->reg.id.resize(kIdLen);
        for (auto &b : c->reg.id) b = (uint8_t)rng_();
        send_all(c->fd, c->reg.id.data(), kIdLen);
      }
      registrations_.push_back(c->reg);
    } else if (t == 0x17 && c->in.size() >= kSessionHello) {
      Bytes id(c->in.begin() + 3, c->in.begin() + 13);
      c->in.erase(c->in.begin(), c->in.begin() + 13);
      Conn *control = control_with_id(id);
      if (!control || control->waiting.empty()) {
        refused_++;
        return false;
      }
      Conn *peer = control->waiting.front();
      control->waiting.pop_front();
      pair(c, peer);
    } else if ((t == 0x12 || t == 0x13) && c->in.size() >= kPeerHello) {
      Bytes uid(c->in.begin() + 3, c->in.begin() + 35), hid(c->in.begin() + 35, c->in.begin() + 67);
      Conn *control = control_for(uid, hid);
      if (!control) {
        refused_++;
        return false;
      }
      c->kind = Kind::Peer;
      c->dialler = true;
      control->waiting.push_back(c);
      if (!silent) send_all(control->fd, ":", 1);
    } else if (t != 0x12 && t != 0x13 && t != 0x16 && t != 0x17) {
      return false;
    }
    return true;
  }

  void read_from(Conn *c) {
    uint8_t buf[65536];
    int cap = rate.load();
    /* A capped relay takes a twentieth of a second's worth at a time and pauses for it. */
    size_t want = c->kind == Kind::Paired && cap > 0 ? std::min(sizeof buf, (size_t)std::max(cap / 20, 1)) : sizeof buf;
    ssize_t n = recv(c->fd, buf, want, 0);
    if (n <= 0) {
      if (keeps(c))
        c->ended = true;
      else
        c->dead = true;
      return;
    }
    if (c->kind == Kind::Paired) {
      if (!c->partner || c->partner->dead) return;
      /* Read at the relay's pace whether it goes on now or is kept. */
      if (keeps(c)) {
        c->kept.insert(c->kept.end(), buf, buf + n);
        forward_kept(c);
      } else {
        forward(c->partner, buf, (size_t)n);
      }
      if (throttle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(throttle_ms.load()));
      if (cap > 0) std::this_thread::sleep_for(std::chrono::microseconds((int64_t)n * 1000000 / cap));
      return;
    }
    c->in.insert(c->in.end(), buf, buf + n);
    if (c->kind == Kind::Unknown && !classify(c)) c->dead = true;
  }

  void forward_kept(Conn *c) {
    if (c->kind != Kind::Paired || held(c)) return;
    if (!c->kept.empty() && c->partner && !c->partner->dead) forward(c->partner, c->kept.data(), c->kept.size());
    c->kept.clear();
    if (c->ended) c->dead = true;
  }

  void reap() {
    for (auto &c : conns_) {
      if (!c->dead) continue;
      /* The partner goes once it has taken what was forwarded to it. */
      if (c->partner) {
        c->partner->closing = true;
        if (c->partner->out.empty()) c->partner->dead = true;
        c->partner->partner = nullptr;
      }
      for (auto &o : conns_) {
        auto &w = o->waiting;
        w.erase(std::remove(w.begin(), w.end(), c.get()), w.end());
      }
    }
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->dead) {
        close((*it)->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    auto next_keepalive = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      std::vector<Conn *> order;
      for (auto &c : conns_) {
        if (sessions_held && c->kind != Kind::Control) continue;
        forward_kept(c.get());
        if (c->ended) continue;
        short events = (short)((partner_behind(c.get()) || c->closing ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT));
        fds.push_back({c->fd, events, 0});
        order.push_back(c.get());
      }
      poll(fds.data(), fds.size(), 20);
      if (fds[1].revents) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::vector<std::function<void()>> jobs;
      uint64_t upto;
      {
        std::lock_guard<std::mutex> l(jobs_m_);
        jobs.swap(jobs_);
        upto = posted_;
      }
      /* The tests' readers take the same lock, so they never see a connection half changed. */
      std::lock_guard<std::mutex> l(m_);
      for (auto &j : jobs) j();
      /* Every connection waiting is taken each pass, as a server does: one a pass let a burst of
       * peers fill the backlog, and the core's session dials behind them waited out SYN retries. */
      if (fds[0].revents & POLLIN) {
        for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          /* A relay forwards what it has at once: left to Nagle, a batch's last small write waits
           * for the other side's delayed ack. */
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (int b = buffer_bytes.load()) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b, sizeof b);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b, sizeof b);
          }
          auto c = std::make_unique<Conn>();
          c->fd = fd;
          conns_.push_back(std::move(c));
        }
      }
      for (size_t i = 0; i < order.size(); i++) {
        Conn *c = order[i];
        if (!c->dead && (fds[i + 2].revents & POLLOUT)) flush(c);
        if (!c->dead && !c->closing && !partner_behind(c) && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) read_from(c);
      }
      if (std::chrono::steady_clock::now() >= next_keepalive) {
        next_keepalive = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepalive_ms.load());
        if (!silent)
          for (auto &c : conns_)
            if (c->kind == Kind::Control && !c->dead && !c->reg.id.empty()) send_all(c->fd, ".", 1);
      }
      reap();
      done_ = upto;
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::unique_ptr<Conn>> conns_; /* the thread's; others read it under m_ */
  std::vector<Registration> registrations_;
  std::mutex jobs_m_;
  std::vector<std::function<void()>> jobs_;
  uint64_t posted_ = 0;
  std::atomic<uint64_t> done_{0};
  std::mt19937 rng_{std::random_device{}()};
  std::atomic<int> sessions_{0}, refused_{0};
  std::atomic<uint64_t> forwarded_{0};
};

}  // namespace coretest
