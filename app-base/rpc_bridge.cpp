// RpcBridge, the web view session's reply sink, the page's log lines and the argument readers.
// The sink of a request keeps the channel that was current when the request arrived.
#include "app-base/rpc_bridge.hpp"

#include <algorithm>
#include <cstdio>

#include "document-store/model/cbor.hpp"

namespace vorn::appbase {

namespace {

using OJson = nlohmann::ordered_json;

// Reserved ahead for a JSON byte array; a longer one grows from there.
constexpr size_t kMaxReserve = 1 << 20;

// Names a value for the error texts of command_body_bytes. Scalars show their content, so 300
// reads "integer `300`" and a string keeps the quotes dump gives it, while maps and sequences give
// only their kind and never print what they hold.
std::string json_kind(const OJson &v) {
  switch (v.type()) {
    case OJson::value_t::null: return "null";
    case OJson::value_t::boolean: return "boolean `" + v.dump() + "`";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case OJson::value_t::number_float: return "floating point `" + v.dump() + "`";
    case OJson::value_t::string: return "string " + v.dump();
    case OJson::value_t::object: return "map";
    case OJson::value_t::array: return "sequence";
    default: return "value";
  }
}

}  // namespace

// The session has to be opened before server is moved into the bridge, because a moved-from handle
// could no longer be used for it.
std::shared_ptr<RpcBridge> RpcBridge::open(RpcServer server) {
  uint64_t session = rpc_server_open_session(server);
  return std::make_shared<RpcBridge>(std::move(server), session);
}

// old is declared before the lock, so it is destroyed after the unlock: if this was the last
// reference, the replaced channel's destructor runs without mu_ held. A null channel is accepted
// and makes later requests drop their replies.
void RpcBridge::init(std::shared_ptr<ReplyChannel> channel) {
  std::shared_ptr<ReplyChannel> old;
  std::lock_guard lock(mu_);
  old = std::exchange(channel_, std::move(channel));
}

// Conversion is all or nothing: the first bad element ends it with an error naming its index, and
// the bytes gathered so far are discarded. An empty array succeeds with no bytes.
Result<Bytes, std::string> command_body_bytes(const CommandBody &body) {
  if (const auto *raw = std::get_if<Bytes>(&body)) return *raw;
  const OJson &json = std::get<OJson>(body);
  if (!json.is_array()) return fail("invalid type: " + json_kind(json) + ", expected a sequence of bytes");
  Bytes out;
  out.reserve(std::min(json.size(), kMaxReserve));
  for (size_t i = 0; i < json.size(); ++i) {
    const OJson &e = json[i];
    // The library stores signed and unsigned integers as separate kinds, so both are tested. 255
    // passes; 256 and -1 fail the range, and 1.0 fails because a float is neither kind. An
    // unsigned value too big for int64_t turns negative in the second test and is refused there
    // too.
    bool byte = (e.is_number_unsigned() && e.get<uint64_t>() <= 255) ||
                (e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 255);
    if (!byte) {
      return fail("invalid value: " + json_kind(e) + " at index " + std::to_string(i) +
                  ", expected u8 (an integer from 0 to 255)");
    }
    // The check above has limited e to 0..255, so neither the read as int64_t nor the narrowing
    // loses anything.
    out.push_back(static_cast<uint8_t>(e.get<int64_t>()));
  }
  return out;
}

// Both the byte conversion and the CBOR decoding must succeed before the server is called, so a
// malformed body never reaches a handler and its error appears only in this result.
Result<void, std::string> RpcBridge::send(const CommandBody &body) {
  auto bytes = command_body_bytes(body);
  if (!bytes) return fail("rpc_send: body wasn't raw bytes or a JSON byte array: " + bytes.error());
  auto item = decode_cbor(ByteView(bytes->data(), bytes->size()));
  if (!item) {
    const CodecError &e = item.error();
    return fail("decode cbor: " + (e.kind == CodecError::Kind::Decode ? e.message : e.to_string()));
  }
  std::shared_ptr<ReplyChannel> channel;
  {
    // Only the pointer copy happens under the lock. It is released before the server runs, so a
    // handler that replies during the call, or a concurrent init, does not wait on mu_ for the
    // request to finish.
    std::lock_guard lock(mu_);
    channel = channel_;
  }
  // The sink captures the channel by value, not the bridge. Its own reference keeps the channel
  // alive for as long as the sink exists, even after init has installed another.
  MessageSink sink = [channel](const CborItem &reply) { return bridge_send_reply(channel, reply); };
  rpc_server_handle_message(server_, *item, sink, session_);
  return {};
}

SendResult bridge_send_reply(const std::shared_ptr<ReplyChannel> &channel, const CborItem &reply) {
  Bytes bytes = encode_cbor(reply);
  if (!channel) return {};
  // The encoded bytes are moved into the channel, so nothing is left here to send again after a
  // refusal; the caller only gets the error.
  if (auto sent = channel->send(std::move(bytes)); !sent) return fail(SdkError::io("channel send: " + sent.error()));
  return {};
}

// Only raw bytes are an error. A missing or wrongly typed field keeps its default, and JSON that
// is not an object gives "[webui:log] " with nothing after it. With level "warn", msg "x" and args
// ["a", 1] the line is "[webui:warn] x a 1": strings go in unquoted, anything else as compact
// JSON.
Result<std::string, std::string> webui_log_line(const CommandBody &body) {
  if (std::holds_alternative<Bytes>(body)) return fail(std::string("webui_log expects JSON payload, got raw bytes"));
  const OJson &json = std::get<OJson>(body);
  std::string level = "log";
  std::string msg;
  const OJson *args = nullptr;
  if (json.is_object()) {
    if (auto it = json.find("level"); it != json.end() && it->is_string()) level = it->get<std::string>();
    if (auto it = json.find("msg"); it != json.end() && it->is_string()) msg = it->get<std::string>();
    // An empty array leaves args null, so the line gets no trailing space for it.
    if (auto it = json.find("args"); it != json.end() && it->is_array() && !it->empty()) args = &*it;
  }
  std::string line = "[webui:" + level + "] " + msg;
  if (args != nullptr) {
    line += ' ';
    for (size_t i = 0; i < args->size(); ++i) {
      const OJson &a = (*args)[i];
      if (i > 0) line += ' ';
      // A page's text may hold anything; never let the dump refuse to write it.
      line += a.is_string() ? a.get<std::string>() : a.dump(-1, ' ', false, OJson::error_handler_t::replace);
    }
  }
  return line;
}

Result<void, std::string> webui_log(const CommandBody &body) {
  auto line = webui_log_line(body);
  if (!line) return fail(std::move(line).error());
  *line += '\n';
  // The newline is already part of the string, so the whole line goes out in a single call instead
  // of two that other output could come between. Writing by length also keeps text after an
  // embedded NUL.
  std::fwrite(line->data(), 1, line->size(), stderr);
  return {};
}

namespace {

// The index is printed as counted from 0, so the second argument, named "type", reads "1 (type)".
std::string arg_label(size_t index, std::string_view name) {
  return std::to_string(index) + " (" + std::string(name) + ")";
}

}  // namespace

// The bounds check must come first, since indexing a span is unchecked. The two failures have
// different texts, so a caller can tell an absent argument from one of the wrong kind.
Result<std::string, std::string> arg_string(std::span<const CborItem> args, size_t index, std::string_view name) {
  if (index >= args.size()) return fail("missing arg " + arg_label(index, name));
  if (!args[index].is_text()) return fail("arg " + arg_label(index, name) + " must be a string");
  return args[index].as_text();
}

Result<Bytes, std::string> arg_bytes_named(std::span<const CborItem> args, size_t index, std::string_view name) {
  if (index >= args.size()) return fail("missing arg " + arg_label(index, name));
  if (!args[index].is_bytes()) return fail("arg " + arg_label(index, name) + " must be bytes");
  return args[index].as_bytes();
}

// Only presence is checked, so an explicit null counts as given and the op has to look at the kind
// itself.
Result<CborItem, std::string> arg_any(std::span<const CborItem> args, size_t index, std::string_view name) {
  if (index >= args.size()) return fail("missing arg " + arg_label(index, name));
  return args[index];
}

}  // namespace vorn::appbase
