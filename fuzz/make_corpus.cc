// Writes the seed corpora of the fuzz targets, made by the library itself:
//   <dir>/fuzz_unload/            encoded vector records of every kind, models 1-3
//   <dir>/fuzz_unload_set/        encoded collection records (uniform, weighted)
//   <dir>/fuzz_sparse_segmented/  model, mode, powers and packed offsets, models 1-5
//   <dir>/fuzz_program/           programs that use every operation, models 1-3
// Usage: make_corpus <dir>. Existing files of the same names are replaced.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "fuzz_common.h"
#include "hv/batch/block_record.h"
#include "hv/core/pcg.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/learn/counting.h"
#include "hv/ops/bind.h"
#include "hv/ops/bundle.h"
#include "hv/search/index_record.h"
#include "hv/split/bundle_plan.h"
#include "hv/split/split_records.h"
#include "orvane/api/calyxor.pb.h"

namespace {

using base::List;
using hv::HyperBinaryPtr;

// The corpus directory, set from the command line in main before any Write; every file path is
// built under it.
std::string root;
// Counts the files written, for the report at the end of main.
int written = 0;

// An existing directory is accepted, so the tool can run again over the same tree; any other
// failure prints the reason and exits with status 1.
void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// Writes root/target/name, replacing a file of that name; the target directory must already exist,
// which main ensures for every target used here.
void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  std::string path = root + "/" + target + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked once after the write, so a file that could not be opened and a
  // failed write both end the program with status 1.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  ++written;
}

// One object of every kind (and a few variants) in model m.
std::vector<std::pair<std::string, HyperBinaryPtr>> Objects(hv::Model m) {
  // Pairs of a short name and an object; callers append the model to the name, so the same name in
  // several models gives distinct files.
  std::vector<std::pair<std::string, HyperBinaryPtr>> out;
  const hv::Domain d = hv::Domain::ByName("colors");
  const hv::Pod pod = hv::Pod::ByWord("palette");
  // Three sparkle words in one domain, reused as the parts of every composite below, so the
  // composites of one model share their leaves.
  HyperBinaryPtr red = hv_fuzz::Word(m, "red", d), green = hv_fuzz::Word(m, "green", d),
                 blue = hv_fuzz::Word(m, "blue", d);
  out.emplace_back("sparkle", red);
  out.emplace_back("sparkle_seed", std::make_shared<hv::Sparkle>(
                                       HV_MUST(hv::Sparkle::WithSeed(m, hv::Domain::ByID(7), 99))));
  out.emplace_back("sparkle_prewired",
                   std::make_shared<hv::Sparkle>(HV_MUST(hv::Sparkle::WithPrewired(m, d, 4))));
  // Powers 3 and 0 of the red word give records of the same base word under other powers.
  out.emplace_back("sparkle_pow3", HV_MUST(red->Power(3)));
  out.emplace_back("sparkle_pow0", HV_MUST(red->Power(0)));
  out.emplace_back("sparkle_inverse", HV_MUST(hv::Inverse(green)));
  auto so = HV_MUST(hv::SparseOperation::New(m, 11, 12));
  out.emplace_back(
      "plain", std::make_shared<hv::SparseSegmented>(HV_MUST(hv::NewRandomSparseSegmented(so))));
  out.emplace_back("plain_identity", std::make_shared<hv::SparseSegmented>(
                                         HV_MUST(hv::SparseSegmented::Identity(m))));

  // Two learners: one cloned before any update, and one after three updates (a single bundle, a
  // bundle repeated twice and a bundle of a two-member set).
  auto fresh = HV_MUST(hv::Learner::New(m, d, pod));
  out.emplace_back("learner_fresh", fresh->Clone());
  auto learner = HV_MUST(hv::Learner::New(m, d, pod));
  base::Status s1 = learner->Bundle(*red);
  base::Status s2 = learner->BundleMultiple(*green, 2);
  auto members = HV_MUST(hv::NewUniformSet(List<HyperBinaryPtr>({red, blue})));
  base::Status s3 = learner->BundleSet(*members);
  // The three statuses are checked together only after all updates have run; any failure stops the
  // tool before any file is written from this call.
  HV_CHECK(s1.ok() && s2.ok() && s3.ok(), "learner updates");
  out.emplace_back("learner_aged", learner->Clone());

  auto set = HV_MUST(hv::NewSet(d, pod, List<HyperBinaryPtr>({red, green, blue})));
  out.emplace_back("set", set);
  out.emplace_back("set_pow2", HV_MUST(set->Power(2)));
  // The weights 0.5, 0.25 and 0.25 are paired with red, green and blue in order.
  auto weighted = HV_MUST(hv::NewWeightedSet(List<double>({0.5, 0.25, 0.25}),
                                             List<HyperBinaryPtr>({red, green, blue})));
  out.emplace_back("set_weighted", HV_MUST(hv::NewSetFull(d, pod, weighted)));
  out.emplace_back("sequence",
                   HV_MUST(hv::NewSequence(d, pod, List<HyperBinaryPtr>({red, green, blue}))));
  out.emplace_back(
      "sequence_start",
      HV_MUST(hv::NewSequenceFull(d, hv::Pod(), -3,
                                  HV_MUST(hv::NewUniformSet(List<HyperBinaryPtr>({blue, red}))))));
  out.emplace_back("octopus", HV_MUST(hv::NewOctopus(d, pod, List<std::string>({"r", "g", ""}),
                                                     List<HyperBinaryPtr>({red, green, blue}))));
  auto knot = HV_MUST(hv::Bind(List<HyperBinaryPtr>({red, green})));
  out.emplace_back("knot", knot);
  out.emplace_back("knot_release", HV_MUST(hv::Release(knot, green)));
  out.emplace_back(
      "parcel", HV_MUST(hv::Bundle(hv::Seed128(1, 2), List<HyperBinaryPtr>({red, green, blue}))));
  out.emplace_back("parcel_weighted",
                   HV_MUST(hv::NewWeightedParcel(d, pod, List<double>({3, 1}),
                                                 List<HyperBinaryPtr>({red, blue}))));
  out.emplace_back("template",
                   HV_MUST(hv::NewTemplate(hv::Seed128(3, 4), List<HyperBinaryPtr>({red, green}))));
  // NewCyclone returns a structure whose cyclone member is raised to a power; the second one has
  // no domain and no pod.
  out.emplace_back("cyclone", HV_MUST(hv::NewCyclone(m, d, pod, 4).cyclone->Power(1)));
  out.emplace_back("cyclone_sawtooth",
                   HV_MUST(hv::NewCyclone(m, hv::Domain(), hv::Pod(), 16).cyclone->Power(5)));
  auto dart = HV_MUST(hv::NewDart(d, pod, red, green, blue, 0.25, 0.75));
  out.emplace_back("dart", dart);
  // Nesting: composites of composites, and a dart of composites.
  auto nested =
      HV_MUST(hv::NewSet(hv::Domain(), hv::Pod(), List<HyperBinaryPtr>({set, knot, dart})));
  // The nested set holds a set, a knot and a dart, so its record nests composites two levels above
  // the words.
  out.emplace_back("nested_set", nested);
  // The weights 1 and 0 stand in the places where the plain dart above takes 0.25 and 0.75.
  out.emplace_back("nested_dart",
                   HV_MUST(hv::NewDart(hv::Domain(), hv::Pod(), nested, set, knot, 1, 0)));
  // Each pass wraps the previous chain with green in a new set, so after 20 passes the chain is 20
  // sets deep; the pod seeded by the pass number gives each level its own pod.
  HyperBinaryPtr chain = red;
  for (int i = 0; i < 20; ++i) {
    chain = HV_MUST(hv::NewSet(hv::Domain(), hv::Pod::BySeed(static_cast<uint64_t>(i)),
                               List<HyperBinaryPtr>({chain, green})));
  }
  out.emplace_back("chain20", chain);
  return out;
}

// The deepest nesting the constructors allow, as darts and as sets.
std::vector<std::pair<std::string, HyperBinaryPtr>> DeepObjects(hv::Model m) {
  // The loop wraps a dart and a set once per pass, kMaxNesting times, starting from the word x,
  // which the existing comment gives as the deepest the constructors allow.
  HyperBinaryPtr x = hv_fuzz::Word(m, "x"), y = hv_fuzz::Word(m, "y");
  HyperBinaryPtr dart = x, set = x;
  for (int i = 0; i < hv::kMaxNesting; ++i) {
    dart = HV_MUST(hv::NewDart(hv::Domain(), hv::Pod(), dart, x, y, 0.5, 0.5));
    set = HV_MUST(hv::NewSet(hv::Domain(), hv::Pod(), List<HyperBinaryPtr>({set})));
  }
  return {{"deepest_dart", dart}, {"deepest_set", set}};
}

// A record nested beyond what the constructors allow, as a hostile writer
// would make it: darts whose origin is a dart, `levels` deep.
std::string HostileDartChain(int levels) {
  // Built directly as a record, without the constructors: the leaf sets only a model, and each
  // pass makes a dart record whose origin is the record so far and whose two axes are the leaf.
  orvane::api::HyperBinaryProto leaf;
  leaf.set_model(orvane::api::MODEL_64K_8BIT);
  orvane::api::HyperBinaryProto record = leaf;
  for (int i = 0; i < levels; ++i) {
    orvane::api::HyperBinaryProto outer;
    outer.set_hint(orvane::api::HyperBinaryProto::DART);
    *outer.mutable_dart()->mutable_origin() = record;
    *outer.mutable_dart()->mutable_axis_x() = leaf;
    *outer.mutable_dart()->mutable_axis_y() = leaf;
    record = std::move(outer);
  }
  // Only the marshalled bytes are written, so no object of this depth is ever made here.
  return HV_MUST(hv::MarshalHyperBinaryProto(&record));
}

// A set record of `n` sparkle members of the largest model, a few bytes
// each: small, and far over any modest load budget.
std::string HostileWideSet(int n) {
  // Each member record sets only a pod seed, counting from 1 up to n, so every member has its own
  // seed.
  orvane::api::HyperBinaryProto record;
  record.set_hint(orvane::api::HyperBinaryProto::SET);
  orvane::api::HyperBinarySetProto* members = record.mutable_set()->mutable_members();
  members->set_model(orvane::api::MODEL_4G_16BIT);
  for (int i = 0; i < n; ++i)
    members->add_contains()->mutable_pod()->set_seed(static_cast<uint64_t>(i) + 1);
  return HV_MUST(hv::MarshalHyperBinaryProto(&record));
}

// Encodes in the background context; an encoding error stops the tool.
std::string Encode(const hv::HyperBinary& hb) {
  return HV_MUST(hv_fuzz::Encode(hb, base::Context::Background()));
}

void VectorRecords() {
  // Every object in models 1, 2 and 3, named for example sparkle_m1 or chain20_m3.
  for (int mi = 1; mi <= 3; ++mi) {
    auto m = static_cast<hv::Model>(mi);
    for (const auto& [name, object] : Objects(m)) {
      Write("fuzz_unload", name + "_m" + std::to_string(mi), Encode(*object));
    }
  }
  // The deepest objects are written only in k64K8Bit, without a model suffix.
  for (const auto& [name, object] : DeepObjects(hv::Model::k64K8Bit)) {
    Write("fuzz_unload", name, Encode(*object));
  }
  // 1000 dart levels, 5000 members of the largest model, and a smaller set of 200 members built
  // the same way.
  Write("fuzz_unload", "hostile_dart_chain", HostileDartChain(1000));
  Write("fuzz_unload", "hostile_wide_set", HostileWideSet(5000));
  Write("fuzz_unload", "budget_edge_set", HostileWideSet(200));
}

void CollectionRecords() {
  for (int mi = 1; mi <= 3; ++mi) {
    auto m = static_cast<hv::Model>(mi);
    // All objects of one model become members together, then each object alone.
    auto objects = Objects(m);
    std::vector<HyperBinaryPtr> all;
    for (const auto& entry : objects) all.push_back(entry.second);
    auto write_set = [&](const std::string& name, const hv::HyperBinarySet& set) {
      hv::SetProtoPtr record = HV_MUST(set.ToProto(base::Context::Background()));
      std::string bytes;
      HV_CHECK(record->SerializeToString(&bytes), "encode %s", name.c_str());
      Write("fuzz_unload_set", name + "_m" + std::to_string(mi), bytes);
    };
    write_set("uniform_all", *HV_MUST(hv::NewUniformSet(List<HyperBinaryPtr>(all))));
    // uniform_one holds all[0], the plain red sparkle, which Objects puts first.
    write_set("uniform_one", *HV_MUST(hv::NewUniformSet(List<HyperBinaryPtr>({all[0]}))));
    std::vector<double> weights;
    // Weights cycle 1, 2, 3 over the members: the fourth member, i = 3, gets 1.0 + 0 = 1 again.
    for (size_t i = 0; i < all.size(); ++i) weights.push_back(1.0 + static_cast<double>(i % 3));
    write_set("weighted_all",
              *HV_MUST(hv::NewWeightedSet(List<double>(weights), List<HyperBinaryPtr>(all))));
    for (size_t i = 0; i < objects.size(); ++i) {
      write_set("single_" + objects[i].first,
                *HV_MUST(hv::NewUniformSet(List<HyperBinaryPtr>({objects[i].second}))));
    }
  }
}

void PlainVectors() {
  // Every model number from 0 to 7 and every mode from 0 to 3 gets a file, whether or not
  // IsKnownModel accepts the model.
  for (int mi = 0; mi <= 7; ++mi) {
    auto m = static_cast<hv::Model>(mi);
    for (int mode = 0; mode < 4; ++mode) {
      std::string header;
      header += static_cast<char>(mi);
      header += static_cast<char>(mode);
      // Each header is a model byte, a mode byte and the eight bytes of the two powers.
      header += std::string("\x00\x00\x00\x03\xff\xff\xff\xff", 8);  // p = 3, q = -1
      std::string body;
      // Real packed offsets come only from known models 1 to 3 in mode 0, so the SparseOperation
      // is always made with 0 as its last argument. Every other pair gets the fixed 8-byte body,
      // so m2_mode1 is the 10-byte header followed by those 8 bytes.
      if (hv::IsKnownModel(m) && mode == 0 && mi <= 3) {
        auto so = HV_MUST(hv::SparseOperation::New(m, 5, static_cast<uint64_t>(mode)));
        hv::SparseSegmented v = HV_MUST(hv::NewRandomSparseSegmented(so));
        body.assign(reinterpret_cast<const char*>(v.packed().get()), v.packed_size());
      } else {
        body = "\x01\x23\x45\x67\x89\xab\xcd\xef";
      }
      Write("fuzz_sparse_segmented", "m" + std::to_string(mi) + "_mode" + std::to_string(mode),
            header + body);
    }
  }
}

void Programs() {
  // Operation codes 0 to 26, one file per code and model.
  constexpr int kOps = 27;
  for (int mi = 1; mi <= 3; ++mi) {
    // Each operation on its own, after a few vectors are made.
    for (int op = 0; op < kOps; ++op) {
      std::string program;
      // The first byte selects the model as mi - 1, so models 1 to 3 are written as 0 to 2.
      program += static_cast<char>(mi - 1);
      const std::string prelude[] = {std::string("\x00\x01\x01\x03red", 6),
                                     std::string("\x03\x02\x00\x01", 4),
                                     std::string("\x07\x03\x02\x00\x01\x02\x00\x00\x00\x00\x00\x00"
                                                 "\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02",
                                                 22)};
      for (const std::string& p : prelude) program += p;
      // The operation is repeated three times, each followed by 12 argument bytes (op * 31 + b * 7
      // + k) & 0xff: for op 1 in the first pass these are 31, 38, 45 and so on. A program is 1 +
      // 32 + 3 * 13 = 72 bytes.
      for (int k = 0; k < 3; ++k) {
        program += static_cast<char>(op);
        for (int b = 0; b < 12; ++b) program += static_cast<char>((op * 31 + b * 7 + k) & 0xff);
      }
      Write("fuzz_program", "op" + std::to_string(op) + "_m" + std::to_string(mi), program);
    }
    // Longer programs drawn from a fixed stream.
    hv::PcgGenerator rng(static_cast<uint64_t>(mi), 42);
    for (int n = 0; n < 8; ++n) {
      std::string program;
      program += static_cast<char>(mi - 1);
      for (int i = 0; i < 200; ++i) program += static_cast<char>(rng.Uint64() >> 56);
      Write("fuzz_program", "random" + std::to_string(n) + "_m" + std::to_string(mi), program);
    }
  }
}

// Block records of every model: empty, one row, a few rows.
void BlockRecords() {
  // Models 1 to 5 with 0, 1 and 3 rows, named like m2_rows3.
  for (int mi = 1; mi <= 5; ++mi) {
    const auto m = static_cast<hv::Model>(mi);
    for (int rows : {0, 1, 3}) {
      uint8_t* data = nullptr;
      hv::Block block = HV_MUST(hv::Block::Allocate(m, rows, &data));
      // Filled with (i * 131 + mi) cut to a byte: for model 1, byte 1 is 132 and byte 2 is 263 -
      // 256 = 7.
      for (size_t i = 0; i < block.size_bytes(); ++i) data[i] = static_cast<uint8_t>(i * 131 + mi);
      // The largest model's rows do not fit the target's inputs; its
      // header alone still seeds the model byte.
      std::string record = hv::WriteBlockRecord(block);
      // Records over 4096 bytes keep only their first 4096, so the larger models give cut records
      // whose start is intact.
      if (record.size() > 4096) record.resize(4096);
      Write("fuzz_block_record", "m" + std::to_string(mi) + "_rows" + std::to_string(rows), record);
    }
  }
}

// Index records: empty and a few rows of every model but the largest, and
// enough rows of the smallest to be indexed.
void IndexRecords() {
  // Models 1 to 4 with 0 and 3 rows; the 150-row record is made only for model 1.
  for (int mi = 1; mi <= 4; ++mi) {
    const auto m = static_cast<hv::Model>(mi);
    for (int rows : {0, 3, 150}) {
      if (rows == 150 && mi != 1) continue;
      uint8_t* data = nullptr;
      hv::Block block = HV_MUST(hv::Block::Allocate(m, rows, &data));
      for (size_t i = 0; i < block.size_bytes(); ++i) data[i] = static_cast<uint8_t>(i * 131 + mi);
      // Each index is built from its block with 1 as the second argument of Build; a failure stops
      // the tool.
      const hv::SearchIndex index = HV_MUST(hv::SearchIndex::Build(block, 1));
      Write("fuzz_index_record", "m" + std::to_string(mi) + "_rows" + std::to_string(rows),
            HV_MUST(hv::WriteIndexRecord(index)));
    }
  }
}

// Counting bundle records of every model: empty, and one row of weight -3
// (whole in MODEL_64K_8BIT only: a row has a count in every segment, and
// the others are cut to the target's input size, as above).
void CountingRecords() {
  for (int mi = 1; mi <= 5; ++mi) {
    const auto m = static_cast<hv::Model>(mi);
    // One bundle per model serves both records: the 0-row record is written before any rows are
    // added, and the 1-row record after one row of weight -3 is added to that same bundle, so the
    // order of the rows loop matters.
    hv::CountingBundle bundle = HV_MUST(hv::CountingBundle::Create(m));
    for (int rows : {0, 1}) {
      if (rows > 0) {
        uint8_t* data = nullptr;
        hv::Block block = HV_MUST(hv::Block::Allocate(m, rows, &data));
        for (size_t i = 0; i < block.size_bytes(); ++i) data[i] = static_cast<uint8_t>(i * 7 + mi);
        HV_CHECK(bundle.AddRows(block, -3, 1).ok(), "counting rows failed");
      }
      std::string record = hv::WriteCountingRecord(bundle);
      // Cut to 4096 bytes, as for block records.
      if (record.size() > 4096) record.resize(4096);
      Write("fuzz_counting_record", "m" + std::to_string(mi) + "_rows" + std::to_string(rows),
            record);
    }
  }
}

// The split records of the two smallest models (the larger ones pass the
// targets' input size): a plan of 5 rows, the partial of rows 1 and 2 and
// of none, a learner part of 3 rows from a fresh learner and one starting
// later. Each form is written twice, after a first byte of 0 (read as it
// is) and of 1 (sealed again first; fuzz_split.h).
void SplitForms() {
  // Each form is written under two names, with first byte 0 (_asis) and 1 (_sealed);
  // SplitFormInput seals the rest when that byte is odd, so the sealed copy gets its checksum
  // recomputed from the bytes before it.
  auto write = [](const char* target, const std::string& name, const std::string& form) {
    Write(target, name + "_asis", std::string(1, '\0') + form);
    Write(target, name + "_sealed", std::string(1, '\1') + form);
  };
  for (int mi = 1; mi <= 2; ++mi) {
    const auto m = static_cast<hv::Model>(mi);
    const std::string tag = "m" + std::to_string(mi);
    uint8_t* data = nullptr;
    // Three rows, filled with (i * 13 + mi) cut to a byte, shared by every form of the model.
    hv::Block rows = HV_MUST(hv::Block::Allocate(m, 3, &data));
    for (size_t i = 0; i < rows.size_bytes(); ++i) data[i] = static_cast<uint8_t>(i * 13 + mi);
    // A five-row plan made from a fixed seed, so every run writes the same plan form.
    const hv::BundlePlan plan = HV_MUST(hv::BundlePlan::Make(m, hv::Seed128(7, 8), 5, nullptr));
    write("fuzz_bundle_plan", tag + "_plan5", hv::PlanForm(plan));
    // The partial form from the first two rows of the block; the empty slice below gives a second
    // one from the same plan.
    const hv::Block two = HV_MUST(rows.Slice(0, 2));
    write("fuzz_partial_bundle", tag + "_rows1to3",
          hv::PartialForm(HV_MUST(hv::ContributeToBundle(plan, two, 1))));
    const hv::Block none = HV_MUST(rows.Slice(0, 0));
    write("fuzz_partial_bundle", tag + "_none",
          hv::PartialForm(HV_MUST(hv::ContributeToBundle(plan, none, 0))));
    // Both learner parts start from the same generator seed and observe the same three rows; the
    // later one differs in its start arguments 2, 10 and 20 and in the weights 1, 4 and 2, one per
    // row.
    hv::LearnerPart part = HV_MUST(hv::LearnerPart::Start(m, hv::PcgGenerator(3, 4), 0, 0, 0));
    HV_CHECK(part.ObserveRows(rows, nullptr).ok(), "observing rows failed");
    write("fuzz_learner_part", tag + "_fresh3", hv::LearnerPartForm(part));
    hv::LearnerPart later = HV_MUST(hv::LearnerPart::Start(m, hv::PcgGenerator(3, 4), 2, 10, 20));
    const std::vector<int32_t> weights = {1, 4, 2};
    HV_CHECK(later.ObserveRows(rows, &weights).ok(), "observing rows failed");
    write("fuzz_learner_part", tag + "_later3", hv::LearnerPartForm(later));
  }
}

// Requests of the memory service, each in binary and as protobuf JSON: a
// Get by name, a near search, a range over labelled names, Sets of every
// kind the service serves, and stream requests of both.
void MemoryRequests() {
  using orvane::api::ChunkProducerProto;
  using orvane::api::ChunkSelectorProto;
  const std::string target = "fuzz_memory_request";
  // Every request is written twice, as its binary encoding and as its protobuf JSON; a message
  // that cannot be turned into JSON stops the tool.
  auto write = [&](const std::string& name, const google::protobuf::Message& message) {
    Write(target, name + "_bin", message.SerializeAsString());
    std::string json;
    HV_CHECK(google::protobuf::util::MessageToJsonString(message, &json).ok(), "no JSON of %s",
             name.c_str());
    Write(target, name + "_json", json);
  };
  // The ITEM_MEMORY_KEY hint fills the item memory key and every other hint fills the with_sparkle
  // field; both name a pod word in the colors domain.
  auto named = [](ChunkSelectorProto* s, ChunkSelectorProto::Hint hint, const char* pod) {
    s->set_hint(hint);
    if (hint == ChunkSelectorProto::ITEM_MEMORY_KEY) {
      s->mutable_item_memory_key()->mutable_domain()->set_name("colors");
      s->mutable_item_memory_key()->mutable_pod()->set_word(pod);
    } else {
      s->mutable_with_sparkle()->mutable_domain()->set_name("colors");
      s->mutable_with_sparkle()->mutable_pod()->set_word(pod);
    }
  };
  // Fills the producer's arguments with the colors domain, the pod word and a note built from the
  // word.
  auto produce = [](ChunkProducerProto* p, ChunkProducerProto::Hint hint, const char* pod) {
    p->set_hint(hint);
    p->mutable_args()->mutable_domain()->set_name("colors");
    p->mutable_args()->mutable_pod()->set_word(pod);
    p->mutable_args()->set_note(std::string("note of ") + pod);
  };
  // One encoded sparkle, parsed below as the literal attractor and as the analogy's source and
  // feature; a parse failure stops the tool.
  const std::string code =
      Encode(HV_MUST(hv::Sparkle::WithSeed(hv::Model::k64K8Bit, hv::Domain::ByID(7), 99)));

  orvane::api::GetRequest get;
  named(get.mutable_selector(), ChunkSelectorProto::ITEM_MEMORY_KEY, "red");
  write("get_key", get);

  // Each request object is cleared before reuse, so no field of the previous request reaches the
  // next file.
  get.Clear();
  ChunkSelectorProto* near = get.mutable_selector();
  near->set_hint(ChunkSelectorProto::NEAR_NEIGHBOR_SEARCH);
  // Two attractors, the literal record and a named sparkle, with a session limit of 3 and
  // debugging on.
  ChunkSelectorProto* attractor = near->mutable_near()->add_attractors();
  attractor->set_hint(ChunkSelectorProto::LITERAL);
  HV_CHECK(attractor->mutable_literal()->mutable_chunk()->mutable_code()->ParseFromString(code),
           "record");
  named(near->mutable_near()->add_attractors(), ChunkSelectorProto::WITH_SPARKLE, "blue");
  get.mutable_session()->set_limit(3);
  get.mutable_session()->set_debug(true);
  write("get_near", get);

  get.Clear();
  // A range with start 1 and limit 2 over a not-found labeller, which wraps a list of three item
  // memory keys, so the request nests four selectors deep.
  ChunkSelectorProto* range = get.mutable_selector();
  range->set_hint(ChunkSelectorProto::RANGE);
  range->mutable_range()->set_start(1);
  range->mutable_range()->set_limit(2);
  ChunkSelectorProto* labelled = range->mutable_range()->mutable_inner();
  labelled->set_hint(ChunkSelectorProto::NOT_FOUND_LABELLER);
  ChunkSelectorProto* list = labelled->mutable_not_found()->mutable_inner();
  list->set_hint(ChunkSelectorProto::SELECTORS);
  for (const char* pod : {"red", "green", "blue"}) {
    named(list->add_selectors(), ChunkSelectorProto::ITEM_MEMORY_KEY, pod);
  }
  write("get_range", get);

  orvane::api::SetRequest set;
  produce(set.mutable_producer(), ChunkProducerProto::TERMINAL, "red");
  write("set_terminal", set);

  set.Clear();
  produce(set.mutable_producer(), ChunkProducerProto::SET, "warm");
  // The set producer's members are a list of two selectors naming red, once as a sparkle and once
  // as an item memory key.
  ChunkSelectorProto* members = set.mutable_producer()->mutable_set()->mutable_members();
  members->set_hint(ChunkSelectorProto::SELECTORS);
  named(members->add_selectors(), ChunkSelectorProto::WITH_SPARKLE, "red");
  named(members->add_selectors(), ChunkSelectorProto::ITEM_MEMORY_KEY, "red");
  set.mutable_session()->set_expiration(1'900'000'000);
  write("set_set", set);

  set.Clear();
  produce(set.mutable_producer(), ChunkProducerProto::OCTOPUS, "flag");
  set.mutable_producer()->mutable_octopus()->add_keys("top");
  named(set.mutable_producer()->mutable_octopus()->mutable_values(),
        ChunkSelectorProto::WITH_SPARKLE, "blue");
  write("set_octopus", set);

  set.Clear();
  // A PRODUCERS request with a primary terminal producer and two others: a learner and a second
  // terminal for the same word.
  ChunkProducerProto* all = set.mutable_producer();
  all->set_hint(ChunkProducerProto::PRODUCERS);
  produce(all->mutable_producers()->mutable_primary(), ChunkProducerProto::TERMINAL, "green");
  produce(all->mutable_producers()->add_others(), ChunkProducerProto::LEARNER, "learner");
  produce(all->mutable_producers()->add_others(), ChunkProducerProto::TERMINAL, "green");
  write("set_producers", set);

  // The structured queries: a record's value, the records holding a value
  // among a domain's, an analogy, and a learner updated and sampled.
  get.Clear();
  ChunkSelectorProto* tentacle = get.mutable_selector();
  tentacle->set_hint(ChunkSelectorProto::TENTACLE_ATTRACTOR);
  tentacle->mutable_tentacle()->set_key("top");
  named(tentacle->mutable_tentacle()->mutable_octopus(), ChunkSelectorProto::ITEM_MEMORY_KEY,
        "flag");
  write("get_tentacle", get);

  get.Clear();
  ChunkSelectorProto* octopus = get.mutable_selector();
  octopus->set_hint(ChunkSelectorProto::OCTOPUS_ATTRACTOR);
  octopus->mutable_octopus_attractor()->set_key("top");
  octopus->mutable_octopus_attractor()->mutable_candidate()->set_name("colors");
  named(octopus->mutable_octopus_attractor()->mutable_value(), ChunkSelectorProto::WITH_SPARKLE,
        "blue");
  write("get_octopus_attractor", get);

  get.Clear();
  ChunkSelectorProto* analogy = get.mutable_selector();
  analogy->set_hint(ChunkSelectorProto::ANALOGICAL_REASONER_ATTRACTOR);
  named(analogy->mutable_analogical_reasoner()->mutable_dst(), ChunkSelectorProto::ITEM_MEMORY_KEY,
        "flag");
  HV_CHECK(analogy->mutable_analogical_reasoner()->mutable_src()->ParseFromString(code), "record");
  HV_CHECK(analogy->mutable_analogical_reasoner()->mutable_feature()->ParseFromString(code),
           "record");
  write("get_analogy", get);

  set.Clear();
  ChunkProducerProto* update = set.mutable_producer();
  update->set_hint(ChunkProducerProto::CLUSTER_UPDATER);
  named(update->mutable_cluster_update()->mutable_learner(), ChunkSelectorProto::ITEM_MEMORY_KEY,
        "learner");
  named(update->mutable_cluster_update()->mutable_observed(), ChunkSelectorProto::WITH_SPARKLE,
        "red");
  update->mutable_cluster_update()->set_multiple(2);
  update->mutable_args()->set_semantic_indexing(true);
  write("set_cluster_update", set);

  get.Clear();
  ChunkSelectorProto* sampler = get.mutable_selector();
  sampler->set_hint(ChunkSelectorProto::LEARNER_SAMPLER);
  named(sampler->mutable_learner_sampler()->mutable_learner(), ChunkSelectorProto::ITEM_MEMORY_KEY,
        "learner");
  write("get_learner_sampler", get);

  // The stream requests wrap a set request and then a get request, with a Clear in between.
  orvane::api::StreamRequest stream;
  produce(stream.mutable_set()->mutable_producer(), ChunkProducerProto::TERMINAL, "blue");
  write("stream_set", stream);
  stream.Clear();
  named(stream.mutable_get()->mutable_selector(), ChunkSelectorProto::ITEM_MEMORY_KEY, "blue");
  write("stream_get", stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with status 2; failed directories or writes exit with status 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  // The library is initialised before any object is made, and every target directory is made
  // before any writer runs; a Write to a target missing from this list would fail and stop the
  // tool.
  hv_fuzz::InitOrDie();
  root = argv[1];
  MakeDir(root);
  for (const char* target :
       {"fuzz_unload", "fuzz_unload_set", "fuzz_sparse_segmented", "fuzz_program",
        "fuzz_block_record", "fuzz_counting_record", "fuzz_bundle_plan", "fuzz_partial_bundle",
        "fuzz_learner_part", "fuzz_index_record", "fuzz_memory_request"}) {
    MakeDir(root + "/" + target);
  }
  VectorRecords();
  CollectionRecords();
  PlainVectors();
  Programs();
  BlockRecords();
  IndexRecords();
  CountingRecords();
  SplitForms();
  MemoryRequests();
  std::printf("make_corpus: %d files in %s\n", written, root.c_str());
  return 0;
}
