// What travels between the page and the shell as script messages: the command envelope the page
// posts, the answer envelope it gets back, and channel references inside named arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorn::shell {

// Objects keep the page's key order, so what is logged or forwarded reads as the page wrote it.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
// Named arguments as JSON, or raw bytes.
using Body = std::variant<Json, Bytes>;

struct PostedCommand {
  std::string name;
  Body body;
};

// Script messages cannot carry typed arrays, so the page posts the JSON text
// {"cmd": name, "raw": base64} for a byte body and {"cmd": name, "args": value} otherwise
// (no "args": an empty object).
Result<PostedCommand, std::string> parse_posted(std::string_view text);

// The answer the page's promise settles with: {"ok": value} or {"err": value}.
std::string answer_envelope(bool ok, const Json &value);

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The id in "__CHANNEL__:<decimal id>"; none for any other text.
std::optional<uint64_t> parse_channel_ref(std::string_view text);

std::string base64_encode(const uint8_t *data, size_t size);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace vorn::shell
