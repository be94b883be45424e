// Decoding the page's command envelope and encoding the shell's answers to it.
#include "dashboard/shell/gtk/message.hpp"

#include <glib.h>

#include <charconv>

namespace vorn::shell {

// Turns the JSON text a page posts into a command name with a body, and the shell's result back
// into JSON text. parse_posted takes the envelope apart step by step, stops with an error text at
// the first mismatch, and hands a "raw" string to base64_decode. The functions share no state, and
// malformed text comes back as an error or an empty optional.
std::string base64_encode(const uint8_t *data, size_t size) {
  gchar *s = g_base64_encode(data, size);
  std::string out(s);
  g_free(s);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // GLib's decoder skips stray characters; the page only sends the plain alphabet with fill.
  if (text.size() % 4 != 0) return std::nullopt;
  // A fill sign counts only in the last two places and only with nothing but fill after it: "QQ=="
  // passes, while "QQ=A" fails at its third character.
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    bool fill = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !fill) return std::nullopt;
  }
  // g_base64_decode needs text that ends in a null byte, which a string_view does not promise.
  std::string copy(text);
  gsize n = 0;
  guchar *raw = g_base64_decode(copy.c_str(), &n);
  Bytes out(raw, raw + n);
  g_free(raw);
  return out;
}

Result<PostedCommand, std::string> parse_posted(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which is no object, so
  // the check below covers it too.
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return fail(std::string("malformed command message: not a JSON object"));
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return fail(std::string("malformed command message: no command name"));
  PostedCommand out;
  out.name = cmd->get<std::string>();
  // When an envelope holds both keys, "raw" wins and "args" is not looked at.
  auto raw = doc.find("raw");
  if (raw != doc.end()) {
    if (!raw->is_string()) return fail("malformed command message: raw body of " + out.name + " is not text");
    auto bytes = base64_decode(raw->get_ref<const std::string &>());
    if (!bytes) return fail("malformed command message: raw body of " + out.name + " is not base64");
    out.body = std::move(*bytes);
    return out;
  }
  auto args = doc.find("args");
  out.body = args == doc.end() ? Json::object() : std::move(*args);
  return out;
}

std::string answer_envelope(bool ok, const Json &value) {
  Json doc = Json::object();
  doc[ok ? "ok" : "err"] = value;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw on them.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<uint64_t> parse_channel_ref(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  // The largest 64-bit value has 20 digits; a 20-digit number above it is refused through ec
  // below.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The end check refuses trailing text, so "12x" gives none where from_chars alone would give 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace vorn::shell
