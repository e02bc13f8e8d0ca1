// Several threads using shared vectors, collections and naming records at
// once; built and run under ThreadSanitizer by scripts/tsan.sh.
//
// 1. The library's load-time initialisation is entered by every thread at
//    the same moment; all must get the same OK status.
// 2. Every task below is run once on one thread to get its expected result,
//    then all threads run all tasks repeatedly, in different orders, on the
//    same shared objects; every result must equal the expected one. Tasks
//    bind, bundle, build sets, sequences, key/value records, points, knots,
//    cyclones, raise, compare, write records (with and without the shared
//    validator), encode, decode, load vectors and collections, and read text
//    forms.
// 3. Learners: one per thread, fed the same updates (and saved and restored
//    halfway), end equal to the learner of a single thread.
// 4. A shared random source: the draws of all threads together are exactly
//    the draws of one thread, in some order.
// 5. Decoding errors on several threads: each thread gets the text of its
//    own error.
// 6. Lists: one thread appends to a shared list, and to the member list of a
//    shared collection, while others copy it and read it; a learner's age is
//    set from one thread while others read it.
// 7. Deeply nested records load on threads of the default stack size.
//
// 8. Composites (sets, sequences, parcels) built from a collection while
//    another thread edits its member list still describe themselves: their
//    records load.
// 9. One learner fed and read by several threads at once.
// 10. Blocks grown a row at a time (as an item memory grows) from one shared
//     block on every thread at once, while the blocks made before are read:
//     each grown block holds exactly its rows, and no earlier one changes.
// 11. One counting bundle behind a reader/writer lock (as the package keeps
//     it): writers add rows and merge, readers score, take norms, majorities
//     and records meanwhile; every record read loads, and the end equals the
//     bundle of the same additions made on one thread.
//
// Usage: thread_stress [--threads N] [--iterations K]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <shared_mutex>

#include "fuzz_common.h"
#include "hv/batch/block.h"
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
#include "hv/ops/frame.h"
#include "hv/ops/similarity.h"
#include "tools/validator/proto_validator.h"

namespace {

using base::List;
using hv::HyperBinaryPtr;
using hv_fuzz::Hex64;

int g_threads = 4;
int g_iterations = 20;
std::atomic<int> g_failures{0};

void Report(const std::string& what) {
  if (g_failures.fetch_add(1) < 20) std::fprintf(stderr, "thread_stress: FAIL %s\n", what.c_str());
}

// Runs fn(thread index) on g_threads threads released at the same moment.
void OnThreads(const std::function<void(int)>& fn, int threads = 0) {
  if (threads == 0) threads = g_threads;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      fn(t);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& th : pool) th.join();
}

std::string Text(const base::Status& s) { return s.ok() ? "ok" : s.Text(); }
template <typename T>
std::string HashOf(const base::StatusOr<T>& r) {
  return r.ok() ? Hex64((*r)->StableHash()) : Text(r.status());
}

// The shared objects of one model.
struct Fixture {
  hv::Model model;
  hv::Domain domain = hv::Domain::ByName("shared");
  hv::Pod pod = hv::Pod::ByWord("pod");
  std::vector<HyperBinaryPtr> words;
  hv::HyperBinarySetPtr uniform, weighted;
  std::vector<HyperBinaryPtr> composites;
  std::vector<std::string> records;  // encoded records of words + composites
  std::vector<std::string> set_records;
};

Fixture MakeFixture(hv::Model m) {
  Fixture f;
  f.model = m;
  for (const char* w : {"alpha", "beta", "gamma", "delta", "epsilon"}) {
    f.words.push_back(hv_fuzz::Word(m, w, f.domain));
  }
  f.uniform = HV_MUST(hv::NewUniformSet(List<HyperBinaryPtr>(f.words)));
  f.weighted =
      HV_MUST(hv::NewWeightedSet(List<double>({1, 2, 3, 4, 5}), List<HyperBinaryPtr>(f.words)));
  const auto& w = f.words;
  f.composites.push_back(HV_MUST(hv::NewSetFull(f.domain, f.pod, f.uniform)));
  f.composites.push_back(HV_MUST(hv::NewSetFull(f.domain, f.pod, f.weighted)));
  f.composites.push_back(HV_MUST(hv::NewSequenceFull(f.domain, f.pod, 2, f.uniform)));
  f.composites.push_back(HV_MUST(hv::NewOctopus(f.domain, f.pod, List<std::string>({"a", "b", ""}),
                                                List<HyperBinaryPtr>({w[0], w[1], w[2]}))));
  f.composites.push_back(HV_MUST(hv::Bind(List<HyperBinaryPtr>({w[0], w[1], w[2]}))));
  f.composites.push_back(HV_MUST(hv::NewParcelWithParts(f.domain, f.pod, f.weighted)));
  f.composites.push_back(HV_MUST(hv::NewDart(f.domain, f.pod, w[0], w[1], w[2], 0.25, 0.5)));
  f.composites.push_back(HV_MUST(hv::NewCyclone(m, f.domain, f.pod, 16).cyclone->Power(3)));
  f.composites.push_back(
      HV_MUST(hv::NewTemplate(hv::Seed128(1, 2), List<HyperBinaryPtr>({w[3], w[4]}))));
  f.composites.push_back(HV_MUST(
      hv::NewSet(hv::Domain(), hv::Pod(),
                 List<HyperBinaryPtr>({f.composites[0], f.composites[2], f.composites[6]}))));
  for (const auto& x : f.words) f.records.push_back(HV_MUST(hv_fuzz::Encode(*x, nullptr)));
  for (const auto& x : f.composites) f.records.push_back(HV_MUST(hv_fuzz::Encode(*x, nullptr)));
  for (const auto& s : {f.uniform, f.weighted}) {
    std::string bytes;
    HV_CHECK(HV_MUST(s->ToProto(nullptr))->SerializeToString(&bytes), "encode a collection");
    f.set_records.push_back(bytes);
  }
  return f;
}

using Task = std::function<std::string()>;

void AddTasks(const Fixture& f, std::vector<std::pair<std::string, Task>>& tasks) {
  const std::string m = std::to_string(static_cast<int>(f.model));
  const auto& w = f.words;
  auto add = [&](const std::string& name, Task t) {
    tasks.emplace_back(name + "/m" + m, std::move(t));
  };

  add("bind", [&f] {
    const auto& w = f.words;
    std::string out;
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      out += HashOf(hv::Bind(List<HyperBinaryPtr>({w[i], w[i + 1]}))) + ",";
      out +=
          HashOf(hv::Release(HV_MUST(hv::Bind(List<HyperBinaryPtr>({w[i], w[i + 1]}))), w[i + 1])) +
          ";";
    }
    return out;
  });
  add("bundle", [&f] {
    return HashOf(hv::Bundle(hv::Seed128(9, 9), List<HyperBinaryPtr>(f.words))) +
           HashOf(hv::BundleSet(hv::Seed128(9, 8), f.weighted));
  });
  add("set", [&f] {
    return HashOf(hv::NewSetFull(f.domain, f.pod, f.uniform)) +
           HashOf(hv::NewSequenceFull(f.domain, f.pod, -1, f.weighted));
  });
  add("octopus", [&f] {
    const auto& w = f.words;
    auto o = hv::NewOctopus(f.domain, hv::Pod(), List<std::string>({"x", "y"}),
                            List<HyperBinaryPtr>({w[3], w[4]}));
    return HashOf(o) + (o.ok() ? Hex64((*o)->ValueByKey("y")->StableHash()) : "");
  });
  add("dart", [&f] {
    const auto& w = f.words;
    return HashOf(hv::NewDart(f.domain, f.pod, w[4], w[3], w[2], 0.75, 0.125));
  });
  add("cyclone", [&f] {
    hv::CycloneResult c = hv::NewCyclone(f.model, hv::Domain(), hv::Pod(), 4);
    return Text(c.status) + Hex64(c.cyclone->StableHash()) + c.cyclone->String();
  });
  add("power", [&f] {
    std::string out;
    for (const auto& x : f.composites) {
      auto p = x->Power(-3);
      out +=
          p.ok() ? Hex64((*p)->StableHash()) + std::to_string((*p)->Exponent()) : Text(p.status());
      out += HashOf(hv::Inverse(x));
    }
    return out;
  });
  add("measures", [&f] {
    std::string out;
    for (const auto& x : f.composites) {
      for (const auto& y : f.words) {
        out += std::to_string(HV_MUST(hv::Overlap(*x, *y))) + "," +
               std::to_string(HV_MUST(hv::Hamming(*x, *y))) + "," +
               std::to_string(HV_MUST(hv::JaccardIndex(*x, *y))) + ";";
      }
    }
    out += std::to_string(HV_MUST(hv::FrameInnerProduct(*f.uniform, *f.weighted)));
    out += std::to_string(HV_MUST(hv::FrameCorrelation(*f.uniform, *f.weighted)));
    out += std::to_string(HV_MUST(f.weighted->InnerProd(*f.composites[0])));
    return out;
  });
  add("sparkles", [&f] {
    std::string out;
    for (int p = 0; p < 20; ++p) {
      out += Hex64(HV_MUST(hv::Sparkle::WithPrewired(f.model, f.domain, p)).StableHash());
    }
    out += Hex64(HV_MUST(hv::Sparkle::FromDomainPod(f.model, f.domain, f.pod)).StableHash());
    return out;
  });
  add("to_proto", [&f] {
    std::string out;
    for (const auto& x : f.composites)
      out += HV_MUST(hv_fuzz::Encode(*x, base::Context::Background()));
    return out;
  });
  add("to_proto_validated", [&f] {
    auto ctx = base::WithValidator(nullptr, validator::ProtoValidator::Default());
    std::string out;
    for (const auto& x : f.composites) {
      auto r = hv_fuzz::Encode(*x, ctx);
      out += r.ok() ? *r : Text(r.status());
    }
    for (const auto& s : {f.uniform, f.weighted}) {
      auto r = s->ToProto(ctx);
      out += r.ok() ? std::to_string((*r)->checksum()) : Text(r.status());
    }
    return out;
  });
  add("load", [&f] {
    std::string out;
    for (const std::string& bytes : f.records) {
      auto record = hv::UnmarshalHyperBinaryProto(bytes);
      if (!record.ok()) return Text(record.status());
      out += HashOf(hv::UnloadHyperBinary(nullptr, record->get()));
    }
    for (const std::string& bytes : f.set_records) {
      orvane::api::HyperBinarySetProto record;
      if (!record.ParseFromString(bytes)) return std::string("parse");
      auto set = hv::UnloadHyperBinarySet(nullptr, &record);
      out += set.ok() ? Hex64(hv_fuzz::MemberHashSum(**set)) : Text(set.status());
    }
    return out;
  });
  add("text", [&f] {
    std::string out;
    for (const auto& x : f.composites) {
      for (hv::ReprOptions o = 0; o < 4; ++o) out += x->Repr(o);
      out += x->String();
    }
    out += f.uniform->String() + f.weighted->String() + f.domain.String() + f.pod.String();
    for (int k = 0; k < 10; ++k) out += hv::KindSymbol(k);
    return out;
  });
  add("clone", [&f] {
    std::string out;
    for (const auto& x : f.composites) out += Hex64(x->Clone()->StableHash());
    out += Hex64(hv_fuzz::MemberHashSum(*HV_MUST(f.weighted->Clone())));
    return out;
  });
  (void)w;
}

std::string LearnerRun(hv::Model model, const Fixture& f) {
  auto learner = HV_MUST(hv::Learner::New(model, f.domain, f.pod));
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < f.words.size(); ++i) {
      base::Status s = learner->BundleMultiple(*f.words[i], static_cast<int32_t>(1 + i % 3));
      if (!s.ok()) return s.Text();
    }
    base::Status s = learner->BundleSet(*f.weighted);
    if (!s.ok()) return s.Text();
    // Saved and restored halfway.
    HyperBinaryPtr restored =
        hv_fuzz::DecodeAndLoad(HV_MUST(hv_fuzz::Encode(*learner, base::Context::Background())));
    learner =
        std::make_shared<hv::Learner>(*std::dynamic_pointer_cast<const hv::Learner>(restored));
  }
  return Hex64(learner->StableHash()) + "," + std::to_string(learner->Age()) + "," +
         learner->Repr(1);
}

void SharedTasks(const std::vector<Fixture>& fixtures) {
  std::vector<std::pair<std::string, Task>> tasks;
  for (const Fixture& f : fixtures) AddTasks(f, tasks);
  std::vector<std::string> expected;
  for (auto& t : tasks) expected.push_back(t.second());
  std::vector<std::string> learner_expected;
  for (const Fixture& f : fixtures) learner_expected.push_back(LearnerRun(f.model, f));

  OnThreads([&](int t) {
    for (int it = 0; it < g_iterations; ++it) {
      for (size_t k = 0; k < tasks.size(); ++k) {
        size_t i = (k + static_cast<size_t>(t) * 7 + static_cast<size_t>(it)) % tasks.size();
        if (tasks[i].second() != expected[i])
          Report("task " + tasks[i].first + " on thread " + std::to_string(t));
      }
      if (it % 5 == 0) {
        for (size_t i = 0; i < fixtures.size(); ++i) {
          if (LearnerRun(fixtures[i].model, fixtures[i]) != learner_expected[i])
            Report("learner on thread " + std::to_string(t));
        }
      }
    }
  });
  std::printf("thread_stress: %zu shared tasks x %d iterations x %d threads\n", tasks.size(),
              g_iterations, g_threads);
}

void SharedRandomSource() {
  const int kDraws = 2000;
  auto so = HV_MUST(hv::SparseOperation::New(hv::Model::k64K8Bit, 3, 4));
  auto reference = HV_MUST(hv::SparseOperation::New(hv::Model::k64K8Bit, 3, 4));
  std::vector<uint64_t> expected;
  for (int i = 0; i < kDraws * g_threads; ++i) expected.push_back(HV_MUST(reference.Uint64()));
  std::vector<std::vector<uint64_t>> drawn(static_cast<size_t>(g_threads));
  OnThreads([&](int t) {
    hv::SparseOperation copy = so;  // copies share the stream
    for (int i = 0; i < kDraws; ++i) drawn[t].push_back(HV_MUST(copy.Uint64()));
  });
  std::vector<uint64_t> all;
  for (auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  if (all != expected) Report("shared random source: the draws are not those of one stream");
}

void DecodeErrors() {
  std::vector<std::string> inputs = {
      std::string("\x0a\xff", 2),                  // truncated length
      std::string("\x3a\x03\xff", 3),              // truncated offsets
      std::string("\x22\x03\x0a\x01\xff", 5),      // invalid UTF-8 in domain.name
      std::string("\x7a\x04\x0a\x02\xc3\x28", 6),  // invalid UTF-8 in octopus keys
      std::string("\x2a\x03\x0a\x01\x80", 5),      // invalid UTF-8 in pod.word
      std::string("\x08", 1),                      // truncated varint
  };
  std::vector<std::string> expected;
  for (const auto& in : inputs) {
    auto r = hv::UnmarshalHyperBinaryProto(in);
    HV_CHECK(!r.ok(), "bad input decoded");
    expected.push_back(r.status().Text());
  }
  OnThreads([&](int t) {
    for (int it = 0; it < 200; ++it) {
      size_t i = static_cast<size_t>(t + it) % inputs.size();
      auto r = hv::UnmarshalHyperBinaryProto(inputs[i]);
      if (r.ok() || r.status().Text() != expected[i]) {
        Report("decode error text on thread " + std::to_string(t) + ": " +
               (r.ok() ? std::string("ok") : r.status().Text()) + " instead of " + expected[i]);
      }
    }
  });
}

void SharedLists(const Fixture& f) {
  // A list that one thread extends and others copy and read.
  List<HyperBinaryPtr> list;
  auto uniform = std::make_shared<hv::UniformSet>(List<HyperBinaryPtr>({f.words[0]}));
  const int kAppends = 300;
  std::atomic<bool> done{false};
  OnThreads([&](int t) {
    if (t == 0) {
      for (int i = 0; i < kAppends; ++i) {
        list.Append(f.words[static_cast<size_t>(i) % f.words.size()]);
        uniform->list().Append(f.words[static_cast<size_t>(i) % f.words.size()]);
      }
      done = true;
      return;
    }
    while (!done.load()) {
      List<HyperBinaryPtr> copy = list;
      std::vector<HyperBinaryPtr> v = copy.ToVector();
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == nullptr || v[i]->StableHash() != f.words[i % f.words.size()]->StableHash()) {
          Report("list element seen wrong while appending");
          break;
        }
      }
      std::vector<HyperBinaryPtr> members = uniform->Members();
      for (const auto& m : members) {
        if (m == nullptr) Report("absent member seen while appending");
      }
      uniform->InnerProd(*f.words[1]).status().IgnoreError();
      uniform->String();
    }
  });
  if (list.size() != kAppends || uniform->Count() != kAppends + 1) Report("appends lost");

  // A learner's age set from one thread while others read it.
  auto learner = HV_MUST(hv::Learner::New(f.model, f.domain, f.pod));
  base::Status s = learner->Bundle(*f.words[0]);
  HV_CHECK(s.ok(), "bundle");
  std::atomic<bool> stop{false};
  OnThreads([&](int t) {
    if (t == 0) {
      for (int i = 0; i < 2000; ++i) learner->Revitalize(i);
      stop = true;
      return;
    }
    while (!stop.load()) {
      int32_t age = learner->Age();
      if (age < 0 || age >= 2000) Report("torn age");
      learner->Repr(0);
    }
  });
}

void DeepRecords() {
  auto x = hv_fuzz::Word(hv::Model::k64K8Bit, "x", hv::Domain());
  HyperBinaryPtr dart = x;
  for (int i = 0; i < hv::kMaxNesting; ++i) {
    dart = HV_MUST(hv::NewDart(hv::Domain(), hv::Pod(), dart, x, x, 0.5, 0.5));
  }
  std::string deepest = HV_MUST(hv_fuzz::Encode(*dart, nullptr));
  // Nested beyond the constructors' limit, as only a hostile writer makes it.
  orvane::api::HyperBinaryProto leaf;
  leaf.set_model(orvane::api::MODEL_64K_8BIT);
  orvane::api::HyperBinaryProto record = leaf;
  for (int i = 0; i < 1040; ++i) {
    orvane::api::HyperBinaryProto outer;
    outer.set_hint(orvane::api::HyperBinaryProto::DART);
    *outer.mutable_dart()->mutable_origin() = record;
    *outer.mutable_dart()->mutable_axis_x() = leaf;
    *outer.mutable_dart()->mutable_axis_y() = leaf;
    record = std::move(outer);
  }
  std::string hostile = HV_MUST(hv::MarshalHyperBinaryProto(&record));
  OnThreads(
      [&](int) {
        HyperBinaryPtr loaded = hv_fuzz::DecodeAndLoad(deepest);
        if (loaded->StableHash() != dart->StableHash()) Report("deep record loaded differently");
        auto decoded = hv::UnmarshalHyperBinaryProto(hostile);
        if (decoded.ok() && hv::UnloadHyperBinary(nullptr, decoded->get()).ok()) {
          Report("a record nested beyond the limit loaded");
        }
      },
      2);
}

// One learner shared by every thread: half feed it (single observations,
// sets, itself), the others read it (overlap, weight, text, clone, record).
// Every update counts in the age, and every record loads (a torn one would
// fail its hash check).
void SharedLearner(const Fixture& f) {
  auto learner = HV_MUST(hv::Learner::New(f.model, f.domain, f.pod));
  const int kUpdates = 40;
  const int feeders = std::max(1, g_threads / 2);
  std::atomic<int> feeders_left{feeders};
  OnThreads([&](int t) {
    if (t < feeders) {
      for (int k = 0; k < kUpdates; ++k) {
        const HyperBinaryPtr& word = f.words[(t + k) % f.words.size()];
        if (k % 8 == 7) {
          auto set = HV_MUST(hv::NewUniformSet(List<HyperBinaryPtr>({word, learner})));
          if (!learner->BundleSet(*set).ok()) Report("shared learner: set update failed");
        } else if (!learner->Bundle(k % 8 == 3 ? *learner : *word).ok()) {
          Report("shared learner: update failed");
        }
      }
      --feeders_left;
      return;
    }
    do {
      HV_MUST(hv::Overlap(*learner, *f.words[0]));
      HV_MUST(learner->Weight(*learner));
      learner->Repr(1);
      HyperBinaryPtr clone = learner->Clone();
      HyperBinaryPtr loaded =
          hv_fuzz::DecodeAndLoad(HV_MUST(hv_fuzz::Encode(*learner, base::Context::Background())));
      if (loaded->Hint() != hv::Hint::kLearner)
        Report("shared learner: record loaded another kind");
    } while (feeders_left.load() > 0);
  });
  if (learner->Age() != feeders * kUpdates) {
    Report("shared learner: age " + std::to_string(learner->Age()) + ", expected " +
           std::to_string(feeders * kUpdates));
  }
}

// Composites built from a collection whose member list another thread edits
// must still describe themselves: their records load with the same hash.
void MutatingMembers(const Fixture& f) {
  auto shared = std::make_shared<hv::UniformSet>(List<HyperBinaryPtr>({f.words[0], f.words[1]}));
  const int kPerThread = 150;
  std::atomic<int> readers_left{g_threads - 1};
  std::atomic<int> built{0}, broken{0};
  OnThreads([&](int t) {
    if (t == 0) {
      for (size_t i = 0; readers_left.load() > 0; ++i) {
        shared->list().Append(f.words[i % f.words.size()]);
        if (shared->list().size() > 6) shared->list() = List<HyperBinaryPtr>({f.words[i % 3]});
      }
      return;
    }
    for (int n = 0; n < kPerThread;) {
      std::vector<HyperBinaryPtr> made;
      if (auto s = hv::NewSetFull(f.domain, f.pod, shared); s.ok()) made.push_back(*s);
      if (auto p = hv::NewParcelWithParts(f.domain, f.pod, shared); p.ok()) made.push_back(*p);
      if (auto q = hv::NewSequenceFull(f.domain, f.pod, 0, shared); q.ok()) made.push_back(*q);
      for (const auto& x : made) {
        ++n;
        ++built;
        auto record = HV_MUST(x->ToProto(nullptr));
        if (!hv::UnloadHyperBinary(nullptr, record.get()).ok()) ++broken;
      }
    }
    --readers_left;
  });
  std::printf(
      "thread_stress: mutating members: %d composites built, %d do not describe themselves\n",
      built.load(), broken.load());
  if (broken.load() > 0) Report("composites built during a member-list edit do not load");
}

// Rows of distinct words, one block of one row each, for growing blocks.
std::vector<hv::Block> OneRowBlocks(const Fixture& f, int count) {
  std::vector<hv::Block> rows;
  for (int i = 0; i < count; ++i) {
    HyperBinaryPtr w = hv_fuzz::Word(f.model, "row" + std::to_string(i), f.domain);
    rows.push_back(HV_MUST(hv::Block::FromVectors(std::vector<HyperBinaryPtr>({w}))));
  }
  return rows;
}

bool SameRows(const hv::Block& block, const std::vector<hv::Block>& rows, int first, int count) {
  if (block.count() != count) return false;
  for (int i = 0; i < count; ++i) {
    if (std::memcmp(block.RowData(i), rows[static_cast<size_t>(first + i)].RowData(0),
                    block.row_bytes()) != 0)
      return false;
  }
  return true;
}

// Every thread grows its own line of blocks from one shared start, one row
// at a time, and checks the blocks it made before as it goes; the start is
// grown by all at once, so all but one of them must copy.
void GrowingBlocks(const Fixture& f) {
  const int kStart = 5, kGrow = 40;
  const std::vector<hv::Block> rows = OneRowBlocks(f, kStart + kGrow * g_threads);
  hv::Block start = HV_MUST(hv::Block::Empty(f.model));
  for (int i = 0; i < kStart; ++i) start = HV_MUST(start.Append(rows[static_cast<size_t>(i)]));
  std::vector<hv::Block> earlier;
  for (int i = 0; i <= kStart; ++i) earlier.push_back(HV_MUST(start.Slice(0, i)));
  OnThreads([&](int t) {
    std::vector<hv::Block> mine{start};
    std::vector<int> firsts{0};
    for (int k = 0; k < kGrow; ++k) {
      const int row = kStart + t * kGrow + k;
      mine.push_back(HV_MUST(mine.back().Append(rows[static_cast<size_t>(row)])));
      // A block made earlier on this thread, and the shared start, unchanged.
      const size_t back = static_cast<size_t>(k / 2);
      const hv::Block& old = mine[back];
      const int own = static_cast<int>(old.count()) - kStart;
      if (!SameRows(start, rows, 0, kStart) ||
          (own > 0 &&
           !SameRows(HV_MUST(old.Slice(kStart, old.count())), rows, kStart + t * kGrow, own))) {
        Report("growing blocks: an earlier block changed");
        return;
      }
    }
    const hv::Block& last = mine.back();
    if (!SameRows(HV_MUST(last.Slice(0, kStart)), rows, 0, kStart) ||
        !SameRows(HV_MUST(last.Slice(kStart, last.count())), rows, kStart + t * kGrow, kGrow)) {
      Report("growing blocks: a grown block holds other rows");
    }
  });
  for (int i = 0; i <= kStart; ++i) {
    if (!SameRows(earlier[static_cast<size_t>(i)], rows, 0, i))
      Report("growing blocks: a slice of the start changed");
  }
}

// A counting bundle shared as the package shares it: behind a reader/writer
// lock, writers adding rows (on two threads of their own) and merging,
// readers scoring and writing records.
void SharedCountingBundle(const Fixture& f) {
  const std::vector<hv::Block> one = OneRowBlocks(f, 12);
  hv::Block rows = HV_MUST(hv::Block::Empty(f.model));
  for (const auto& r : one) rows = HV_MUST(rows.Append(r));
  std::vector<int64_t> weights;
  for (int i = 0; i < static_cast<int>(rows.count()); ++i) weights.push_back(i % 5 - 2);
  hv::CountingBundle part = HV_MUST(hv::CountingBundle::Create(f.model));
  HV_CHECK(part.AddRows(rows, 3, 1).ok(), "a part to merge");

  const int kUpdates = 10;
  const int writers = std::max(1, g_threads / 2);
  hv::CountingBundle shared = HV_MUST(hv::CountingBundle::Create(f.model));
  std::shared_mutex lock;
  std::atomic<int> writers_left{writers};
  OnThreads([&](int t) {
    if (t < writers) {
      for (int k = 0; k < kUpdates; ++k) {
        std::unique_lock<std::shared_mutex> hold(lock);
        const bool ok =
            k % 3 == 2 ? shared.Merge(part, 1).ok() : shared.AddRows(rows, weights.data(), 2).ok();
        if (!ok) Report("shared counting bundle: an update failed");
      }
      --writers_left;
      return;
    }
    // A bounded number of reads, each letting go of the lock: readers that
    // always overlap would keep the writers out for ever.
    for (int k = 0; k < 2 * kUpdates && writers_left.load() > 0; ++k) {
      std::this_thread::yield();
      std::shared_lock<std::shared_mutex> hold(lock);
      HV_MUST(shared.Scores(rows, 2));
      static_cast<void>(shared.Norm2());
      HV_MUST(shared.Majority());
      const std::string record = hv::WriteCountingRecord(shared);
      auto loaded = hv::ReadCountingRecord(reinterpret_cast<const uint8_t*>(record.data()),
                                           record.size(), int64_t{1} << 30);
      if (!loaded.ok() || !(*loaded == shared))
        Report("shared counting bundle: a record read does not load");
    }
  });
  hv::CountingBundle expected = HV_MUST(hv::CountingBundle::Create(f.model));
  for (int w = 0; w < writers; ++w) {
    for (int k = 0; k < kUpdates; ++k) {
      HV_CHECK(
          (k % 3 == 2 ? expected.Merge(part, 1) : expected.AddRows(rows, weights.data(), 1)).ok(),
          "the serial updates");
    }
  }
  if (!(shared == expected) || shared.additions() != expected.additions())
    Report("shared counting bundle: differs from the same updates on one thread");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      g_threads = std::max(2, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc) {
      g_iterations = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--iterations K]\n", argv[0]);
      return 2;
    }
  }

  // 1. Every thread enters the initialisation at once.
  std::vector<std::string> init(static_cast<size_t>(g_threads));
  OnThreads([&](int t) { init[t] = Text(hv::InitLibrary()); });
  for (const auto& s : init) {
    if (s != "ok") Report("InitLibrary on a thread: " + s);
  }
  if (g_failures.load() > 0) return 1;

  std::vector<Fixture> fixtures;
  for (hv::Model m : {hv::Model::k64K8Bit, hv::Model::k1M10Bit, hv::Model::k16M12Bit}) {
    fixtures.push_back(MakeFixture(m));
  }
  SharedTasks(fixtures);
  SharedRandomSource();
  DecodeErrors();
  SharedLists(fixtures[0]);
  DeepRecords();
  MutatingMembers(fixtures[0]);
  SharedLearner(fixtures[1]);
  GrowingBlocks(fixtures[0]);
  SharedCountingBundle(fixtures[0]);
  SharedCountingBundle(fixtures[2]);  // counts in hash tables

  int failures = g_failures.load();
  std::printf("thread_stress: %s (%d failures)\n", failures ? "FAILED" : "passed", failures);
  return failures ? 1 : 0;
}
