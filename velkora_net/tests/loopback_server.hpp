// A scripted HTTP(S) server on 127.0.0.1 and an ephemeral port, for the
// network tests: every request is logged and answered by the test's script,
// whose replies can stall (until released) or cut the connection after some
// bytes of their body. Bodies are always sent chunked, so the server never
// rewrites a reply (it would otherwise answer ranges itself).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkora::net::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::nullopt : std::optional(it->second);
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::size_t> cutAfter;    // close the connection after this many body bytes
  std::optional<std::size_t> stallAfter;  // send this many bytes, then wait for releaseStalls()
};

// A self-signed certificate for 127.0.0.1 made at test time, and its PEM file.
class TestCertificate {
 public:
  explicit TestCertificate(const std::filesystem::path& pemFile) : pem_(pemFile) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velkora test"), -1, -1,
                               0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    FILE* f = std::fopen(pem_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
  }
  ~TestCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::filesystem::path& pemFile() const { return pem_; }

 private:
  std::filesystem::path pem_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

class LoopbackServer {
 public:
  using Script = std::function<Reply(const LoggedRequest&)>;

  explicit LoopbackServer(Script script, const TestCertificate* tls = nullptr) : script_(std::move(script)) {
    if (tls != nullptr) {
      server_ = std::make_unique<httplib::SSLServer>(tls->cert(), tls->key());
      scheme_ = "https";
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    releaseStalls();
    server_->stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<LoggedRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Lets every stalled reply go on (and those that stall later pass at once).
  void releaseStalls() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `n` replies are stalled; false when the time ran out first.
  bool waitForStalled(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stalled_ >= n; });
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest logged{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      logged.headers[lower] = value;
    }
    {
      std::lock_guard lock(mutex_);
      log_.push_back(logged);
    }
    auto reply = std::make_shared<Reply>(script_(logged));
    res.status = reply->status;
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : reply->headers) {
      if (name == "Content-Type") contentType = value;
      else res.set_header(name.c_str(), value);
    }
    res.set_chunked_content_provider(contentType, [this, reply](std::size_t offset, httplib::DataSink& sink) {
      const std::string& body = reply->body;
      std::size_t end = body.size();
      if (reply->cutAfter) end = std::min(end, *reply->cutAfter);
      if (reply->stallAfter) end = std::min(end, *reply->stallAfter);
      if (offset < end) {
        const std::size_t n = std::min<std::size_t>(end - offset, 65536);
        return sink.write(body.data() + offset, n);
      }
      if (reply->stallAfter && offset == *reply->stallAfter && offset < body.size()) {
        std::unique_lock lock(mutex_);
        ++stalled_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --stalled_;
        reply->stallAfter.reset();
        return true;
      }
      if (reply->cutAfter && offset >= *reply->cutAfter && offset < body.size()) return false;
      sink.done();
      return true;
    });
  }

  Script script_;
  std::string scheme_ = "http";
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LoggedRequest> log_;
  bool released_ = false;
  int stalled_ = 0;
};

}  // namespace velkora::net::testing
