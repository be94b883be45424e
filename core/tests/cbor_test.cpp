/* The core's CBOR writer and reader, checked against two independent decoders (libcbor and
 * python3-cbor2) on well-formed and malformed input, and against deep nesting. */
#include "core/cbor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/tests/cbor_diag.h"
#include "core/tests/support/hand_cbor.h"
#include "document-store/model/cbor.hpp"
#include "document-store/model/utf8.hpp"

namespace cbor_test {

namespace {

using Bytes = std::vector<unsigned char>;

using cbordiag::from_hex;

// Cuts each "_ " marker, so that {_ "a":1} becomes {"a":1} and text from a decoder that does not
// mark indefinite lengths can be compared. It searches the whole string, so a test string that
// itself contains an underscore and a space would be cut as well.
std::string strip_indefinite(std::string s) {
  for (size_t at; (at = s.find("_ ")) != std::string::npos;) s.erase(at, 2);
  return s;
}

/* ------------------------------------------------------------ writer */

std::string repeat(const char *unit, size_t n) {
  std::string s;
  // The deep nesting documents ask for 100000 units, so the full size is reserved once instead of
  // growing step by step.
  s.reserve(strlen(unit) * n);
  for (size_t i = 0; i < n; i++) s += unit;
  return s;
}


struct WriterCase {
  const char *name;
  // The capacity told to the writer; write_case allocates more than this. The pair "a", "b" takes
  // six bytes (bf 61 61 61 62 ff), so the case with a size of 5 must be refused.
  size_t buffer_size;
  std::function<void(cbor_writer *)> build;  // the writer arrives initialised with a root map
  std::string hex;                             // exact bytes expected, or empty
  std::string diag;                            // libcbor's reading of them, or empty
};                                             // both empty: finish must refuse the message

// A row with bytes but no diagnostic is still decoded by both decoders; only the comparison with a
// fixed libcbor text is left out.
const WriterCase kWriterCases[] = {
    {"string pair", 64, [](cbor_writer *w) { cbor_writer_put_string(w, "a", "b"); }, "bf 61 61 61 62 ff",
     "{_ \"a\":\"b\"}"},
    {"integer heads are minimal", 256,
     [](cbor_writer *w) {
       // The values sit on both sides of each change in head size: 23 fits into the head byte
       // (17), 24 needs one more (18 18), 256 needs two (19 01 00). A negative value v is stored
       // as -1 - v, so -24 is still one byte (37) and -25 becomes 38 18.
       const int64_t values[] = {0, 23, 24, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, -1, -24, -25, -256, -257};
       cbor_writer_open_array(w, "v");
       for (int64_t v : values) {
         // The integer call takes a key, so each value gets a map of its own inside the array. The
         // array and the root stay open here, and finish adds the two closing ff bytes at the end
         // of the expected hex.
         cbor_writer_open_map_item(w);
         cbor_writer_put_int64(w, "i", v);
         cbor_writer_close(w);
       }
     },
     "bf 61 76 9f"
     " bf 61 69 00 ff  bf 61 69 17 ff  bf 61 69 18 18 ff  bf 61 69 18 ff ff  bf 61 69 19 01 00 ff"
     " bf 61 69 19 ff ff ff  bf 61 69 1a 00 01 00 00 ff  bf 61 69 1a ff ff ff ff ff"
     " bf 61 69 1b 00 00 00 01 00 00 00 00 ff  bf 61 69 20 ff  bf 61 69 37 ff  bf 61 69 38 18 ff"
     " bf 61 69 38 ff ff  bf 61 69 39 01 00 ff"
     " ff ff",
     ""},
    {"64-bit extremes", 64,
     [](cbor_writer *w) {
       cbor_writer_put_int64(w, "max", INT64_MAX);
       // The smallest value is stored as -1 - v = 2^63 - 1, so its eight argument bytes equal
       // those of "max" and only the head differs, 3b instead of 1b.
       cbor_writer_put_int64(w, "min", INT64_MIN);
       cbor_writer_put_int(w, "i32", INT32_MIN);
     },
     "bf 63 6d 61 78 1b 7f ff ff ff ff ff ff ff 63 6d 69 6e 3b 7f ff ff ff ff ff ff ff"
     " 63 69 33 32 3a 7f ff ff ff ff",
     "{_ \"max\":9223372036854775807,\"min\":-9223372036854775808,\"i32\":-2147483648}"},
    {"nested containers and array items", 256,
     [](cbor_writer *w) {
       cbor_writer_put_bool(w, "t", 1);
       cbor_writer_put_bool(w, "f", 0);
       cbor_writer_open_map(w, "m");
       cbor_writer_open_array(w, "l");
       cbor_writer_add_text(w, "x");
       cbor_writer_add_bytes(w, (const uint8_t *)"\x01\x02", 2);
       // Items of an array have no key, so the key given here must leave no trace: the expected
       // text shows a bare [_ ].
       cbor_writer_open_array(w, "ignored inside an array");
       cbor_writer_close_array(w);
       cbor_writer_open_map_item(w);
       // A null pointer together with length zero is a valid empty byte string, read back as h''.
       cbor_writer_put_bytes(w, "b", nullptr, 0);
       cbor_writer_close(w);
       cbor_writer_close_array(w);
       // The array is closed, so these calls land in the map "m" again. There the add calls supply
       // key and value in turn: the text becomes the key and the raw array [1,2,3] its value.
       cbor_writer_add_text(w, "k");
       cbor_writer_add_raw(w, (const uint8_t *)"\x83\x01\x02\x03", 4);
     },
     "", "{_ \"t\":true,\"f\":false,\"m\":{_ \"l\":[_ \"x\",h'0102',[_ ],{_ \"b\":h''}],\"k\":[1,2,3]}}"},
    {"raw value copied unchanged", 64,
     [](cbor_writer *w) { cbor_writer_put_raw(w, "d", (const uint8_t *)"\xa1\x61\x61\xf6", 4); },
     "bf 61 64 a1 61 61 f6 ff", "{_ \"d\":{\"a\":null}}"},
    {"long text uses a two-byte length", 512,
     [](cbor_writer *w) { cbor_writer_put_string(w, "s", std::string(300, 'z').c_str()); },
     "bf 61 73 79 01 2c" + repeat("7a", 300) + "ff", "{_ \"s\":\"" + std::string(300, 'z') + "\"}"},
    {"sixteen levels fit", 64,
     [](cbor_writer *w) {
       // Counting starts at 1 because the root map is already open: the root and these fifteen
       // maps make sixteen levels.
       for (int i = 1; i < 16; i++) cbor_writer_open_map(w, "a");
     },
     "",
     "{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ \"a\":{_ "
     "\"a\":{_ \"a\":{_ \"a\":{_ }}}}}}}}}}}}}}}}"},
    {"the seventeenth level fails", 64,
     [](cbor_writer *w) {
       for (int i = 1; i < 16; i++) cbor_writer_open_map(w, "a");
       // Sixteen levels are open at this point. The refused seventeenth also spoils the message:
       // the plain string after it fails, and finish must return 0.
       EXPECT_EQ(cbor_writer_open_array(w, "b"), -1);
       EXPECT_EQ(cbor_writer_put_string(w, "c", "d"), -1);
     },
     "", ""},
    {"buffer one byte too small", 5, [](cbor_writer *w) { cbor_writer_put_string(w, "a", "b"); }, "", ""},
    {"key left without value", 64,
     [](cbor_writer *w) {
       cbor_writer_open_map(w, "m");
       // Inside a map an added text counts as a key. With no value after it, closing the map would
       // give malformed CBOR, so finish must refuse the message.
       cbor_writer_add_text(w, "dangling");
     },
     "", ""},
    {"null key", 64, [](cbor_writer *w) { cbor_writer_put_int(w, nullptr, 1); }, "", ""},
    {"closing the root is left to finish", 64,
     [](cbor_writer *w) {
       // These three refusals differ from a failed write because they do not spoil the message:
       // the integer after them is still accepted and finish still returns the complete map.
       EXPECT_EQ(cbor_writer_close(w), -1);
       EXPECT_EQ(cbor_writer_root_null(w), -1);
       EXPECT_EQ(cbor_writer_root_map(w), -1);
       cbor_writer_put_int(w, "a", 1);
     },
     "bf 61 61 01 ff", "{_ \"a\":1}"},
};

// Runs one case and returns just the bytes written. A refused message leaves length at 0 and
// returns an empty vector.
Bytes write_case(const WriterCase &c, size_t *length) {
  // Sixteen guard bytes of 0xee follow the capacity that the writer is told about.
  Bytes buffer(c.buffer_size + 16, 0xee);
  cbor_writer w;
  cbor_writer_init(&w, buffer.data(), c.buffer_size);
  c.build(&w);
  *length = cbor_writer_finish(&w);
  // The first guard byte is checked before the resize below, which would drop it.
  EXPECT_EQ(buffer[c.buffer_size], 0xee) << c.name << ": wrote past the buffer";
  buffer.resize(*length);
  return buffer;
}

// Each message is compared with its exact bytes and with libcbor's reading where the row gives
// them. The accepted messages are also collected and passed to the Python decoder in one batch
// after the loop.
TEST(CborWriter, OutputDecodesWithIndependentDecoders) {
  std::vector<Bytes> produced;
  std::vector<std::string> expected;
  for (const WriterCase &c : kWriterCases) {
    SCOPED_TRACE(c.name);
    size_t length = 0;
    Bytes out = write_case(c, &length);
    const std::string &diag = c.diag;
    if (c.hex.empty() && diag.empty()) {
      EXPECT_EQ(length, 0u) << "the message must be refused";
      continue;
    }
    ASSERT_NE(length, 0u);
    if (!c.hex.empty()) {
      // The expected hex is parsed and printed again, so the spaces that group it in the table do
      // not matter.
      EXPECT_EQ(cbordiag::hex(out.data(), out.size()), cbordiag::hex(from_hex(c.hex).data(), from_hex(c.hex).size()));
    }
    size_t consumed = 0;
    auto decoded = cbordiag::decode(out, &consumed);
    ASSERT_TRUE(decoded.has_value());
    // Both this and the core's own length function must cover the whole output, so a stray byte
    // after the root item would show up.
    EXPECT_EQ(consumed, out.size());
    if (!diag.empty()) { EXPECT_EQ(*decoded, diag); }
    EXPECT_EQ(cbor_encoded_length(out.data(), out.size()), out.size());
    produced.push_back(out);
    // The Python side answers with a status, the byte count and the text. For the "string pair"
    // case that is: ok 6 {"a":"b"}.
    expected.push_back("ok " + std::to_string(out.size()) + " " + strip_indefinite(*decoded));
  }
  std::vector<std::string> second = cbordiag::cbor2_decode(produced);
  // Answers are matched to messages by position, so the counts must agree before the loop indexes
  // both vectors.
  ASSERT_EQ(second.size(), produced.size()) << "python3-cbor2 did not run";
  for (size_t i = 0; i < second.size(); i++) EXPECT_EQ(second[i], expected[i]);
}

// cbor_writer_init_empty opens no root, so each case chooses one itself. Containers still open at
// the end are closed by finish, as the last two ff bytes of the first case show.
TEST(CborWriter, RootForms) {
  struct Case {
    const char *name;
    std::function<void(cbor_writer *)> build;
    const char *hex;
  } cases[] = {
      {"array of items",
       [](cbor_writer *w) {
         // Without a root neither a pair nor an item has a place to go. Both calls fail, yet the
         // array opened afterwards works, so this refusal does not stick.
         EXPECT_EQ(cbor_writer_put_string(w, "no", "container"), -1);
         EXPECT_EQ(cbor_writer_add_text(w, "nothing open"), -1);
         cbor_writer_root_array(w);
         cbor_writer_add_text(w, "a");
         cbor_writer_open_map_item(w);
         cbor_writer_put_int(w, "n", -2);
       },
       "9f 61 61 bf 61 6e 21 ff ff"},
      {"map", [](cbor_writer *w) { cbor_writer_root_map(w); }, "bf ff"},
      {"text", [](cbor_writer *w) { cbor_writer_root_text(w, "ok"); }, "62 6f 6b"},
      {"null", [](cbor_writer *w) { cbor_writer_root_null(w); }, "f6"},
      {"bool", [](cbor_writer *w) { cbor_writer_root_bool(w, 1); }, "f5"},
      {"no root writes once a root is open",
       [](cbor_writer *w) {
         // The open root stays usable after the two refused root calls, and finish still yields an
         // empty array.
         cbor_writer_root_array(w);
         EXPECT_EQ(cbor_writer_root_text(w, "x"), -1);
         EXPECT_EQ(cbor_writer_root_array(w), -1);
       },
       "9f ff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[64];
    cbor_writer w;
    cbor_writer_init_empty(&w, buffer, sizeof buffer);
    c.build(&w);
    size_t n = cbor_writer_finish(&w);
    // The writer must still report the caller's own buffer after finish.
    EXPECT_EQ(cbor_writer_buffer(&w), buffer);
    Bytes want = from_hex(c.hex);
    EXPECT_EQ(Bytes(buffer, buffer + n), want);
    EXPECT_TRUE(cbordiag::decode(Bytes(buffer, buffer + n)).has_value());
  }
}

TEST(CborWriter, ErrorIsSticky) {
  uint8_t buffer[8];
  cbor_writer w;
  ASSERT_EQ(cbor_writer_init(&w, buffer, sizeof buffer), 0);
  // The root head and the key take five of the eight bytes (bf 63 6b 65 79). The value needs nine,
  // one for its head and eight for its text, so it cannot fit.
  EXPECT_EQ(cbor_writer_put_string(&w, "key", "too long"), -1);
  // Everything after the first failure fails too, even what would fit.
  EXPECT_EQ(cbor_writer_put_int(&w, "a", 1), -1);
  // Closing and finishing must also report the earlier failure, so a caller may check the result
  // of finish alone.
  EXPECT_EQ(cbor_writer_close(&w), -1);
  EXPECT_EQ(cbor_writer_finish(&w), 0u);

  // A capacity of zero has no room even for the head of the root map. The failed init still leaves
  // the writer in a state where finish returns 0.
  cbor_writer none;
  EXPECT_EQ(cbor_writer_init(&none, buffer, 0), -1);
  EXPECT_EQ(cbor_writer_finish(&none), 0u);
}

/* ------------------------------------------------------------ reader vs. independent decoders */

struct Doc {
  const char *name;
  std::string hex;
  // Dotted paths to look up: a segment is a key in a map or an index in an array. Paths that must
  // not be found are listed along with those that must.
  std::vector<std::string> paths;
  // Speaks of the first item alone. The document a1 61 61 01 ff ff counts as well-formed because
  // its first four bytes are a complete map.
  bool well_formed;
  // libcbor allocates whatever a definite count claims and refuses unassigned simple values;
  // such documents are checked with python3-cbor2 only, and every path must then be found
  // exactly when the document is well-formed.
  bool libcbor_safe = true;
};

std::vector<Doc> reader_docs() {
  // Used with the array root [[1,2],{"k":[]}]: there "0.1" finds 2 and "1.k" finds the empty
  // array, while "1.k.0" and the paths that start with a name find nothing.
  const std::vector<std::string> common = {"", "a", "list", "list.0", "list.1.name", "list.-1", "list.x", "list.9",
                                           "list.1.name.", "0", "1", "0.1", "1.k", "1.k.0", "k"};
  // Some malformed rows ask for a key whose own value is intact, such as "b" = 1 in front of a
  // broken "a". That lookup must fail too, so a reader that returned at the first match without
  // checking the remaining entries would break these rows.
  return {
      {"indefinite request", "bf 62 6f 70 61 78 64 61 72 67 73 9f 01 61 61 41 00 ff 62 69 64 07 ff",
       {"op", "args", "args.0", "args.1", "args.2", "args.3", "id", "end", "op.0"}, true},
      {"definite list of maps",
       "a1 64 6c 69 73 74 82 a1 64 6e 61 6d 65 61 61 a2 64 6e 61 6d 65 61 62 61 78 83 01 02 03",
       {"list", "list.0", "list.0.name", "list.1.name", "list.1.x", "list.1.x.2", "list.1.x.3", "list.-1", "list.x",
        "list.2", "list.", "list.1.", "list..0", "", "list.01", "list.+1", "list. 1"},
       true},
      {"indefinite list of maps", "bf 64 6c 69 73 74 9f bf 64 6e 61 6d 65 61 61 ff bf 64 6e 61 6d 65 61 62 ff ff ff",
       {"list.1.name", "list.0.name", "list.2", "list.1.nope"}, true},
      {"first of duplicate keys", "a2 61 61 01 61 61 02", {"a", "b"}, true},
      {"non-text keys are passed over", "a3 01 61 78 41 31 61 79 61 31 61 7a", {"1", "x"}, true},
      {"chunked text key", "a1 7f 62 6b 65 61 79 ff 05", {"key", "ke", "keyy"}, true},
      {"array root", "9f 82 01 02 a1 61 6b 9f ff ff", common, true},
      {"tag and floats", "a4 61 74 c1 1a 51 1a 3e b0 61 66 f9 3e 00 61 64 fb 3f f1 99 99 99 99 99 9a 61 75 f7",
       {"t", "t.0", "f", "d", "u"}, true},
      {"empty containers", "a2 61 61 80 61 6d bf ff", {"a", "a.0", "m", "m.x"}, true},
      {"simple values", "a3 61 6e f6 61 73 f0 61 62 f8 20", {"n", "s", "b"}, true, false},
      {"scalar root", "01", {"", "0"}, true},
      {"text root", "61 61", {""}, true},
      {"trailing bytes after the item", "a1 61 61 01 ff ff", {"a"}, true},
      // Malformed: every lookup must fail, as it does in the independent decoders.
      {"truncated head", "a1 61 61 19 01", {"a", ""}, false},
      {"truncated key", "a1 62 61", {"a"}, false},
      {"byte length beyond the buffer", "a1 61 61 5a ff ff ff ff 00", {"a"}, false},
      {"text length beyond the buffer", "a2 61 62 01 61 61 7b 00 00 00 00 00 00 00 09 41", {"b", "a"}, false},
      {"map count beyond the buffer", "bb ff ff ff ff ff ff ff ff", {"a", ""}, false, false},
      {"array count beyond the buffer", "a1 61 61 9b 00 00 00 01 00 00 00 00 01", {"a"}, false, false},
      {"reserved info 28", "a2 61 62 01 61 61 1c", {"b", "a"}, false},
      {"reserved info 29 in a float", "a1 61 61 fd", {"a"}, false},
      {"reserved info 30 in a tag", "a1 61 61 de 00", {"a"}, false},
      {"indefinite integer", "a1 61 61 1f", {"a"}, false},
      {"indefinite tag", "a1 61 61 df 00", {"a"}, false},
      {"two-byte simple below 32", "a1 61 61 f8 10", {"a"}, false},
      {"break in a definite map", "a1 61 61 ff", {"a"}, false},
      {"break in a definite array", "a1 61 61 81 ff", {"a"}, false},
      {"break after a key", "bf 61 61 01 61 62 ff", {"a"}, false},
      {"break after a tag", "a1 61 61 9f c1 ff ff", {"a"}, false},
      {"break at the root", "ff", {""}, false},
      {"indefinite map never closed", "bf 61 61 01", {"a"}, false},
      {"text chunk of bytes", "a1 61 61 7f 41 61 ff", {"a"}, false},
      {"nested indefinite chunk", "a1 61 61 5f 5f ff ff", {"a"}, false},
      {"tag at the end", "a1 61 61 c6", {"a"}, false},
      {"deep definite nesting", "a1 61 61" + repeat("81", 100000) + "00", {"a", "a.0"}, false},
      {"deep indefinite nesting", "a1 61 61" + repeat("9f", 100000), {"a"}, false},
      {"moderate nesting", "a1 61 61" + repeat("81", 200) + "00", {"a.0.0.0", "a.0.1", "a"}, true},
  };
}

/* Our reader's answer for one path, as libcbor reads the item it points at. */
std::optional<std::string> our_lookup(const Bytes &doc, const std::string &path) {
  cbor_reader reader;
  cbor_value v;
  cbor_value untouched;
  // The value is filled with a pattern first, so that a failed lookup that writes to it anyway is
  // noticed. Callers may rely on their value staying as it was.
  memset(&untouched, 0x5a, sizeof untouched);
  v = untouched;
  if (cbor_reader_find(&reader, doc.data(), doc.size(), path.c_str(), &v) != 0) {
    EXPECT_EQ(memcmp(&v, &untouched, sizeof v), 0) << "a failed lookup wrote its out value";
    return std::nullopt;
  }
  // The value found is a view into the document, not a copy, so its pointers must stay within the
  // document's bounds.
  EXPECT_GE(v.ptr, doc.data());
  EXPECT_LE(v.end, doc.data() + doc.size());
  // The item is measured, and just its n bytes go to the decoder, so the comparison holds even
  // when v.end lies beyond the item.
  size_t n = cbor_encoded_length(v.ptr, (size_t)(v.end - v.ptr));
  EXPECT_NE(n, 0u) << "a found value must be a complete item";
  if (n == 0) return std::nullopt;
  return cbordiag::decode(Bytes(v.ptr, v.ptr + n));
}

// For each document the core must agree with the table on whether it is well-formed, with libcbor
// on its length, and with libcbor on each path. The smaller documents then go through the Python
// decoder as well.
TEST(CborReader, PathLookupsAgreeWithLibcbor) {
  std::vector<Doc> docs = reader_docs();
  std::vector<Bytes> cbor2_docs;
  std::vector<const Doc *> cbor2_of;
  for (const Doc &d : docs) {
    SCOPED_TRACE(d.name);
    Bytes doc = from_hex(d.hex);
    // A length of 0 stands for malformed or incomplete, since a complete item has at least one
    // byte.
    size_t ours = cbor_encoded_length(doc.data(), doc.size());
    EXPECT_EQ(ours != 0, d.well_formed);
    if (d.libcbor_safe) {
      size_t consumed = 0;
      auto theirs = cbordiag::decode(doc, &consumed);
      EXPECT_EQ(theirs.has_value(), d.well_formed) << "libcbor disagrees on well-formedness";
      if (theirs) { EXPECT_EQ(ours, consumed); }
      for (const std::string &path : d.paths) {
        SCOPED_TRACE("path '" + path + "'");
        // Both sides are optional texts, so two failed lookups count as agreement, and a value
        // found by just one side is a mismatch.
        EXPECT_EQ(our_lookup(doc, path), cbordiag::lookup(doc, path));
      }
    } else {
      for (const std::string &path : d.paths) {
        cbor_reader r;
        cbor_value v;
        EXPECT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), path.c_str(), &v), d.well_formed ? 0 : -1) << path;
      }
    }
    // Leaves out the two documents with 100000 levels. The one with 200 levels is only 204 bytes
    // long and is still sent.
    if (doc.size() < 1000) {
      cbor2_docs.push_back(doc);
      // Because documents can be skipped, positions in the batch differ from those in docs, and
      // this list maps them back. It holds pointers into docs, so docs must not grow while it is
      // in use.
      cbor2_of.push_back(&d);
    }
  }
  // The second decoder is lenient about two-byte simple values; everything else must agree.
  std::vector<std::string> second = cbordiag::cbor2_decode(cbor2_docs);
  ASSERT_EQ(second.size(), cbor2_docs.size()) << "python3-cbor2 did not run";
  for (size_t i = 0; i < second.size(); i++) {
    if (std::string(cbor2_of[i]->name) == "two-byte simple below 32") continue;
    // Only failure or success is compared here; the texts were already checked path by path
    // against libcbor.
    EXPECT_EQ(second[i] != "err", cbor2_of[i]->well_formed) << cbor2_of[i]->name << ": " << second[i];
  }
}

TEST(CborReader, SpecificLookups) {
  // {"list": [{"name": "a"}, {"name": "b"}]}
  Bytes doc = from_hex("a1 64 6c 69 73 74 82 a1 64 6e 61 6d 65 61 61 a1 64 6e 61 6d 65 61 62");
  cbor_reader r;
  cbor_value v;
  char text[8];
  ASSERT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), "list.1.name", &v), 0);
  ASSERT_EQ(cbor_reader_get_text(&v, text, sizeof text, nullptr), 0);
  EXPECT_STREQ(text, "b");
  // Array segments must be plain indexes: a negative number does not count from the end, and a
  // name does not match an item. An overlong segment and a null path are answered with -1 as well.
  EXPECT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), "list.-1", &v), -1);
  EXPECT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), "list.x", &v), -1);
  EXPECT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), std::string(256, 'a').c_str(), &v), -1);
  EXPECT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), nullptr, &v), -1);

  // The array is [1,"a",[2,3]] with indefinite length, so index 2 is the last item and index 3
  // meets the closing break instead of a count.
  Bytes arr = from_hex("9f 01 61 61 82 02 03 ff");
  EXPECT_EQ(cbor_reader_array_at(&r, arr.data(), arr.size(), 2, &v), 0);
  EXPECT_EQ(cbor_reader_type(&v), VORN_CBOR_TYPE_ARRAY);
  EXPECT_EQ(cbor_reader_array_at(&r, arr.data(), arr.size(), 3, &v), -1);
  EXPECT_EQ(cbor_reader_array_at(&r, arr.data(), arr.size(), -1, &v), -1);
  EXPECT_EQ(cbor_reader_array_at(&r, doc.data(), doc.size(), 0, &v), -1) << "root is a map";
}

// Walks each array with the core's iterator, decodes the items one by one and joins them again.
// The result must equal libcbor's text for the whole array, so a skipped, repeated or wrongly cut
// item shows.
TEST(CborReader, ArrayIterationMatchesLibcbor) {
  // Covers empty arrays, nested indefinite containers whose breaks must not end the outer array,
  // and 25 items, whose count needs a byte of its own (98 19).
  const char *arrays[] = {"80", "9f ff", "83 01 61 61 a1 61 61 02", "9f 9f 01 ff 80 bf ff 41 00 ff",
                          "98 19 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 18"};
  for (const char *hex : arrays) {
    SCOPED_TRACE(hex);
    Bytes doc = from_hex(hex);
    cbor_reader r;
    ASSERT_EQ(cbor_reader_init(&r, doc.data(), doc.size()), 0);
    cbor_value it;
    // The iterator starts on the first item, or already at the end for an empty array, so the loop
    // tests for the end before it reads anything.
    ASSERT_EQ(cbor_reader_enter_array(&r.root, &it), 0);
    std::vector<std::string> items;
    while (!cbor_reader_at_end(&it)) {
      size_t n = cbor_encoded_length(it.ptr, (size_t)(it.end - it.ptr));
      ASSERT_NE(n, 0u);
      items.push_back(*cbordiag::decode(Bytes(it.ptr, it.ptr + n)));
      ASSERT_EQ(cbor_reader_next(&it), 0);
    }
    // Stepping at the end must fail instead of running on into whatever follows the array.
    EXPECT_EQ(cbor_reader_next(&it), -1) << "stepping past the end";
    // Only the outer marker is added by hand; nested items bring their own from the decoder. The
    // fourth array becomes [_ [_ 1],[],{_ },h'00'].
    std::string ours = (doc[0] == 0x9f ? "[_ " : "[");
    for (size_t i = 0; i < items.size(); i++) ours += (i ? "," : "") + items[i];
    EXPECT_EQ(ours + "]", *cbordiag::decode(doc));
  }
  Bytes map = from_hex("a0");
  cbor_reader r;
  ASSERT_EQ(cbor_reader_init(&r, map.data(), map.size()), 0);
  cbor_value it;
  // Entering a map as an array is refused, even when the map is empty.
  EXPECT_EQ(cbor_reader_enter_array(&r.root, &it), -1);
}

/* ------------------------------------------------------------ typed reads */

cbor_value value_of(const Bytes &doc) {
  // Built by hand instead of through cbor_reader_init, so that malformed and empty input reaches
  // the typed reads too. The value points into doc, so doc must outlive it; the tests below
  // therefore keep each document in a local variable.
  cbor_value v;
  v.ptr = doc.data();
  v.end = doc.data() + doc.size();
  // Describes a position with exactly one item left in a container of definite length.
  v.remaining = 1;
  v.indefinite = 0;
  return v;
}

// The leading byte alone does not settle the type: a lone break, a reserved head (1c), a head cut
// short (19 01) and empty input must all give the invalid code. A chunked string has the same type
// as a plain one.
TEST(CborReader, TypeCodes) {
  struct Case {
    const char *hex;
    int type;
  } cases[] = {
      {"00", VORN_CBOR_TYPE_INTEGER}, {"3b ff ff ff ff ff ff ff ff", VORN_CBOR_TYPE_INTEGER}, {"40", VORN_CBOR_TYPE_BYTES},
      {"5f ff", VORN_CBOR_TYPE_BYTES}, {"60", VORN_CBOR_TYPE_TEXT}, {"80", VORN_CBOR_TYPE_ARRAY}, {"bf ff", VORN_CBOR_TYPE_MAP},
      {"c1 00", VORN_CBOR_TYPE_TAG}, {"e0", VORN_CBOR_TYPE_SIMPLE}, {"f8 ff", VORN_CBOR_TYPE_SIMPLE}, {"f4", VORN_CBOR_TYPE_BOOLEAN},
      {"f5", VORN_CBOR_TYPE_BOOLEAN}, {"f6", VORN_CBOR_TYPE_NULL}, {"f7", VORN_CBOR_TYPE_UNDEFINED}, {"f9 3c 00", VORN_CBOR_TYPE_HALF_FLOAT},
      {"fa 3f 80 00 00", VORN_CBOR_TYPE_FLOAT}, {"fb 3f f0 00 00 00 00 00 00", VORN_CBOR_TYPE_DOUBLE},
      {"ff", VORN_CBOR_TYPE_INVALID}, {"1c", VORN_CBOR_TYPE_INVALID}, {"19 01", VORN_CBOR_TYPE_INVALID}, {"", VORN_CBOR_TYPE_INVALID},
  };
  for (const Case &c : cases) {
    Bytes doc = from_hex(c.hex);
    cbor_value v = value_of(doc);
    EXPECT_EQ(cbor_reader_type(&v), c.type) << c.hex;
  }
}

// cbor_reader_get_int does not report a value that is out of range; it succeeds with the low 32
// bits. For 2^32 + 1 that gives 1. The 64-bit read tested further down refuses what it cannot
// hold.
TEST(CborReader, IntegersKeepTheirLow32Bits) {
  struct Case {
    const char *hex;
    int ok;
    int32_t value;
  } cases[] = {
      {"1b 00 00 00 01 00 00 00 01", 0, 1},          // 4294967297
      {"1a 80 00 00 00", 0, INT32_MIN},              // 2^31 wraps negative
      {"1a ff ff ff ff", 0, -1},                     // 2^32 - 1
      {"20", 0, -1},
      {"3a 80 00 00 00", 0, INT32_MAX},              // -2^31 - 1: two's complement low bits
      {"3a 7f ff ff ff", 0, INT32_MIN},              // -2^31
      {"18 2a", 0, 42},
      {"f9 3c 00", -1, 0}, {"61 31", -1, 0}, {"f5", -1, 0}, {"1b 00 00", -1, 0},
  };
  for (const Case &c : cases) {
    Bytes doc = from_hex(c.hex);
    cbor_value v = value_of(doc);
    // A recognisable value that must survive a failed read, here when the item is a float, text, a
    // boolean or cut short.
    int32_t out = 12345;
    EXPECT_EQ(cbor_reader_get_int(&v, &out), c.ok) << c.hex;
    EXPECT_EQ(out, c.ok == 0 ? c.value : 12345) << c.hex;
  }
}

// Here an integer outside the range is an error and is not wrapped. A negative item with argument
// n means -1 - n, so n may go up to 2^63 - 1, the same bound as for positive values.
TEST(CborReader, WholeIntegersUpToTheEdgesOfInt64) {
  struct Case {
    const char *hex;
    int ok;
    int64_t value;
  } cases[] = {
      {"1a ff ff ff ff", 0, 4294967295},
      {"1b 00 00 00 01 00 00 00 00", 0, 4294967296},
      {"1b 7f ff ff ff ff ff ff ff", 0, INT64_MAX},
      {"1b 80 00 00 00 00 00 00 00", -1, 0}, // 2^63
      {"20", 0, -1},
      {"3b 7f ff ff ff ff ff ff ff", 0, INT64_MIN},
      {"3b 80 00 00 00 00 00 00 00", -1, 0}, // -2^63 - 1
      {"00", 0, 0}, {"f9 3c 00", -1, 0}, {"61 31", -1, 0}, {"1b 00 00", -1, 0},
  };
  for (const Case &c : cases) {
    Bytes doc = from_hex(c.hex);
    cbor_value v = value_of(doc);
    int64_t out = 12345;
    EXPECT_EQ(cbor_reader_get_int64(&v, &out), c.ok) << c.hex;
    EXPECT_EQ(out, c.ok == 0 ? c.value : 12345) << c.hex;
  }
}

TEST(CborReader, StringCopies) {
  struct Case {
    const char *name;
    const char *hex;
    bool text;
    // A terminating zero is written only if there is room left after the string. Three bytes of
    // room for "abc" succeed without one, so callers must go by the length or offer one byte more.
    size_t capacity;
    int result;
    std::string copied;  // bytes expected in the output, terminator included when written
  } cases[] = {
      {"text with room for the zero", "63 61 62 63", true, 8, 0, std::string("abc\0", 4)},
      {"text exactly fills the buffer", "63 61 62 63", true, 3, 0, "abc"},
      {"text does not fit", "63 61 62 63", true, 2, -1, ""},
      {"chunked text is joined", "7f 62 61 62 61 63 ff", true, 4, 0, std::string("abc\0", 4)},
      {"chunked text does not fit", "7f 62 61 62 61 63 ff", true, 2, -1, ""},
      {"empty text", "60", true, 1, 0, std::string("\0", 1)},
      {"bytes are not text", "43 01 02 03", true, 8, -1, ""},
      {"bytes", "43 01 02 03", false, 3, 0, "\x01\x02\x03"},
      {"chunked bytes", "5f 41 01 40 42 02 03 ff", false, 8, 0, std::string("\x01\x02\x03\0", 4)},
      {"text is not bytes", "61 61", false, 8, -1, ""},
      {"length beyond the buffer", "65 61 62", true, 8, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes doc = from_hex(c.hex);
    cbor_value v = value_of(doc);
    // The real buffer is larger than any capacity in the table, so a write past the capacity lands
    // on a # and is seen.
    std::string out(16, '#');
    size_t length = 999;
    int rc = c.text ? cbor_reader_get_text(&v, out.data(), c.capacity, &length)
                    : cbor_reader_get_bytes(&v, (uint8_t *)out.data(), c.capacity, &length);
    EXPECT_EQ(rc, c.result);
    if (rc == 0) {
      EXPECT_EQ(out.substr(0, c.copied.size()), c.copied);
      EXPECT_EQ(out[c.copied.size()], '#') << "wrote beyond the string and its terminator";
      // The reported length leaves out the terminator: 3 for "abc" with its zero, 0 for empty
      // text. A final zero in the expected bytes is taken as the terminator, so a row whose data
      // itself ended in a zero would be miscounted.
      EXPECT_EQ(length, c.copied.size() - (c.copied.size() > 0 && c.copied.back() == '\0' ? 1 : 0));
    } else {
      // A string that does not fit must leave no partial copy. This matters for chunked text,
      // where the first chunk "ab" alone would have fitted into the two bytes.
      EXPECT_EQ(out, std::string(16, '#')) << "a failed copy touched the output";
      EXPECT_EQ(length, 999u);
    }
  }
}

// The pointer call hands out the string bytes where they lie in the document. Chunked strings are
// refused because their bytes are not contiguous there.
TEST(CborReader, BytesInPlace) {
  struct Case {
    const char *name;
    std::string hex;
    size_t head;  // offset of the first string byte; 0 when refused
    uint64_t length;
  } cases[] = {
      {"short head", "43 01 02 03", 1, 3},
      {"one-byte length", "58 18" + repeat("aa", 24), 2, 24},
      {"two-byte length", "59 01 00" + repeat("bb", 256), 3, 256},
      {"four-byte length", "5a 00 01 00 00" + repeat("cc", 65536), 5, 65536},
      {"eight-byte length", "5b 00 00 00 00 00 00 00 02 dd ee", 9, 2},
      {"empty", "40", 1, 0},
      {"chunked is refused", "5f 41 01 ff", 0, 0},
      {"text is refused", "61 61", 0, 0},
      {"beyond the buffer", "5a 00 01 00 00 01", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes doc = from_hex(c.hex);
    cbor_value v = value_of(doc);
    size_t length = 7;
    const uint8_t *p = cbor_reader_bytes_ptr(&v, &length);
    uint64_t declared = 7;
    if (c.head == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(length, 7u);
      // The row starting with 5a declares 65536 bytes but holds one. For it only the pointer
      // call's refusal is checked, not what the length call answers.
      if (doc[0] != 0x5a) { EXPECT_EQ(cbor_reader_bytes_len(&v, &declared), -1); }
      continue;
    }
    // The string begins right behind its head, so the offset is the head's size: 1, 2, 3, 5 or 9
    // bytes depending on how the length is stored.
    EXPECT_EQ(p, doc.data() + c.head);
    EXPECT_EQ(length, c.length);
    ASSERT_EQ(cbor_reader_bytes_len(&v, &declared), 0);
    EXPECT_EQ(declared, c.length);
  }
}

TEST(CborReader, Booleans) {
  struct Case {
    const char *hex;
    int result;
    int flag;
  } cases[] = {{"f5", 0, 1}, {"f4", 0, 0}, {"f6", -1, 9}, {"01", -1, 9}, {"", -1, 9}};
  for (const Case &c : cases) {
    Bytes doc = from_hex(c.hex);
    cbor_value v = value_of(doc);
    // 9 is neither true nor false, so a refused read that still wrote a flag would be noticed.
    // Null and the integer 1 are not taken as booleans.
    int flag = 9;
    EXPECT_EQ(cbor_reader_get_bool(&v, &flag), c.result) << c.hex;
    EXPECT_EQ(flag, c.flag) << c.hex;
  }
}

/* ------------------------------------------------------------ hostile sizes */

TEST(CborReader, FrameOfNestingDoesNotExhaustTheStack) {
  const size_t frame = 4u << 20;  // the app protocol's largest frame
  struct Case {
    const char *name;
    uint8_t fill;
    uint8_t last;
    bool well_formed;
  } cases[] = {
      {"definite arrays", 0x81, 0x00, false},
      {"indefinite arrays", 0x9f, 0xff, false},
      {"indefinite maps", 0xbf, 0xff, false},
      {"tags around one integer", 0xc6, 0x00, true},  // tags take no nesting level
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes doc(frame, c.fill);
    // Puts a zero inside the innermost array or tag. In the indefinite rows the last byte closes
    // just one of the open levels.
    doc.back() = c.last;
    EXPECT_EQ(cbor_encoded_length(doc.data(), doc.size()), c.well_formed ? frame : 0u);
    cbor_reader r;
    cbor_value v;
    // The tag row fails here although it is well-formed, because its root is a tagged integer and
    // has no item 0.
    EXPECT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), "0.0", &v), -1);
  }
}

// Tests the deepest nesting the reader takes and one level more, through the length function and
// through each kind of lookup.
TEST(CborReader, NestingBound) {
  for (int depth : {CBOR_READER_MAX_DEPTH, CBOR_READER_MAX_DEPTH + 1}) {
    // One byte per level, then a zero as the innermost item; a depth of 2 would give 81 81 00,
    // which is [[0]].
    Bytes doc(depth, 0x81);
    doc.push_back(0x00);
    bool fits = depth <= CBOR_READER_MAX_DEPTH;
    EXPECT_EQ(cbor_encoded_length(doc.data(), doc.size()), fits ? doc.size() : 0u) << depth;
    // libcbor takes this depth too, so the bound is ours, not the input's fault.
    EXPECT_TRUE(cbordiag::decode(doc).has_value());
    // A lookup checks the root's items as it steps through them: the root is one of the levels.
    cbor_reader r;
    cbor_value v;
    EXPECT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), "0", &v), fits ? 0 : -1) << depth;
    EXPECT_EQ(cbor_reader_array_at(&r, doc.data(), doc.size(), 0, &v), fits ? 0 : -1) << depth;
    // The map takes the place of the outermost array, whose byte is skipped below. The number of
    // levels is therefore unchanged, and the same bound must apply when the lookup goes by key.
    Bytes keyed = {0xa1, 0x61, 'k'};  // {"k": the same nesting, one level less}
    keyed.insert(keyed.end(), doc.begin() + 1, doc.end());
    EXPECT_EQ(cbor_reader_find(&r, keyed.data(), keyed.size(), "k", &v), fits ? 0 : -1) << depth;
  }
}

TEST(CborReader, EncodedLengthOfEveryPrefix) {
  // A complete item is recognised only once all of it is there.
  Bytes doc = from_hex("bf 62 6f 70 61 78 64 61 72 67 73 9f 01 7f 61 61 ff 5a 00 00 00 01 00 c1 f9 3c 00 ff 62 69 64 07 ff");
  // Starts with the empty prefix. The document mixes breaks, a chunked text, a four-byte length, a
  // tag and a float, so the cuts fall inside many kinds of item.
  for (size_t n = 0; n < doc.size(); n++) EXPECT_EQ(cbor_encoded_length(doc.data(), n), 0u) << n;
  EXPECT_EQ(cbor_encoded_length(doc.data(), doc.size()), doc.size());
  // A byte after the complete item must neither be counted nor make the item fail.
  doc.push_back(0x00);
  EXPECT_EQ(cbor_encoded_length(doc.data(), doc.size()), doc.size() - 1);
}


/* ------------------------------------------------------------ what an app can read */

/* Whether an app's reader takes the bytes as the data of a reply, nested as the core nests a
 * listed value: {"data": [{"meta": item}], "ack": 1}. */
bool app_reads_listed(const Bytes &item) {
  // The item is placed inside three containers: a map, an array and another map.
  Bytes reply = from_hex("a2 64 64 61 74 61 81 a1 64 6d 65 74 61");
  reply.insert(reply.end(), item.begin(), item.end());
  // The entry after the item exposes one that is cut short. The item 82 01 would take "ack" as its
  // second element, leaving the 1 as a key without a value, and the reply fails to decode.
  Bytes ack = from_hex("63 61 63 6b 01");
  reply.insert(reply.end(), ack.begin(), ack.end());
  return vorn::decode_cbor(vorn::ByteView(reply.data(), reply.size())).ok();
}

// Works for heads that need no closing byte, a one-item array (81) or a tag (c6): each wraps
// whatever follows it. Indefinite containers would need their breaks added.
Bytes nested(size_t depth, unsigned char open, const char *inner_hex) {
  Bytes b(depth, open);
  Bytes inner = from_hex(inner_hex);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

/* Every text the core takes or writes comes out as UTF-8 that an app's strict reader accepts, and
 * well-formed text comes out unchanged; raw items pass cbor_shown_length exactly when an app reads
 * them where the core lists them. */
TEST(CborShown, TextsAreMendedAndRawItemsPassOnlyWhenAnAppCanReadThem) {
  struct Text {
    const char *name;
    std::string bytes;
    // The count cbor_text_mend must return. It goes by bytes and not by characters: a surrogate
    // stored in three bytes counts as 3.
    size_t mended;
    std::string taken = "-"; /* as a reader keeps it in a C string, when that differs */
  };
  const Text texts[] = {
      {"ascii", "bob", 0},
      {"two, three and four byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 0},
      {"stray bytes", "b\xff\xfe", 2},
      {"a continuation byte first", "\x80" "abc", 1},
      {"overlong slash", "\xc0\xaf", 2},
      {"a surrogate", "\xed\xa0\x80", 3},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 4},
      {"a character cut short at the end", "abcdefgh\xe2\x82", 2},
      {"a stray byte opening eight", "\xff" "abcdefg", 1},
      {"a stray byte closing eight", "abcdefg\xff", 1},
      {"a zero byte is a character, kept whole in a C string", std::string("a\0b", 3), 0, "a?b"},
  };
  // Each text goes four ways: mended in place, listed as a raw item, read out of a document, and
  // written by the writer. Raw items are never mended, so they must be refused where the other
  // three ways repair the text.
  for (const Text &t : texts) {
    SCOPED_TRACE(t.name);
    std::string mended = t.bytes;
    EXPECT_EQ(cbor_text_mend(mended.data(), mended.size()), t.mended);
    EXPECT_TRUE(vorn::is_valid_utf8(mended));
    // Checks the table itself: the expected count is zero exactly for the texts that are valid to
    // begin with.
    EXPECT_EQ(vorn::is_valid_utf8(t.bytes), t.mended == 0);
    if (t.mended == 0) {
      EXPECT_EQ(mended, t.bytes);
    }

    Bytes item = coretest::HandCbor().text(t.bytes).b;
    EXPECT_EQ(cbor_shown_length(item.data(), item.size()) != 0, t.mended == 0);
    EXPECT_EQ(app_reads_listed(item), t.mended == 0);

    Bytes doc = coretest::HandCbor().map(1).text("name").text(t.bytes).b;
    cbor_reader r;
    cbor_value v;
    char out[32];
    size_t n = 0;
    // The lookup succeeds even for bad UTF-8; the repair happens when the text is copied out.
    ASSERT_EQ(cbor_reader_find(&r, doc.data(), doc.size(), "name", &v), 0);
    ASSERT_EQ(cbor_reader_get_text(&v, out, sizeof out, &n), 0);
    // A zero byte is valid UTF-8 but would end a C string early, so the reader hands out "a?b" for
    // it, although mending alone leaves the byte as it is.
    EXPECT_EQ(std::string(out, n), t.taken == "-" ? mended : t.taken);
    // The buffer has room for the terminator in each case, so the string length must equal the
    // reported length. A zero left inside the text would make it shorter.
    EXPECT_EQ(strlen(out), n) << "cut short";

    unsigned char buf[64];
    cbor_writer w;
    cbor_writer_init(&w, buf, sizeof buf);
    // The writer takes a C string, so the text with a zero byte is cut at that point and only "a"
    // is written.
    cbor_writer_put_string(&w, "name", std::string(t.bytes.c_str()).c_str());
    size_t written = cbor_writer_finish(&w);
    ASSERT_NE(written, 0u);
    EXPECT_TRUE(vorn::decode_cbor(vorn::ByteView(buf, written)).ok());
  }

  // Unlike cbor_encoded_length, the length for shown items counts tags as levels, and an empty
  // array counts as one too. That is why tags past the bound are refused here.
  struct Item {
    const char *name;
    Bytes bytes;
    // In this table a shown item is one the app can read, but not the other way round: items one
    // level past the bound are refused although the app's reader still takes them.
    bool shown;
    bool app_reads; /* where the core lists it */
  };
  const Item items[] = {
      {"a map of texts", from_hex("a1 64 74 79 70 65 6d 6a 6f 69 6e 2d 69 64 65 6e 74 69 74 79"), true, true},
      {"chunks of good text", from_hex("7f 61 61 62 c3 a9 ff"), true, true},
      {"a bad chunk", from_hex("7f 61 61 62 ff fe ff"), false, false},
      {"a bad text deep in a map", from_hex("a1 61 6b 81 a1 61 78 62 ff fe"), false, false},
      {"a bad map key", from_hex("a1 62 ff fe 01"), false, false},
      {"arrays to the bound", nested(CBOR_SHOWN_MAX_DEPTH, 0x81, "00"), true, true},
      {"arrays past the bound", nested(CBOR_SHOWN_MAX_DEPTH + 1, 0x81, "00"), false, true},
      {"an empty array past the bound", nested(CBOR_SHOWN_MAX_DEPTH, 0x81, "80"), false, true},
      {"511 nested arrays", nested(511, 0x81, "00"), false, false},
      {"indefinite maps past the bound", [] {
         Bytes b;
         // The loop runs one time more than the bound and opens a map with the key "k" each time,
         // so the next map is its value. The zero fills the innermost map, and the same number of
         // breaks closes them.
         for (int i = 0; i <= CBOR_SHOWN_MAX_DEPTH; i++) b.insert(b.end(), {0xbf, 0x61, 0x6b});
         b.push_back(0x00);
         b.insert(b.end(), CBOR_SHOWN_MAX_DEPTH + 1, 0xff);
         return b;
       }(), false, true},
      {"tags to the bound", nested(CBOR_SHOWN_MAX_DEPTH, 0xc6, "00"), true, true},
      {"tags past the bound", nested(CBOR_SHOWN_MAX_DEPTH + 1, 0xc6, "00"), false, true},
      {"tags and arrays past the bound", nested(CBOR_SHOWN_MAX_DEPTH, 0xc6, "81 00"), false, true},
      {"false, true, null, undefined and floats", from_hex("86 f4 f5 f6 f7 f9 3c 00 fb 3f f0 00 00 00 00 00 00"), true, true},
      {"a simple value of one byte", from_hex("81 f0"), false, false},
      {"a simple value of two bytes", from_hex("81 f8 20"), false, false},
      {"truncated", from_hex("82 01"), false, false},
  };
  for (const Item &c : items) {
    SCOPED_TRACE(c.name);
    // An accepted item must be accepted in full, while a refused one gives 0 and never a partial
    // length.
    EXPECT_EQ(cbor_shown_length(c.bytes.data(), c.bytes.size()), c.shown ? c.bytes.size() : 0u);
    EXPECT_EQ(app_reads_listed(c.bytes), c.app_reads);
  }
}

}  // namespace

}  // namespace cbor_test
