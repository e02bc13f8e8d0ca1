// Tokens are kept as SHA-256 digests: a stolen tokens file grants nothing,
// and comparing digests instead of tokens makes the comparison's length
// independent of what the caller sent. Every entry is compared, match or
// not, with OpenSSL's constant-time CRYPTO_memcmp.
#include "server/access/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "orvane/api/annotations.pb.h"

namespace hv::server {

Digest Sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

base::StatusOr<int32_t> ParsePrivilege(std::string_view text) {
  orvane::api::Privilege value;
  if (orvane::api::Privilege_Parse(std::string(text), &value)) return static_cast<int32_t>(value);
  if (!text.empty() && text.size() <= 6 &&
      text.find_first_not_of("0123456789") == std::string_view::npos) {
    int32_t number = std::stoi(std::string(text));
    if (number <= orvane::api::Privilege::MAX) return number;
  }
  return HV_INVALID_ARGUMENT("unknown privilege %s (a name of Privilege, or 0 to 65536)",
                             std::string(text).c_str());
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::StatusOr<Tokens> Tokens::Parse(const std::string& text) {
  Tokens tokens;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line.substr(first));
    std::string digest_text, privilege_text, rest;
    fields >> digest_text >> privilege_text >> rest;
    constexpr std::string_view kPrefix = "sha256:";
    if (digest_text.size() != kPrefix.size() + 64 ||
        digest_text.compare(0, kPrefix.size(), kPrefix) != 0 || privilege_text.empty() ||
        !rest.empty()) {
      return HV_INVALID_ARGUMENT(
          "tokens file, line %d: expected \"sha256:<64 hex digits> <privilege>\"", number);
    }
    Entry entry{};
    for (size_t i = 0; i < 32; ++i) {
      int high = HexValue(digest_text[kPrefix.size() + 2 * i]);
      int low = HexValue(digest_text[kPrefix.size() + 2 * i + 1]);
      if (high < 0 || low < 0) {
        return HV_INVALID_ARGUMENT("tokens file, line %d: the digest is not hexadecimal", number);
      }
      entry.digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    auto privilege = ParsePrivilege(privilege_text);
    if (!privilege.ok()) {
      // ParsePrivilege's message quotes the text; a line of this file may
      // hold a secret in the wrong place (a token pasted for its digest),
      // so the message names the line only.
      return HV_INVALID_ARGUMENT(
          "tokens file, line %d: unknown privilege (a name of Privilege, or 0 to 65536)", number);
    }
    entry.privilege = *privilege;
    tokens.entries_.push_back(entry);
  }
  return tokens;
}

base::StatusOr<Tokens> Tokens::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return HV_ERROR(base::Code::kNotFound, "cannot read the tokens file %s", path.c_str());
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

int32_t Tokens::PrivilegeOf(std::string_view token) const {
  Digest digest = Sha256(token);
  int32_t found = -1;
  for (const Entry& entry : entries_) {
    // No early exit: every entry costs the same whatever matched.
    bool same = CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0;
    int32_t mask = -static_cast<int32_t>(same);
    found = (found & ~mask) | (std::max(found, entry.privilege) & mask);
  }
  return found;
}

base::Status Tokens::Check(std::string_view authorization, int32_t required) const {
  // The scheme's name is case-insensitive (RFC 7235); the token is not.
  constexpr std::string_view kBearer = "bearer ";
  bool bearer = authorization.size() > kBearer.size();
  for (size_t i = 0; bearer && i < kBearer.size(); ++i) {
    bearer = std::tolower(static_cast<unsigned char>(authorization[i])) == kBearer[i];
  }
  if (!bearer) return base::Status(base::Code::kUnauthenticated, "a bearer token is required");
  int32_t privilege = PrivilegeOf(authorization.substr(kBearer.size()));
  if (privilege < 0) return base::Status(base::Code::kUnauthenticated, "unknown token");
  if (privilege < required) {
    const std::string& name =
        orvane::api::Privilege_Name(static_cast<orvane::api::Privilege>(required));
    return base::Status(
        base::Code::kPermissionDenied,
        "this call needs privilege " + (name.empty() ? std::to_string(required) : name));
  }
  return base::OkStatus();
}

}  // namespace hv::server
