// The shared readers: the display reading of rendered JSON, the map and host-id lookups, hex
// ids back to bytes, and the core's contact list with whatever a scripted core answers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "dashboard/backend/value_functions.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::dashboard {
namespace value_functions_test {

namespace {

using namespace vorn::test;

// Runs the shared readers over tables of input and expected result, one row per rule, so a failure
// names its row. JSON text goes through read, which flattens a value to printed text and a refusal
// to the word error, letting both be compared as strings. The lookups are called directly on CBOR
// items built in place, and the contact list is fetched over a fresh scripted connection for each
// kind of reply.
std::string printed(const CborItem &item) {
  std::ostringstream os;
  print_item(item, os);
  return os.str();
}

std::string read(const std::string &json) {
  auto value = display_reading(json);
  return value ? printed(*value) : "error";
}

// Builds arrays inside one another: nested(3) is [[[]]], so the innermost array is empty and the
// depth equals the count of opening brackets.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ValueFunctions, DisplayReading) {
  struct Case {
    std::string json;
    std::string want;
  };
  // A map collapses to its text only when __buf is its sole entry and holds text; the text need
  // not be hex, as ABZ shows. Printed keys come out sorted, and of two equal keys the later value
  // stays, so z ends as 3. The integers are the ends of the unsigned and signed 64-bit ranges and
  // must not turn into floating point.
  const Case cases[] = {
      {R"({"a":{"__buf":"0aff"},"b":[[{"__buf":"cd"}]]})", R"({"a": "0aff", "b": [["cd"]]})"},
      {R"({"__buf":"ab","x":1})", R"({"__buf": "ab", "x": 1})"},
      {R"({"k":{"__buf":5}})", R"({"k": {"__buf": 5}})"},
      {R"({"__buf":"ABZ"})", R"("ABZ")"},
      {R"({"z":1,"a":2,"z":3})", R"({"a": 2, "z": 3})"},
      {"{\"t\":18446744073709551615,\"n\":-9223372036854775808,\"f\":1.5}",
       R"({"f": 1.5, "n": -9223372036854775808, "t": 18446744073709551615})"},
      {" [1] \n\t", "[1]"},
      {"[1] x", "error"},
      {"", "error"},
      {"{\"a\":", "error"},
      {nested(kDisplayJsonDepth), "ok"},
      {nested(kDisplayJsonDepth + 1), "error"},
  };
  for (const Case &c : cases) {
    std::string got = read(c.json);
    // The deep rows only ask whether the depth is accepted, so any reading other than error counts
    // as ok.
    if (c.want == "ok") got = got == "error" ? got : "ok";
    EXPECT_EQ(got, c.want) << c.json.substr(0, 60);
  }
}

TEST(ValueFunctions, ValueConvertLeavesKeysAndOtherKindsAlone) {
  const CborItem buf = M({{T("__buf"), T("ab")}});
  // The same map stands as a key, as a value and inside a tag; only the value is converted.
  const CborItem in = M({{buf, buf}, {T("bytes"), CborItem::bytes(Bytes{1})}, {T("tag"), CborItem::tag(2, buf)}});
  EXPECT_EQ(value_convert(in), M({{buf, T("ab")}, {T("bytes"), CborItem::bytes(Bytes{1})}, {T("tag"), CborItem::tag(2, buf)}}));
}

TEST(ValueFunctions, Lookups) {
  const Bytes id{0xab, 0x01};
  struct HostCase {
    const char *what;
    CborItem entry;
    std::optional<std::string> want;
  };
  const HostCase hosts[] = {
      {"hostId bytes", M({{T("hostId"), CborItem::bytes(id)}}), "ab01"},
      {"hostId text as it is", M({{T("hostId"), T("AB01")}}), "AB01"},
      {"host_id only when hostId is absent", M({{T("host_id"), CborItem::bytes(id)}}), "ab01"},
      {"a numeric hostId hides host_id", M({{T("hostId"), I(5)}, {T("host_id"), T("ab01")}}), std::nullopt},
      {"no id", M({{T("name"), T("h")}}), std::nullopt},
      {"not a map", A({CborItem::bytes(id)}), std::nullopt},
  };
  for (const HostCase &c : hosts) EXPECT_EQ(find_host(c.entry), c.want) << c.what;

  struct BytesCase {
    const char *what;
    CborItem item;
    std::optional<Bytes> want;
  };
  // With two entries under k, text first and bytes second, the lookup gives nothing: it does not
  // go on to a later entry of the right kind.
  const BytesCase bytes[] = {
      {"bytes", M({{T("k"), CborItem::bytes(id)}}), id},
      {"only the first key counts", M({{T("k"), T("ab01")}, {T("k"), CborItem::bytes(id)}}), std::nullopt},
      {"missing", M({{T("j"), CborItem::bytes(id)}}), std::nullopt},
      {"not a map", CborItem::bytes(id), std::nullopt},
  };
  for (const BytesCase &c : bytes) EXPECT_EQ(map_get_bytes(c.item, "k"), c.want) << c.what;

  struct HexCase {
    const char *text;
    std::optional<Bytes> want;
  };
  // Empty text decodes to empty bytes, which differs from a failure. The last three rows have an
  // even length, so it is their characters that are refused.
  const HexCase hex[] = {
      {"ab01", id}, {"AB01", id}, {"aB01", id}, {"", Bytes{}}, {"ab0", std::nullopt},
      {"ag01", std::nullopt}, {"ab 1", std::nullopt}, {"0x01", std::nullopt},
  };
  for (const HexCase &c : hex) EXPECT_EQ(hex_decode(c.text), c.want) << c.text;
}

TEST(ValueFunctions, CoreContactListTakesOnlyAnArrayReply) {
  const Bytes uid(32, 9);
  struct Case {
    const char *what;
    std::function<CborItem(uint64_t id)> reply;
    size_t want;
  };
  // Entries are counted as they come, even an empty map. An error and a reply of the wrong kind
  // both give an empty list, so a caller can't tell them from having no contacts.
  const Case cases[] = {
      {"array", [](uint64_t id) { return ack(id, A({M({{T("name"), T("c")}}), M({})})); }, 2},
      {"map", [](uint64_t id) { return ack(id, M({{T("uid"), T("c")}})); }, 0},
      {"error", [](uint64_t id) { return err(id, 404, "Identity not found"); }, 0},
  };
  for (const Case &c : cases) {
    FakeCore core;
    CborItem asked;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      auto req = f.read_message();
      if (!req) return;
      asked = *req;
      f.send(c.reply(static_cast<uint64_t>(request_id(*req))));
    });
    auto conn = app_from_fd(core.app_fd(), "Dashboard", LoginOptions{{"dashboard"}, true});
    ASSERT_TRUE(conn) << conn.error().display();
    appbase::KernelHandle kernel = std::make_shared<SharedApp>(std::move(*conn));
    EXPECT_EQ(core_contact_list(kernel, uid).size(), c.want) << c.what;
    // The script writes asked, so it has to finish before the checks below read it.
    core.join();
    EXPECT_EQ(printed(*asked.get("op")), "\"identity.contact.list\"") << c.what;
    EXPECT_EQ(*asked.get("args"), A({CborItem::bytes(uid)})) << c.what;
  }
  EXPECT_TRUE(core_contact_list(nullptr, uid).empty());
}

}  // namespace
}  // namespace value_functions_test
}  // namespace vorn::dashboard
