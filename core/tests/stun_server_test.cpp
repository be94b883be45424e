/* The core's own STUN server seen from outside: vorn-core -b -l -S answering binding requests built
 * byte by byte here (RFC 5389 and RFC 3489) and the published sample messages (RFC 5769), 420 for
 * what it cannot understand, refusing everything else, and its start-up lines. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <mbedtls/md.h>
#include <stun/usages/bind.h>

#include "core/tests/support/core_process.h"

namespace stun_server_test {

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5389 puts this value in bytes 4 to 7 of each message. It is also the mask of
// XOR-MAPPED-ADDRESS: its upper 16 bits cover the port, all 32 an IPv4 address.
constexpr uint32_t kCookie = 0x2112A442;

// Network byte order, high byte first, whatever the host's own order is.
void put16(Bytes &b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
void put32(Bytes &b, uint32_t v) {
  put16(b, (uint16_t)(v >> 16));
  put16(b, (uint16_t)v);
}
// Neither reader checks bounds: the caller must know that the two or four bytes from `at` are
// there.
uint16_t get16(const Bytes &b, size_t at) { return (uint16_t)(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes &b, size_t at) { return (uint32_t)get16(b, at) << 16 | get16(b, at + 2); }

// The reflected CRC-32, a bit at a time: it starts from all ones and ends with the complement,
// which is what FINGERPRINT asks for before its own XOR.
uint32_t crc32(const uint8_t *data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; i++) {
    crc ^= data[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero when it is not, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

/* A STUN message: type, then the 16 bytes of cookie and transaction id (RFC 3489 calls all of it
 * the id), then attributes. The length field is set as the attributes make it. */
struct Message {
  // A binding request unless a test sets another type before it calls bytes().
  uint16_t type = 0x0001;
  uint8_t id[16];
  // Already encoded and padded, so its size is a multiple of 4 and goes into the length field as
  // it is.
  Bytes attributes;

  // The id is a fixed run, 0x40, 0x47, 0x4E and so on, the same in each message. Without the
  // cookie those first bytes stay, and since they differ from kCookie the message reads as RFC
  // 3489.
  explicit Message(bool cookie) {
    for (int i = 0; i < 16; i++) id[i] = (uint8_t)(0x40 + i * 7);
    if (cookie) {
      Bytes c;
      put32(c, kCookie);
      memcpy(id, c.data(), 4);
    }
  }
  // The length written is that of the value alone; the zero padding that follows is not counted in
  // it. An empty value adds just the four bytes of type and length.
  void attribute(uint16_t kind, const Bytes &value) {
    put16(attributes, kind);
    put16(attributes, (uint16_t)value.size());
    attributes.insert(attributes.end(), value.begin(), value.end());
    while (attributes.size() % 4) attributes.push_back(0);
  }
  Bytes bytes() const {
    Bytes b;
    put16(b, type);
    put16(b, (uint16_t)attributes.size());
    b.insert(b.end(), id, id + 16);
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
  }
  /* FINGERPRINT last: CRC-32 of everything before it, with the length already counting it. */
  Bytes with_fingerprint(uint32_t flip = 0) const {
    Bytes b = bytes();
    // The 8 are FINGERPRINT's own type, length and value. The header must be changed before the
    // CRC is taken, because the CRC covers the header too.
    uint16_t length = (uint16_t)(attributes.size() + 8);
    b[2] = (uint8_t)(length >> 8);
    b[3] = (uint8_t)length;
    // The constant is the one RFC 5389 prescribes for FINGERPRINT. Any nonzero flip makes the
    // value wrong while the message stays well formed.
    uint32_t crc = crc32(b.data(), b.size()) ^ 0x5354554Eu ^ flip;
    put16(b, 0x8028);
    put16(b, 4);
    put32(b, crc);
    return b;
  }
};

/* The address in a response's (XOR-)MAPPED-ADDRESS, "a.b.c.d:port"; none when absent. */
std::optional<std::string> mapped(const Bytes &r, uint16_t kind) {
  // Attributes start after the 20-byte header; the loop goes on only while a whole type and length
  // can be read.
  for (size_t at = 20; at + 4 <= r.size();) {
    uint16_t type = get16(r, at), length = get16(r, at + 2);
    // An attribute that claims more bytes than remain ends the search, so the reads below stay
    // inside the message.
    if (at + 4 + length > r.size()) return std::nullopt;
    // The value is a zero byte, the family (0x01 is IPv4), two bytes of port and four of address:
    // 8 in all. An IPv6 address is passed over.
    if (type == kind && length == 8 && r[at + 5] == 0x01) {
      uint16_t port = get16(r, at + 6);
      uint32_t ip = get32(r, at + 8);
      // In the RFC 5769 response the port field 0xa147 ^ 0x2112 gives 0x8055, 32853, and the
      // address 0xe112a643 ^ 0x2112a442 gives 0xc0000201, 192.0.2.1.
      if (kind == 0x0020) port ^= (uint16_t)(kCookie >> 16), ip ^= kCookie;
      char text[32];
      snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port);
      return std::string(text);
    }
    // The length leaves out the padding, so it is rounded up to 4 here: a value of 11 bytes takes
    // 12, and the next attribute starts 16 further on.
    at += 4 + ((length + 3u) & ~3u);
  }
  return std::nullopt;
}

/* A UDP client on loopback. */
struct Client {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string address;
  // Binding to port 0 lets the kernel choose a port, and getsockname tells which. The address is
  // kept in the form mapped() returns, so that the two compare as text.
  Client() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, (sockaddr *)&a, &length);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Client() { close(fd); }
  /* The answer to one datagram; empty when none comes within wait_ms. */
  Bytes ask(uint16_t port, const Bytes &request, int wait_ms = 2000) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, request.data(), request.size(), 0, (sockaddr *)&to, sizeof to);
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both give the empty answer, as does a failed recv below.
    if (poll(&p, 1, wait_ms) <= 0) return {};
    Bytes answer(2048);
    ssize_t n = recv(fd, answer.data(), answer.size(), 0);
    answer.resize(n > 0 ? (size_t)n : 0);
    return answer;
  }
};

/* vorn-core -b -l with the given extra options; its output collected from a pipe. */
struct Core {
  std::string dir;
  // Stays -1 if the set-up stops early; kill_and_reap ignores such a pid, so the destructor works
  // on a half-built Core.
  pid_t pid = -1;
  int out = -1;
  // Everything read so far, never cut: a line that came in during an earlier wait is still found
  // by a later one.
  std::string text;
  uint16_t port = coretest::free_tcp_port();

  explicit Core(const std::vector<std::string> &extra) {
    char tmpl[] = "/tmp/vorn-stun-test-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    int p[2];
    // Close-on-exec keeps both ends out of the core; it gets the write end only as its streams 1
    // and 2, which spawn_core makes with dup2.
    if (pipe2(p, O_CLOEXEC) != 0) return;
    coretest::ChildStreams streams;
    // Output and errors share one pipe, so wait_for finds a line whichever stream the core writes
    // it to.
    streams.out = p[1];
    streams.err = p[1];
    std::vector<std::string> args{"-b", "-l", "-p", std::to_string(port), "-t", "inproc"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = coretest::spawn_core(dir, args, streams);
    // spawn_core leaves the streams to its caller. With this copy closed, the pipe reaches its end
    // once the core's side is closed.
    close(p[1]);
    out = p[0];
    // wait_for reads until nothing is left; on a blocking descriptor that last read would hang and
    // the time limit would never be looked at.
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  // The core is killed and reaped before its directory is removed, so it cannot write there during
  // the removal.
  ~Core() {
    coretest::kill_and_reap(pid);
    if (out >= 0) close(out);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Each poll first drains the pipe into text, then searches all of it. It gives up after kWaitMs,
  // and text then serves as the failure message.
  bool wait_for(const std::string &wanted) {
    return coretest::wait_until([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
      return text.find(wanted) != std::string::npos;
    });
  }
  /* The port from "STUN server listening on port N"; 0 when the line is missing. */
  uint16_t stun_port() {
    if (!wait_for("STUN server listening on port ") || !wait_for("\n")) return 0;
    size_t at = text.find("STUN server listening on port ") + strlen("STUN server listening on port ");
    // atoi stops at the first character that is not a digit, so what follows the number does no
    // harm.
    return (uint16_t)atoi(text.c_str() + at);
  }
};

// One core serves all tests of the suite, so each test must leave it able to answer. The port is
// not chosen here: the core is given 0 and the real number is read from its start-up line.
class StunServer : public ::testing::Test {
 protected:
  static Core *core;
  static uint16_t port;
  static void SetUpTestSuite() {
    core = new Core({"-S", "0"});
    port = core->stun_port();
  }
  static void TearDownTestSuite() { delete core; }
  // Port 0 means that the start-up line was not seen; each test then fails here with the core's
  // output instead of sending to port 0.
  void SetUp() override { ASSERT_NE(port, 0) << core->text; }
};
Core *StunServer::core = nullptr;
uint16_t StunServer::port = 0;

TEST_F(StunServer, AnswersBindingRequestsWithTheAskersAddress) {
  Message with_cookie(true), old_style(false), with_software(true);
  // SOFTWARE. Types from 0x8000 up are optional to understand, so it must not stand in the way of
  // a success.
  with_software.attribute(0x8022, Bytes{'t', 'e', 's', 't'});
  struct Case {
    const char *name;
    Bytes request;
    // Points into one of the messages above, which therefore have to outlive the loop.
    const uint8_t *id;
    uint16_t attribute; /* XOR-MAPPED-ADDRESS or MAPPED-ADDRESS */
  } cases[] = {
      {"RFC 5389", with_cookie.bytes(), with_cookie.id, 0x0020},
      {"RFC 5389 with FINGERPRINT", with_cookie.with_fingerprint(), with_cookie.id, 0x0020},
      {"RFC 5389 with SOFTWARE and FINGERPRINT", with_software.with_fingerprint(), with_software.id, 0x0020},
      {"RFC 3489, no cookie", old_style.bytes(), old_style.id, 0x0001},
  };
  for (const Case &c : cases) {
    Client client;
    Bytes r = client.ask(port, c.request);
    ASSERT_GE(r.size(), 20u) << c.name;
    EXPECT_EQ(get16(r, 0), 0x0101) << c.name;
    // The length field leaves out the 20 bytes of header.
    EXPECT_EQ(get16(r, 2), r.size() - 20) << c.name;
    EXPECT_EQ(memcmp(r.data() + 4, c.id, 16), 0) << c.name << ": the request's transaction id";
    // An absent attribute gives an empty optional, which equals no string, so it fails here too.
    EXPECT_EQ(mapped(r, c.attribute), client.address) << c.name;
  }
}

// Silence and an error response both pass; only a success response fails. After each bad datagram
// the same client sends a good request, which shows that the server survived it.
TEST_F(StunServer, GivesNoSuccessToAnythingElseAndKeepsAnswering) {
  Message good(true);
  const Bytes request = good.bytes();
  Bytes wrong_length = request;
  wrong_length[3] = 8; /* announces an attribute that is not there */
  Message indication(true), success(true), allocate(true), unknown(true);
  // The same binding method as an indication and as a success response, then a request for another
  // method, TURN's Allocate.
  indication.type = 0x0011;
  success.type = 0x0101;
  allocate.type = 0x0003;
  unknown.attribute(0x0077, Bytes{1, 2, 3, 4}); /* comprehension-required and unknown */
  Bytes garbage(64);
  // A fixed pattern, so each run sends the same bytes. Its length field comes out as 0x557A, far
  // more than the 44 bytes after the header.
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = (uint8_t)(i * 37 + 11);
  struct Case {
    const char *name;
    Bytes datagram;
  } cases[] = {
      {"shorter than a header", Bytes(request.begin(), request.begin() + 12)},
      {"empty", Bytes{}},
      {"garbage", garbage},
      {"length field past the end", wrong_length},
      {"trailing bytes", [&] { Bytes b = request; b.insert(b.end(), {0, 0, 0, 0}); return b; }()},
      {"bad FINGERPRINT", good.with_fingerprint(1)},
      {"binding indication", indication.bytes()},
      {"binding success response", success.bytes()},
      {"allocate request", allocate.bytes()},
      {"unknown required attribute", unknown.bytes()},
  };
  for (const Case &c : cases) {
    Client client;
    // Silence is a likely outcome here and costs the whole wait, hence the short one.
    Bytes r = client.ask(port, c.datagram, 300);
    EXPECT_TRUE(r.size() < 2 || get16(r, 0) != 0x0101) << c.name << ": answered with success";
    Bytes after = client.ask(port, request);
    ASSERT_GE(after.size(), 20u) << "no answer after " << c.name;
    EXPECT_EQ(mapped(after, 0x0020), client.address) << "after " << c.name;
  }
}

/* The sample messages of RFC 5769, byte for byte as published. */
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const Bytes kSampleResponse = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
/* With USERNAME, NONCE, REALM and MESSAGE-INTEGRITY under a long-term credential, no FINGERPRINT. */
const Bytes kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda,
    0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
    0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39,
    0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79,
    0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71,
    0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};

/* The offset of the first attribute of that type; 0 when absent. */
size_t find_attribute(const Bytes &m, uint16_t kind) {
  // 0 can stand for absent because no attribute starts before offset 20.
  for (size_t at = 20; at + 4 <= m.size(); at += 4 + ((get16(m, at + 2) + 3u) & ~3u))
    if (get16(m, at) == kind) return at;
  return 0;
}

/* Whether the message's FINGERPRINT (its last attribute) is the CRC-32 of all before it. */
bool fingerprint_matches(const Bytes &m) {
  size_t at = m.size() - 8;
  // The header's length already counts FINGERPRINT, so the bytes before it are hashed unchanged.
  return get16(m, at) == 0x8028 && get32(m, at + 4) == (crc32(m.data(), at) ^ 0x5354554Eu);
}

/* Whether its MESSAGE-INTEGRITY is the HMAC-SHA1 under key of the header and attributes before it,
 * with the length counting up to the end of MESSAGE-INTEGRITY. */
bool integrity_matches(const Bytes &m, const Bytes &key) {
  size_t at = find_attribute(m, 0x0008);
  if (at == 0) return false;
  Bytes covered(m.begin(), m.begin() + (long)at);
  // MESSAGE-INTEGRITY takes 24 bytes, and the header's 20 are not counted. In the sample request
  // it starts at 76, so the length hashed is 80, not the 88 in the header, which also counts the
  // FINGERPRINT after it.
  covered[2] = (uint8_t)((at + 24 - 20) >> 8);
  covered[3] = (uint8_t)(at + 24 - 20);
  uint8_t mac[20];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key.data(), key.size(), covered.data(), covered.size(),
                  mac);
  return memcmp(mac, m.data() + at + 4, 20) == 0;
}

Bytes text_bytes(const char *s) { return Bytes(s, s + strlen(s)); }

/* The samples typed above are the published ones: each holds its own fingerprint and integrity. */
TEST(StunSamples, CarryTheirOwnFingerprintAndIntegrity) {
  EXPECT_TRUE(fingerprint_matches(kSampleRequest));
  EXPECT_TRUE(integrity_matches(kSampleRequest, text_bytes("VOkJxbRl1RmTxUk/WvJxBt")));
  EXPECT_TRUE(fingerprint_matches(kSampleResponse));
  EXPECT_TRUE(integrity_matches(kSampleResponse, text_bytes("VOkJxbRl1RmTxUk/WvJxBt")));
  // Checks mapped() against a published answer, since the server tests rely on it to judge the
  // core.
  EXPECT_EQ(mapped(kSampleResponse, 0x0020), "192.0.2.1:32853") << "this test's own reading of XOR-MAPPED-ADDRESS";
  /* The long-term key: MD5 of "user:realm:password", the password "The\u00adM\u00aatr\u2168" after
   * SASLprep. */
  Bytes credential = text_bytes("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9:example.org:TheMatrIX");
  Bytes key(16);
  mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), credential.data(), credential.size(), key.data());
  EXPECT_TRUE(integrity_matches(kSampleLongTermRequest, key));
  // Without a FINGERPRINT nothing else checks the length field as typed: integrity_matches puts
  // its own length in place. 0x60 is 96, and the message has 116 bytes.
  EXPECT_EQ(get16(kSampleLongTermRequest, 2), kSampleLongTermRequest.size() - 20);
}

// The core was given no credentials, yet it must answer requests that carry USERNAME and
// MESSAGE-INTEGRITY. The first also has PRIORITY (0x0024), which is in the must-understand range
// and must not lead to a 420.
TEST_F(StunServer, AnswersThePublishedSampleRequests) {
  struct Case {
    const char *name;
    const Bytes &request;
  } cases[] = {{"short-term credential", kSampleRequest}, {"long-term credential", kSampleLongTermRequest}};
  for (const Case &c : cases) {
    Client client;
    Bytes r = client.ask(port, c.request);
    ASSERT_GE(r.size(), 20u) << c.name << ": no answer";
    EXPECT_EQ(get16(r, 0), 0x0101) << c.name;
    EXPECT_EQ(memcmp(r.data() + 4, c.request.data() + 4, 16), 0) << c.name << ": the request's transaction id";
    EXPECT_EQ(mapped(r, 0x0020), client.address) << c.name;
  }
  /* A response is no request: it is not answered. */
  Client client;
  EXPECT_TRUE(client.ask(port, kSampleResponse, 300).empty());
}

/* A request with an attribute the server must understand and does not gets error 420 naming it. */
TEST_F(StunServer, AnswersAnUnknownRequiredAttributeWithError420) {
  Message modern(true), old_style(false), two(true);
  modern.attribute(0x0033, Bytes{1, 2, 3, 4});
  old_style.attribute(0x0033, Bytes{1, 2, 3, 4});
  two.attribute(0x8022, Bytes{'t', 'e', 's', 't'});
  two.attribute(0x0033, Bytes{1, 2, 3, 4});
  // No value at all: the list of unknown attributes must name it just the same.
  two.attribute(0x7f00, Bytes{});
  struct Case {
    const char *name;
    Bytes request;
    const uint8_t *id;
    // The types expected in UNKNOWN-ATTRIBUTES, in the order they stand in the request.
    std::vector<uint16_t> unknown;
  } cases[] = {
      {"RFC 5389", modern.bytes(), modern.id, {0x0033}},
      {"RFC 5389 with FINGERPRINT", modern.with_fingerprint(), modern.id, {0x0033}},
      {"RFC 3489 (an odd list repeats an entry)", old_style.bytes(), old_style.id, {0x0033, 0x0033}},
      {"two unknown and a known optional one", two.with_fingerprint(), two.id, {0x0033, 0x7f00}},
  };
  for (const Case &c : cases) {
    Client client;
    Bytes r = client.ask(port, c.request);
    ASSERT_GE(r.size(), 20u) << c.name << ": no answer";
    EXPECT_EQ(get16(r, 0), 0x0111) << c.name << ": a binding error response";
    EXPECT_EQ(get16(r, 2), r.size() - 20) << c.name;
    EXPECT_EQ(memcmp(r.data() + 4, c.id, 16), 0) << c.name << ": the request's transaction id";
    size_t error = find_attribute(r, 0x0009);
    ASSERT_NE(error, 0u) << c.name << ": no ERROR-CODE";
    // After the attribute's 4-byte header come two zero bytes, then the class in the low three
    // bits of one byte and the rest in the next: 4 and 20 make 420.
    EXPECT_EQ(r[error + 6] & 7, 4) << c.name;
    EXPECT_EQ(r[error + 7], 20) << c.name;
    size_t listed = find_attribute(r, 0x000A);
    ASSERT_NE(listed, 0u) << c.name << ": no UNKNOWN-ATTRIBUTES";
    std::vector<uint16_t> named;
    // The attribute's length is in bytes and each entry takes two, so a length of 4 yields two
    // types.
    for (size_t i = 0; i < get16(r, listed + 2); i += 2) named.push_back(get16(r, listed + 4 + i));
    EXPECT_EQ(named, c.unknown) << c.name;
    EXPECT_FALSE(mapped(r, 0x0020) || mapped(r, 0x0001)) << c.name << ": an error carries no address";
  }
}

/* The library's own binding client, the one its agents use to find their public address. */
TEST_F(StunServer, ServesTheIceLibrarysBindingClient) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  sockaddr_storage found{};
  socklen_t found_length = sizeof found;
  ASSERT_EQ(stun_usage_bind_run((sockaddr *)&server, sizeof server, &found, &found_length),
            STUN_USAGE_BIND_RETURN_SUCCESS);
  ASSERT_EQ(found.ss_family, AF_INET);
  const sockaddr_in *in = (const sockaddr_in *)&found;
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
  // The library opens its own socket, so its port is not known here; all that can be asked is that
  // one was reported.
  EXPECT_NE(in->sin_port, 0);
}

TEST(StunServerStart, ATakenPortIsReportedAndTheCoreRunsOn) {
  int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Holding the port on all addresses makes the core's bind fail whichever local IPv4 address it
  // picks.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(taken, (sockaddr *)&a, sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(taken, (sockaddr *)&a, &length);
  std::string port = std::to_string(ntohs(a.sin_port));

  // Started only after the port is held; the other way round the core could get it first.
  Core core({"-S", port});
  EXPECT_TRUE(core.wait_for("Failed to initialize STUN server on port " + port + "\n")) << core.text;
  EXPECT_EQ(core.text.find("STUN server listening"), std::string::npos) << core.text;
  /* Still serving: its peer listener takes a connection. */
  EXPECT_TRUE(coretest::wait_until([&] {
    int fd = coretest::connect_loopback(core.port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  })) << core.text;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(waitpid(core.pid, nullptr, WNOHANG), 0) << "the core ended";
  // Held until now, so that the port could not come free while the core was being watched.
  close(taken);
}

}  // namespace

}  // namespace stun_server_test
