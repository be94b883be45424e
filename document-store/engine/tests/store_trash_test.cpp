// Deleting a document with its descendants into one trash group and restoring the group, on
// real files: trash rows and their order, rendered and temporal rows, the log, parent cycles.
#include <gtest/gtest.h>

#include <algorithm>

#include "document-store/engine/tests/support/store_fixture.hpp"

namespace store_trash_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);
const Bytes LUID(32, 0x4c);

Update parsed(CborItem u) { return *parse_update(u); }
Update deletion() { return parsed(M({{"$delete", CborItem::boolean(true)}})); }
EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }

class Trash : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    TypeSchema identity;
    identity.name = "identity";
    FieldSpec signers = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
    signers.temporal = TemporalSpec{"identity_signers", "signerId"};
    identity.fields["signers"] = field(signers);
    ASSERT_TRUE(store().register_type(identity).ok());
  }
  Result<EditOutcome, StoreError> edit(EditFilter f, Update u) {
    return rt::block_on(store().edit_document(W, std::move(f), std::move(u)));
  }
  Hash make(const std::string &type, std::vector<std::pair<std::string, CborItem>> fields) {
    fields.push_back({"uid", B(W)});
    auto h = create(D(std::move(fields)), type, LUID);
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }
};

size_t position(const std::vector<Hash> &v, const Hash &h) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), h) - v.begin());
}

}  // namespace

TEST_F(Trash, DeleteMovesTheSubtreeAndRestoreBringsItBack) {
  // Children are created without rules; the deletion itself is judged by A's own rules.
  store().set_enforce_write_rules(false);
  const Hash a = make("identity", {{"time", I(100)},
                                   {"signers", A({M({{"signerId", B(Bytes(32, 1))}})})},
                                   {"write", M({{"$delete", T("uid")}, {"*", T("uid")}})}});
  const Hash b = make("note", {{"parent", a.to_cbor()}, {"n", T("b")}, {"time", I(101)}});
  const Hash c = make("note", {{"parent", a.to_cbor()}, {"n", T("c")}, {"time", I(102)}});
  const Hash d = make("note", {{"parent", b.to_cbor()}, {"n", T("d")}, {"time", I(103)}});
  auto b_edit = edit(by_hash(b), parsed(M({{"$set", M({{"n", T("b2")}})}})));
  ASSERT_TRUE(b_edit.ok()) << b_edit.error().to_string();
  ASSERT_EQ(rendered_count("note"), 3);
  ASSERT_EQ(rendered_count("identity"), 1);
  store().set_enforce_write_rules(true);

  auto del = edit(by_hash(a), deletion());
  ASSERT_TRUE(del.ok()) << del.error().to_string();
  EXPECT_TRUE(del->tombstone);
  const auto tomb = *rt::block_on(db_->get_log_entry(del->hash));
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->root, a);

  const auto trash = *rt::block_on(db_->trash_group(del->hash));
  std::vector<Hash> order;
  for (const auto &e : trash) order.push_back(e.root);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_LT(position(order, d), position(order, b));
  EXPECT_EQ(order.back(), a);
  for (const auto &e : trash) {
    EXPECT_EQ(e.grp, del->hash);
    EXPECT_EQ(e.deleted_by, W);
    EXPECT_EQ(e.deleted_at, tomb->time);
    EXPECT_EQ(e.luid, LUID);
  }
  EXPECT_EQ(trash[position(order, b)].prev_edit, b_edit->hash);
  EXPECT_EQ(trash[position(order, c)].prev_edit, c);
  EXPECT_EQ(trash[position(order, a)].doc_type, "identity");

  EXPECT_EQ(count("_ds_documents"), 0);
  EXPECT_EQ(count("_ds_log"), 6);  // four genesis entries, b's edit, the tombstone
  EXPECT_EQ(rendered_count("note"), 0);
  EXPECT_EQ(rendered_count("identity"), 0);
  auto temporal = rendered("SELECT removed_at, removed_by FROM identity_signers");
  ASSERT_EQ(temporal.size(), 1u);
  EXPECT_EQ(temporal[0][0].i, tomb->time);
  EXPECT_EQ(temporal[0][1].b, LUID);

  auto later = edit(by_hash(a), parsed(M({{"$set", M({{"x", I(1)}})}})));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), "document not found");
  EXPECT_EQ(edit(by_hash(b_edit->hash), deletion()).error().kind(), StoreError::Kind::NotFound);

  Hash restoring;
  restoring.bytes.fill(0xee);
  const auto restore_from = static_cast<int64_t>(now_millis());
  auto restored = rt::block_on(store().restore_group(del->hash, restoring));
  const auto restore_to = static_cast<int64_t>(now_millis());
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->roots, order);
  ASSERT_TRUE(rt::block_on(store().notify_render_handler(std::move(restored->render))).ok());

  EXPECT_EQ(count("_ds_documents"), 4);
  EXPECT_EQ(count("_ds_trash"), 0);
  EXPECT_EQ(row(a)->prev_edit, restoring);
  EXPECT_EQ(row(b)->prev_edit, b_edit->hash);
  EXPECT_EQ(row(d)->prev_edit, d);
  EXPECT_EQ(get_field(row(b)->doc, "n")->as_text(), "b2");
  EXPECT_EQ(rendered_count("note"), 3);
  EXPECT_EQ(rendered_count("identity"), 1);
  // The restored row is timed by the restore it now stands at, as a render after a restart
  // times it. The row the deletion closed stays closed as history, and the restored item is
  // open again, added back by the owner at the restore.
  const int64_t updated = rendered("SELECT updatedAt FROM identity")[0][0].i;
  EXPECT_TRUE(updated >= restore_from && updated <= restore_to) << updated;
  auto history = rendered(
      "SELECT removed_at, added_at, added_by, json_extract(row, '$.signerId.__buf') FROM identity_signers "
      "ORDER BY rowid");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0][0].i, tomb->time);
  EXPECT_EQ(history[1][0].type, SQLITE_NULL);
  EXPECT_GE(history[1][1].i, tomb->time);
  EXPECT_EQ(history[1][2].b, LUID);
  EXPECT_EQ(history[1][3].s, to_hex(Bytes(32, 1)));

  // Editing the restored document continues from the restore.
  auto after = edit(by_hash(a), parsed(M({{"$set", M({{"x", I(1)}})}})));
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ((*rt::block_on(db_->get_log_entry(after->hash)))->prev, restoring);
}

TEST_F(Trash, ParentCycleDoesNotHangTheDelete) {
  store().set_enforce_write_rules(false);
  const Hash x = make("note", {{"n", T("x")}});
  const Hash y = make("note", {{"parent", x.to_cbor()}, {"n", T("y")}});
  const Hash self = make("note", {{"n", T("self")}});
  ASSERT_TRUE(edit(by_hash(x), parsed(M({{"$set", M({{"parent", y.to_cbor()}})}}))).ok());
  ASSERT_TRUE(edit(by_hash(self), parsed(M({{"$set", M({{"parent", self.to_cbor()}})}}))).ok());

  auto del = edit(by_hash(x), deletion());
  ASSERT_TRUE(del.ok()) << del.error().to_string();
  const auto trash = *rt::block_on(db_->trash_group(del->hash));
  ASSERT_EQ(trash.size(), 2u);
  EXPECT_EQ(trash[0].root, y);
  EXPECT_EQ(trash[1].root, x);

  auto del_self = edit(by_hash(self), deletion());
  ASSERT_TRUE(del_self.ok()) << del_self.error().to_string();
  EXPECT_EQ(rt::block_on(db_->trash_group(del_self->hash))->size(), 1u);
  EXPECT_EQ(count("_ds_documents"), 0);
}

TEST_F(Trash, EdgesOfTheWalkAndOfRestore) {
  store().set_enforce_write_rules(false);
  const Hash p = make("note", {{"n", T("p")}});
  // A "parent" held as text does not make a child.
  const Hash loose = make("note", {{"n", T("loose")}});
  ASSERT_TRUE(edit(by_hash(loose), parsed(M({{"$set", M({{"parent", T(p.to_hex())}})}}))).ok());
  const Hash untyped = make("note", {{"parent", p.to_cbor()}});
  ASSERT_TRUE(edit(by_hash(untyped), parsed(M({{"$unset", M({{"_type", T("")}})}}))).ok());

  Hash nothing;
  nothing.bytes.fill(0x31);
  auto none_moved = rt::block_on(store().trash_subtree(nothing, nothing, W, 5));
  ASSERT_TRUE(none_moved.ok());
  EXPECT_TRUE(none_moved->render.empty());
  EXPECT_TRUE(none_moved->roots.empty());

  auto moved = rt::block_on(store().trash_subtree(p, nothing, W, 5));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->roots, (std::vector<Hash>{untyped, p}));
  // Only the typed document is taken out of the rendered tables.
  ASSERT_EQ(moved->render.size(), 1u);
  EXPECT_EQ(std::get<render_op::Delete>(moved->render[0]).hash, p);
  EXPECT_TRUE(row(loose));
  EXPECT_FALSE((*rt::block_on(db_->get_trash(untyped)))->doc_type);

  // No tombstone in the log: every member comes back with the prev_edit it had.
  auto r = rt::block_on(store().restore_group(nothing, p));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->roots.size(), 2u);
  EXPECT_EQ(row(p)->prev_edit, p);
  EXPECT_EQ(r->render.size(), 1u);

  Hash empty_group;
  empty_group.bytes.fill(0x32);
  auto e = rt::block_on(store().restore_group(empty_group, p));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->roots.empty());
  EXPECT_TRUE(e->render.empty());
}

// A start renders again what a stop or a lost store file left behind: a row never written
// comes back, and the row of a document in the trash, or of one the store no longer holds at
// all, goes; every other row stays as it was.
TEST_F(Trash, RenderingAgainMendsRowsAStopOrALostStoreLeftBehind) {
  ASSERT_TRUE(store().register_type(note_schema()).ok());
  const auto write = [&](const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(rendered_path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  const auto x = [](const Hash &h) { return "x'" + h.to_hex() + "'"; };
  const Hash kept = make("note", {{"title", T("kept")}});
  const Hash missing = make("note", {{"title", T("missing")}});
  const Hash trashed = make("note", {{"title", T("trashed")}, {"write", M({{"$delete", T("uid")}})}});
  const Hash lost = make("note", {{"title", T("lost")}});
  const auto before = rows_text(rendered_path_, "SELECT * FROM note WHERE hash IN (" + x(kept) + ", " + x(missing) + ")");

  write("CREATE TABLE left_behind AS SELECT * FROM note WHERE hash = " + x(trashed));
  ASSERT_TRUE(edit(by_hash(trashed), deletion()).ok());
  write("INSERT INTO note SELECT * FROM left_behind; DROP TABLE left_behind");
  write("DELETE FROM note WHERE hash = " + x(missing));
  ASSERT_TRUE(rt::block_on(db_->delete_document(lost)).ok());
  ASSERT_TRUE(rt::block_on(db_->delete_log(lost)).ok());

  auto again = rt::block_on(store().render_all_again());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(rows_text(rendered_path_, "SELECT * FROM note"), before);
  again = rt::block_on(store().render_all_again());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, 0u);
}

}  // namespace store_trash_test
