// The per-user key-encryption key that the document uses to protect its
// private keys at rest: 32 random bytes, handed out as 64 lower-case hex
// digits, only to the main window's document, never logged.
//
// Where it lives:
//   - the 0600 file $XDG_CONFIG_HOME/velocrin/storage-key, when one exists
//     (made on a machine without a reachable Secret Service);
//   - otherwise the desktop's Secret Service, with a marker file beside it
//     so that a later start without a keyring refuses instead of making a
//     new key (which would orphan everything the old one protects).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velocrin {

class StorageKeyProvider {
 public:
  // ok: text is the hex key; !ok: text says why there is none.
  using Done = std::function<void(bool ok, const std::string& text)>;

  StorageKeyProvider();
  ~StorageKeyProvider();
  StorageKeyProvider(const StorageKeyProvider&) = delete;
  StorageKeyProvider& operator=(const StorageKeyProvider&) = delete;

  // Answers at once when the key is known, else once the keyring answered.
  void get(Done done);

 private:
  void finish(bool ok, std::string text);
  void after_lookup(bool reachable, std::string found);
  void after_store(bool stored, std::string key);

  std::string dir_;
  std::string key_;  // cached once known; wiped on destruction
  std::vector<Done> waiting_;
  bool busy_ = false;

  friend struct StorageKeyAsync;
};

// File helpers, exposed for tests of the shell only.
bool read_key_file(const std::string& path, std::string& hex, std::string& why);
bool create_key_file(const std::string& path, std::string& hex, std::string& why);

}  // namespace velocrin
