// MessageSink, the one way a message leaves this side of an RPC link, and SdkError, what a
// send or a call reports when it fails. Shared by the request client and the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "base/errno_text.hpp"
#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

class SdkError {
 public:
  // The order is the numbering of the variants.
  enum class Kind : uint8_t {
    Io,
    CborEncode,
    CborDecode,
    BadVersion,
    OversizedFrame,
    Remote,
    NoData,
    Decode,
    Timeout,
    Disconnected,
  };

  SdkError() = default;

  static SdkError io(std::string text) { return SdkError(Kind::Io, std::move(text)); }
  // What the system says of a failed call's errno.
  static SdkError io_errno(int err) { return io(errno_text(err)); }
  static SdkError cbor_encode(std::string text) { return SdkError(Kind::CborEncode, std::move(text)); }
  static SdkError cbor_decode(std::string text) { return SdkError(Kind::CborDecode, std::move(text)); }
  static SdkError bad_version(uint8_t byte) {
    SdkError e(Kind::BadVersion, {});
    e.number_ = byte;
    return e;
  }
  static SdkError oversized_frame(uint32_t length) {
    SdkError e(Kind::OversizedFrame, {});
    e.number_ = length;
    return e;
  }
  static SdkError remote(int64_t code, std::string msg) {
    SdkError e(Kind::Remote, std::move(msg));
    e.code_ = code;
    return e;
  }
  static SdkError no_data() { return SdkError(Kind::NoData, {}); }
  static SdkError decode(std::string text) { return SdkError(Kind::Decode, std::move(text)); }
  static SdkError timeout(std::chrono::milliseconds after) {
    SdkError e(Kind::Timeout, {});
    e.number_ = static_cast<uint64_t>(after.count());
    return e;
  }
  static SdkError disconnected() { return SdkError(Kind::Disconnected, {}); }

  Kind kind() const { return kind_; }
  // Io, CborEncode, CborDecode and Decode: the payload text; Remote: msg.
  const std::string &text() const { return text_; }
  // Remote only.
  int64_t code() const { return code_; }
  // BadVersion: the byte; OversizedFrame: the declared length; Timeout: milliseconds.
  uint64_t number() const { return number_; }

  std::string display() const {
    switch (kind_) {
      case Kind::Io: return "io: " + text_;
      case Kind::CborEncode: return "cbor encode: " + text_;
      case Kind::CborDecode: return "cbor decode: " + text_;
      case Kind::BadVersion: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "unexpected frame version 0x%02x", static_cast<unsigned>(number_));
        return buf;
      }
      case Kind::OversizedFrame: return "frame too large (" + std::to_string(number_) + " bytes)";
      case Kind::Remote: return "rpc error " + std::to_string(code_) + ": " + text_;
      case Kind::NoData: return "rpc returned no data";
      case Kind::Decode: return "decode: " + text_;
      case Kind::Timeout: return "request timed out after " + duration_text();
      case Kind::Disconnected: return "disconnected from vorn-core";
    }
    return {};
  }

  // Only for fatal messages: the variant name and its payload.
  std::string debug() const {
    switch (kind_) {
      case Kind::Io: return "Io(" + text_ + ")";
      case Kind::CborEncode: return "CborEncode(" + text_ + ")";
      case Kind::CborDecode: return "CborDecode(" + text_ + ")";
      case Kind::BadVersion: return "BadVersion(" + std::to_string(number_) + ")";
      case Kind::OversizedFrame: return "OversizedFrame(" + std::to_string(number_) + ")";
      case Kind::Remote: return "Remote { code: " + std::to_string(code_) + ", msg: \"" + text_ + "\" }";
      case Kind::NoData: return "NoData";
      case Kind::Decode: return "Decode(\"" + text_ + "\")";
      case Kind::Timeout: return "Timeout(" + duration_text() + ")";
      case Kind::Disconnected: return "Disconnected";
    }
    return {};
  }

 private:
  SdkError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  // Whole seconds as "15s", anything finer in milliseconds.
  std::string duration_text() const {
    if (number_ % 1000 == 0) return std::to_string(number_ / 1000) + "s";
    return std::to_string(number_) + "ms";
  }

  Kind kind_ = Kind::Disconnected;
  std::string text_;
  int64_t code_ = 0;
  uint64_t number_ = 0;
};

inline std::string sdk_error_display(const SdkError &e) { return e.display(); }
inline std::string sdk_error_debug(const SdkError &e) { return e.debug(); }

using SendResult = Result<void, SdkError>;

// A shared callable: copies refer to the same target, so holding a sink is cheap and a
// stateful sink (a socket writer, a peer tunnel) is never duplicated. The target must be
// safe to call from several threads at once.
class MessageSink {
 public:
  using Fn = std::function<SendResult(const CborItem &)>;

  MessageSink() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MessageSink> &&
                                              std::is_invocable_r_v<SendResult, F &, const CborItem &>>>
  MessageSink(F &&f) : fn_(std::make_shared<const Fn>(std::forward<F>(f))) {}

  SendResult operator()(const CborItem &message) const {
    if (!fn_) return fail(SdkError::disconnected());
    return (*fn_)(message);
  }
  explicit operator bool() const { return fn_ != nullptr; }

 private:
  std::shared_ptr<const Fn> fn_;
};

}  // namespace vorn
