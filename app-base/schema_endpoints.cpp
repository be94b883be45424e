// The schema ops read the store's registries under its own locks and serialise what they find;
// the names are a snapshot, so a type gone meanwhile is skipped rather than reported.
#include "app-base/schema_endpoints.hpp"

#include <string>
#include <utility>

namespace vorn::appbase {

namespace {

using Entries = std::vector<std::pair<std::string, CborItem>>;

// Entries keep the iteration order of text, one per language; a text without languages becomes an
// empty map, not an absent key.
CborItem localized(const LocalizedText &text) {
  CborMap out;
  for (const auto &[lang, value] : text) out.push_back({CborItem::text(lang), CborItem::text(value)});
  return CborItem::map(std::move(out));
}

// The overload follows the option's type: localized text becomes a language map, a plain string
// stays a text item. In both, an unset option adds no key, which is how the builders below leave
// absent values out.
void put_text(Entries &e, const char *key, const std::optional<LocalizedText> &text) {
  if (text) e.emplace_back(key, localized(*text));
}

void put_text(Entries &e, const char *key, const std::optional<std::string> &text) {
  if (text) e.emplace_back(key, CborItem::text(*text));
}

// Every key is optional here, so a field without any annotations yields an empty map;
// capabilities_value still lists it under its name.
CborItem field_value(const FieldView &f) {
  Entries e;
  put_text(e, "label", f.label);
  put_text(e, "description", f.description);
  put_text(e, "placeholder", f.placeholder);
  put_text(e, "icon", f.icon);
  if (f.temporal)
    e.emplace_back("temporal", cbor_text_map({{"table", CborItem::text(f.temporal->table)},
                                              {"key", CborItem::text(f.temporal->key_field)}}));
  return cbor_text_map(std::move(e));
}

// Only key and label are unconditional; the remaining keys appear when the action sets them.
CborItem action_value(const ActionEntry &a) {
  Entries e{{"key", CborItem::text(a.key)}, {"label", localized(a.label)}};
  put_text(e, "description", a.description);
  put_text(e, "icon", a.icon);
  if (a.category) e.emplace_back("category", CborItem::text(rule_category_name(*a.category)));
  put_text(e, "confirm", a.confirm);
  return cbor_text_map(std::move(e));
}

// The options are tested independently, so several keys can appear together. "private" is written
// only when true: a reader must take its absence as false. A license is nested, as {"public":
// {"license": ...}}.
CborItem share_value(const ShareOptions &s) {
  Entries e;
  if (s.license) e.emplace_back("public", cbor_text_map({{"license", CborItem::text(share_license_name(*s.license))}}));
  if (s.ref) e.emplace_back("ref", CborItem::text(share_ref_name(*s.ref)));
  if (s.is_private) e.emplace_back("private", CborItem::boolean(true));
  put_text(e, "description", s.description);
  return cbor_text_map(std::move(e));
}

CborItem type_entry(const std::string &name, const TypeMeta &meta) {
  return cbor_text_map({{"type", CborItem::text(name)}, {"meta", type_summary(meta)}});
}

// The requested type's schema, or the reply has been sent.
std::shared_ptr<const TypeSchema> requested_schema(const DocumentStore &store, const Request &r,
                                                   const RequestContext &ctx) {
  // Each failing check replies and returns null, so a caller that gets null must not answer again.
  // The emptiness test has to precede a[0]. Arguments after the first are ignored.
  if (!r.args.is_array()) {
    respond_error(ctx, 400, "args must be array");
    return nullptr;
  }
  const CborArray &a = r.args.as_array();
  if (a.empty() || !a[0].is_text()) {
    respond_error(ctx, 400, "expected [type: string]");
    return nullptr;
  }
  auto schema = store.schema_for_type(a[0].as_text());
  // An unknown type sends the 404 here, then falls through to return the null schema, the same
  // signal to the caller as the 400 cases.
  if (!schema) respond_error(ctx, 404, "Unknown document type: " + a[0].as_text());
  return schema;
}

using SchemaAnswer = CborItem (*)(const TypeSchema &);

// The handler owns a reference to the store, so the store lives at least as long as the handler.
// The schema is held by shared pointer while answer reads it, so it stays valid even if the
// registry drops the type meanwhile.
MethodHandler one_type(std::shared_ptr<DocumentStore> store, SchemaAnswer answer) {
  return [store = std::move(store), answer](Request r, RequestContext ctx) {
    if (auto schema = requested_schema(*store, r, ctx)) respond_ok(ctx, answer(*schema));
  };
}

// Every registered type still there, by the answer of one.
CborMap every_type(const DocumentStore &store, SchemaAnswer answer) {
  CborMap out;
  for (const std::string &name : store.list_schemas())
    if (auto schema = store.schema_for_type(name)) out.push_back({CborItem::text(name), answer(*schema)});
  return out;
}

// These three share the SchemaAnswer signature, so the same function can serve a single-type op
// and an all-types op: entry_of backs both "schema.get" and "schema.list".
CborItem entry_of(const TypeSchema &s) { return type_entry(s.name, s.meta); }
CborItem capabilities_of(const TypeSchema &s) { return capabilities_value(type_view(s)); }
CborItem write_rules_of(const TypeSchema &s) { return write_rules_to_cbor(s.write_rules); }

}  // namespace

CborItem type_summary(const TypeMeta &meta) {
  Entries e{{"label", localized(meta.label)}};
  put_text(e, "description", meta.description);
  put_text(e, "icon", meta.icon);
  return cbor_text_map(std::move(e));
}

// The meta value comes from type_summary, so it has the same shape here as in "schema.list".
// Fields form a map keyed by name and actions an array in the view's order; both are present even
// when empty, unlike share.
CborItem capabilities_value(const TypeView &view) {
  CborMap fields;
  for (const auto &[name, f] : view.fields) fields.push_back({CborItem::text(name), field_value(f)});
  CborArray actions;
  for (const ActionEntry &a : view.actions) actions.push_back(action_value(a));
  Entries e{{"type", CborItem::text(view.name)},
            {"meta", type_summary(view.meta)},
            {"fields", CborItem::map(std::move(fields))},
            {"actions", CborItem::array(std::move(actions))}};
  if (view.share) e.emplace_back("share", share_value(*view.share));
  return cbor_text_map(std::move(e));
}

// Each handler keeps its own reference to store. The two ops over all types never look at their
// arguments, so they have no 400 or 404 reply, and with no types registered they answer an empty
// array or map.
void register_schema_endpoints(const RpcServer &server, std::shared_ptr<DocumentStore> store) {
  rpc_server_register(server, "schema.list", [store](Request, RequestContext ctx) {
    CborArray list;
    // The names used as keys are dropped, since each entry already carries its name under "type".
    for (CborEntry &e : every_type(*store, entry_of)) list.push_back(std::move(e.value));
    respond_ok(ctx, CborItem::array(std::move(list)));
  });
  rpc_server_register(server, "schema.get", one_type(store, entry_of));
  rpc_server_register(server, "schema.capabilities", one_type(store, capabilities_of));
  rpc_server_register(server, "schema.writeRules", one_type(store, write_rules_of));
  rpc_server_register(server, "schema.allCapabilities", [store](Request, RequestContext ctx) {
    respond_ok(ctx, CborItem::map(every_type(*store, capabilities_of)));
  });
}

}  // namespace vorn::appbase
