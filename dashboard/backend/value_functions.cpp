// The display reading builds items from parser events on its own stack, so a deep text costs
// no C++ stack; the other readers are single lookups.
#include "dashboard/backend/value_functions.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "document-store/model/cbor.hpp"
#include "sdk/rpc.hpp"

namespace vorn::dashboard {

namespace {

bool is_buf_map(const CborItem &item) {
  if (!item.is_map() || item.as_map().size() != 1) return false;
  const CborEntry &e = item.as_map()[0];
  return e.key.is_text() && e.key.as_text() == "__buf" && e.value.is_text();
}

class DisplaySax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<CborItem> root;
  std::string failure;

  bool null() override { return put(CborItem::null()); }
  bool boolean(bool v) override { return put(CborItem::boolean(v)); }
  bool number_integer(number_integer_t v) override { return put(CborItem::integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(CborItem::integer(v)); }
  bool number_float(number_float_t v, const string_t &) override { return put(CborItem::floating(v)); }
  bool string(string_t &v) override { return put(CborItem::text(std::move(v))); }
  bool binary(binary_t &v) override { return put(CborItem::bytes(Bytes(v.begin(), v.end()))); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t &k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
    failure = ex.what();
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    std::string key;
    CborItem value;
  };
  std::vector<Frame> stack_;

  bool open(bool object) {
    if (stack_.size() >= kDisplayJsonDepth) {
      failure = "nesting deeper than " + std::to_string(kDisplayJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(Frame{object, {}, object ? CborItem::map() : CborItem::array()});
    return true;
  }
  bool close() {
    CborItem done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(CborItem v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame &top = stack_.back();
    if (!top.object) {
      top.value.as_array().push_back(std::move(v));
      return true;
    }
    CborItem *same = top.value.get(top.key);
    if (same != nullptr) {
      *same = std::move(v);
    } else {
      top.value.as_map().push_back(CborEntry{CborItem::text(std::move(top.key)), std::move(v)});
    }
    return true;
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CborItem value_convert(CborItem item) {
  if (is_buf_map(item)) return std::move(item.as_map()[0].value);
  if (item.is_array()) {
    for (CborItem &e : item.as_array()) e = value_convert(std::move(e));
  } else if (item.is_map()) {
    for (CborEntry &e : item.as_map()) e.value = value_convert(std::move(e.value));
  }
  return item;
}

Result<CborItem, std::string> display_reading(std::string_view json) {
  DisplaySax sax;
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  if (!ok || !sax.root) return fail(sax.failure.empty() ? std::string("no value") : sax.failure);
  return value_convert(std::move(*sax.root));
}

std::optional<Bytes> map_get_bytes(const CborItem &item, std::string_view key) {
  const CborItem *value = item.get(key);
  if (value == nullptr || !value->is_bytes()) return std::nullopt;
  return value->as_bytes();
}

std::optional<std::string> find_host(const CborItem &entry) {
  const CborItem *id = entry.get("hostId");
  if (id == nullptr) id = entry.get("host_id");
  if (id == nullptr) return std::nullopt;
  if (id->is_bytes()) return to_hex(ByteView(id->as_bytes()));
  if (id->is_text()) return id->as_text();
  return std::nullopt;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<CborItem> core_contact_list(const appbase::KernelHandle &kernel, const Bytes &uid) {
  if (!kernel) return {};
  CborArray args{CborItem::bytes(uid)};
  auto called = kernel->with(
      [&](AppConnection &conn) { return rpc_call(conn.client(), "identity.contact.list", CborItem::array(args)); });
  if (!called || !*called || !(*called)->is_array()) return {};
  return std::move((*called)->as_array());
}

}  // namespace vorn::dashboard
