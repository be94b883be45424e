// The render at start against the mark the renderer keeps: what it reads over documents that
// did not fall behind, and what it mends when a stop, a failed render or a lost file left rows behind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"

namespace store_rerender_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);
const Bytes LUID(32, 0x4c);

Update parsed(CborItem u) { return *parse_update(u); }
EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }

class CountedReads final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  std::atomic<size_t> reads{0};

 protected:
  void before_single(Access a) override {
    if (a == Access::Read) ++reads;
  }
};

// The renderer of a process that stops right after each commit, or one whose renders fail
// while `failing` is set; reads of rows and marks are counted.
class WatchedRenderer final : public RenderHandler {
 public:
  enum class Renders { Land, Never, Fail };
  WatchedRenderer(std::shared_ptr<RenderHandler> in, Renders renders) : in_(std::move(in)), renders_(renders) {}
  std::atomic<size_t> row_reads{0}, mark_reads{0};
  std::atomic<bool> failing{false};

  rt::Task<Result<void, std::string>> render(const RenderBatch &batch) override {
    if (renders_ == Renders::Never) co_return Result<void, std::string>{};
    if (failing) co_return fail(std::string("disk full"));
    co_return co_await in_->render(batch);
  }
  rt::Task<Result<std::optional<bool>, std::string>> holds_row(render_op::Upsert row,
                                                               std::vector<std::string> ignored) override {
    ++row_reads;
    return in_->holds_row(std::move(row), std::move(ignored));
  }
  rt::Task<Result<std::vector<Hash>, std::string>> rendered_roots(std::string type) override {
    ++row_reads;
    return in_->rendered_roots(std::move(type));
  }
  rt::Task<Result<std::vector<std::string>, std::string>> rendered_types() override {
    ++row_reads;
    return in_->rendered_types();
  }
  rt::Task<Result<std::optional<RenderMark>, std::string>> render_mark() override {
    ++mark_reads;
    return in_->render_mark();
  }
  rt::Task<Result<void, std::string>> keep_render_mark(RenderMark mark) override {
    return in_->keep_render_mark(mark);
  }

 private:
  std::shared_ptr<RenderHandler> in_;
  Renders renders_;
};

struct Started {
  size_t rendered = 0;
  size_t reads = 0;      // of the store's storage
  size_t row_reads = 0;  // of rendered rows
};

class RenderAtStart : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store().register_type(note_schema()).ok());
    store().set_enforce_write_rules(false);
  }

  // A store of its own over `storage` and the rendered file at `rendered`, as a new process
  // starts, with the renders of `renders`.
  std::pair<DocumentStore, std::shared_ptr<WatchedRenderer>> open(std::shared_ptr<Persistence> storage,
                                                                  const std::string &rendered,
                                                                  WatchedRenderer::Renders renders) {
    DocumentStore s = DocumentStore::create(std::move(storage));
    EXPECT_TRUE(s.register_type(note_schema()).ok());
    s.set_enforce_write_rules(false);
    auto opened = rt::block_on(open_render_db(rendered));
    EXPECT_TRUE(opened.ok());
    auto watched = std::make_shared<WatchedRenderer>(opened->renderer, renders);
    s.set_render_handler(watched);
    return {s, watched};
  }

  Started start(std::shared_ptr<Persistence> storage = nullptr, std::string rendered = "") {
    auto counted = std::make_shared<CountedReads>(storage ? storage : db_);
    auto [s, watched] = open(counted, rendered.empty() ? rendered_path_ : rendered, WatchedRenderer::Renders::Land);
    auto again = rt::block_on(s.render_all_again());
    EXPECT_TRUE(again.ok()) << again.error().to_string();
    return Started{again.ok() ? *again : 0, counted->reads.load(), watched->row_reads.load()};
  }

  Hash make(DocumentStore &s, const std::string &title, std::optional<Hash> parent = std::nullopt) {
    std::vector<std::pair<std::string, CborItem>> fields{{"title", T(title)}, {"uid", B(W)}};
    if (parent) fields.push_back({"parent", parent->to_cbor()});
    auto h = rt::block_on(s.create_document(D(std::move(fields)), "note", LUID));
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }
  Hash make(const std::string &title, std::optional<Hash> parent = std::nullopt) {
    return make(store(), title, parent);
  }

  void change(DocumentStore &s, const Hash &h, CborItem update) {
    auto r = rt::block_on(s.edit_document(W, by_hash(h), parsed(std::move(update))));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Waits until the kept mark stands at the log's latest entry.
  void until_marked() {
    const auto latest = *rt::block_on(db_->log_last());
    ASSERT_TRUE(latest);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
      const auto kept = rendered("SELECT entry FROM \"render-mark\"");
      if (!kept.empty() && kept[0][0].b == latest->hash.to_bytes()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mark never reached the latest change";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<std::string> notes() { return rows_text(rendered_path_, "SELECT * FROM note"); }
};

}  // namespace

// Over documents whose rows are all rendered, a start reads a few things whatever their number,
// also after changes made since the last start: the store moves the mark on once it is idle.
TEST_F(RenderAtStart, AStartOverRenderedDocumentsReadsOnlyWhatChangedSinceItsMark) {
  // A thousand documents stored and rendered as their creation would, laid down in one batch
  // each so that the test stays cheap; the mark stands at the last of them.
  constexpr int kDocuments = 1000;
  WriteBatch stored;
  std::vector<Hash> made;
  for (int i = 0; i < kDocuments; ++i) {
    const Document doc = D({{"_type", T("note")}, {"title", T("n" + std::to_string(i))}, {"uid", B(W)},
                            {"time", I(1700000000000 + i)}});
    const Bytes genesis = encode_cbor(doc.item());
    const Hash h = sha256_digest(ByteView(genesis.data(), genesis.size()));
    stored.put_document(h, StoredDocument{doc, LUID, h});
    stored.append_log(LogEntry{h, std::nullopt, h, "note", 1700000000000 + i, 1700000000000 + i, genesis, {}});
    made.push_back(h);
  }
  ASSERT_TRUE(rt::block_on(db_->write_batch(std::move(stored))).ok());
  RenderBatch rows;
  for (const Hash &h : made) rows.push_back(render_op::Upsert{"note", h, **rt::block_on(store().render_for(h))});
  ASSERT_TRUE(rt::block_on(store().notify_render_handler(std::move(rows))).ok());
  const auto latest = **rt::block_on(db_->log_last());
  auto renderer = rt::block_on(open_render_db(rendered_path_));
  ASSERT_TRUE(renderer.ok());
  ASSERT_TRUE(rt::block_on(renderer->renderer->keep_render_mark(RenderMark{latest.received_at, latest.hash})).ok());

  Started again = start();
  EXPECT_EQ(again.rendered, 0u);
  EXPECT_LE(again.reads, 3u);
  EXPECT_EQ(again.row_reads, 0u);

  // Changes made while a store runs: it keeps the mark once they are rendered.
  ASSERT_TRUE(rt::block_on(store().render_all_again()).ok());
  change(store(), made[5], M({{"$set", M({{"title", T("changed")}})}}));
  make("one more");
  until_marked();
  again = start();
  EXPECT_EQ(again.rendered, 0u);
  EXPECT_LE(again.reads, 3u);
  EXPECT_EQ(again.row_reads, 0u);
}

// Changes committed after the mark whose renders never landed (the process stopped after each
// commit) are rendered at the next start: a new document, an edit, a deletion that took
// descendants with it, and a restore that brought a group back; rows before the mark stay.
TEST_F(RenderAtStart, AStartMendsWhatStopsAfterTheMarkLeftBehind) {
  make("kept");
  const Hash stale = make("stale");
  const Hash p = make("p");
  make("g", make("c", p));
  const Hash q = make("q");
  make("qc", q);
  change(store(), q, M({{"$delete", CborItem::boolean(true)}}));
  ASSERT_TRUE(rt::block_on(store().render_all_again()).ok());

  DocumentStore stopped = open(db_, rendered_path_, WatchedRenderer::Renders::Never).first;
  make(stopped, "fresh");
  change(stopped, stale, M({{"$set", M({{"title", T("edited")}})}}));
  change(stopped, p, M({{"$delete", CborItem::boolean(true)}}));
  change(stopped, q, M({{"$restore", CborItem::boolean(true)}}));
  EXPECT_EQ(rendered_count("note"), 5);  // kept, stale as it was, p, c, g

  Started s = start();
  EXPECT_EQ(s.rendered, 7u);  // fresh, stale, p, c, g, q, qc
  std::vector<std::string> titles;
  for (const auto &row : rendered("SELECT json_extract(content, '$.title') FROM note ORDER BY 1"))
    titles.push_back(row[0].s);
  EXPECT_EQ(titles, (std::vector<std::string>{"edited", "fresh", "kept", "q", "qc"}));

  // What a check of every document finds is already there.
  const auto mended = notes();
  sql_exec(rendered_path_, "DELETE FROM \"render-mark\"");
  EXPECT_EQ(start().rendered, 0u);
  EXPECT_EQ(notes(), mended);
}

// A render that fails leaves its committed change behind the mark: the store does not move the
// mark past it, so the next start renders it.
TEST_F(RenderAtStart, AFailedRenderKeepsTheMarkBeforeItsChange) {
  make("before");
  auto [s, watched] = open(db_, rendered_path_, WatchedRenderer::Renders::Land);
  ASSERT_TRUE(rt::block_on(s.render_all_again()).ok());
  watched->failing = true;
  std::vector<std::pair<std::string, CborItem>> fields{{"title", T("failed")}, {"uid", B(W)}};
  EXPECT_FALSE(rt::block_on(s.create_document(D(std::move(fields)), "note", LUID)).ok());
  watched->failing = false;
  make(s, "after");
  EXPECT_FALSE(*rt::block_on(s.keep_render_mark()));

  EXPECT_EQ(start().rendered, 1u);
  EXPECT_EQ(rendered_count("note"), 3);
}

// A lost rendered file has no mark, and a mark kept over another log (the store file was lost)
// is not trusted: either way every document is checked, and rows of documents not held go,
// also those of a type no one registers any more.
TEST_F(RenderAtStart, WithoutATrustedMarkEveryDocumentIsChecked) {
  make("a");
  make("b");
  TypeSchema memo = note_schema();
  memo.name = "memo";
  ASSERT_TRUE(store().register_type(memo).ok());
  ASSERT_TRUE(rt::block_on(store().create_document(D({{"title", T("m")}, {"uid", B(W)}}), "memo", LUID)).ok());
  ASSERT_TRUE(rt::block_on(store().render_all_again()).ok());
  ASSERT_EQ(rendered_count("memo"), 1);

  Started fresh_rows = start(db_, dir_ + "/other-rendered.db");
  EXPECT_EQ(fresh_rows.rendered, 3u);
  EXPECT_EQ(rows_text(dir_ + "/other-rendered.db", "SELECT * FROM note"), notes());

  auto lost = rt::block_on(SqlitePersistence::open(dir_ + "/other-ds.db"));
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(start(*lost).rendered, 3u);
  EXPECT_EQ(rendered_count("note"), 0);
  EXPECT_EQ(rendered_count("memo"), 0);
}

}  // namespace store_rerender_test
