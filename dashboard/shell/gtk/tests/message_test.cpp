// The envelopes between the page and the shell: command bodies rebuilt as they were sent, answers,
// channel references and the base64 both sides use.
#include <gtest/gtest.h>

#include "dashboard/shell/gtk/message.hpp"

namespace message_test {

using namespace vorn::shell;

// A case with raw set expects the Bytes alternative of the body, and one without it expects the
// Json alternative. Missing args become an empty object while an explicit null stays null, and a
// name keeps its capitals and trailing space.
TEST(PostedCommand, BodiesComeBackAsRawBytesOrJson) {
  struct Case {
    const char *text;
    const char *name;
    // An empty Bytes is not the same as nullopt: "raw":"" must still arrive as bytes, just none of
    // them.
    std::optional<Bytes> raw;
    Json json;
  };
  const Case cases[] = {
      {R"({"cmd":"rpc_send","raw":"AP8B"})", "rpc_send", Bytes{0, 255, 1}, nullptr},
      {R"({"cmd":"rpc_send","raw":""})", "rpc_send", Bytes{}, nullptr},
      {R"({"cmd":"rpc_send","raw":"YQ=="})", "rpc_send", Bytes{'a'}, nullptr},
      {R"({"cmd":"rpc_send","args":[1,2,256]})", "rpc_send", std::nullopt, Json::array({1, 2, 256})},
      {R"({"cmd":"rpc_send","args":[1.0]})", "rpc_send", std::nullopt, Json::parse("[1.0]")},
      {R"({"cmd":"rpc_init","args":{"channel":"__CHANNEL__:3"}})", "rpc_init", std::nullopt,
       Json{{"channel", "__CHANNEL__:3"}}},
      {R"({"cmd":"webui_log","args":null})", "webui_log", std::nullopt, nullptr},
      {R"({"cmd":"x"})", "x", std::nullopt, Json::object()},
      {R"({"cmd":"Rpc_Send ","args":"t"})", "Rpc_Send ", std::nullopt, "t"},
  };
  for (const Case &c : cases) {
    auto p = parse_posted(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
    EXPECT_EQ(p->name, c.name);
    if (c.raw) {
      ASSERT_TRUE(std::holds_alternative<Bytes>(p->body)) << c.text;
      EXPECT_EQ(std::get<Bytes>(p->body), *c.raw) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<Json>(p->body)) << c.text;
      EXPECT_EQ(std::get<Json>(p->body), c.json) << c.text;
      // A JSON 1.0 stays a float, so the receiver can tell it from the byte 1.
      if (std::get<Json>(p->body).is_array() && !std::get<Json>(p->body).empty()) {
        // JSON numbers compare equal across types, so 1.0 would pass the comparison above as 1.
        // The type is checked on its own: [1.0] must give a float, [1,2,256] must not.
        EXPECT_EQ(std::get<Json>(p->body)[0].is_number_float(), std::string(c.text).find("1.0") != std::string::npos);
      }
    }
  }
}

TEST(PostedCommand, NamedArgumentsKeepThePagesKeyOrder) {
  auto p = parse_posted(R"({"cmd":"webui_log","args":{"level":"warn","msg":"m","args":[{"z":1,"a":{"y":2,"b":3}}]}})");
  ASSERT_TRUE(p.ok());
  // Compared as text so that key order counts: z stands before a and y before b, which a sorting
  // object would turn round.
  EXPECT_EQ(std::get<Json>(p->body).dump(), R"({"level":"warn","msg":"m","args":[{"z":1,"a":{"y":2,"b":3}}]})");
}

TEST(PostedCommand, MalformedEnvelopesAreRefusedWithAReason) {
  struct Case {
    const char *text;
    const char *reason;
  };
  // The base64 rows fail in different ways: three characters make no full group, a line break
  // follows a good group, padding sits inside a group, and - and _ belong to the URL alphabet.
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[\"rpc_send\"]", "not a JSON object"},
      {R"({"args":{}})", "no command name"},
      {R"({"cmd":7})", "no command name"},
      {R"({"cmd":"a","raw":[1]})", "is not text"},
      {R"({"cmd":"a","raw":"AP8"})", "is not base64"},
      {R"({"cmd":"a","raw":"AP8B\n"})", "is not base64"},
      {R"({"cmd":"a","raw":"A=P8"})", "is not base64"},
      {R"({"cmd":"a","raw":"-_8B"})", "is not base64"},
  };
  for (const Case &c : cases) {
    auto p = parse_posted(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_NE(p.error().find(c.reason), std::string::npos) << c.text << " -> " << p.error();
  }
}

TEST(PostedCommand, AnswersAndChannelReferences) {
  EXPECT_EQ(answer_envelope(true, nullptr), R"({"ok":null})");
  EXPECT_EQ(answer_envelope(false, "unknown command x"), R"({"err":"unknown command x"})");
  // A text that is not UTF-8 still makes an envelope the page can parse.
  EXPECT_TRUE(Json::accept(answer_envelope(false, std::string("bad \xff byte"))));

  struct Case {
    const char *text;
    std::optional<uint64_t> id;
  };
  // The digits must fill the rest of the text, with no sign or space. The largest 64-bit number is
  // taken, and one more is refused instead of wrapping round to 0.
  const Case cases[] = {
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:1048577", 1048577},
      {"__CHANNEL__:18446744073709551615", UINT64_MAX},
      {"__CHANNEL__:18446744073709551616", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:1 ", std::nullopt},
      {"__CHANNEL__: 1", std::nullopt},
      {"__channel__:1", std::nullopt},
      {"1", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_channel_ref(c.text), c.id) << c.text;
}

TEST(PostedCommand, Base64RoundTripsEveryByte) {
  // The lengths leave 0, 1 and 2 bytes over after groups of three, so the text ends with no
  // padding, with two signs and with one.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u, 1000u}) {
    Bytes b(n);
    // 7 shares no factor with 256, so 256 bytes in a row take each value once. With n = 256, i =
    // 37 gives 259 + 256 = 515, stored as 3.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + n);
    // For n = 0 the vector's pointer may be null, so the length alone has to decide what is read.
    std::string text = base64_encode(b.data(), b.size());
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b) << n;
  }
}

}  // namespace message_test
