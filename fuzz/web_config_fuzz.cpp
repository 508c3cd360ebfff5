// The web configuration reader: no text may crash it or let a yaml-cpp exception escape; a
// refusal is one line that names the file; what it accepts is whole: a certificate with its
// key, each from one place, absolute paths, bcrypt hashes, header values without controls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/basic_auth.h"
#include "http/web_config.h"

namespace {

const std::string kPath = "/etc/exporter/web.yml";

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckTls(const skelvar::http::TlsServerConfig& t) {
  Check(!t.cert.empty() != !t.cert_file.empty());
  Check(!t.key.empty() != !t.key_file.empty());
  Check(t.client_ca.empty() || t.client_ca_file.empty());
  for (const std::string* file : {&t.cert_file, &t.key_file, &t.client_ca_file})
    Check(file->empty() || file->front() == '/');
  Check(!t.client_auth_type.empty() && !t.min_version.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = skelvar::http::ParseWebConfig(text, kPath);
  if (!config.ok()) {
    const std::string& err = config.error().text();
    Check(err.rfind("web config file " + kPath + ": ", 0) == 0);
    for (char c : err) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
  }
  if (config->tls) CheckTls(*config->tls);
  for (const auto& [user, hash] : config->basic_auth_users)
    Check(skelvar::http::IsBcryptHash(hash));
  for (const auto& [name, value] : config->headers)
    for (char c : value) Check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
  Check(config->rate_limit.interval.count() >= 0 && config->rate_limit.burst >= 0);
  return 0;
}
