// AWS credentials from the standard chain, in its usual order: the environment, the shared
// credentials and config files (AWS_PROFILE), a container credential endpoint, and the EC2
// instance metadata service (IMDSv2).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace hoister {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  std::optional<std::chrono::system_clock::time_point> Expires;
  std::string Source;  // where they came from, for messages
};

// An environment variable's value; empty when it is unset.
std::string Env(const char* name);

// One profile of the shared files: its settings, the credentials file's over the config file's.
using Profile = std::map<std::string, std::string>;

// The shared files as the environment names them, read once when a client is built.
struct SharedConfig {
  std::string profile_name;        // AWS_PROFILE, else "default"
  std::optional<Profile> profile;  // absent when neither file has it
};

// Reads the shared files. An unreadable or malformed file, or a profile named in AWS_PROFILE
// that neither file holds, is an error.
tessivo::Result<SharedConfig> LoadSharedConfig();

// Parses one INI-style shared file into its sections. `config_file` names sections
// "[profile NAME]" (and "[default]"); the credentials file names them "[NAME]".
tessivo::Result<std::map<std::string, Profile>> ParseSharedFile(std::string_view text,
                                                                bool config_file);

// The container credential endpoint's URL, as the request will use it: parsed as libcurl parses
// it, without user information (refused: it is not how the endpoint authenticates, and a "host@"
// in front of the real host is how a URL is made to look local), and in clear only to the
// addresses a container agent listens on (anything else could hand the token to a stranger).
// Neither the result nor an error shows user information.
tessivo::Result<std::string> CheckContainerURL(const std::string& url);

// Walks the chain on first use and keeps what it found until shortly before it expires.
class CredentialChain {
 public:
  explicit CredentialChain(SharedConfig shared) : shared_(std::move(shared)) {}
  tessivo::Result<Credentials> Get(const tessivo::Context& ctx);

 private:
  tessivo::Result<Credentials> Resolve(const tessivo::Context& ctx);
  SharedConfig shared_;
  std::optional<Credentials> cached_;
};

}  // namespace hoister
