#include "link/error.hpp"

#include <array>
#include <cstring>

namespace vell {
namespace {

struct KindText {
  std::string_view code;
  std::string_view before;  // the template up to "{}"
  std::string_view after;
};

constexpr std::array<KindText, 13> kKinds = {{
    {"too_big", "mensaje demasiado grande (", " bytes)"},
    {"bad_json", "JSON no válido: ", ""},
    {"unsupported_version", "versión del contrato no soportada: ", ""},
    {"bad_id", "id no válido", ""},
    {"unknown_app", "app desconocida: ", ""},
    {"unknown_action", "acción desconocida: ", ""},
    {"not_served", "la app no atiende ", ""},
    {"bad_payload", "payload no válido: ", ""},
    {"denied", "denegado: ", ""},
    {"not_installed", "no instalada: ", ""},
    {"disabled", "apagado en la app", ""},
    {"transport", "transporte: ", ""},
    {"io", "E/S: ", ""},
}};

}  // namespace

LinkError LinkError::too_big(uint64_t bytes) {
  return {LinkErrorKind::too_big, std::to_string(bytes)};
}

LinkError LinkError::unsupported_version(uint64_t version) {
  return {LinkErrorKind::unsupported_version, std::to_string(version)};
}

LinkError LinkError::of(LinkErrorKind kind, std::string detail) {
  return {kind, std::move(detail)};
}

std::string_view link_error_code(const LinkError& error) {
  return kKinds[static_cast<size_t>(error.kind)].code;
}

std::string link_error_display(const LinkError& error) {
  const KindText& text = kKinds[static_cast<size_t>(error.kind)];
  std::string out(text.before);
  if (error.kind != LinkErrorKind::bad_id && error.kind != LinkErrorKind::disabled) {
    out += error.detail;
    out += text.after;
  }
  return out;
}

LinkError io_error(std::error_code error) {
  return LinkError::of(LinkErrorKind::io, error.message());
}

LinkError io_error_errno(int err) {
  return io_error(std::error_code(err, std::generic_category()));
}

}  // namespace vell
