// The release buckets: S3 clients per region on libcurl with Signature V4, object reads that
// stream their bodies, and the two small objects read whole (the registry pointer and the
// checksum sidecar).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "credentials.hpp"
#include "curl.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace hoister {

// An object's body as it arrives. Destroying it closes it; what was not read is never fetched.
class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  // Up to `cap` bytes of the body, 0 at its end. A transfer that fails or passes the deadline
  // is an error.
  tessivo::Result<size_t> Read(char* buf, size_t cap);

  // The body's length when the answer's head gave one.
  std::optional<uint64_t> Size() const;

 private:
  friend class Client;
  explicit Object(const tessivo::Context& ctx) : ctx_(ctx) {}
  tessivo::Status Start(CURLM* multi, const std::string& url, const std::string& region,
                        const Credentials& creds, const std::string& what);
  // Moves the transfer on: runs libcurl, waiting for the socket when it has nothing to do.
  void Pump();
  static size_t OnData(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);

  // Wakes the transfer's wait as soon as the context is stopped.
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  tessivo::Context ctx_;
  std::optional<std::stop_callback<Wake>> wake_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  HeaderList headers_;
  std::string userpwd_, sigv4_;
  char detail_[CURL_ERROR_SIZE] = {};
  long status_ = 0;         // of the final answer, once its head is in
  bool head_done_ = false;  // the final answer's head is in
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::string buf_;  // received, not yet read
  size_t off_ = 0;
  std::string error_body_;  // of an answer that is not a success
};

// An S3 client for one region.
class Client {
 public:
  Client(std::string region, std::optional<std::string> endpoint, SharedConfig shared);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const std::string& Region() const { return region_; }

  // Reads the object: succeeds once its head is in and says it is there, with the body still
  // to be read. S3's refusals come back as errors carrying its code and message.
  tessivo::Result<std::unique_ptr<Object>> GetObject(const tessivo::Context& ctx,
                                                     const std::string& bucket,
                                                     const std::string& key);

  // Where the object is read from: path-style under an endpoint override, else the bucket's
  // virtual host on AWS (path-style on AWS for names that cannot be a host name).
  std::string ObjectURL(const std::string& bucket, const std::string& key) const;

 private:
  std::string region_;
  std::optional<std::string> endpoint_;
  CredentialChain credentials_;
  CURLM* multi_ = nullptr;  // its connections are kept between this client's reads
};

// Object keys in a URL path: every byte but the unreserved ones and "/" percent-encoded, in
// upper-case hexadecimal.
std::string EncodeKey(std::string_view key);

// The endpoint override of the environment: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL.
std::optional<std::string> EndpointOverride();

// An S3 client for `region`, with the standard configuration: credentials from the standard
// chain, the endpoint override of the environment.
tessivo::Result<std::shared_ptr<Client>> client(const tessivo::Context& ctx,
                                                const std::string& region);

// The version the registry pointer (bucket, key) names.
tessivo::Result<std::string> resolve(const tessivo::Context& ctx, Client& c,
                                     const std::string& bucket, const std::string& key);

// The digest the checksum sidecar (bucket, key) names.
tessivo::Result<std::string> checksum(const tessivo::Context& ctx, Client& c,
                                      const std::string& bucket, const std::string& key);

}  // namespace hoister
