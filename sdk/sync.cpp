// Document sync between peers: serving discover, find and pull from the store in replies a
// frame can carry, pulling what is new from a peer in passes, and ingesting pulled edits.
#include "sdk/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "document-store/engine/store_sync.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/operators.hpp"

namespace vorn {

namespace {

enum class Method : uint8_t { Discover, Find, Pull };

struct ArgError {
  int64_t code;
  std::string msg;
};

// A since or limit: an integer from 0 to 2^64-1, else none.
std::optional<uint64_t> u64_of(const CborItem &v) {
  if (!v.is_integer()) return std::nullopt;
  const Int128 i = v.as_integer();
  if (i < 0 || i > static_cast<Int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(i);
}

uint64_t since_at(const CborItem &args, size_t i) {
  if (!args.is_array() || args.as_array().size() <= i) return 0;
  return u64_of(args.as_array()[i]).value_or(0);
}

std::string hex_prefix(const Bytes &b, size_t bytes) {
  return to_hex(ByteView(b.data(), std::min(b.size(), bytes)));
}

// A change the store lets a shared document take fits in a reply beside its hash, times and
// signatures.
static_assert(MAX_SHARED_CHANGE_BYTES + 8 * 1024 <= MAX_SYNC_REPLY_BYTES);

// The reply array, stopped before it would pass MAX_SYNC_REPLY_BYTES at a change of
// receivedAt, so a puller whose mark reaches the last one sent misses none with the same
// value. An edit that could never fit is left out with one line: it would block all after it.
CborItem capped_reply(const std::vector<LogEntry> &entries) {
  constexpr size_t ARRAY_HEAD = 9;
  CborArray out;
  std::vector<int64_t> received;
  size_t total = ARRAY_HEAD;
  for (const LogEntry &entry : entries) {
    std::vector<SignedEdit> one{clone_log_entry(entry)};
    CborItem wrapped = serialize_signed_edit(one);
    if (!wrapped.is_array() || wrapped.as_array().size() != 1) continue;
    CborItem item = std::move(wrapped.as_array()[0]);
    const size_t n = encode_cbor(item).size();
    if (ARRAY_HEAD + n > MAX_SYNC_REPLY_BYTES) {
      std::fprintf(stderr, "[sync] edit %s of %zu bytes is over the reply limit; not sent\n",
                   entry.hash.to_hex().substr(0, 12).c_str(), n);
      continue;
    }
    if (total + n > MAX_SYNC_REPLY_BYTES) {
      size_t keep = out.size();
      while (keep > 0 && received[keep - 1] == entry.received_at) --keep;
      if (keep > 0) out.resize(keep);
      break;
    }
    total += n;
    out.push_back(std::move(item));
    received.push_back(entry.received_at);
  }
  return CborItem::array(std::move(out));
}

// The arguments of find and pull, or the error the method answers.
struct FindArgs {
  std::string type;
  Bytes uid;
  uint64_t since = 0;
};
Result<FindArgs, ArgError> find_args(const CborItem &args) {
  if (!args.is_array()) return fail(ArgError{400, "args must be array"});
  const CborArray &a = args.as_array();
  if (a.empty() || !a[0].is_text()) return fail(ArgError{400, "expected [type: string, uid: bytes, since?]"});
  if (a.size() < 2 || !a[1].is_bytes()) return fail(ArgError{400, "expected [type, uid: bytes, since?]"});
  return FindArgs{a[0].as_text(), a[1].as_bytes(), since_at(args, 2)};
}

struct PullArgs {
  Hash root;
  uint64_t since = 0;
  PullFilter filter;
};
Result<PullArgs, ArgError> pull_args(const CborItem &args) {
  if (!args.is_array()) return fail(ArgError{400, "args must be array"});
  const CborArray &a = args.as_array();
  std::optional<Hash> root;
  if (!a.empty() && a[0].is_bytes()) root = Hash::from_bytes(ByteView(a[0].as_bytes().data(), a[0].as_bytes().size()));
  if (!root) return fail(ArgError{400, "expected [root: 32 bytes, since?, opts?]"});
  PullArgs out{*root, since_at(args, 1), {}};
  if (a.size() > 2 && a[2].is_map())
    for (const auto &[k, v] : a[2].as_map()) {
      if (!k.is_text()) continue;
      if (k.as_text() == "limit" && v.is_integer()) out.filter.limit = u64_of(v);
      if (k.as_text() == "type" && v.is_text()) out.filter.type = v.as_text();
    }
  return out;
}

rt::Task<void> serve(std::shared_ptr<SyncProtocol> sync, std::shared_ptr<SessionPeers> sessions, Method method,
                     Request request, RequestContext ctx) {
  const auto peer = sessions->find(request.session);
  if (!peer) {
    if (method == Method::Discover)
      std::fprintf(stderr, "[sync] discover: unknown session %llu\n",
                   static_cast<unsigned long long>(request.session));
    respond_error(ctx, 403, "unknown session");
    co_return;
  }
  // Read before the wait: a request waiting for its turn keeps only what it asks for.
  uint64_t since = 0;
  std::optional<FindArgs> find;
  std::optional<PullArgs> pull;
  switch (method) {
    case Method::Discover: since = since_at(request.args, 0); break;
    case Method::Find: {
      auto a = find_args(request.args);
      if (!a) {
        respond_error(ctx, a.error().code, a.error().msg);
        co_return;
      }
      find = std::move(*a);
      break;
    }
    case Method::Pull: {
      auto a = pull_args(request.args);
      if (!a) {
        respond_error(ctx, a.error().code, a.error().msg);
        co_return;
      }
      pull = std::move(*a);
      break;
    }
  }
  request.args = CborItem::array();
  const std::string contact = contact_key(*peer);
  auto ticket = co_await ContactGates::enter(sync->gates, contact);
  // Her answers not yet sent are as much as she may have waiting: this one waits on her side.
  if (sync->gates->over_bytes(contact)) {
    respond_error(ctx, CONTACT_BUSY_CODE, CONTACT_BUSY_TEXT);
    co_return;
  }
  const SyncRequester who{peer->ruid, peer->luid};
  Result<std::vector<LogEntry>, StoreError> found = std::vector<LogEntry>{};
  std::string line;
  switch (method) {
    case Method::Discover: {
      found = co_await discover_edits(sync->store, who, since, MAX_SYNC_REPLY_BYTES, MAX_DISCOVER_REPLY_CHANGES);
      const size_t n = found ? found->size() : 0;
      line = "[sync] discover from " + hex_prefix(peer->ruid, 8) + " since=" + std::to_string(since) + " \u2192 " +
             std::to_string(n) + " items";
      break;
    }
    case Method::Find:
      found = co_await find_edits(sync->store, who, std::move(find->type), std::move(find->uid), find->since);
      break;
    case Method::Pull:
      found = co_await pull_edits(sync->store, who, pull->root, pull->since, pull->filter);
      if (found && !found->empty())
        line = "[sync] pull root=" + pull->root.to_hex().substr(0, 12) + " since=" + std::to_string(pull->since) +
               " \u2192 " + std::to_string(found->size()) + " items";
      break;
  }
  // A store failure answers as an empty result: the puller's marks stay and it asks again.
  if (!found) found = std::vector<LogEntry>{};
  if (!line.empty()) sync_log(line);
  respond_ok(ctx, capped_reply(*found));
}

MethodHandler method_handler(std::shared_ptr<SyncProtocol> sync, std::shared_ptr<SessionPeers> sessions,
                             Method method) {
  return [sync, sessions, method](Request request, RequestContext ctx) {
    sync->runtime->spawn(serve(sync, sessions, method, std::move(request), std::move(ctx)));
  };
}

// ---- pulling ----

// The peer's time of an edit, as marks count it.
uint64_t mark_of(const SignedEdit &e) { return e.received_at.value_or(e.time); }

struct PassState {
  Bytes luid;
  std::shared_ptr<const PeerContext> context;
  uint64_t last_discover = 0;
  bool changed = false;
  // Changes the store failed to take in this pass, and the first failure's words: while a
  // core is down every one fails alike, so the pass says so once.
  size_t failed = 0;
  std::string first_failure;
  size_t let_go = 0;  // changes that would wait, with no room left for their authors
  bool unanswered = false;  // a call to the peer failed after its tries: the pass is to be made again
};

std::optional<PassState> pass_start(SyncProtocol &sync, const std::string &key) {
  std::lock_guard<std::mutex> l(sync.peers_mu);
  auto it = sync.peers.find(key);
  if (it == sync.peers.end()) return std::nullopt;
  return PassState{it->second.luid, it->second.context, it->second.last_discover, false, 0, {}, 0, false};
}

// Takes a reply's edits in and keeps what the pass reports of them.
rt::Task<std::vector<Pulled>> take_for_pass(std::shared_ptr<SyncProtocol> sync, PassState *pass,
                                            std::vector<SignedEdit> edits) {
  auto got = co_await take_pulled_edits(std::move(sync), std::move(edits), pass->luid);
  for (const Pulled &p : got) {
    if (p.kind == PulledEdit::Applied) pass->changed = true;
    if (p.kind != PulledEdit::Failed) continue;
    if (pass->failed++ == 0) pass->first_failure = p.refusal;
  }
  co_return got;
}

// A call to the peer, tried again after a short wait while it fails: a reply that timed out
// under load, or a link that drops for a moment, would otherwise end the pass halfway.
rt::Task<Result<CborItem, std::string>> call_retrying(const PassState &pass, const char *op, CborItem args) {
  constexpr int kTries = 3;
  Result<CborItem, std::string> reply = fail(std::string("not called"));
  for (int t = 0; t < kTries; ++t) {
    if (t > 0) co_await rt::sleep_for(std::chrono::milliseconds(150 << t));
    reply = co_await peer_context_call(pass.context, op, args);
    if (reply) break;
  }
  co_return reply;
}

// Whether an edit counts as stored here for the marks.
bool stored(PulledEdit got) { return got == PulledEdit::Applied || got == PulledEdit::Held; }

// Replies of one run of calls (a discover, or the pulls of one root) that brought no change
// the run had not met and that is stored here or kept waiting. A peer walks its log forward,
// so each of its replies brings changes the run has not met; one that answers the same changes
// again, or bytes that are no change, with times that move the mark ever so little, would
// otherwise keep the pass going for as long as it likes. Past this many the run ends.
constexpr int MAX_IDLE_REPLIES = 4;

struct RunNews {
  std::unordered_set<Hash> met;
  int idle = 0;
  // Notes a reply's edits and which of them count; false once the run is to end.
  bool goes_on(const std::vector<Hash> &hashes, const std::vector<bool> &counts) {
    bool news = false;
    for (size_t i = 0; i < hashes.size(); ++i)
      if (met.insert(hashes[i]).second && counts[i]) news = true;
    return news || ++idle <= MAX_IDLE_REPLIES;
  }
};

std::vector<Hash> hashes_of(const std::vector<SignedEdit> &edits) {
  std::vector<Hash> out;
  out.reserve(edits.size());
  for (const SignedEdit &e : edits) out.push_back(e.hash);
  return out;
}

void idle_run_ends(const char *what, const PassState &pass) {
  std::fprintf(stderr, "[sync] %s from %s: %d replies brought nothing new; the pass ends\n", what,
               short_peer_key(pass.context ? pass.context->key : std::string()).c_str(), MAX_IDLE_REPLIES + 1);
}

// Pull rounds of one root from `since`, as long as each reply moves the mark on and brings
// something new; only edits stored here, now or before, move it. With a cursor key the root's
// cursor follows the mark. False when a call was not answered.
rt::Task<bool> pull_root(std::shared_ptr<SyncProtocol> sync, const std::string *cursor_key, PassState *pass,
                         Hash root, uint64_t since) {
  const std::string short_root = root.to_hex().substr(0, 12);
  RunNews run;
  for (;;) {
    CborArray args{CborItem::bytes(root.to_bytes()), CborItem::integer(since)};
    auto reply = co_await call_retrying(*pass, "document.pull", CborItem::array(std::move(args)));
    if (!reply) {
      std::fprintf(stderr, "[sync] pull %s failed: %s\n", short_root.c_str(), reply.error().c_str());
      pass->unanswered = true;
      co_return false;
    }
    auto edits = deserialize_signed_edit(*reply);
    if (!edits) {
      std::fprintf(stderr, "[sync] pull %s decode failed: %s\n", short_root.c_str(), edits.error().c_str());
      co_return false;
    }
    uint64_t mark = since;
    std::vector<uint64_t> times;
    for (const auto &e : *edits) times.push_back(mark_of(e));
    const std::vector<Hash> hashes = hashes_of(*edits);
    const auto got = co_await take_for_pass(sync, pass, std::move(*edits));
    std::vector<bool> counts(got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      counts[i] = stored(got[i].kind);
      if (counts[i]) mark = std::max(mark, times[i]);
    }
    if (mark <= since) co_return true;
    if (cursor_key) co_await sync->cursors->cursor_set(pass->luid, root, *cursor_key, mark);
    if (!run.goes_on(hashes, counts)) {
      idle_run_ends("pull", *pass);
      co_return true;
    }
    since = mark;
  }
}

// Whether the edit continues a change this store does not hold: changes of its root received
// while it was not shared with this side lie before the mark, and no discover brings them.
rt::Task<bool> follows_gap(const SyncProtocol &sync, const SignedEdit &e) {
  auto doc = document_from_cbor(ByteView(e.data.data(), e.data.size()));
  if (!doc) co_return false;
  const auto prev = doc_prev(*doc);
  if (!prev || *prev == doc_root(*doc)) co_return false;
  auto logged = co_await sync.store.persistence()->get_log_entry(*prev);
  co_return logged && !*logged;
}

// Whether the edit changes whom its document is shared with. The peer's changes of the root
// made while it was not shared with this side lie before the mark; the change that shares it
// again may be one this side made or holds already, following nothing it lacks.
bool changes_sharing(const SignedEdit &e) {
  auto doc = document_from_cbor(ByteView(e.data.data(), e.data.size()));
  if (!doc || !doc_prev(*doc)) return false;
  const CborItem *operators = get_field(*doc, "update");
  if (operators == nullptr) return false;
  auto update = parse_update(*operators);
  if (!update) return false;
  const auto share = [](const std::string &path) {
    return path.starts_with(keys::SHARE) && (path.size() == keys::SHARE.size() || path[keys::SHARE.size()] == '.');
  };
  const auto any_share = [&share](const auto &paths) {
    return std::any_of(paths.begin(), paths.end(), [&share](const auto &p) { return share(p.first); });
  };
  return std::any_of(update->unset.begin(), update->unset.end(), share) || any_share(update->set) ||
         any_share(update->inc) || any_share(update->push) || any_share(update->pull) ||
         any_share(update->pull_all) || any_share(update->add_to_set);
}

// The root whose history a refused edit may wait for: an edit's own root (the change it
// follows, or the deletion a restore undoes), a child's parent; none for a genesis without one.
std::optional<Hash> depends_on(const SignedEdit &e) {
  auto doc = document_from_cbor(ByteView(e.data.data(), e.data.size()));
  if (!doc) return std::nullopt;
  if (!doc_prev(*doc)) return doc_parent(*doc);
  auto root = edit_root(ByteView(e.data.data(), e.data.size()));
  if (!root) return std::nullopt;
  return *root;
}

// The author whose share of the waiting pool a change takes: the identity that signed it (the
// store checked the signature before it judged the change), else the peer it came from.
Bytes author_of(const SignedEdit &e, const Bytes &peer) {
  if (e.signed_ && !e.signed_->empty()) return e.signed_->front().uid;
  return peer;
}

int64_t wall_now() { return static_cast<int64_t>(std::min<uint64_t>(now_millis(), INT64_MAX)); }

// What may release a change the store refused over where it stands now: this clock reaching
// its time when it is stamped too far ahead, else a change of the root it depends on.
void set_cause(WaitingChange &w) {
  w.cause.reset();
  w.due.reset();
  if (auto doc = document_from_cbor(ByteView(w.edit.data.data(), w.edit.data.size()))) {
    const auto t = doc_time(*doc);
    if (t && *t <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(*t) - wall_now() > MAX_CHANGE_AHEAD_MS) {
      w.due = static_cast<int64_t>(*t) - MAX_CHANGE_AHEAD_MS;
      return;
    }
  }
  w.cause = depends_on(w.edit);
}

void schedule_offer(std::shared_ptr<SyncProtocol> sync);
void arm_timer(const std::shared_ptr<SyncProtocol> &sync);

void expire_waiting(SyncProtocol &sync) {
  if (const size_t n = sync.waiting.expire(WaitingPool::Clock::now()); n > 0)
    std::fprintf(stderr, "[sync] %zu waiting changes let go: their cause did not clear in time\n", n);
}

// Keeps a change the store refused only over where it stands now, unless its author's share is
// full. One whose cause may have cleared while the store judged it (a change of a root came
// meanwhile) is offered again at once instead.
WaitingPool::Kept keep_waiting(const std::shared_ptr<SyncProtocol> &sync, WaitingChange w, uint64_t releases_before) {
  set_cause(w);
  if (!w.cause && !w.due) return WaitingPool::Kept::ShareFull;
  std::lock_guard<std::mutex> l(sync->waiting_mu);
  expire_waiting(*sync);
  if (sync->waiting.holds(w.edit.hash)) return WaitingPool::Kept::Already;
  if (sync->releases != releases_before && w.cause) {
    sync->released.push_back(std::move(w));
    schedule_offer(sync);
    return WaitingPool::Kept::Yes;
  }
  const auto kept = sync->waiting.keep(std::move(w), WaitingPool::Clock::now());
  arm_timer(sync);
  return kept;
}

uint64_t releases_now(SyncProtocol &sync) {
  std::lock_guard<std::mutex> l(sync.waiting_mu);
  return sync.releases;
}

// Whether the edit changes a document whose creation waits here: it waits with it.
bool follows_waiting(SyncProtocol &sync, const SignedEdit &e) {
  auto root = edit_root(ByteView(e.data.data(), e.data.size()));
  if (!root || *root == e.hash) return false;
  std::lock_guard<std::mutex> l(sync.waiting_mu);
  return sync.waiting.holds(*root) || std::any_of(sync.released.begin(), sync.released.end(),
                                                  [&](const WaitingChange &w) { return w.edit.hash == *root; });
}

// Offers released changes to the store again, in the order they came, a run of one local
// identity's changes together (a child before its edits). Those it refuses again over where it
// stands are kept again; those it takes release what waits for them through the store. True
// when it took one.
rt::Task<bool> offer_changes(std::shared_ptr<SyncProtocol> sync, std::vector<WaitingChange> ready) {
  bool took = false;
  for (size_t at = 0; at < ready.size();) {
    size_t end = at;
    std::vector<SignedEdit> batch;
    while (end < ready.size() && ready[end].luid == ready[at].luid) batch.push_back(ready[end++].edit);
    const uint64_t before = releases_now(*sync);
    const auto got = co_await take_pulled_edits(sync, std::move(batch), ready[at].luid);
    for (size_t i = 0; i < got.size(); ++i) {
      WaitingChange &w = ready[at + i];
      const PulledEdit kind = got[i].kind;
      took = took || kind == PulledEdit::Applied;
      const bool refused = kind == PulledEdit::Refused || kind == PulledEdit::Unrooted;
      if (kind == PulledEdit::Failed || (refused && (got[i].waits || follows_waiting(*sync, w.edit))))
        (void)keep_waiting(sync, std::move(w), before);
    }
    at = end;
  }
  co_return took;
}

// Offers whatever was released until none is left; one offer at a time.
rt::Task<bool> offer_released(std::shared_ptr<SyncProtocol> sync) {
  auto guard = co_await sync->offering.lock();
  bool took = false;
  for (;;) {
    std::vector<WaitingChange> ready;
    {
      std::lock_guard<std::mutex> l(sync->waiting_mu);
      ready.swap(sync->released);
      if (ready.empty()) {
        sync->offer_scheduled = false;
        break;
      }
    }
    if (co_await offer_changes(sync, std::move(ready))) took = true;
  }
  co_return took;
}

rt::Task<void> offer_task(std::shared_ptr<SyncProtocol> sync) { (void)co_await offer_released(std::move(sync)); }

// Under waiting_mu: a task offers what was released, unless one is on its way.
void schedule_offer(std::shared_ptr<SyncProtocol> sync) {
  if (sync->released.empty() || sync->offer_scheduled) return;
  sync->offer_scheduled = true;
  rt::Runtime *runtime = sync->runtime;
  runtime->spawn(offer_task(std::move(sync)));
}

// Wakes when this clock reaches `due` (looking again at least each minute, as a wall clock may
// be set meanwhile) and releases the changes held for their time by then; a timer armed for an
// earlier time replaces it.
rt::Task<void> timer_task(std::weak_ptr<SyncProtocol> weak, int64_t due) {
  for (;;) {
    const int64_t left = due - wall_now();
    if (left > 0) co_await rt::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 60'000)));
    auto sync = weak.lock();
    if (!sync) co_return;
    std::lock_guard<std::mutex> l(sync->waiting_mu);
    if (sync->timer_due != due) co_return;
    if (wall_now() < due) continue;
    sync->timer_due.reset();
    for (WaitingChange &w : sync->waiting.release_due(wall_now())) sync->released.push_back(std::move(w));
    schedule_offer(sync);
    arm_timer(sync);
    co_return;
  }
}

// Under waiting_mu: a timer waits for the earliest time a kept change waits for.
void arm_timer(const std::shared_ptr<SyncProtocol> &sync) {
  const auto next = sync->waiting.next_due();
  if (!next || (sync->timer_due && *sync->timer_due <= *next)) return;
  sync->timer_due = *next;
  sync->runtime->spawn(timer_task(sync, *next));
}

// Discover rounds: each asks since the mark the last one reached, while replies raise it and
// bring something new. An edit refused because its root is not held here (a document shared
// after this mark passed its creation), one that follows a change not held here, or one that
// changes whom the document is shared with makes the whole root come at once, and a refused
// edit is taken again. One still refused only over where this store stands now is kept to be
// offered again, and the mark moves on; the mark stops short of an edit that is still not
// stored for a reason a later pull may cure.
rt::Task<void> discover_phase(std::shared_ptr<SyncProtocol> sync, std::string key, PassState *pass) {
  uint64_t since = pass->last_discover;
  std::unordered_map<Hash, bool> fetched;  // root -> every call of its fetch answered
  RunNews run;
  for (;;) {
    CborArray args{CborItem::integer(since)};
    auto reply = co_await call_retrying(*pass, "document.discover", CborItem::array(std::move(args)));
    if (!reply) {
      std::fprintf(stderr, "[sync] discover failed: %s\n", reply.error().c_str());
      pass->unanswered = true;
      co_return;
    }
    auto edits = deserialize_signed_edit(*reply);
    if (!edits) {
      std::fprintf(stderr, "[sync] discover decode failed: %s\n", edits.error().c_str());
      co_return;
    }
    if (!edits->empty()) sync_log("[sync] discover returned " + std::to_string(edits->size()) + " items");
    uint64_t mark = since;
    bool held_back = false;
    const std::vector<Hash> hashes = hashes_of(*edits);
    std::vector<bool> counts(edits->size(), false);
    const uint64_t releases_before = releases_now(*sync);
    const auto taken = co_await take_for_pass(sync, pass, *edits);
    for (size_t i = 0; i < edits->size(); ++i) {
      SignedEdit &e = (*edits)[i];
      const uint64_t t = mark_of(e);
      Pulled got = taken[i];
      // The root whose whole history may complete what this side holds of the edit.
      std::optional<Hash> fetch;
      if (got.kind == PulledEdit::Refused) {
        fetch = depends_on(e);
      } else {
        bool gap = got.kind == PulledEdit::Unrooted;
        if (got.kind == PulledEdit::Applied) gap = co_await follows_gap(*sync, e);
        if (!gap && stored(got.kind)) gap = changes_sharing(e);
        if (gap)
          if (auto r = edit_root(ByteView(e.data.data(), e.data.size()))) fetch = *r;
      }
      if (fetch && !fetched.count(*fetch)) fetched[*fetch] = co_await pull_root(sync, nullptr, pass, *fetch, 0);
      const auto refused = [&got] { return got.kind == PulledEdit::Unrooted || got.kind == PulledEdit::Refused; };
      if (refused() && fetch) {
        std::vector<SignedEdit> again{e};
        got = std::move((co_await take_for_pass(sync, pass, std::move(again))).at(0));
      }
      const bool unanswered = fetch && !fetched[*fetch];
      const bool waits = refused() && !unanswered && (got.waits || follows_waiting(*sync, e));
      bool kept = false;
      if (waits) {
        WaitingChange w{e, pass->luid, author_of(e, pass->context ? pass->context->ruid : Bytes{}), {}, {}, {}};
        kept = keep_waiting(sync, std::move(w), releases_before) != WaitingPool::Kept::ShareFull;
        // With no room left in its author's share it is let go, as a refused one: it must not
        // hold back what comes after it.
        if (!kept) ++pass->let_go;
      }
      counts[i] = stored(got.kind) || kept;
      // A later pull cures a store failure or a root whose fetch went unanswered.
      const bool curable = got.kind == PulledEdit::Failed || unanswered;
      held_back = held_back || curable;
      if (held_back) continue;
      if (refused() && !waits)
        std::fprintf(stderr, "[sync] edit %s refused: %s\n", e.hash.to_hex().substr(0, 12).c_str(),
                     got.refusal.c_str());
      mark = std::max(mark, t);
    }
    if (mark <= since) co_return;
    {
      std::lock_guard<std::mutex> l(sync->peers_mu);
      auto it = sync->peers.find(key);
      if (it != sync->peers.end()) it->second.last_discover = mark;
    }
    if (held_back) co_return;
    if (!run.goes_on(hashes, counts)) {
      idle_run_ends("discover", *pass);
      co_return;
    }
    since = mark;
  }
}

// The root from its cursor.
rt::Task<void> root_phase(std::shared_ptr<SyncProtocol> sync, std::string key, PassState *pass, Hash root) {
  const uint64_t since = co_await sync->cursors->cursor_get(pass->luid, root, key);
  co_await pull_root(std::move(sync), &key, pass, root, since);
}

// The store places the changes still waiting for the ones they continue; what moved releases
// what waited for it here, offered at once. True when a document moved.
rt::Task<bool> place_waiting_changes(std::shared_ptr<SyncProtocol> sync) {
  auto moved = co_await sync->store.place_waiting();
  if (!moved) {
    std::fprintf(stderr, "[sync] placing waiting changes failed: %s\n", moved.error().to_string().c_str());
    co_return false;
  }
  if (moved->empty()) co_return false;
  release_waiting(sync, *moved);
  co_await offer_released(sync);
  co_return true;
}

rt::Task<void> pull_pass(std::shared_ptr<SyncProtocol> sync, std::string key) {
  auto pass = pass_start(*sync, key);
  if (!pass) co_return;
  sync_log("[sync] pull from " + short_peer_key(key) + " (last_discover=" + std::to_string(pass->last_discover) + ")");
  co_await discover_phase(sync, key, &*pass);
  const std::vector<Hash> roots = sync->roots ? sync->roots(pass->luid) : std::vector<Hash>{};
  for (const Hash &root : roots) co_await root_phase(sync, key, &*pass, root);
  // What this pass stored released what waited for it: offered before the pass ends.
  if (pass->changed && co_await offer_released(sync)) pass->changed = true;
  // Changes whose predecessors the peer did not send take their places now: it may never send
  // them (the document is no longer shared with this store).
  if (co_await place_waiting_changes(sync)) pass->changed = true;
  co_await sync->cursors->cursor_flush();
  if (pass->failed > 0)
    std::fprintf(stderr, "[sync] inject failed: %s (%zu changes in this pass)\n", pass->first_failure.c_str(),
                 pass->failed);
  if (pass->let_go > 0)
    std::fprintf(stderr, "[sync] %zu changes from %s let go: their authors' shares of the waiting pool are full\n",
                 pass->let_go, short_peer_key(key).c_str());
  if (sync->after_pull) sync->after_pull(pass->changed);
  // What a call or the store left undone is made again, whether or not the peer changes.
  note_start(*sync, key, pass->context ? pass->context->client.get() : nullptr, SyncStart::Pull,
             !pass->unanswered && pass->failed == 0);
}

rt::Task<void> pull_passes(std::shared_ptr<SyncProtocol> sync, std::string key) {
  for (;;) {
    co_await pull_pass(sync, key);
    std::lock_guard<std::mutex> l(sync->peers_mu);
    auto it = sync->peers.find(key);
    if (it == sync->peers.end()) co_return;
    if (!it->second.again) {
      it->second.running = false;
      co_return;
    }
    it->second.again = false;
  }
}

rt::Task<void> pull_from_peer(std::shared_ptr<SyncProtocol> sync, std::string key) {
  // Also counted out when the task is destroyed unfinished with its runtime.
  struct Ended {
    SyncProtocol &sync;
    ~Ended() {
      std::lock_guard<std::mutex> l(sync.peers_mu);
      --sync.pulls_running;
      sync.pulls_ended.notify_all();
    }
  } ended{*sync};
  co_await pull_passes(sync, std::move(key));
}

}  // namespace

BuiltinDocumentMethods sync_document_methods(std::shared_ptr<SyncProtocol> sync,
                                             std::shared_ptr<SessionPeers> sessions) {
  return BuiltinDocumentMethods{method_handler(sync, sessions, Method::Discover),
                                method_handler(sync, sessions, Method::Pull),
                                method_handler(sync, sessions, Method::Find)};
}

std::shared_ptr<SyncProtocol> register_sync_methods(const RpcServer &server, DocumentStore store,
                                                    const SyncHooks &hooks, std::shared_ptr<SessionPeers> sessions) {
  auto sync = sync_protocol_new(std::move(store), hooks);
  register_builtin_methods(server, sync_document_methods(sync, std::move(sessions)));
  return sync;
}

rt::Task<std::vector<Pulled>> take_pulled_edits(std::shared_ptr<SyncProtocol> sync, std::vector<SignedEdit> edits,
                                                Bytes luid) {
  std::vector<Pulled> got(edits.size());
  std::vector<std::optional<Hash>> roots(edits.size());
  std::vector<Hash> hashes(edits.size());
  std::vector<SignedEdit> offered;
  std::vector<size_t> offered_at;
  for (size_t i = 0; i < edits.size(); ++i) {
    SignedEdit &edit = edits[i];
    if (sha256_digest(ByteView(edit.data.data(), edit.data.size())) != edit.hash) continue;
    if (auto r = edit_root(ByteView(edit.data.data(), edit.data.size()))) roots[i] = *r;
    hashes[i] = edit.hash;
    auto stored = co_await sync->store.get(edit.hash);
    if (stored && *stored) {
      got[i].kind = PulledEdit::Held;
      continue;
    }
    offered.push_back(std::move(edit));
    offered_at.push_back(i);
  }
  auto outcomes = co_await sync->store.inject_all(std::move(offered), luid);
  // Where in the reply each genesis was stored now: an edit before its root's genesis was
  // refused for a root this store did not hold yet.
  std::unordered_map<Hash, size_t> created_at;
  for (size_t k = 0; k < outcomes.size(); ++k) {
    const size_t i = offered_at[k];
    auto &r = outcomes[k];
    if (!r) {
      // Its files or its verifier failed the store: a later pull may take it. The pass tells
      // of those; one no try cures is told here.
      const auto kind = r.error().kind();
      const bool later = kind == StoreError::Kind::Persistence || kind == StoreError::Kind::Signer;
      got[i] = Pulled{later ? PulledEdit::Failed : PulledEdit::Skipped, r.error().to_string(), false};
      if (!later) std::fprintf(stderr, "[sync] inject failed: %s\n", got[i].refusal.c_str());
      continue;
    }
    switch (r->kind) {
      case InjectOutcome::Kind::Applied:
        got[i].kind = PulledEdit::Applied;
        if (roots[i] == hashes[i]) created_at.emplace(hashes[i], i);
        break;
      case InjectOutcome::Kind::Duplicate: got[i].kind = PulledEdit::Held; break;
      case InjectOutcome::Kind::Rejected: got[i] = Pulled{PulledEdit::Refused, std::move(r->reason), false}; break;
      case InjectOutcome::Kind::Waiting: got[i] = Pulled{PulledEdit::Refused, std::move(r->reason), true}; break;
    }
  }
  // A change stored here releases what waits for its root, also one that went to the trash
  // with its parent and so was not rendered.
  std::vector<Hash> applied;
  for (size_t i = 0; i < edits.size(); ++i)
    if (got[i].kind == PulledEdit::Applied && roots[i]) applied.push_back(*roots[i]);
  if (!applied.empty()) release_waiting(sync, applied);
  std::unordered_set<Hash> rendered;  // each held root is looked at once
  for (size_t i = 0; i < edits.size(); ++i) {
    if (!roots[i]) continue;
    const Hash &root = *roots[i];
    if (got[i].kind == PulledEdit::Held) {
      // Held since an earlier pass, perhaps of a process that stopped before rendering it.
      if (!rendered.insert(root).second) continue;
      if (auto r = co_await sync->store.render_again(root); !r)
        std::fprintf(stderr, "[sync] render again failed: %s\n", r.error().to_string().c_str());
      continue;
    }
    // An edit of a root whose creation this store had not taken in when it was judged.
    if (got[i].kind != PulledEdit::Refused || root == hashes[i]) continue;
    if (auto c = created_at.find(root); c != created_at.end()) {
      if (c->second > i) got[i].kind = PulledEdit::Unrooted;
      continue;
    }
    auto genesis = co_await sync->store.persistence()->get_log_entry(root);
    if (!genesis) got[i].kind = PulledEdit::Failed;
    else if (!*genesis) got[i].kind = PulledEdit::Unrooted;
  }
  co_return got;
}

rt::Task<Pulled> take_pulled_edit(std::shared_ptr<SyncProtocol> sync, SignedEdit edit, Bytes luid) {
  std::vector<SignedEdit> one;
  one.push_back(std::move(edit));
  auto got = co_await take_pulled_edits(std::move(sync), std::move(one), std::move(luid));
  co_return std::move(got.at(0));
}

rt::Task<bool> inject_pulled_edit(std::shared_ptr<SyncProtocol> sync, SignedEdit edit, Bytes luid) {
  co_return (co_await take_pulled_edit(std::move(sync), std::move(edit), std::move(luid))).kind == PulledEdit::Applied;
}

void schedule_pull(std::shared_ptr<SyncProtocol> sync, std::string peer_key) {
  {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    auto it = sync->peers.find(peer_key);
    if (it == sync->peers.end()) return;
    if (it->second.running) {
      it->second.again = true;
      return;
    }
    it->second.running = true;
    it->second.again = false;
    ++sync->pulls_running;
  }
  rt::Runtime *runtime = sync->runtime;
  runtime->spawn(pull_from_peer(std::move(sync), std::move(peer_key)));
}

void release_waiting(std::shared_ptr<SyncProtocol> sync, const std::vector<Hash> &roots) {
  std::lock_guard<std::mutex> l(sync->waiting_mu);
  ++sync->releases;
  if (sync->waiting.size() == 0) return;
  for (const Hash &root : roots)
    for (WaitingChange &w : sync->waiting.release(root)) sync->released.push_back(std::move(w));
  schedule_offer(std::move(sync));
}

void wait_pulls_ended(SyncProtocol &sync) {
  std::unique_lock<std::mutex> l(sync.peers_mu);
  sync.pulls_ended.wait(l, [&] { return sync.pulls_running == 0; });
}

}  // namespace vorn
