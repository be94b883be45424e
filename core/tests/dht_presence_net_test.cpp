/* Presence records between cores in a private network namespace: an announce spreads a record to
 * the nodes nearest its target, an independent client finds and checks it, and a core learns a
 * contact's relay host from it while refusing a record signed by a stranger. */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <sodium.h>

#include "core/tests/dht_helpers.h"
#include "core/tests/support/hand_cbor.h"

namespace dht_presence_net_test {

namespace {

using namespace dhttest;

/* Modest for a loaded machine under ASan: more cores starve the put's replies past their timeouts. */
constexpr int kCores = 12;
constexpr uint16_t kBase = 17300;
const std::string kRelay = "relay://10.77.0.1:40000";

std::string sha256_hex(const Bytes &data) {
  Bytes out(32);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return hexs(out);
}

std::string presence_target(const Bytes &uid) {
  Bytes whole = uid;
  for (char c : std::string("presence")) whole.push_back((uint8_t)c);
  return sha256_hex(whole);
}

/* "seq blobLen" of the target in the core's store, or "". */
std::string stored(Conn &admin, const std::string &target) {
  Bytes list = call(admin, "dht.mutable.list");
  for (int i = 0;; i++) {
    std::string t = at(list, "data.items." + std::to_string(i) + ".target");
    if (t == "<none>") return "";
    if (t == "h'" + target + "'")
      return at(list, "data.items." + std::to_string(i) + ".seq") + " " +
             at(list, "data.items." + std::to_string(i) + ".blobLen");
  }
}

/* The hand-made import document of a contact: uid, name and its first signer's key. */
Bytes contact_document(Conn &owner, const Bytes &uid) {
  Bytes doc = call(owner, "identity.export", Array({Blob(uid)}));
  Bytes pubkey = bytes_at(doc, "data.signers.0.pubkey");
  EXPECT_EQ(pubkey.size(), 32u) << diag(doc);
  coretest::HandCbor e;
  e.map(3).text("uid").bytes(uid).text("name").text("contact").text("signers").array(1).map(1).text("pubkey").bytes(pubkey);
  return e.b;
}

class PresenceNet : public DhtTest {
 protected:
  DhtCore cores[kCores];
  std::vector<Conn> admins;

  bool all_ready() {
    for (int i = 0; i < kCores; i++) {
      if (!cores[i].start(kBase + i)) return false;
      admins.push_back(cores[i].app());
    }
    for (int i = 0; i < kCores; i++)
      for (int k = 1; k <= 5; k++) bootstrap(admins[i], netns_address(), kBase + (i + k) % kCores);
    return coretest::wait_until(
        [&] {
          for (auto &a : admins)
            if (!is_ready(a)) return false;
          return true;
        },
        30000, 250);
  }
  std::string node_id(int i) {
    KrpcClient c({"ping", netns_address(), std::to_string(kBase + i)});
    EXPECT_EQ(c.finish(), 0) << c.text;
    auto ids = c.values("id");
    return ids.empty() ? "" : ids[0];
  }
};

std::string xor_distance(const std::string &a_hex, const std::string &b_hex) {
  Bytes a = hex_bytes("h'" + a_hex + "'"), b = hex_bytes("h'" + b_hex + "'"), d(32);
  for (size_t i = 0; i < 32 && i < a.size() && i < b.size(); i++) d[i] = a[i] ^ b[i];
  return hexs(d);
}

TEST_F(PresenceNet, AnAnnouncedRecordIsFoundAndLearnedByContacts) {
  ASSERT_TRUE(all_ready());
  Conn &a = admins[0], &b = admins[1], &c = admins[2];
  Bytes r = call(a, "dht.announce");
  EXPECT_EQ(at(r, "data"), "{_ \"success\":false,\"announced\":0}") << diag(r);

  Bytes uid_a = create_identity(a, "alice"), uid_b = create_identity(b, "bob"), uid_c = create_identity(c, "carol");
  Bytes doc_a = contact_document(a, uid_a), doc_c = contact_document(c, uid_c);
  r = call(a, "dht.announce");
  EXPECT_EQ(at(r, "data"), "{_ \"success\":false,\"announced\":0}") << "a new identity has no own host";

  // B holds A and C without hosts.
  for (auto *doc : {&doc_a, &doc_c}) {
    r = call(b, "identity.contact.import", Array({Blob(*doc)}));
    EXPECT_EQ(at(r, "err"), "<none>") << diag(r);
  }
  for (auto *ruid : {&uid_a, &uid_c})
    EXPECT_EQ(at(call(b, "identity.contact.add", Array({Blob(uid_b), Blob(*ruid)})), "data"), "true");
  EXPECT_EQ(at(call(b, "identity.get", Array({Blob(uid_a)})), "data.hosts"), "[_ ]");

  // C's target first holds a greater-seq record that a stranger signed.
  std::string ports;
  for (int i = 0; i < kCores; i++) ports += (i ? "," : "") + std::to_string(kBase + i);
  std::string forged = run_client({"forge", netns_address(), ports, hexs(uid_c), std::to_string(time(nullptr) + 100000)});
  EXPECT_NE(forged.find("forged=" + std::to_string(kCores)), std::string::npos) << forged;

  Bytes hid(32, 0x4a);
  r = call(a, "identity.update",
           Array({Blob(uid_a), Map({{"hosts", Array({Map({{"hostId", Blob(hid)}, {"public", Bool(true)},
                                                            {"transports", Array({Text(kRelay)})}})})}})}));
  ASSERT_EQ(at(r, "data"), "{_ \"success\":true}") << diag(r);
  r = call(a, "dht.announce");
  EXPECT_EQ(at(r, "data"), "{_ \"success\":true,\"announced\":1}") << diag(r);
  std::string target = presence_target(uid_a);
  std::string own = stored(a, target);
  ASSERT_NE(own, "") << "the publisher keeps its record";
  std::string seq = own.substr(0, own.find(' '));
  EXPECT_LE(std::labs(std::stol(seq) - (long)time(nullptr)), 60) << "seq is the record's ts";

  // The record spreads to the nodes nearest its target.
  std::vector<std::pair<std::string, int>> by_distance;
  for (int i = 1; i < kCores; i++) by_distance.push_back({xor_distance(node_id(i), target), i});
  std::sort(by_distance.begin(), by_distance.end());
  std::set<int> nearest;
  for (int k = 0; k < 8; k++) nearest.insert(by_distance[k].second);
  std::set<int> holders;
  std::string report;
  coretest::wait_until(
      [&] {
        holders.clear();
        report.clear();
        for (int i = 1; i < kCores; i++) {
          std::string s = stored(admins[i], target);
          report += std::to_string(i) + (nearest.count(i) ? "* " : " ") + s + "\n";
          if (s == own) holders.insert(i);
        }
        int near = 0;
        for (int i : holders) near += nearest.count(i) ? 1 : 0;
        return holders.size() >= 4 && near >= 4;
      },
      35000, 500);
  int near = 0;
  for (int i : holders) near += nearest.count(i) ? 1 : 0;
  EXPECT_GE(holders.size(), 4u) << report;
  EXPECT_GE(near, 4) << report;

  // An independent client finds it from a core without it, never asking A.
  int start = -1;
  for (int i = 1; i < kCores && start < 0; i++)
    if (!holders.count(i) && stored(admins[i], target).empty()) start = i;
  if (start < 0) start = by_distance.back().second;  // every core holds it: the farthest still checks the record
  std::string pub = hexs(bytes_at(call(a, "identity.export", Array({Blob(uid_a)})), "data.signers.0.pubkey"));
  KrpcClient client({"presence", netns_address(), std::to_string(kBase + start), std::to_string(kBase), hexs(uid_a), pub,
                     hexs(hid), kRelay});
  EXPECT_EQ(client.finish(), 0) << client.text;
  EXPECT_NE(client.text.find(" seq=" + seq + "\n"), std::string::npos) << client.text;

  // B's maintenance looks A up; a reply-filled store answers at the next run, 61 ticks on.
  std::string want = "[_ {_ \"hostId\":h'" + hexs(hid) + "',\"role\":\"dht\",\"transports\":[_ \"" + kRelay + "\"]}]";
  std::string hosts;
  EXPECT_TRUE(coretest::wait_until(
      [&] { return (hosts = at(call(b, "identity.get", Array({Blob(uid_a)})), "data.hosts")) == want; }, 150000, 1000))
      << hosts << "\n" << cores[1].proc.log();
  EXPECT_EQ(at(call(b, "identity.get", Array({Blob(uid_c)})), "data.hosts"), "[_ ]") << "a stranger's record";
}

}  // namespace

}  // namespace dht_presence_net_test
