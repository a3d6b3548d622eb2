// The one-time import of the previous major version (0.8.x): its workspace becomes the first
// account. The database is copied by VACUUM INTO from a read-only connection, the local key
// comes along (lk.ref, so the key stays in the keyring, or else lk.key), the attachments are
// hard-linked (copied when linking fails), the 0.8.x actor is set aside as `legacy_actor` so
// the account draws its own, and a few interface settings are read from desk-ui.properties.
//
// The old folder is only read. After a failure the caller removes the new account folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "engine/appdata/data_dir.hpp"

namespace vell {

struct LegacyImport {
  // desk-ui.properties' settings under their app.json keys, in the order read.
  JsonObject settings;
  int64_t pages = 0;        // pages not in the trash; 0 when the count fails
  int64_t attachments = 0;  // files brought over
  bool account = false;     // the key store holds sync account credentials
  bool keyring = false;     // the local key came as lk.ref: it stays in the keyring
};

// VELLNOTE_LEGACY_HOME as given (even empty); else XDG_DATA_HOME/vellnote when not blank
// (relative values accepted); else HOME/.local/share/vellnote.
std::filesystem::path legacy_home_dir_from(const EnvLookup& env);
std::filesystem::path legacy_home_dir();

// The settings of a desk-ui.properties text: "key = value" lines of the keys the application
// keeps, "true"/"false" as booleans, signed 64-bit decimal integers as numbers, anything else
// as text; a later line replaces an earlier one.
JsonObject legacy_settings_from_properties(std::string_view text);

// Errors: "no hay datos de la 0.8.x en {old}", "la carpeta de destino ya tiene datos" (nothing
// written), "abrir la base de la 0.8.x: {}", "copiar la base de la 0.8.x: {}", "la 0.8.x no
// tiene llave local (ni lk.ref ni lk.key)" (the copied database is deleted again), or the
// operating system's or SQLite's error.
std::expected<LegacyImport, std::string> import_legacy_workspace(
    const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

}  // namespace vell
