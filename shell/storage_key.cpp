/*
 * Finds or makes the storage key and answers callers through callbacks. get queues the callback,
 * looks for the key file and otherwise asks the keyring, whose answer comes back later through
 * StorageKeyAsync into after_lookup and, when a new key had to be stored, after_store. Each round
 * that get starts ends in finish, which caches the key on success and answers the whole queue with
 * the key or the reason.
 */
#include "storage_key.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <glib.h>
#include <libsecret/secret.h>

namespace velocrin {
namespace {

constexpr char kKeyFile[] = "storage-key";
constexpr char kKeyringMarker[] = "storage-key.in-keyring";

// Static, because the keyring calls finish after the function that started them has returned. The
// null name ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "org.velocrin.StorageKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr char kPurpose[] = "storage-key";

void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

bool is_key_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool random_key_hex(std::string& hex) {
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // carries on until all 32 are there.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  hex.resize(64);
  for (size_t i = 0; i < sizeof raw; ++i) {
    hex[2 * i] = digits[raw[i] >> 4];
    hex[2 * i + 1] = digits[raw[i] & 15];
  }
  explicit_bzero(raw, sizeof raw);
  return true;
}

// Looks at the name itself, so a dangling link counts as present and get lets read_key_file refuse
// it instead of turning to the keyring.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool read_key_file(const std::string& path, std::string& hex, std::string& why) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // Checked on the open descriptor, so the answer is about the very file read below. No group or
  // other bit may be set: 0600 and 0400 pass, 0640 leaves 040 and is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    close(fd);
    why = path + " is not a private file of this user (expected mode 0600)";
    return false;
  }
  char buf[80];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  explicit_bzero(buf, sizeof buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!is_key_hex(text)) {
    wipe(text);
    why = path + " does not hold a storage key";
    return false;
  }
  hex = std::move(text);
  return true;
}

bool create_key_file(const std::string& path, std::string& hex, std::string& why) {
  std::string fresh;
  if (!random_key_hex(fresh)) {
    why = "the system's random source failed";
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    wipe(fresh);
    why = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  std::string line = fresh + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
  wipe(line);
  close(fd);
  if (!ok) {
    // A partial file left here would be found by the next get, and read_key_file would refuse it.
    unlink(path.c_str());
    wipe(fresh);
    why = "cannot write " + path;
    return false;
  }
  hex = std::move(fresh);
  return true;
}

struct StorageKeyAsync {
  static void looked_up(GObject*, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_finish(res, &err);
    auto* p = static_cast<StorageKeyProvider*>(self);
    if (err) {
      g_error_free(err);
      p->after_lookup(false, {});
      return;
    }
    // Null without an error means the keyring answered but has no entry; that goes on as an empty
    // string with reachable true.
    std::string found = pw ? pw : "";
    if (pw) secret_password_free(pw);
    p->after_lookup(true, std::move(found));
  }

  static void stored(GObject*, GAsyncResult* res, gpointer data) {
    auto* ctx = static_cast<std::pair<StorageKeyProvider*, std::string>*>(data);
    GError* err = nullptr;
    gboolean ok = secret_password_store_finish(res, &err);
    if (err) g_error_free(err);
    StorageKeyProvider* p = ctx->first;
    std::string key = std::move(ctx->second);
    delete ctx;
    p->after_store(ok, std::move(key));
  }
};

StorageKeyProvider::StorageKeyProvider() {
  gchar* dir = g_build_filename(g_get_user_config_dir(), "velocrin", nullptr);
  dir_ = dir;
  g_free(dir);
}

StorageKeyProvider::~StorageKeyProvider() { wipe(key_); }

void StorageKeyProvider::get(Done done) {
  if (!key_.empty()) {
    done(true, key_);
    return;
  }
  waiting_.push_back(std::move(done));
  if (busy_) return;
  busy_ = true;

  if (g_mkdir_with_parents(dir_.c_str(), 0700) != 0) {
    finish(false, "cannot create " + dir_ + ": " + strerror(errno));
    return;
  }
  std::string file = dir_ + "/" + kKeyFile;
  // An existing key file settles the matter: if it cannot be read as a key the callers get the
  // reason, and neither the keyring nor a new key is tried.
  if (exists(file)) {
    std::string hex, why;
    if (read_key_file(file, hex, why))
      finish(true, std::move(hex));
    else
      finish(false, why);
    return;
  }
  // The provider lives as long as the shell, so `this` outlives the call.
  secret_password_lookup(key_schema(), nullptr, StorageKeyAsync::looked_up, this, "purpose", kPurpose, nullptr);
}

void StorageKeyProvider::after_lookup(bool reachable, std::string found) {
  if (reachable && is_key_hex(found)) {
    finish(true, std::move(found));
    return;
  }
  wipe(found);
  if (reachable) {
    // On the heap because the store finishes after this function has returned; stored then frees
    // it.
    auto* ctx = new std::pair<StorageKeyProvider*, std::string>(this, {});
    if (!random_key_hex(ctx->second)) {
      delete ctx;
      finish(false, "the system's random source failed");
      return;
    }
    std::string secret = ctx->second;
    secret_password_store(key_schema(), SECRET_COLLECTION_DEFAULT, "VELOCRIN storage key", secret.c_str(), nullptr,
                          StorageKeyAsync::stored, ctx, "purpose", kPurpose, nullptr);
    wipe(secret);
    return;
  }
  if (exists(dir_ + "/" + kKeyringMarker)) {
    finish(false, "the storage key is kept in the desktop keyring (Secret Service), which cannot be reached");
    return;
  }
  std::string hex, why;
  if (create_key_file(dir_ + "/" + kKeyFile, hex, why))
    finish(true, std::move(hex));
  else
    finish(false, why);
}

void StorageKeyProvider::after_store(bool stored, std::string key) {
  if (stored) {
    int fd = open((dir_ + "/" + kKeyringMarker).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    finish(true, std::move(key));
    return;
  }
  // Nobody has been given this key yet, so it can be dropped. Going on as if the keyring were
  // unreachable leads to the marker check and, without a marker, to a key file with a fresh key.
  wipe(key);
  after_lookup(false, {});
}

void StorageKeyProvider::finish(bool ok, std::string text) {
  // The state is settled before the callbacks run: one that calls get again receives the cached
  // key or, after a failure, starts a new round, and cannot change the vector being walked.
  busy_ = false;
  if (ok) key_ = text;
  std::vector<Done> waiting = std::move(waiting_);
  waiting_.clear();
  for (Done& d : waiting) d(ok, text);
  wipe(text);
}

}  // namespace velocrin
