#include "base/label.h"

#include <mutex>
#include <unordered_map>

#include "orvane/api/annotations.pb.h"

namespace base {

namespace {

std::mutex cache_mu;
// Full name of the value → its label, the empty label included.
std::unordered_map<std::string, std::string>* cache = nullptr;

}  // namespace

EnumLabel Label(const google::protobuf::EnumDescriptor* type, int number) {
  EnumLabel out;
  if (type == nullptr) return out;
  out.name = type->name();
  if (out.name == "E" && type->containing_type() != nullptr) {
    out.name = type->containing_type()->name();
  }
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  if (value == nullptr) return out;  // not cached: no value to key it by

  std::lock_guard<std::mutex> lock(cache_mu);
  if (cache == nullptr) cache = new std::unordered_map<std::string, std::string>();
  auto it = cache->find(value->full_name());
  if (it == cache->end()) {
    it =
        cache->emplace(value->full_name(), value->options().GetExtension(orvane::api::label)).first;
  }
  out.label = it->second;
  return out;
}

}  // namespace base
