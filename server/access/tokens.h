// Bearer tokens and the privileges they carry.
//
// The tokens file holds one line per token:
//
//   sha256:<64 hex digits of SHA-256(token)> <privilege>
//
// where <privilege> is a name of the schema's Privilege enumeration
// (READER_CLASS) or its number (256). Blank lines and lines starting with
// '#' are ignored. The token itself is never stored or logged: a caller's
// token is hashed and its digest compared with every stored digest in
// constant time, so neither a match nor its position shows in the timing.
//
// Thread-safety: a Tokens is immutable after Load; share it freely.
#ifndef HV_SERVER_ACCESS_TOKENS_H_
#define HV_SERVER_ACCESS_TOKENS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace hv::server {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::string_view bytes);

class Tokens {
 public:
  // No tokens: every caller is refused.
  Tokens() = default;

  // Reads a tokens file; a malformed line fails with InvalidArgument naming
  // its line number (never its content).
  static base::StatusOr<Tokens> Load(const std::string& path);
  static base::StatusOr<Tokens> Parse(const std::string& text);

  // The privilege of `token`, or -1 for an unknown token.
  int32_t PrivilegeOf(std::string_view token) const;

  // Checks the credentials of a call that needs `required`: `authorization`
  // is the header's value ("Bearer <token>"), empty when absent. Missing or
  // unknown: Unauthenticated; too low: PermissionDenied.
  base::Status Check(std::string_view authorization, int32_t required) const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Digest digest;
    int32_t privilege;
  };
  std::vector<Entry> entries_;
};

// The privilege named `text` (a name of the enumeration or a number in
// 0..65536), or InvalidArgument.
base::StatusOr<int32_t> ParsePrivilege(std::string_view text);

}  // namespace hv::server

#endif  // HV_SERVER_ACCESS_TOKENS_H_
