/*
 * Keeps the relay addresses in a GLib key file, with one table tying each key to its check, its
 * endpoint field and its option. Saving merges the given options into the file, and loading lays
 * the file over the endpoints the caller passes in. Start-up saves first and loads after, so an
 * address given on the command line already counts for that start.
 */
#include "relay_settings.h"

#include <glib.h>

namespace velocrin {
namespace {

constexpr char kGroup[] = "relay";

struct Key {
  const char* name;
  std::optional<std::string> (*check)(std::string_view);
  std::string RelayEndpoints::*endpoint;
  std::optional<std::string> Options::*option;
};

constexpr Key kKeys[] = {
    {"url", check_relay_url, &RelayEndpoints::url, &Options::relay},
    {"onion", check_relay_onion, &RelayEndpoints::onion, &Options::relay_onion},
};

// Reads the file into `kf`; a missing file leaves it empty.
bool read_key_file(const std::string& file, GKeyFile* kf, std::string& why) {
  GError* err = nullptr;
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &err)) return true;
  const bool missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
  if (!missing) why = file + ": " + err->message;
  g_error_free(err);
  return missing;
}

}  // namespace

std::string relay_settings_file() {
  gchar* path = g_build_filename(g_get_user_config_dir(), "velocrin", "relay.conf", nullptr);
  std::string s = path;
  g_free(path);
  return s;
}

bool load_relay_settings(const std::string& file, RelayEndpoints& endpoints, std::string& why) {
  GKeyFile* kf = g_key_file_new();
  bool ok = read_key_file(file, kf, why);
  // Work on a copy: when one key is refused, `endpoints` keeps both old values instead of a mix.
  RelayEndpoints read = endpoints;
  for (const Key& k : kKeys) {
    if (!ok || !g_key_file_has_key(kf, kGroup, k.name, nullptr)) continue;
    gchar* value = g_key_file_get_string(kf, kGroup, k.name, nullptr);
    // A key that is present but empty is still checked and, if accepted, replaces the caller's
    // address; only an absent key keeps it.
    std::string text = value ? value : "";
    g_free(value);
    if (auto refused = k.check(text)) {
      why = file + ": " + k.name + " '" + text + "' geweigerd: " + *refused;
      ok = false;
    } else {
      read.*(k.endpoint) = text;
    }
  }
  g_key_file_free(kf);
  if (ok) endpoints = std::move(read);
  return ok;
}

bool save_relay_settings(const std::string& file, const Options& options, std::string& why) {
  gchar* dir = g_path_get_dirname(file.c_str());
  const bool made = g_mkdir_with_parents(dir, 0700) == 0;
  g_free(dir);
  if (!made) {
    why = "cannot create the folder of " + file;
    return false;
  }
  GKeyFile* kf = g_key_file_new();
  // Saving writes the whole file, so its present content is loaded first. A file that exists but
  // cannot be read stops the save and is not overwritten.
  bool ok = read_key_file(file, kf, why);
  for (const Key& k : kKeys)
    if (ok && options.*(k.option)) g_key_file_set_string(kf, kGroup, k.name, (options.*(k.option))->c_str());
  GError* err = nullptr;
  if (ok && !g_key_file_save_to_file(kf, file.c_str(), &err)) {
    why = file + ": " + err->message;
    g_error_free(err);
    ok = false;
  }
  g_key_file_free(kf);
  return ok;
}

}  // namespace velocrin
