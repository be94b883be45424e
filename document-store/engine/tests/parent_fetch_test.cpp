// Child documents judged against a parent stored in a real "ds.db": the parent is loaded
// through the persistence, its "$child" rules decide, and a missing parent is reported alone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "document-store/engine/fetcher.hpp"
#include "document-store/engine/validator.hpp"
#include "document-store/persistence/sqlite.hpp"

namespace parent_fetch_test {

using namespace vorn;

namespace {

const Bytes W(32, 0xaa);
const Bytes O(32, 0xbb);

CborItem T(const char *s) { return CborItem::text(s); }
CborItem B(const Bytes &b) { return CborItem::bytes(b); }
CborItem A(CborArray a) { return CborItem::array(std::move(a)); }
CborItem M(std::vector<std::pair<std::string, CborItem>> e) { return cbor_text_map(std::move(e)); }
Document D(std::vector<std::pair<std::string, CborItem>> e) { return Document(cbor_text_map(std::move(e)).as_map()); }

// Folds the errors into one string, in order, so one EXPECT_EQ compares every path and message and
// prints them readably. No errors give "", which is how the tests state that a change is accepted.
std::string show(const std::vector<ValidationError> &v) {
  std::string s;
  for (const auto &e : v) s += "{" + e.path + ": " + e.message + "} ";
  return s;
}

class StoredParent : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so it needs a writable buffer; afterwards tmpl holds
    // the name of the directory that was created.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-rules-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once the directory exists: TearDown runs even when SetUp stops at a failed ASSERT,
    // and with dir_ still empty its remove_all finds nothing to delete.
    dir_ = tmpl;
    auto opened = rt::block_on(SqlitePersistence::open(dir_ + "/ds.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    db_ = *opened;

    // The rules for a child sit under "write", "$child" and the child's type. "$create" names the
    // parent field whose uids may create a card, here with W second in the list; "title" is open
    // to any writer, and a field such as "color" has no rule.
    parent_ = D({{"_type", T("board")},
                 {"editors", A({B(O), B(W)})},
                 {"write", M({{"$child", M({{"card", M({{"$create", T("editors")}, {"title", T("any")}})}})}})}});
    auto h = document_hash(parent_);
    ASSERT_TRUE(h.ok());
    parent_hash_ = *h;
    auto put = rt::block_on(db_->put_document(parent_hash_, StoredDocument{parent_, {}, std::nullopt}));
    ASSERT_TRUE(put.ok()) << put.error().to_string();
  }
  void TearDown() override {
    // The fixture's handle goes before the directory, so the files are not removed from under a
    // database it still holds open.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Document card(const Hash &parent, std::vector<std::pair<std::string, CborItem>> extra) {
    std::vector<std::pair<std::string, CborItem>> e{{"_type", T("card")}, {"parent", parent.to_cbor()}};
    for (auto &x : extra) e.push_back(std::move(x));
    return D(std::move(e));
  }

  // Passing no earlier document makes the change a creation. Each call builds its own fetcher over
  // db_, so no fetcher state carries over from one judgement to the next.
  std::vector<ValidationError> create(const Document &child, const Bytes &uid) {
    ValidationContext ctx;
    ctx.fetch_parent = std::make_shared<PersistenceFetcher>(db_);
    return rt::block_on(validate_change(std::nullopt, child, CborItem::map(), uid, std::move(ctx)));
  }

  std::string dir_;
  std::shared_ptr<SqlitePersistence> db_;
  Document parent_;
  Hash parent_hash_;
};

}  // namespace

TEST_F(StoredParent, ChildCreationIsJudgedByTheStoredParentsRules) {
  EXPECT_EQ(show(create(card(parent_hash_, {{"title", T("t")}}), W)), "");
  EXPECT_EQ(show(create(card(parent_hash_, {{"title", T("t")}, {"color", T("red")}}), W)),
            show({{"color", "No rule found for path (deny by default)"}}));
  // This uid is missing from "editors"; the error has an empty path because it concerns the
  // document as a whole, not one field.
  EXPECT_EQ(show(create(card(parent_hash_, {{"title", T("t")}}), Bytes(32, 0x01))),
            show({{"", "Uid not allowed to create card documents"}}));
}

TEST_F(StoredParent, AbsentParentIsTheOnlyViolation) {
  Hash missing = parent_hash_;
  // Flipping every bit of one byte changes the hash whatever it was (0x12 becomes 0xed), so
  // nothing is stored under it.
  missing.bytes[0] ^= 0xff;
  // Fields without rules and a foreign writer would each be refused, but nothing else is judged.
  EXPECT_EQ(show(create(card(missing, {{"color", T("red")}}), Bytes(32, 0x01))),
            show({{"parent", "Parent document not found: " + missing.to_hex()}}));
}

TEST_F(StoredParent, FetcherSetsHashAndRefusesOtherLengths) {
  PersistenceFetcher fetcher(db_);
  auto got = rt::block_on(fetcher.fetch_document(parent_hash_.to_bytes()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, with_hash(parent_, parent_hash_));

  // The two wrong keys, 31 and 33 bytes long, differ from the stored one only at the end, so a
  // fetcher that padded or truncated its key would find the parent and fail here.
  Bytes short_key = parent_hash_.to_bytes();
  short_key.pop_back();
  EXPECT_EQ(rt::block_on(fetcher.fetch_document(short_key)), std::nullopt);
  Bytes long_key = parent_hash_.to_bytes();
  long_key.push_back(0);
  EXPECT_EQ(rt::block_on(fetcher.fetch_document(long_key)), std::nullopt);
}

TEST(PersistenceFetcher, StorageFailureReadsAsNotFound) {
  // A persistence that fails every read, and counts how often it is asked.
  struct Failing final : Persistence {
    int asked = 0;
    rt::Task<PersistResult<std::optional<StoredDocument>>> get_document(Hash) override {
      ++asked;
      co_return fail(PersistenceError::backend("sqlite: disk I/O error"));
    }
// The declaration is taken as variadic arguments because angle brackets do not shield the comma in
// std::pair<Hash, StoredDocument>, which would otherwise split it in two.
#define VORN_UNUSED(...) \
  __VA_ARGS__ override { co_return fail(PersistenceError::backend("unused")); }
    VORN_UNUSED(rt::Task<PersistResult<void>> put_document(Hash, StoredDocument))
    VORN_UNUSED(rt::Task<PersistResult<void>> append_log(LogEntry))
    VORN_UNUSED(rt::Task<PersistResult<std::optional<LogEntry>>> get_log_entry(Hash))
    VORN_UNUSED(rt::Task<PersistResult<std::vector<LogEntry>>> log_for_root(Hash))
    VORN_UNUSED(rt::Task<PersistResult<std::vector<LogEntry>>> log_since(Hash, int64_t))
    VORN_UNUSED(rt::Task<PersistResult<void>> delete_document(Hash))
    VORN_UNUSED(rt::Task<PersistResult<void>> put_trash(TrashEntry))
    VORN_UNUSED(rt::Task<PersistResult<std::optional<TrashEntry>>> get_trash(Hash))
    VORN_UNUSED(rt::Task<PersistResult<std::vector<TrashEntry>>> trash_group(Hash))
    VORN_UNUSED(rt::Task<PersistResult<std::vector<TrashEntry>>> list_trash())
    VORN_UNUSED(rt::Task<PersistResult<void>> delete_trash(Hash))
    VORN_UNUSED(rt::Task<PersistResult<void>> delete_log(Hash))
    VORN_UNUSED(rt::Task<PersistResult<void>> ban_root(Hash))
    VORN_UNUSED(rt::Task<PersistResult<void>> unban_root(Hash))
    VORN_UNUSED(rt::Task<PersistResult<bool>> is_banned(Hash))
    VORN_UNUSED(rt::Task<PersistResult<std::vector<Hash>>> list_bans())
    VORN_UNUSED(rt::Task<PersistResult<std::vector<std::pair<Hash, StoredDocument>>>> query_documents(
        std::vector<FilterPredicate>))
    VORN_UNUSED(rt::Task<PersistResult<void>> write_batch(WriteBatch))
#undef VORN_UNUSED
  };
  auto failing = std::make_shared<Failing>();
  PersistenceFetcher fetcher(failing);
  EXPECT_EQ(rt::block_on(fetcher.fetch_document(Bytes(32, 1))), std::nullopt);
  EXPECT_EQ(rt::block_on(fetcher.fetch_document(Bytes(31, 1))), std::nullopt);
  // The 32-byte key reached the storage and its error came back as nullopt; the 31-byte one was
  // turned down before any read, hence one call and not two.
  EXPECT_EQ(failing->asked, 1);
}

}  // namespace parent_fetch_test
