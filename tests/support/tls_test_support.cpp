#include "support/tls_test_support.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace skelvar::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

std::string PemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (write(bio) != 1) throw std::runtime_error("PEM write failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

std::string CommonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace

KeyPair MakeCertificate(const std::string& common_name, const KeyPair* issuer, bool ca,
                        const std::string& sans) {
  static std::atomic<long> serial{1};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* issuer_cert = issuer ? ReadCert(issuer->cert_pem) : nullptr;
  EVP_PKEY* issuer_key = issuer ? ReadKey(issuer->key_pem) : nullptr;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert ? issuer_cert : cert));
  X509* signer = issuer_cert ? issuer_cert : cert;
  if (ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    if (!sans.empty()) AddExtension(cert, signer, NID_subject_alt_name, sans.c_str());
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());

  KeyPair pair;
  pair.key_pem = PemOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  pair.encrypted_key_pem = PemOf([&](BIO* b) {
    static char pass[] = "secret";
    return PEM_write_bio_PrivateKey(b, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
  });
  pair.cert_pem = PemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  X509_free(issuer_cert);
  EVP_PKEY_free(issuer_key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

std::shared_ptr<ssl::context> ClientContext(const std::string& ca_pem, const KeyPair* client,
                                            int max_version) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->add_certificate_authority(asio::buffer(ca_pem));
  ctx->set_verify_mode(ssl::verify_peer);
  if (client != nullptr) {
    ctx->use_certificate(asio::buffer(client->cert_pem), ssl::context::pem);
    ctx->use_private_key(asio::buffer(client->key_pem), ssl::context::pem);
  }
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx->native_handle(), max_version);
  return ctx;
}

int ReceivedAlert(const boost::system::error_code& ec) {
  if (!ec || ec.category() != asio::error::get_ssl_category()) return -1;
  // OpenSSL reports an alert from the peer as its reason code past SSL_AD_REASON_OFFSET.
  int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  if (reason < SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return -1;
  return reason - SSL_AD_REASON_OFFSET;
}

HandshakeResult Handshake(ssl::context& server, ssl::context& client, SSL_SESSION* resume) {
  HandshakeResult result;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::stream<tcp::socket> server_stream(io, server);
  ssl::stream<tcp::socket> client_stream(io, client);
  if (resume != nullptr) SSL_set_session(client_stream.native_handle(), resume);
  auto fail = [&](const char* who, const boost::system::error_code& ec) {
    if (result.error.empty()) result.error = std::string(who) + ": " + ec.message();
    if (std::string_view(who).starts_with("client") && result.client_alert < 0)
      result.client_alert = ReceivedAlert(ec);
  };
  std::array<char, 2> reply{};
  std::array<char, 1> sink{};

  acceptor.async_accept(server_stream.lowest_layer(), [&](boost::system::error_code ec) {
    if (ec) return fail("accept", ec);
    server_stream.async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
      if (ec) {
        fail("server handshake", ec);
        return server_stream.lowest_layer().close();
      }
      result.server_ok = true;
      asio::async_write(
          server_stream, asio::buffer("ok", 2), [&](boost::system::error_code ec, size_t) {
            if (ec) return fail("server write", ec);
            // Waits for the client's close_notify and answers it.
            asio::async_read(
                server_stream, asio::buffer(sink), [&](boost::system::error_code, size_t) {
                  server_stream.async_shutdown(
                      [&](boost::system::error_code) { server_stream.lowest_layer().close(); });
                });
          });
    });
  });
  client_stream.lowest_layer().async_connect(
      acceptor.local_endpoint(), [&](boost::system::error_code ec) {
        if (ec) return fail("connect", ec);
        client_stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
          if (ec) return fail("client handshake", ec);
          SSL* ssl = client_stream.native_handle();
          if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            result.server_cn = CommonName(peer);
            X509_free(peer);
          }
          result.version = SSL_get_version(ssl);
          result.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
          if (const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl)))
            result.group = group;
          result.resumed = SSL_session_reused(ssl) == 1;
          // A TLS 1.3 server rejects a client certificate after the client has finished,
          // so only the first read tells the client whether it got in.
          asio::async_read(
              client_stream, asio::buffer(reply), [&](boost::system::error_code ec, size_t) {
                if (ec) return fail("client read", ec);
                result.client_ok = std::string(reply.data(), 2) == "ok";
                result.session = SSL_get1_session(client_stream.native_handle());
                // A session ended without close_notify is no longer resumable.
                client_stream.async_shutdown(
                    [&](boost::system::error_code) { client_stream.lowest_layer().close(); });
              });
        });
      });
  io.run_for(std::chrono::seconds(10));
  return result;
}

std::string HttpsAnswer::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return v;
  return {};
}

HttpsAnswer HttpsGet(int port, ssl::context& client, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  namespace bhttp = boost::beast::http;
  HttpsAnswer answer;
  asio::io_context io;
  ssl::stream<tcp::socket> stream(io, client);
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  auto fail = [&](const char* who, const boost::system::error_code& ec) {
    if (answer.error.empty()) answer.error = std::string(who) + ": " + ec.message();
  };
  tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  stream.lowest_layer().async_connect(to, [&](boost::system::error_code ec) {
    if (ec) return fail("connect", ec);
    stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
      if (ec) return fail("handshake", ec);
      bhttp::async_write(stream, req, [&](boost::system::error_code ec, size_t) {
        if (ec) return fail("write", ec);
        bhttp::async_read(stream, buffer, res, [&](boost::system::error_code ec, size_t) {
          if (ec) return fail("read", ec);
          answer.status = res.result_int();
          answer.body = res.body();
          for (const auto& f : res)
            answer.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
          stream.lowest_layer().close();
        });
      });
    });
  });
  io.run_for(std::chrono::seconds(10));
  if (answer.status == 0 && answer.error.empty()) answer.error = "no answer within 10 s";
  return answer;
}

}  // namespace skelvar::testing
