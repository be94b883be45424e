// Document sync's shared state and wire: envelope coding, each peer's outgoing queue and peer
// sinks, calls to a peer awaited without a thread, diagnostics and their short ids, cursors,
// per-peer records and method admission.
#include "sdk/sync_protocol.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "document-store/model/cbor.hpp"
#include "sdk/rpc_internal.hpp"
#include "sdk/sync.hpp"

namespace vorn {

// ---- envelope ----

Bytes encode_envelope(const CborItem &map) { return encode_cbor(map); }

// Takes just the first item the prefix decode yields, with nesting held to MAX_DECODE_DEPTH. A
// decoder error comes back as its text.
Result<CborItem, std::string> decode_envelope(const Bytes &data) {
  auto r = decode_cbor_prefix(ByteView(data.data(), data.size()), MAX_DECODE_DEPTH);
  if (!r) return fail(r.error().to_string());
  return std::move(r->item);
}

// Tells a request from other messages by walking the top-level keys and skipping the values, so no
// item tree is built. The data must be a map (CBOR major type 5) with an "op" key and no "end"
// key. A key that is not text, or a walk that fails part way, gives false even when "op" was
// already seen.
bool envelope_is_request(const Bytes &data) {
  LenientWalk w(ByteView(data.data(), data.size()));
  uint8_t major;
  uint64_t entries;
  bool indefinite;
  if (!w.head(major, entries, indefinite) || major != 5) return false;
  bool op = false;
  // A map of indefinite length has no entry count and runs to its break mark; any other map runs
  // for the count its head gave.
  for (uint64_t i = 0; indefinite ? !w.at_break() : i < entries; ++i) {
    auto key = w.text();
    if (!key || *key == "end") return false;
    op = op || *key == "op";
    if (!w.skip()) return false;
  }
  return op;
}

// ---- the way out ----

void RunnerWake::notify() {
  {
    // The flag is set under the lock and stays set until a wait takes it, so a notify that comes
    // before the wait is not lost.
    std::lock_guard<std::mutex> l(mu_);
    notified_ = true;
  }
  cv_.notify_one();
}

// Returns on a notify or once the limit has passed, and clears the flag either way. Several
// notifies before one wait count as one, so the woken side has to look for all the work there is,
// not for one frame.
void RunnerWake::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, limit, [&] { return notified_; });
  notified_ = false;
}

void RunnerWake::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_until(l, until, [&] { return notified_; });
  notified_ = false;
}

// Adds a frame to its peer's own queue. Numbers from next_ run across all peers, which is how
// try_pop() finds the oldest frame. Closed is final, while Full concerns this one peer and may
// pass as its queue drains.
OutgoingQueue::Pushed OutgoingQueue::push(OutgoingFrame frame, bool stream_item) {
  // One key text per pushing thread, written over for each frame.
  thread_local std::string key;
  peer_key_into(frame.peer, key);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return Pushed::Closed;
    auto found = peers_.find(key);
    // A fresh entry cannot end up empty: the size test below passes when there are no frames, so
    // this frame goes in. The pops rely on that when they call front() unchecked.
    if (found == peers_.end()) found = peers_.emplace(key, Frames{}).first;
    Frames &mine = found->second;
    const size_t n = frame.data.size();
    const size_t bound = MAX_PEER_OUTGOING_BYTES + (stream_item ? PEER_STREAM_ITEM_ROOM : 0);
    // A peer with nothing queued takes a frame of any size, or one above the bound could never go
    // out. The min keeps the subtraction from wrapping, since stream items may have filled the
    // queue past the plain bound. With a bound of 100 and 90 queued, 10 more bytes fit and 11 do
    // not; with 120 queued the room left is 0.
    if (!mine.frames.empty() && n > bound - std::min(mine.bytes, bound)) return Pushed::Full;
    mine.bytes += n;
    mine.frames.emplace_back(next_++, std::move(frame));
    ++count_;
  }
  wake_->notify();
  return Pushed::Queued;
}

// Takes the peer's oldest frame. The entry goes with its last frame, which keeps the rule that
// each key in peers_ has at least one frame waiting.
std::optional<OutgoingFrame> OutgoingQueue::try_pop(const std::string &key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return std::nullopt;
  OutgoingFrame f = std::move(it->second.frames.front().second);
  it->second.frames.pop_front();
  it->second.bytes -= f.data.size();
  --count_;
  if (it->second.frames.empty()) peers_.erase(it);
  return f;
}

// Finds the peer whose front frame has the lowest number; only the fronts need comparing, as each
// peer's frames are in number order. The key is copied out and the lock released first, because
// try_pop(key) locks the same mutex.
std::optional<OutgoingFrame> OutgoingQueue::try_pop() {
  std::string first;
  {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t at = UINT64_MAX;
    for (const auto &[key, mine] : peers_)
      if (mine.frames.front().first < at) {
        at = mine.frames.front().first;
        first = key;
      }
    if (at == UINT64_MAX) return std::nullopt;
  }
  return try_pop(first);
}

// Empties one peer's queue in sending order. Its byte count goes with the erased entry, so only
// the shared frame count needs adjusting.
std::vector<OutgoingFrame> OutgoingQueue::take_all(const std::string &key) {
  std::vector<OutgoingFrame> out;
  std::lock_guard<std::mutex> l(mu_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return out;
  for (auto &f : it->second.frames) out.push_back(std::move(f.second));
  count_ -= out.size();
  peers_.erase(it);
  return out;
}

// Writes the waiting keys over the strings already in `out`, so a caller that keeps the vector
// reuses their memory. The vector is not shrunk: with five strings in it and two peers waiting,
// the result is 2 and the other three still hold old keys. Read only as many as the return value
// says.
size_t OutgoingQueue::waiting_into(std::vector<std::string> &out) {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto &[key, mine] : peers_) {
    if (n == out.size()) out.emplace_back();
    out[n++].assign(key);
  }
  return n;
}

std::vector<std::string> OutgoingQueue::waiting() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> l(mu_);
  out.reserve(peers_.size());
  for (const auto &[key, mine] : peers_) out.push_back(key);
  return out;
}

// Drops what is queued, and with each frame its share of whatever it held. A later push gets
// Closed, and nothing here opens the queue again.
void OutgoingQueue::close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  peers_.clear();
  count_ = 0;
}

size_t OutgoingQueue::size() {
  std::lock_guard<std::mutex> l(mu_);
  return count_;
}

size_t OutgoingQueue::bytes(const std::string &key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? 0 : it->second.bytes;
}

namespace {

// What a sink answers for a frame its peer's queue took, refused or can no longer take.
SendResult sent(OutgoingQueue::Pushed pushed) {
  switch (pushed) {
    case OutgoingQueue::Pushed::Queued: return {};
    case OutgoingQueue::Pushed::Full: return fail(SdkError::io("the peer takes nothing: its queue is full"));
    case OutgoingQueue::Pushed::Closed: break;
  }
  return fail(SdkError::disconnected());
}

}  // namespace

// Encodes each map at once and queues the bytes, so a success means queued, not sent. The caller
// is kept weakly, so neither the sink nor a waiting frame keeps the client alive.
MessageSink peer_session_sink(std::shared_ptr<OutgoingQueue> queue, Peer peer, std::weak_ptr<RpcClient> caller) {
  return [queue = std::move(queue), peer = std::move(peer),
          caller = std::move(caller)](const CborItem &map) -> SendResult {
    // The encoder takes every value an item can hold in memory but an integer beyond CBOR's
    // range, which no message of ours carries; a map is all the envelope allows.
    if (!map.is_map()) return fail(SdkError::decode("encode reply: not a map"));
    OutgoingFrame frame{peer, encode_envelope(map), {}, 0, {}};
    const CborItem *id = map.get("id");
    // Only a request with a usable id is tied to its caller. A negative id is left out because the
    // cast would turn -1 into the largest 64-bit number.
    if (map.get("op") != nullptr && id != nullptr && id->is_integer() && id->as_integer() >= 0) {
      frame.caller = caller;
      frame.call_id = static_cast<uint64_t>(id->as_integer());
    }
    // A map with "sig" is pushed as a stream item and may use PEER_STREAM_ITEM_ROOM beyond the
    // plain bound.
    return sent(queue->push(std::move(frame), map.get("sig") != nullptr));
  };
}

namespace {

// Travels with a queued answer; both shares are let go when the last copy of the frame's hold is
// gone.
struct AnswerHold {
  std::shared_ptr<RequestHold> request;
  std::shared_ptr<const void> bytes;
};

}  // namespace

// Like the session sink, but for answers to one request: each frame shares the request's hold, and
// so does the sink itself. The request therefore counts against its contact until the sink and all
// its frames are gone. With no hold, nothing is charged.
MessageSink peer_request_sink(std::shared_ptr<OutgoingQueue> queue, Peer peer, std::shared_ptr<RequestHold> hold) {
  return [queue = std::move(queue), peer = std::move(peer), hold = std::move(hold)](const CborItem &map) -> SendResult {
    if (!map.is_map()) return fail(SdkError::decode("encode reply: not a map"));
    OutgoingFrame frame{peer, encode_envelope(map), {}, 0, {}};
    if (hold) {
      // The request stays held while its answer waits, and the answer's bytes count beside it.
      auto bytes = ContactGates::charge(hold->gates(), hold->contact(), frame.data.size() + FRAME_HOLD_OVERHEAD, false);
      // If the push below refuses the frame, the frame is destroyed there and its charge is given
      // back with it.
      frame.held = std::make_shared<const AnswerHold>(AnswerHold{hold, std::move(bytes)});
    }
    return sent(queue->push(std::move(frame), map.get("sig") != nullptr));
  };
}

// ---- diagnostics ----

bool sync_log_enabled() {
  // The environment is read once, at the first call; setting the variable later changes nothing.
  static const bool on = std::getenv("VORN_SYNC_LOG") != nullptr;
  return on;
}

// The caller has built the line by the time this checks the switch, so a costly text should be put
// behind sync_log_enabled().
void sync_log(const std::string &line) {
  if (sync_log_enabled()) std::fprintf(stderr, "%s\n", line.c_str());
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only for characters is_hex_digit accepts: 'b' gives 11 and 'F' gives 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Bytes as UTF-8 text, each maximal invalid piece becoming U+FFFD.
std::string utf8_lossy(const std::string &in) {
  static const char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Lead bytes outside these ranges, such as a lone continuation byte, 0xC0 or 0xFF, leave
    // `need` at 0 and are replaced one at a time.
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed ranges shut out what UTF-8 forbids: overlong forms after E0 and F0,
      // surrogates after ED, and code points above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t got = 0;
    while (got < need && i + 1 + got < in.size()) {
      const auto c = static_cast<unsigned char>(in[i + 1 + got]);
      const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(in, i, need + 1);
    } else {
      out += REPLACEMENT;
    }
    // Steps over the lead and the continuation bytes that fitted; the byte that broke the sequence
    // is read again as a new start. E2 82 41 thus becomes one U+FFFD followed by "A".
    i += 1 + got;
  }
  return out;
}

// A piece of a key's head: its id shortened, its separator kept.
std::string short_key_part(std::string_view piece) {
  // "aabbccddeeff>" becomes "aabbccdd>". The separator has to come off first, or short_hex would
  // see a character that is not hex and leave the piece whole.
  if (!piece.empty() && (piece.back() == '>' || piece.back() == '@'))
    return short_hex(piece.substr(0, piece.size() - 1)) + piece.back();
  return short_hex(piece);
}

}  // namespace

// Cuts only text that is hex throughout and longer than 8 characters: "0123456789ab" becomes
// "01234567", while "doc-12345" stays as it is.
std::string short_hex(std::string_view text) {
  if (text.size() <= 8) return std::string(text);
  for (char c : text)
    if (!is_hex_digit(c)) return std::string(text);
  return std::string(text.substr(0, 8));
}

// Reads the id as the hex of a name padded with zero bytes: "636861740000" gives "chat". Text of
// odd length, text that is not hex, and bytes that are no printable UTF-8 fall back to short_hex
// of the original text.
std::string service_id_text(std::string_view text) {
  if (text.size() % 2 != 0) return short_hex(text);
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!is_hex_digit(text[i]) || !is_hex_digit(text[i + 1])) return short_hex(text);
    bytes.push_back(static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  // Only a readable name is shown as text: a log line never carries a peer's control bytes.
  if (utf8_lossy(bytes) != bytes) return short_hex(text);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The control characters U+0080 to U+009F are encoded as C2 80 to C2 9F, so they show only in
    // the second byte: C2 85 is refused and C2 A9 passes.
    const bool c1 = b == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
    if (b < 0x20 || b == 0x7F || c1) return short_hex(text);
  }
  return bytes;
}

// Shortens each id in the head, which '>' and '@' divide, then the service id after the first
// slash, and keeps what follows a second slash unchanged. "aabbccddeeff>112233445566/63686174/x"
// becomes "aabbccdd>11223344/chat/x". A key with no slash is treated as one id.
std::string short_peer_key(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return short_hex(key);
  const std::string_view head = key.substr(0, slash), rest = key.substr(slash + 1);
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i)
    if (head[i] == '>' || head[i] == '@') {
      out += short_key_part(head.substr(start, i + 1 - start));
      start = i + 1;
    }
  if (start < head.size() || head.empty()) out += short_key_part(head.substr(start));
  const size_t second = rest.find('/');
  if (second == std::string_view::npos) return out + "/" + service_id_text(rest);
  return out + "/" + service_id_text(rest.substr(0, second)) + "/" + std::string(rest.substr(second + 1));
}

// ---- cursors ----

std::string cursor_key(const Bytes &luid, const Hash &root, std::string_view peer_key) {
  // The two hex fields come first and hold no colon, so different inputs cannot run together into
  // one key whatever the peer key contains.
  return to_hex(ByteView(luid.data(), luid.size())) + ":" + root.to_hex() + ":" + std::string(peer_key);
}

// A cursor that was never set reads as 0. The lock is held to the end of the body, so no co_await
// may be put below it.
rt::Task<uint64_t> MemoryCursorStore::cursor_get(Bytes luid, Hash root, std::string peer_key) {
  const std::string k = cursor_key(luid, root, peer_key);
  std::lock_guard<std::mutex> l(mu_);
  auto it = cursors_.find(k);
  co_return it == cursors_.end() ? 0 : it->second;
}

// Stores the value as given, even one lower than before; keeping cursors moving forward is up to
// the caller.
rt::Task<void> MemoryCursorStore::cursor_set(Bytes luid, Hash root, std::string peer_key, uint64_t value) {
  std::string k = cursor_key(luid, root, peer_key);
  std::lock_guard<std::mutex> l(mu_);
  cursors_[std::move(k)] = value;
  co_return;
}

rt::Task<void> MemoryCursorStore::cursor_flush() { co_return; }

// ---- peers ----

std::shared_ptr<const PeerContext> peer_context_new(std::shared_ptr<RpcClient> client, const Peer &peer,
                                                    LinkBytesIn link_bytes_in) {
  PeerContext context{peer_key(peer), peer.ruid, std::move(client), std::move(link_bytes_in)};
  return std::make_shared<const PeerContext>(std::move(context));
}

namespace {

using Shot = rt::detail::Oneshot<int>;

// What a reply rings: the shot the waiting task waits on now. Apart from the call, for the ring
// runs under the client's pending lock and may outlive the waiter; owning the call there would
// drop it there, which takes that same lock.
struct Bell {
  std::mutex mu;
  std::shared_ptr<Shot> shot;

  // The shot is copied under the lock and set outside it, since the waiter this wakes may lock
  // `mu` to put in its next shot. With no shot in place the ring does nothing, and reply_by finds
  // the reply through take().
  void ring() {
    std::shared_ptr<Shot> s;
    {
      std::lock_guard<std::mutex> l(mu);
      s = shot;
    }
    if (s) s->set(0);
  }
};

// A call whose task waits for its reply or a time, whichever comes first, holding no thread.
struct WaitedCall {
  std::shared_ptr<Bell> bell = std::make_shared<Bell>();
  // Filled by start_waited before it hands the call out; reply_by uses it unchecked.
  std::optional<PendingCall> call;
};

// The callback owns only the bell. It may ring before the call is stored below, which is harmless
// because no shot is in place yet.
Result<std::shared_ptr<WaitedCall>, SdkError> start_waited(RpcClient &client, std::string_view op, CborItem &args) {
  auto w = std::make_shared<WaitedCall>();
  auto call = rpc_start_call(client, op, args, [bell = w->bell] { bell->ring(); });
  if (!call) return fail(std::move(call).error());
  w->call.emplace(std::move(*call));
  return w;
}

// Has its own share of the shot, because the wait may be long over when the time comes.
rt::Task<void> ring_at(std::shared_ptr<Shot> shot, std::chrono::steady_clock::time_point at) {
  co_await rt::sleep_until(at);
  shot->set(1);
}

// The call's reply once it comes, or nothing once `until` came first.
rt::Task<std::optional<Result<CborItem, SdkError>>> reply_by(std::shared_ptr<WaitedCall> w,
                                                              std::chrono::steady_clock::time_point until) {
  // A ring is only a hint to look again: each pass decides by take() and the clock, not by the
  // value the shot carried. take() comes before the clock, so a reply that is already there wins
  // even when `until` has passed.
  for (;;) {
    if (auto r = w->call->take()) co_return r;
    if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    auto shot = std::make_shared<Shot>();
    {
      std::lock_guard<std::mutex> l(w->bell->mu);
      w->bell->shot = shot;
    }
    // A reply that came before the shot was in place rang nothing.
    if (auto r = w->call->take()) co_return r;
    rt::Runtime::here().spawn(ring_at(shot, until));
    (void)co_await shot->wait(shot);
  }
}

}  // namespace

// An empty result means only that the limit passed. A call that could not be started comes back as
// an error inside the optional.
rt::Task<std::optional<Result<CborItem, SdkError>>> call_within(std::shared_ptr<RpcClient> client, std::string op,
                                                                CborItem args, std::chrono::milliseconds limit) {
  auto w = start_waited(*client, op, args);
  if (!w) co_return Result<CborItem, SdkError>(fail(std::move(w).error()));
  co_return co_await reply_by(*w, std::chrono::steady_clock::now() + limit);
}

rt::Task<Result<CborItem, std::string>> peer_context_call(std::shared_ptr<const PeerContext> context, std::string op,
                                                          CborItem args) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<std::atomic<int>> calls = context->calls;
  // fetch_add returns the count before this call, so a value at the limit means the places are all
  // taken, and the one just added has to be given back.
  if (calls->fetch_add(1) >= MAX_CALLS_PER_PEER) {
    calls->fetch_sub(1);
    co_return fail(std::string("too many calls waiting on the peer"));
  }
  // Gives the place back on each way out, including when the task is destroyed while it waits.
  struct Leave {
    std::shared_ptr<std::atomic<int>> calls;
    ~Leave() { calls->fetch_sub(1); }
  } leave{calls};
  auto started = start_waited(*context->client, op, args);
  if (!started) co_return fail(started.error().display());
  std::shared_ptr<WaitedCall> w = std::move(*started);
  const auto start = Clock::now();
  // The link's bytes are first read one window before the call's time is up, so that a silent
  // peer's call is given up when that time is.
  auto look = start + RPC_CALL_TIMEOUT - CALL_PROGRESS_WINDOW;
  std::optional<uint32_t> seen;
  // The first look only records the link's byte count; from the second on, the call lives as long
  // as enough bytes came in since the look before. Were the timeout 30 s and the window 10 s,
  // looks would fall at about 20, 30 and 40 s, and a silent peer would be given up at 30.
  for (int looks = 1;; ++looks) {
    auto reply = co_await reply_by(w, look);
    if (reply) {
      if (!*reply) co_return fail(reply->error().display());
      co_return std::move(**reply);
    }
    std::optional<uint32_t> now_in;
    // Past CALL_LIFE_MOST the count is no longer read, so `moving` turns false and the call ends
    // however busy the link is. A context without link_bytes_in ends at the second look in the
    // same way.
    if (context->link_bytes_in && Clock::now() - start < CALL_LIFE_MOST) now_in = co_await context->link_bytes_in();
    // The difference is taken in 32 bits so that a counter that wrapped still works: from
    // 4294967290 to 10 it is 16.
    const bool moving = now_in && seen && static_cast<uint32_t>(*now_in - *seen) >= CALL_PROGRESS_BYTES;
    if (looks >= 2 && !moving)
      co_return fail(SdkError::timeout(std::chrono::duration_cast<std::chrono::milliseconds>(RPC_CALL_TIMEOUT)).display());
    seen = now_in;
    look = Clock::now() + CALL_PROGRESS_WINDOW;
  }
}

std::optional<Peer> SessionPeers::find(uint64_t session) {
  std::lock_guard<std::mutex> l(mu);
  auto it = peers.find(session);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

// ---- method admission ----

std::string contact_key(const Peer &peer) { return hex_encode(peer.luid) + ">" + hex_encode(peer.ruid); }

// Gives back what admission counted: one place, of the kind it was taken as, and the bytes.
RequestHold::~RequestHold() {
  if (gates_) gates_->release(contact_, refusal_ ? 0 : 1, bytes_, refusal_ ? 1 : 0);
}

// Counts a request against its contact, or returns null when the contact is at a limit. The byte
// test looks at what is held already, not at the newcomer: with a limit of 100 and 99 held, a
// request of 50 is taken and brings it to 149, and the next one is refused.
std::shared_ptr<RequestHold> ContactGates::admit(const std::shared_ptr<ContactGates> &gates, const std::string &contact,
                                                 size_t bytes) {
  {
    std::lock_guard<std::mutex> l(gates->mu_);
    Gate &g = gates->gates_[contact];
    if (g.requests >= MAX_REQUESTS_HELD_PER_CONTACT || g.bytes >= MAX_BYTES_HELD_PER_CONTACT) {
      // The lookup above may just have created this gate; without the erase, a refused contact
      // could leave an empty entry behind.
      if (g.idle()) gates->gates_.erase(contact);
      return nullptr;
    }
    ++g.requests;
    g.bytes += bytes;
  }
  return std::make_shared<RequestHold>(gates, contact, bytes);
}

// Refusals have their own count, so a contact whose request places are full can still be answered
// with one. Their bytes go into the same sum as the requests' bytes.
std::shared_ptr<RequestHold> ContactGates::admit_refusal(const std::shared_ptr<ContactGates> &gates,
                                                         const std::string &contact, size_t bytes) {
  {
    std::lock_guard<std::mutex> l(gates->mu_);
    Gate &g = gates->gates_[contact];
    if (g.refusals >= MAX_REFUSALS_HELD_PER_CONTACT || g.bytes >= MAX_BYTES_HELD_PER_CONTACT) {
      if (g.idle()) gates->gates_.erase(contact);
      return nullptr;
    }
    ++g.refusals;
    g.bytes += bytes;
  }
  return std::make_shared<RequestHold>(gates, contact, bytes, true);
}

// Returns its bytes when the last share goes. Copying is off so they are returned once, and the
// weak link lets a charge outlive the gates, in which case there is nothing to return to.
struct ContactGates::Charge {
  Charge(std::weak_ptr<ContactGates> g, std::string c, size_t n) : gates(std::move(g)), contact(std::move(c)), bytes(n) {}
  Charge(const Charge &) = delete;
  Charge &operator=(const Charge &) = delete;
  std::weak_ptr<ContactGates> gates;
  std::string contact;
  size_t bytes;
  ~Charge() {
    if (auto live = gates.lock()) live->release(contact, 0, bytes);
  }
};

// With only_below false the bytes are counted even past the limit, which suits an answer to a
// request already admitted; later admissions then wait for the sum to fall. With it true, a
// contact at the limit gets null.
std::shared_ptr<const void> ContactGates::charge(const std::shared_ptr<ContactGates> &gates,
                                                 const std::string &contact, size_t bytes, bool only_below) {
  {
    std::lock_guard<std::mutex> l(gates->mu_);
    Gate &g = gates->gates_[contact];
    if (only_below && g.bytes >= MAX_BYTES_HELD_PER_CONTACT) {
      if (g.idle()) gates->gates_.erase(contact);
      return nullptr;
    }
    g.bytes += bytes;
  }
  return std::make_shared<const Charge>(gates, contact, bytes);
}

// The min keeps the unsigned counts from wrapping below zero. An idle gate is erased, so the map
// holds only contacts with something going on.
void ContactGates::release(const std::string &contact, size_t requests, size_t bytes, size_t refusals) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = gates_.find(contact);
  if (it == gates_.end()) return;
  Gate &g = it->second;
  g.requests -= std::min(g.requests, requests);
  g.refusals -= std::min(g.refusals, refusals);
  g.bytes -= std::min(g.bytes, bytes);
  if (g.idle()) gates_.erase(it);
}

rt::Task<ContactGates::Ticket> ContactGates::enter(std::shared_ptr<ContactGates> gates, std::string contact) {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard<std::mutex> l(gates->mu_);
    Gate &g = gates->gates_[contact];
    // A newcomer also queues when a place is free but others wait, so that it cannot overtake
    // them.
    if (g.running < MAX_METHOD_TASKS_PER_CONTACT && g.waiting.empty()) {
      ++g.running;
    } else {
      wake = std::make_shared<Wake>();
      g.waiting.push_back(wake);
    }
  }
  // A place freed by a leaving task passes straight to the first waiter.
  if (wake) (void)co_await wake->wait(wake);
  co_return Ticket(std::move(gates), std::move(contact));
}

// With a waiter in line the place changes hands and `running` stays the same; it drops only when
// nobody waits. With two waiting, two leaves keep the count and the third lowers it.
void ContactGates::leave(const std::string &contact) {
  std::shared_ptr<Wake> next;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = gates_.find(contact);
    if (it == gates_.end()) return;
    Gate &g = it->second;
    if (!g.waiting.empty()) {
      next = std::move(g.waiting.front());
      g.waiting.pop_front();
    } else {
      --g.running;
      if (g.idle()) gates_.erase(it);
    }
  }
  // Woken outside the lock, as the task that resumes may turn to the gates again at once.
  if (next) next->set(0);
}

bool ContactGates::over_bytes(const std::string &contact) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = gates_.find(contact);
  return it != gates_.end() && it->second.bytes >= MAX_BYTES_HELD_PER_CONTACT;
}

// True when admit and admit_refusal would both return null at this moment: the bytes alone are
// enough for that, otherwise both counts must be full.
bool ContactGates::refusing_all(const std::string &contact) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = gates_.find(contact);
  if (it == gates_.end()) return false;
  const Gate &g = it->second;
  return g.bytes >= MAX_BYTES_HELD_PER_CONTACT ||
         (g.requests >= MAX_REQUESTS_HELD_PER_CONTACT && g.refusals >= MAX_REFUSALS_HELD_PER_CONTACT);
}

int ContactGates::running(const std::string &contact) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = gates_.find(contact);
  return it == gates_.end() ? 0 : it->second.running;
}

// Counts admitted requests only; refusals are left out, though their bytes are part of held_bytes.
size_t ContactGates::held(const std::string &contact) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = gates_.find(contact);
  return it == gates_.end() ? 0 : it->second.requests;
}

size_t ContactGates::held_bytes(const std::string &contact) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = gates_.find(contact);
  return it == gates_.end() ? 0 : it->second.bytes;
}

// ---- starts made again ----

namespace {

// The reference points into the record, so use it only while peers_mu keeps that record in place.
StartRetry &retry_of(SyncPeer &record, SyncStart what) {
  return what == SyncStart::Pull ? record.pull_retry : record.watch_retry;
}
const StartRetry &retry_of(const SyncPeer &record, SyncStart what) {
  return what == SyncStart::Pull ? record.pull_retry : record.watch_retry;
}

}  // namespace

// Records how a start went and plans the next try after a failure. `retries` and the record's
// `due` have to change together, because an entry is found again by its exact time, key and kind.
void note_start(SyncProtocol &sync, const std::string &key, const RpcClient *client, SyncStart what, bool ok) {
  std::lock_guard<std::mutex> l(sync.peers_mu);
  auto it = sync.peers.find(key);
  // An outcome from a client the record no longer uses says nothing about the present link and is
  // dropped.
  if (it == sync.peers.end() || !it->second.context || it->second.context->client.get() != client) return;
  StartRetry &r = retry_of(it->second, what);
  if (ok) {
    if (r.due) sync.retries.erase({*r.due, key, what});
    r = StartRetry{};
    return;
  }
  // A try is already planned; a second failure before it neither moves it nor doubles the wait.
  if (r.due) return;
  // The wait doubles up to the cap: a first wait of 1 s and a cap of 5 s would give 1, 2, 4, 5, 5.
  // A success sets it back to zero, so the next failure starts from the first wait again.
  r.wait = r.wait.count() == 0 ? SYNC_RETRY_FIRST : std::min(r.wait * 2, SYNC_RETRY_MOST);
  r.due = std::chrono::steady_clock::now() + r.wait;
  sync.retries.emplace(*r.due, key, what);
  sync_log("[sync] " + std::string(what == SyncStart::Pull ? "pull from " : "watch of ") + short_peer_key(key) +
           " failed; again in " + std::to_string(r.wait.count()) + " ms");
}

std::vector<DueStart> take_due_starts(SyncProtocol &sync, std::chrono::steady_clock::time_point now) {
  std::vector<DueStart> out;
  std::lock_guard<std::mutex> l(sync.peers_mu);
  while (!sync.retries.empty() && std::get<0>(*sync.retries.begin()) <= now) {
    // Elements of a set are const, so the node is extracted to let the key be moved out instead of
    // copied.
    auto [due, key, what] = std::move(sync.retries.extract(sync.retries.begin()).value());
    auto it = sync.peers.find(key);
    // An entry whose record is gone, or whose record now names another time, is stale and is
    // dropped here.
    if (it == sync.peers.end() || retry_of(it->second, what).due != due) continue;
    // Clearing `due` lets the next failure plan a new try, while `wait` is kept so that it goes on
    // doubling.
    retry_of(it->second, what).due.reset();
    // The client goes out as a bare pointer that owns nothing; it is null when the record has no
    // context.
    out.push_back(DueStart{std::move(key), what, it->second.context ? it->second.context->client.get() : nullptr});
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> next_start_due(SyncProtocol &sync) {
  std::lock_guard<std::mutex> l(sync.peers_mu);
  if (sync.retries.empty()) return std::nullopt;
  return std::get<0>(*sync.retries.begin());
}

// Takes no lock itself, yet changes `retries`, which the functions above guard with peers_mu, so
// the caller must hold that mutex. The record's own `due` is left as it was.
void drop_due_starts(SyncProtocol &sync, const std::string &key, const SyncPeer &record) {
  for (SyncStart what : {SyncStart::Pull, SyncStart::Watch})
    if (const StartRetry &r = retry_of(record, what); r.due) sync.retries.erase({*r.due, key, what});
}

std::shared_ptr<SyncProtocol> sync_protocol_new(DocumentStore store, const SyncHooks &hooks) {
  auto sync = std::make_shared<SyncProtocol>(std::move(store));
  // Without a runtime in the hooks, the one this call runs on is kept for the protocol's tasks.
  sync->runtime = hooks.runtime != nullptr ? hooks.runtime : &rt::Runtime::here();
  sync->roots = hooks.roots;
  sync->cursors = hooks.cursors ? hooks.cursors : std::make_shared<MemoryCursorStore>();
  sync->after_pull = hooks.after_pull;
  // The store belongs to the protocol, so a listener owning the protocol would form a ring that is
  // never freed. Once the protocol is gone, the listener does nothing.
  std::weak_ptr<SyncProtocol> weak = sync;
  sync->store.add_change_listener([weak](const std::vector<Hash> &roots) {
    if (auto live = weak.lock()) release_waiting(std::move(live), roots);
  });
  return sync;
}

}  // namespace vorn
