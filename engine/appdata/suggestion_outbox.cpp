#include "engine/appdata/suggestion_outbox.hpp"

#include "crdt/json.hpp"

namespace vell {

std::filesystem::path suggestion_outbox_path(const std::filesystem::path& data_dir) {
  return data_dir / "suggestions" / "outbox.json";
}

namespace {

void write_pretty_string(std::string& out, std::string_view key, std::string_view value) {
  out += "    ";
  json_write_str(out, key);
  out += ": ";
  json_write_str(out, value);
}

std::optional<Pending> pending_from_value(const JsonValue& value) {
  const JsonObject* o = value.as_object();
  if (o == nullptr) return std::nullopt;
  Pending item;
  std::string* texts[] = {&item.id, &item.tipo, &item.version, &item.texto, &item.idioma, &item.so};
  constexpr std::string_view kTextKeys[] = {"id", "tipo", "version", "texto", "idioma", "so"};
  for (size_t i = 0; i < 6; ++i) {
    const JsonValue* v = o->find(kTextKeys[i]);
    const std::string* s = v != nullptr ? v->as_string() : nullptr;
    if (s == nullptr) return std::nullopt;
    *texts[i] = *s;
  }
  if (const JsonValue* correo = o->find("correo"); correo != nullptr && !correo->is_null()) {
    const std::string* s = correo->as_string();
    if (s == nullptr) return std::nullopt;
    item.correo = *s;
  }
  if (const JsonValue* prueba = o->find("prueba"); prueba != nullptr) {
    if (!prueba->is_bool()) return std::nullopt;
    item.prueba = *prueba->as_bool();
  }
  const JsonValue* at = o->find("at");
  if (at == nullptr || at->kind() != JsonKind::UInt) {
    // Zero is held as an unsigned integer too; a negative one or a fraction is no time.
    return std::nullopt;
  }
  item.at = at->raw_uint();
  return item;
}

}  // namespace

std::string suggestion_outbox_text(const std::vector<Pending>& items) {
  // The layout is fixed by hand so the file reads the same whatever the JSON writer's choices.
  std::string out = "[";
  for (size_t n = 0; n < items.size(); ++n) {
    const Pending& item = items[n];
    out += n == 0 ? "\n  {\n" : ",\n  {\n";
    write_pretty_string(out, "id", item.id);
    out += ",\n";
    write_pretty_string(out, "tipo", item.tipo);
    out += ",\n";
    write_pretty_string(out, "version", item.version);
    out += ",\n";
    write_pretty_string(out, "texto", item.texto);
    out += ",\n";
    if (item.correo) {
      write_pretty_string(out, "correo", *item.correo);
      out += ",\n";
    }
    write_pretty_string(out, "idioma", item.idioma);
    out += ",\n";
    write_pretty_string(out, "so", item.so);
    out += ",\n    \"prueba\": ";
    out += item.prueba ? "true" : "false";
    out += ",\n    \"at\": ";
    out += std::to_string(item.at);
    out += "\n  }";
  }
  out += items.empty() ? "]" : "\n]";
  return out;
}

std::optional<std::vector<Pending>> parse_suggestion_outbox(std::string_view text) {
  auto value = json_from_slice(text);
  if (!value) return std::nullopt;
  const JsonArray* list = value->as_array();
  if (list == nullptr) return std::nullopt;
  std::vector<Pending> items;
  items.reserve(list->size());
  for (const JsonValue& v : *list) {
    std::optional<Pending> item = pending_from_value(v);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace vell
