// Builds a type's presentation record by copying its display settings and listing the
// actions of its write rules in catalog order.
#include "document-store/model/type_view.hpp"

namespace vorn {

TypeView type_view(const TypeSchema &schema) {
  TypeView view;
  view.name = schema.name;
  view.meta = schema.meta;
  view.share = schema.share;
  for (const auto &[name, entry] : schema.fields) {
    const FieldDisplay &d = entry.spec.display;
    view.fields.emplace(name, FieldView{d.label, d.description, d.placeholder, d.icon, entry.spec.temporal});
  }
  view.actions = action_catalog(schema.write_rules);
  return view;
}

}  // namespace vorn
