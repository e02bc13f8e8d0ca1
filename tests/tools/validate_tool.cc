// Reads one encoded orvane.api.HyperBinaryProto from standard input, checks
// it with the library's record validator and prints the verdict: "ok", or
// the validator's error text. The verdict is not the exit status: the
// program exits 0 for a valid and for an invalid record alike, and 2 only
// when the input is not a decodable record.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/status.h"
#include "orvane/api/hv.pb.h"
#include "tools/validator/proto_validator.h"

int main() {
  std::string raw((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  orvane::api::HyperBinaryProto record;
  if (!record.ParseFromString(raw)) {
    std::cerr << "input is not an encoded orvane.api.HyperBinaryProto\n";
    return 2;
  }
  base::Status status = validator::ProtoValidator::Default()->Validate(record);
  if (status.ok()) {
    std::cout << "ok\n";
  } else {
    std::cout << status.Text() << "\n";
  }
  return 0;
}
