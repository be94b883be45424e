// Building field specifications and compiling a type's fields into a JSON Schema object.
// The compiled object names no JSON Schema version; schema_validator.cpp reads it back.
#include "document-store/model/schema.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vorn {

FieldSpec FieldSpec::string(std::optional<uint64_t> min_len, std::optional<uint64_t> max_len,
                            std::optional<std::string> pat) {
  // A limit that is not given stays unset, and compile_field then leaves its keyword out.
  FieldSpec s = of(FieldKind::String);
  s.min_length = min_len;
  s.max_length = max_len;
  s.pattern = std::move(pat);
  return s;
}

FieldSpec FieldSpec::number(std::optional<double> min, std::optional<double> max) {
  FieldSpec s = of(FieldKind::Number);
  s.minimum = min;
  s.maximum = max;
  return s;
}

FieldSpec FieldSpec::array_of(FieldSpec item) {
  FieldSpec s = of(FieldKind::Array);
  // Held through a shared pointer because a FieldSpec cannot contain itself by value. Copies of
  // the spec share the nested one, which is const so that none of them can change it for the
  // others.
  s.items = std::make_shared<const FieldSpec>(std::move(item));
  return s;
}

FieldSpec FieldSpec::array_of_objects(FieldMap shape) {
  FieldSpec s = of(FieldKind::Array);
  // Stored apart from items: here each element is an object with these fields, compiled by
  // compile_fields and not as a single spec.
  s.item_shape = std::make_shared<const FieldMap>(std::move(shape));
  return s;
}

FieldSpec FieldSpec::object(FieldMap props) {
  FieldSpec s = of(FieldKind::Object);
  s.properties = std::make_shared<const FieldMap>(std::move(props));
  return s;
}

FieldSpec FieldSpec::enumeration(std::vector<std::string> options) {
  FieldSpec s = of(FieldKind::Enum);
  s.values = std::move(options);
  return s;
}

namespace {

template <class T>
bool same_pointee(const std::shared_ptr<const T> &a, const std::shared_ptr<const T> &b) {
  // Two absent specs are equal, and an absent one never equals a present one.
  if (!a || !b) return !a && !b;
  // Copies that share a nested spec compare equal without walking it; otherwise the contents are
  // compared, level by level.
  return a == b || *a == *b;
}

// A bound that is not finite has no JSON number; null makes the schema fail to build.
Json bound(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

bool FieldSpec::operator==(const FieldSpec &o) const {
  // Also covers members that compile_field does not read, such as temporal, roles and display, so
  // unequal specs may still compile to the same schema. A new member must be added here too.
  return kind == o.kind && max_length == o.max_length && min_length == o.min_length && pattern == o.pattern &&
         minimum == o.minimum && maximum == o.maximum && same_pointee(items, o.items) &&
         same_pointee(item_shape, o.item_shape) && same_pointee(properties, o.properties) && values == o.values &&
         temporal == o.temporal && member_id_key == o.member_id_key && member_role_key == o.member_role_key &&
         roles == o.roles && display == o.display;
}

const char *share_ref_name(ShareRef r) { return r == ShareRef::Parent ? "parent" : "target"; }

const char *share_license_name(ShareLicense l) {
  switch (l) {
    case ShareLicense::Srl: return "SRL";
    case ShareLicense::CcBy: return "CC-BY";
    case ShareLicense::Private: return "PRIVATE";
  }
  return "PRIVATE";
}

// Calls compile_field for each field, which calls back here for nested objects, so the depth
// follows the declaration.
Json compile_fields(const FieldMap &fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto &[name, entry] : fields) {
    properties[name] = compile_field(entry.spec);
    if (entry.required) required.push_back(name);
  }
  Json out = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", true}};
  // The keyword is left out when no field is required. Fields that are not declared are allowed by
  // additionalProperties.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

Json compile_field(const FieldSpec &spec) {
  switch (spec.kind) {
    case FieldKind::String: {
      Json out = {{"type", "string"}};
      // Tests whether the limit is present, not its value, so a maximum of 0 is still written.
      if (spec.max_length) out["maxLength"] = *spec.max_length;
      if (spec.min_length) out["minLength"] = *spec.min_length;
      if (spec.pattern) out["pattern"] = *spec.pattern;
      return out;
    }
    case FieldKind::Number: {
      Json out = {{"type", "number"}};
      if (spec.minimum) out["minimum"] = bound(*spec.minimum);
      if (spec.maximum) out["maximum"] = bound(*spec.maximum);
      return out;
    }
    case FieldKind::Boolean: return {{"type", "boolean"}};
    // Both kinds give the same object, so the compiled schema cannot tell them apart.
    case FieldKind::Buffer32:
    case FieldKind::Buffer32Alt: return {{"binaryLength", 32}};
    case FieldKind::PlainNumber: return {{"type", "number"}};
    case FieldKind::Array: {
      // An element spec takes precedence over an object shape; with neither, elements are left
      // unconstrained.
      Json out = {{"type", "array"}};
      if (spec.items)
        out["items"] = compile_field(*spec.items);
      else if (spec.item_shape)
        out["items"] = compile_fields(*spec.item_shape);
      return out;
    }
    case FieldKind::Object: {
      // No property map gives a bare object type, while an empty one still goes through
      // compile_fields and gets its properties and additionalProperties keywords.
      if (!spec.properties) return {{"type", "object"}};
      return compile_fields(*spec.properties);
    }
    case FieldKind::Enum: {
      if (spec.values.empty()) {
        // Type declarations are part of the program: an empty enum is a bug, not input.
        std::fprintf(stderr, "enum field declared without values\n");
        std::abort();
      }
      Json options = Json::array();
      for (const auto &v : spec.values) options.push_back(v);
      return {{"type", "string"}, {"enum", std::move(options)}};
    }
  }
  // A kind that no case handles gets an empty schema, which in JSON Schema accepts any value.
  return Json::object();
}

}  // namespace vorn
