// Display and debug texts of the store's errors. Display texts are user-visible (endpoints put
// them in their replies); debug forms only appear in diagnostics.
#include "document-store/engine/store_error.hpp"

#include <ostream>

namespace vorn {

namespace {

// A debug value: a leaf text, a tuple Name(a, b), a record Name { k: v }, or a list [a, b].
struct Node {
  // Shape decides how the other members are read: a Leaf prints name as its whole text, a Tuple or
  // Record prints it as the head before the brackets, and a List ignores it.
  enum class Shape { Leaf, Tuple, Record, List } shape = Shape::Leaf;
  std::string name;
  std::vector<Node> parts;
  std::vector<std::string> keys;  // records only: one name per part
};

// The text goes out exactly as given, with no quotes or escapes, so free text has to go through
// quoted() instead; numbers, hashes and ready debug texts use leaf directly.
Node leaf(std::string text) { return {Node::Shape::Leaf, std::move(text), {}, {}}; }
Node quoted(const std::string &text) { return leaf(debug_quoted(text)); }
Node tuple(std::string name, std::vector<Node> items) {
  return {Node::Shape::Tuple, std::move(name), std::move(items), {}};
}
// Each pass pushes one key and one part, which keeps the two vectors the same length; render
// relies on that when it reads keys[i] beside parts[i].
Node record(std::string name, std::vector<std::pair<std::string, Node>> fields) {
  Node n{Node::Shape::Record, std::move(name), {}, {}};
  for (auto &[k, v] : fields) {
    n.keys.push_back(k);
    n.parts.push_back(std::move(v));
  }
  return n;
}
// `each` turns one element into its Node, so the element type needs no debug form of its own.
template <class T, class F>
Node list(const std::vector<T> &items, F each) {
  Node n{Node::Shape::List, "", {}, {}};
  for (const auto &i : items) n.parts.push_back(each(i));
  return n;
}

// Appends n to `out`, recursing through the parts. With `alt`, a Signer error holding x becomes
// three lines: Signer( then "x", indented by four spaces, then ) at the margin. Without it the
// same value is Signer("x") on one line.
void render(const Node &n, bool alt, int depth, std::string &out) {
  const std::string pad(4 * (depth + 1), ' ');
  const std::string close_pad(4 * depth, ' ');
  auto children = [&](const char *open, const char *close, bool named, bool space_inside) {
    out += open;
    // An empty list or record closes at once, giving [] or Name {} in both modes, with no line
    // break or inner space.
    if (n.parts.empty()) {
      out += close;
      return;
    }
    if (alt) {
      out += "\n";
      for (size_t i = 0; i < n.parts.size(); ++i) {
        out += pad;
        if (named) out += n.keys[i] + ": ";
        render(n.parts[i], alt, depth + 1, out);
        // In the alternate form the last part gets a comma too; the compact form only puts commas
        // between parts.
        out += ",\n";
      }
      out += close_pad;
    } else {
      if (space_inside) out += " ";
      for (size_t i = 0; i < n.parts.size(); ++i) {
        if (i) out += ", ";
        if (named) out += n.keys[i] + ": ";
        // The depth stays as it is here because the compact form never uses the padding.
        render(n.parts[i], alt, depth, out);
      }
      if (space_inside) out += " ";
    }
    out += close;
  };
  switch (n.shape) {
    case Node::Shape::Leaf: out += n.name; break;
    // A tuple without parts prints as its bare name, with no empty parentheses.
    case Node::Shape::Tuple: out += n.name; if (!n.parts.empty()) children("(", ")", false, false); break;
    case Node::Shape::Record: out += n.name + " "; children("{", "}", true, true); break;
    case Node::Shape::List: children("[", "]", false, false); break;
  }
}

Node codec_node(const CodecError &e) {
  switch (e.kind) {
    case CodecError::Kind::Serialize: return tuple("Serialize", {quoted(e.message)});
    case CodecError::Kind::Encode: return tuple("Encode", {quoted(e.message)});
    case CodecError::Kind::Decode: return tuple("Decode", {quoted(e.message)});
    case CodecError::Kind::PayloadTooLarge:
      // The printed name differs from the enumerator, and the length is a bare number rather than
      // a quoted text.
      return tuple("Oversized", {leaf(std::to_string(e.length))});
  }
  return leaf("?");
}

// NotFound carries a hash and no message here; any other kind is shown as Backend with its
// message.
Node persistence_node(const PersistenceError &e) {
  if (e.kind == PersistenceError::Kind::NotFound) return tuple("NotFound", {leaf(e.hash.debug())});
  return tuple("Backend", {quoted(e.message)});
}

}  // namespace

// Each case must read the payload that its kind was built with, since the accessors use std::get,
// which throws std::bad_variant_access on a mismatch.
std::string StoreError::to_string() const {
  switch (kind_) {
    case Kind::MissingField: return "missing required field: " + text();
    case Kind::InvalidField: return "invalid field shape: " + text();
    case Kind::NotFound: return "document not found";
    case Kind::AlreadyDeleted: return "cannot edit a deleted document";
    case Kind::Validation: {
      const auto &items = validation_errors();
      if (items.empty()) return "write-rule validation failed: 0 error(s)";
      std::string joined;
      for (size_t i = 0; i < items.size(); ++i) {
        // Items are parted by "; " and an empty path drops its prefix: a path "a" with message
        // "x", then an empty path with "y", gives "a: x; y".
        if (i) joined += "; ";
        if (!items[i].path.empty()) joined += items[i].path + ": ";
        joined += items[i].message;
      }
      return "write-rule validation failed: " + joined;
    }
    case Kind::SchemaValidation:
      // Only the count is shown here; debug() lists the single errors with field, error and
      // message.
      return "schema validation failed: " + std::to_string(schema_errors().size()) + " error(s)";
    case Kind::Signer: return "signer error: " + text();
    case Kind::Cbor: return "cbor: " + codec().to_string();
    case Kind::Document: return "document: " + document().to_string();
    case Kind::Operator: return "operator: " + op().message();
    case Kind::Filter: return "filter: " + filter().message();
    case Kind::Persistence: return "persistence: " + persistence().to_string();
    case Kind::TypeAlreadyRegistered: return "type '" + text() + "' is already registered";
    case Kind::RenderHandler: return "render handler: " + text();
    // No prefix is added, so the text given to too_large must read as a full message by itself.
    case Kind::TooLarge: return text();
  }
  return "unknown store error";
}

std::string StoreError::debug(bool alternate) const {
  // Indexed by the numeric value of Kind, so the order must match the enum exactly: Validation is
  // 4 and takes the fifth name. A kind added without a name here shifts the later names or reads
  // past the end.
  static const char *const names[] = {"MissingField", "InvalidField", "NotFound", "AlreadyDeleted",
                                      "Validation", "SchemaValidation", "Signer", "Cbor",
                                      "Document", "Operator", "Filter", "Persistence",
                                      "TypeAlreadyRegistered", "RenderHandler", "TooLarge"};
  const std::string name = names[static_cast<size_t>(kind_)];
  Node n;
  switch (kind_) {
    case Kind::NotFound:
    case Kind::AlreadyDeleted: n = leaf(name); break;
    case Kind::MissingField:
    case Kind::InvalidField:
    case Kind::Signer:
    case Kind::TypeAlreadyRegistered:
    case Kind::RenderHandler:
    case Kind::TooLarge: n = tuple(name, {quoted(text())}); break;
    case Kind::Validation:
      // The list is the tuple's single part, which gives the nested Validation([...]) form.
      n = tuple(name, {list(validation_errors(), [](const ValidationError &v) {
                  return record("ValidationError", {{"path", quoted(v.path)}, {"message", quoted(v.message)}});
                })});
      break;
    case Kind::SchemaValidation:
      n = tuple(name, {list(schema_errors(), [](const SchemaValidationError &v) {
                  return record("SchemaValidationError",
                                {{"field", quoted(v.field)}, {"error", quoted(v.error)}, {"message", quoted(v.message)}});
                })});
      break;
    case Kind::Cbor: n = tuple(name, {codec_node(codec())}); break;
    case Kind::Document: n = tuple(name, {leaf(document().debug())}); break;
    // Debug shows the raw detail under the operator error's own variant name, whereas to_string()
    // uses message().
    case Kind::Operator: n = tuple(name, {tuple(op().debug_name(), {quoted(op().detail)})}); break;
    case Kind::Filter:
      n = tuple(name, {tuple(filter().kind == FilterError::Kind::Mismatch ? "Mismatch" : "Invalid",
                             {quoted(filter().detail)})});
      break;
    case Kind::Persistence: n = tuple(name, {persistence_node(persistence())}); break;
  }
  std::string out;
  render(n, alternate, 0, out);
  return out;
}

std::ostream &operator<<(std::ostream &os, const StoreError &e) { return os << e.to_string(); }

}  // namespace vorn
