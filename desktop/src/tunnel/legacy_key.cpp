#include "tunnel/legacy_key.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "host/glib_glue.h"

namespace quenda::tunnel {

namespace {

namespace glib = host::glib;

using HashTable = glib::Handle<GHashTable, &g_hash_table_unref>;

// The item's two attributes under the generic schema; the schema's name is not matched, so an
// item stored under any schema with these attributes is found.
const SecretSchema kLegacySchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The failure text of the Secret Service step; none when the item is gone or was never there.
std::optional<std::string> delete_keyring_item() {
  glib::Error error;
  glib::Object<SecretService> service =
      glib::Object<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out()));
  if (!service) return "armazenamento seguro indisponível: " + error.message();
  HashTable attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(kLegacyKeyService));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(kLegacyKeyAccount));
  // False without an error: nothing matched, which counts as deleted.
  if (!secret_service_clear_sync(service.get(), &kLegacySchema, attributes.get(), nullptr, error.out()) && error) {
    return "não foi possível apagar a chave da API: " + error.message();
  }
  return std::nullopt;
}

enum class FileStep { Gone, Failed, NotRemovable };

// The file step: lstat, so a link is seen as a link, never followed and never removed.
FileStep delete_legacy_file(const std::filesystem::path& file, const RemoveFile& remove, std::string& why) {
  struct stat seen {};
  if (::lstat(file.c_str(), &seen) != 0) return errno == ENOENT ? FileStep::Gone : FileStep::Failed;
  if (!S_ISREG(seen.st_mode)) return FileStep::Failed;
  const int removed = remove ? remove(file.c_str()) : ::unlink(file.c_str());
  if (removed == 0 || errno == ENOENT) return FileStep::Gone;
  why = std::strerror(errno);
  return FileStep::NotRemovable;
}

}  // namespace

Outcome delete_legacy_api_key(const std::filesystem::path& legacy_file, const RemoveFile& remove) {
  const std::optional<std::string> keyring_failure = delete_keyring_item();
  std::string why;
  const FileStep file = delete_legacy_file(legacy_file, remove, why);
  // A key left on disk in the clear is no success, whatever the Secret Service said.
  if (file == FileStep::NotRemovable) {
    return RpcProblem{"keyring_unavailable", keyring_failure.value_or("não foi possível apagar a chave da API: " + why),
                      false};
  }
  if (keyring_failure && file == FileStep::Failed) return RpcProblem{"keyring_unavailable", *keyring_failure, false};
  return host::Json(nullptr);
}

}  // namespace quenda::tunnel
