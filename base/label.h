// Display labels of enumeration values of the wire schemas.
//
// Enumeration values can carry the string option (orvane.api.label), a short
// display symbol such as "🫧" for HyperBinaryProto.Hint.SET. The label is
// read from the descriptors at run time and kept in a process-wide cache.
//
// Thread-safe: the cache is guarded by one lock around lookup and insertion.
#ifndef HV_BASE_LABEL_H_
#define HV_BASE_LABEL_H_

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace base {

struct EnumLabel {
  // The enumeration's simple name; for an enumeration named "E" nested in a
  // message, the message's simple name ("Prewired" for Prewired.E).
  std::string name;
  // The value's label; empty when the value has none, or when the number
  // names no value of the enumeration.
  std::string label;
};

EnumLabel Label(const google::protobuf::EnumDescriptor* type, int number);

// For a generated enumeration type.
template <typename Enum>
EnumLabel Label(Enum value) {
  return Label(google::protobuf::GetEnumDescriptor<Enum>(), static_cast<int>(value));
}

}  // namespace base

#endif  // HV_BASE_LABEL_H_
