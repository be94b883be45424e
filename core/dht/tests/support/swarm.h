/* A swarm of real engines for tests and benchmarks: one forked process per node inside a private
 * network namespace, each with its own UDP socket and poll loop, driven by text commands. */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dhttest {

/* What a node answers, one line per command:
 *   ping PORT                  -> "ok" (pings 10.77.0.1:PORT)
 *   status                     -> "GOOD DUBIOUS"
 *   search-own                 -> "ok" (a peer search for its own id)
 *   put TARGET SEQ BLOB        -> "done" when the put ended (hex target and blob), "failed"
 *   stored TARGET              -> "SEQ BLOBHEX", or "-" when its store lacks the target
 *   get TARGET                 -> when the get ends: "item SEQ BLOBHEX" or "none"
 *   lookup TARGET              -> at the first reply that carries the blob:
 *                                 "found SEQ HOPS QUERIES MICROS", or "none QUERIES" when the get
 *                                 ends without one. HOPS is the answering node's depth in the
 *                                 chain of replies that named it (1: from the own table).
 *   rtt PORT COUNT             -> "MICROS": the median round trip of COUNT pings to a node */
class Swarm {
 public:
  Swarm() = default;
  Swarm(const Swarm &) = delete;
  Swarm &operator=(const Swarm &) = delete;
  ~Swarm();

  /* Enters the private namespace (once per process) and forks count nodes on ports base_port + i.
   * "" when all run, else why not; call before any thread exists. */
  std::string start(int count, uint16_t base_port);
  /* Every node pings `pings` others (the next ones, then random ones) and the swarm waits until
   * each has 4 good nodes; then each searches its own id. false when time ran out. */
  bool join(int pings, int timeout_ms);
  /* A command and its answer; "timeout" when none came in time. */
  std::string ask(int node, const std::string &command, int timeout_ms = 60000);
  /* The two halves, for commands that run on several nodes at once. */
  bool tell(int node, const std::string &command);
  std::string hear(int node, int timeout_ms = 60000);
  int size() const { return (int)nodes_.size(); }
  uint16_t port(int node) const { return nodes_[(size_t)node].port; }
  void stop();

 private:
  struct Node {
    pid_t pid = -1;
    int control = -1;
    uint16_t port = 0;
  };
  std::vector<Node> nodes_;
};

std::string to_hex(const std::string &bytes);
std::string from_hex(const std::string &hex);

}  // namespace dhttest
