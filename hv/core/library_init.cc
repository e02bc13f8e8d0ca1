/*
 * Performs the library's one-time start-up. It fills the model tables, runs the hash self-test and
 * computes the identity hashes. It then confirms that the schema files are in the generated
 * descriptor pool, builds a table from kind number to label, and captures protobuf logging.
 * InitLibrary runs this once and caches the status, and KindSymbol reads the table built here.
 */
#include "hv/core/library_init.h"

#include <mutex>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/label.h"
#include "hv/core/hash.h"
#include "hv/core/model.h"
#include "hv/records/reader.h"
#include "orvane/api/annotations.pb.h"
#include "orvane/api/calyxor.pb.h"
#include "orvane/api/chunk.pb.h"
#include "orvane/api/hv.pb.h"
#include "orvane/api/memory.pb.h"
#include "orvane/api/misc.pb.h"
#include "orvane/api/set_game.pb.h"

namespace hv {

namespace {

const char* const kSchemaFiles[] = {
    "orvane/api/annotations.proto", "orvane/api/hv.proto",     "orvane/api/misc.proto",
    "orvane/api/set_game.proto",    "orvane/api/memory.proto", "orvane/api/chunk.proto",
    "orvane/api/calyxor.proto",
};

// Filled once by ReadKindSymbols and never freed; while it is null, KindSymbol answers the empty
// string for every hint.
std::vector<std::string>* kind_symbols = nullptr;

// Naming one generated type of every schema file makes the linker keep
// that file's generated code, whose static initialisation adds the file to
// the generated descriptor pool; the lookups below then confirm that each
// file is there.
base::Status RegisterSchemas() {
  const google::protobuf::FileDescriptor* files[] = {
      orvane::api::MethodMetadata::descriptor()->file(),
      orvane::api::HyperBinaryProto::descriptor()->file(),
      orvane::api::LoggerConfig::descriptor()->file(),
      orvane::api::SetGameCard::descriptor()->file(),
      orvane::api::MemoryOpt::descriptor()->file(),
      orvane::api::Chunk::descriptor()->file(),
      orvane::api::GetRequest::descriptor()->file(),
  };
  (void)files;
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : kSchemaFiles) {
    if (pool->FindFileByName(name) == nullptr) {
      return HV_INTERNAL("schema file %s is not registered", name);
    }
  }
  return base::OkStatus();
}

void ReadKindSymbols() {
  const google::protobuf::EnumDescriptor* hints = orvane::api::HyperBinaryProto_Hint_descriptor();
  int count = hints->value_count();
  int max_number = 0;
  // The table is sized by the largest enum number, not the count, so gaps in numbering leave empty
  // slots; numbers 0, 1 and 3 give four slots with slot 2 empty.
  for (int i = 0; i < count; ++i) max_number = std::max(max_number, hints->value(i)->number());
  auto* symbols = new std::vector<std::string>(static_cast<size_t>(max_number) + 1);
  for (int i = 0; i < count; ++i) {
    int number = hints->value(i)->number();
    (*symbols)[static_cast<size_t>(number)] = base::Label(hints, number).label;
  }
  // Assigned only after every slot has been written.
  kind_symbols = symbols;
}

base::Status RunInit() {
  // Order matters: the self-test runs after the offset tables but before InitIdentityHashes, so a
  // failing seed check returns before any identity hash is computed and skips every later step.
  InitModelTables();
  HV_RETURN_IF_ERROR(CheckHouseSeed());
  InitIdentityHashes();
  HV_RETURN_IF_ERROR(RegisterSchemas());
  ReadKindSymbols();
  CaptureProtobufLog();
  return base::OkStatus();
}

}  // namespace

base::Status InitLibrary() {
  static std::once_flag once;
  static base::Status* result = nullptr;
  // The status is allocated once and never destroyed, so every later call returns the first run's
  // result, failed or not.
  std::call_once(once, [] { result = new base::Status(RunInit()); });
  return *result;
}

const std::string& KindSymbol(int hint) {
  // Never destroyed, like the table: daemon threads may still be inside
  // calls while the process runs its exit-time destructors.
  static const std::string* empty = new std::string();
  if (kind_symbols == nullptr || hint < 0 || static_cast<size_t>(hint) >= kind_symbols->size()) {
    return *empty;
  }
  return (*kind_symbols)[static_cast<size_t>(hint)];
}

const char* const* SchemaFiles(int* count) {
  *count = static_cast<int>(sizeof(kSchemaFiles) / sizeof(kSchemaFiles[0]));
  return kSchemaFiles;
}

}  // namespace hv
