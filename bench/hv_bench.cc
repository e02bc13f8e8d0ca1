// Cost of the library's operations, in nanoseconds per call, for every
// vector model, each beside a memcpy of the bytes it works on, measured in
// the same run (the floor of anything that has to touch those bytes).
//
// Every figure is the minimum over several repeats of a timed loop whose
// iteration count is calibrated so that one repeat lasts about the target
// time (the minimum is the figure least disturbed by other load on the
// machine). Results feed a volatile sink so that no work can be dropped.
//
// Section 4 is the PCG fill on every SIMD target the machine runs, in ns
// per draw.
//
// Usage: hv_bench [target-ms-per-repeat]   (default 20)
// HV_BENCH_SECTIONS may name the sections to run, e.g. "12".

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/list.h"
#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/library_init.h"
#include "hv/core/model.h"
#include "hv/core/packed_bind.h"
#include "hv/core/pcg.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/naming.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/bind.h"
#include "hv/ops/bundle.h"
#include "hv/records/reader.h"
#include "hv/simd/pcg_fill.h"
#include "hv/simd/simd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each measured loop adds a result here. Because the variable is volatile, every store must
// happen, so the work that feeds it cannot be optimised away; main prints only its last decimal
// digit.
volatile uint64_t g_sink = 0;

// Keeps the compiler from assuming anything about the memory at p.
inline void Clobber(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Number of timed loops per figure; NsPerCall keeps the fastest of them.
int g_repeats = 7;
// Target length of one repeat in nanoseconds (20 ms); main overrides it from the first argument,
// which is given in milliseconds.
double g_target_ns = 20e6;

// Least ns per call of fn over g_repeats timed loops.
template <typename Fn>
double NsPerCall(Fn&& fn) {
  // Warm up and estimate.
  fn();
  // Calibration runs batches of 1, 4, 16, … calls until one batch takes over 2 ms or reaches 2^24
  // calls. For example, a 100 ns call passes 16384 calls (1.6 ms) and stops at 65536 calls (6.6
  // ms), giving an estimate of 100 ns.
  int iters = 1;
  double est = 0;
  for (;;) {
    auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) fn();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (ns > 2e6 || iters >= (1 << 24)) {
      est = ns / iters;
      break;
    }
    iters *= 4;
  }
  // The 1 ns floor on the estimate bounds n for calls too fast to time; an estimate of 100 ns with
  // the 20 ms target gives 200000 calls per repeat.
  long n = static_cast<long>(g_target_ns / std::max(est, 1.0));
  // A very slow call still runs at least twice per repeat, and a very fast one at most 50 million
  // times.
  n = std::clamp(n, 2L, 50'000'000L);
  std::vector<double> samples;
  for (int r = 0; r < g_repeats; ++r) {
    auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) fn();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    samples.push_back(ns / static_cast<double>(n));
  }
  return *std::min_element(samples.begin(), samples.end());
}

// Prints the failing step with the status text and exits with code 1; every helper here treats any
// library error as fatal.
[[noreturn]] void Die(const std::string& what, const base::Status& s) {
  std::fprintf(stderr, "hv_bench: %s failed: %s\n", what.c_str(), s.Text().c_str());
  std::exit(1);
}

// Unwraps a StatusOr or ends the program, so setup and timed bodies can use results inline; the
// value is moved out of the by-value argument.
template <typename T>
T Must(base::StatusOr<T> v, const char* what) {
  if (!v.ok()) Die(what, v.status());
  return std::move(v).value();
}

void Check(const base::Status& s, const char* what) {
  if (!s.ok()) Die(what, s);
}

// Reads one byte of a vector's buffer (the identity has none).
inline uint64_t Touch(const hv::SparseSegmented& v) {
  // A null buffer adds 1 to the sink instead of being dereferenced.
  const uint8_t* p = v.packed().get();
  return p != nullptr ? p[0] : 1;
}

// ---------------------------------------------------------------------------
// Results, kept by row label and model for printing.

struct Row {
  std::string label;
  double bytes_per_call = 0;  // for GB/s; 0 = not a throughput row
  // Indexed directly by model number, hence sized kLastModel + 1.
  double ns[hv::kLastModel + 1] = {};
  // Separates a figure that was measured from one that was never put; Print shows "-" where this
  // is false.
  bool has[hv::kLastModel + 1] = {};
};

// Collects figures by row label and model number, keeps rows in the order their labels first
// appear, and prints them as ns per call, GB/s or multiples of a floor row.
class Table {
 public:
  explicit Table(std::string title) : title_(std::move(title)) {}
  // Linear search by label; a label not yet seen appends an empty row, so Ns on a label that was
  // never Put returns 0 and adds a row.
  Row& At(const std::string& label) {
    for (auto& r : rows_)
      if (r.label == label) return r;
    rows_.push_back(Row{label});
    return rows_.back();
  }
  // A later Put for the same label and model overwrites the earlier one. Bytes are stored only
  // when positive, and that decides whether the row appears in GB/s mode.
  void Put(const std::string& label, int model, double ns, double bytes = 0) {
    Row& r = At(label);
    r.ns[model] = ns;
    r.has[model] = true;
    if (bytes > 0) bytes_[{label, model}] = bytes;
  }
  double Ns(const std::string& label, int model) { return At(label).ns[model]; }

  // mode 0: ns/call; 1: GB/s; 2: multiple of the floor row.
  void Print(int mode, const std::string& floor_label = "") {
    const char* what = mode == 0 ? "ns/call" : mode == 1 ? "GB/s of packed bytes" : "x floor";
    std::printf("\n%s -- %s\n", title_.c_str(), what);
    std::printf("%-40s", "operation");
    for (int m = hv::kFirstModel; m <= hv::kLastModel; ++m)
      std::printf(" %14s", ShortName(m).c_str());
    std::printf("\n");
    // Each model column is a space plus a 14-wide field, 15 characters, after the 40-character
    // label column.
    std::printf("%s\n", std::string(40 + 15 * hv::kLastModel, '-').c_str());
    for (auto& r : rows_) {
      // GB/s mode prints only rows with a byte count for the first model.
      if (mode == 1 && bytes_.count({r.label, hv::kFirstModel}) == 0) continue;
      // The floor row is left out of the ratio table because it would read 1.00 in every column.
      if (mode == 2 && r.label == floor_label) continue;
      std::printf("%-40s", r.label.c_str());
      for (int m = hv::kFirstModel; m <= hv::kLastModel; ++m) {
        if (!r.has[m]) {
          std::printf(" %14s", "-");
          continue;
        }
        double v = r.ns[m];
        // Bytes per nanosecond equal gigabytes per second: 2048 bytes in 100 ns prints 20.48.
        if (mode == 1) v = bytes_[{r.label, m}] / r.ns[m];
        // Ratio to the same model's floor figure: 300 ns against a 30 ns memcpy prints 10.00.
        if (mode == 2) v = r.ns[m] / Ns(floor_label, m);
        if (mode == 0)
          std::printf(" %14s", FormatNs(v).c_str());
        else
          std::printf(" %14.2f", v);
      }
      std::printf("\n");
    }
  }

  // rfind from position 0 is a prefix test; only a leading "MODEL_" is stripped, and other names
  // are kept whole.
  static std::string ShortName(int m) {
    std::string n = hv::ModelName(static_cast<hv::Model>(m));
    if (n.rfind("MODEL_", 0) == 0) n = n.substr(6);
    return n;
  }
  // One decimal below 100 ns and none above, for example 42.37 prints as 42.4 and 1234.7 as 1235.
  static std::string FormatNs(double ns) {
    char buf[32];
    if (ns < 100)
      std::snprintf(buf, sizeof buf, "%.1f", ns);
    else
      std::snprintf(buf, sizeof buf, "%.0f", ns);
    return buf;
  }

 private:
  std::string title_;
  std::vector<Row> rows_;
  // Bytes per call keyed by (label, model), kept apart from Row so that GB/s mode can tell
  // throughput rows from the others.
  std::map<std::pair<std::string, int>, double> bytes_;
};

// memcpy of n bytes between two buffers of their own.
double MemcpyNs(size_t n) {
  std::vector<uint8_t> src(n), dst(n);
  // A non-zero pattern, so the copy moves real data.
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
  return NsPerCall([&] {
    // The clobbers before and after make the compiler assume the source may have changed and the
    // destination is read, so the copy cannot be hoisted out of the loop or removed.
    Clobber(src.data());
    std::memcpy(dst.data(), src.data(), n);
    Clobber(dst.data());
    // Reads the last copied byte, so n must be at least 1.
    g_sink = g_sink + dst[n - 1];
  });
}

// Draws n vectors from one operation in turn; any failure ends the program through Must.
std::vector<hv::SparseSegmented> RandomVectors(const hv::SparseOperation& so, int n) {
  std::vector<hv::SparseSegmented> out;
  for (int i = 0; i < n; ++i) out.push_back(Must(hv::NewRandomSparseSegmented(so), "random"));
  return out;
}

// Wraps copies of the first n vectors as members, so vs must hold at least n. Appending grows the
// list's storage to 4, 8, 16, 32 and 64 elements as needed.
base::List<hv::HyperBinaryPtr> PlainList(const std::vector<hv::SparseSegmented>& vs, int n) {
  base::List<hv::HyperBinaryPtr> list;
  for (int i = 0; i < n; ++i) list.Append(std::make_shared<hv::SparseSegmented>(vs[i]));
  return list;
}

// Sparkles made from the distinct words word0, word1, …, so no two members share a word.
base::List<hv::HyperBinaryPtr> SparkleList(hv::Model model, const hv::Domain& d, int n) {
  base::List<hv::HyperBinaryPtr> list;
  for (int i = 0; i < n; ++i) {
    hv::Sparkle s = Must(hv::Sparkle::WithWord(model, d, "word" + std::to_string(i)), "sparkle");
    list.Append(std::make_shared<hv::Sparkle>(std::move(s)));
  }
  return list;
}

// ---------------------------------------------------------------------------

void BenchCore(Table& t) {
  // Section 1, per model: single-vector operations on two vectors from a fixed seed pair, each
  // recorded with its byte count for the GB/s and floor tables.
  for (int mi = hv::kFirstModel; mi <= hv::kLastModel; ++mi) {
    auto model = static_cast<hv::Model>(mi);
    // Packed size of one vector of this model; it is the byte count of every row and the length of
    // the memcpy floor.
    const double bytes = hv::OffsetsTotalByte(model);
    hv::SparseOperation so = Must(hv::SparseOperation::New(model, 0x1234, 0x5678), "operation");
    std::vector<hv::SparseSegmented> v = RandomVectors(so, 2);
    const hv::SparseSegmented& a = v[0];
    const hv::SparseSegmented& b = v[1];

    t.Put("memcpy (floor)", mi, MemcpyNs(static_cast<size_t>(bytes)), bytes);
    t.Put("NewRandomSparseSegmented", mi, NsPerCall([&] {
            g_sink = g_sink + Touch(Must(hv::NewRandomSparseSegmented(so), "random"));
          }),
          bytes);
    t.Put("StableHash", mi, NsPerCall([&] {
            Clobber(a.packed().get());
            g_sink = g_sink + a.StableHash();
          }),
          bytes);
    // Overlap reads both vectors, so its throughput counts twice the bytes.
    t.Put("Overlap", mi, NsPerCall([&] {
            Clobber(a.packed().get());
            g_sink = g_sink + static_cast<uint64_t>(Must(a.Overlap(b), "overlap"));
          }),
          2 * bytes);
    t.Put("Raise(3)", mi, NsPerCall([&] { g_sink = g_sink + Touch(Must(a.Raise(3), "raise")); }),
          bytes);
    t.Put("Offsets", mi, NsPerCall([&] {
            // Offsets allocates a new vector on each call, so that allocation is part of the
            // figure; back() requires a non-empty result.
            std::vector<uint32_t> o = a.Offsets();
            g_sink = g_sink + o.back();
          }),
          bytes);
  }
}

// Section 2, per model: binding, bundling, set and sequence building, learner updates and sparkle
// creation over up to 64 vectors, each compared with one memcpy of a vector.
void BenchOperators(Table& t) {
  for (int mi = hv::kFirstModel; mi <= hv::kLastModel; ++mi) {
    auto model = static_cast<hv::Model>(mi);
    const double bytes = hv::OffsetsTotalByte(model);
    hv::SparseOperation so = Must(hv::SparseOperation::New(model, 0xabc, 0xdef), "operation");
    std::vector<hv::SparseSegmented> v = RandomVectors(so, 64);
    hv::Domain domain = hv::Domain::ByName("bench");
    hv::Pod pod = hv::Pod::ByWord("pod");
    hv::Seed128 seed(0x1111, 0x2222);

    t.Put("memcpy one vector (floor)", mi, MemcpyNs(static_cast<size_t>(bytes)));

    for (int n : {2, 16}) {
      // Operands are copied out before timing, so only BindDirect itself is measured.
      std::vector<hv::SparseSegmented> ops(v.begin(), v.begin() + n);
      t.Put("BindDirect x" + std::to_string(n), mi,
            NsPerCall([&] { g_sink = g_sink + Touch(Must(hv::BindDirect(ops), "bind")); }));
    }
    for (int n : {2, 16, 64}) {
      // The member list is built once outside the timed loop, and every call bundles that same
      // list.
      base::List<hv::HyperBinaryPtr> members = PlainList(v, n);
      t.Put("Bundle x" + std::to_string(n), mi, NsPerCall([&] {
              auto p = Must(hv::Bundle(seed, members), "bundle");
              g_sink = g_sink + Touch(p->Core());
            }));
    }
    {
      base::List<hv::HyperBinaryPtr> members = PlainList(v, 16);
      t.Put("NewSet x16", mi, NsPerCall([&] {
              auto s = Must(hv::NewSet(domain, pod, members), "set");
              g_sink = g_sink + Touch(s->Core());
            }));
      t.Put("NewSequence x16", mi, NsPerCall([&] {
              auto s = Must(hv::NewSequence(domain, pod, members), "sequence");
              g_sink = g_sink + Touch(s->Core());
            }));
    }
    {
      auto learner = Must(hv::Learner::New(model, domain, pod), "learner");
      // One observation before timing, so the timed updates start from a learner that already
      // holds data.
      Check(learner->BundleMultiple(v[0], 1), "learner update");
      int k = 0;
      t.Put("Learner::BundleMultiple (age 1)", mi, NsPerCall([&] {
              // Hold the age at 1 so that every update replaces about half
              // of the segments, as the second observation does.
              learner->Revitalize(1);
              // k & 31 cycles through v[1] to v[32], so successive updates see different vectors.
              Check(learner->BundleMultiple(v[1 + (k++ & 31)], 1), "learner update");
              g_sink = g_sink + Touch(learner->Core());
            }));
    }
    {
      const std::string word = "benchmark";
      t.Put("Sparkle::WithWord", mi, NsPerCall([&] {
              hv::Sparkle s = Must(hv::Sparkle::WithWord(model, domain, word), "sparkle");
              g_sink = g_sink + Touch(s.Core());
            }));
    }
  }
}

// Section 3, per model: encoding and decoding of four kinds of record, with their encoded sizes
// put into a second table, plus Repr of a set.
void BenchPersistence(Table& t, Table& sizes) {
  // The background context has no entries, so no validator can be extracted from it.
  base::ContextPtr ctx = base::Context::Background();
  for (int mi = hv::kFirstModel; mi <= hv::kLastModel; ++mi) {
    auto model = static_cast<hv::Model>(mi);
    hv::SparseOperation so = Must(hv::SparseOperation::New(model, 0x77, 0x88), "operation");
    std::vector<hv::SparseSegmented> v = RandomVectors(so, 16);
    hv::Domain domain = hv::Domain::ByName("bench");
    hv::Pod pod = hv::Pod::ByWord("pod");

    t.Put("memcpy one vector (reference)", mi,
          MemcpyNs(static_cast<size_t>(hv::OffsetsTotalByte(model))));

    std::vector<std::pair<std::string, hv::HyperBinaryPtr>> subjects;
    subjects.emplace_back("sparkle",
                          std::make_shared<hv::Sparkle>(
                              Must(hv::Sparkle::WithWord(model, domain, "persist"), "sparkle")));
    subjects.emplace_back("plain vector", std::make_shared<hv::SparseSegmented>(v[0]));
    subjects.emplace_back("set x16 (sparkle members)",
                          Must(hv::NewSet(domain, pod, SparkleList(model, domain, 16)), "set"));
    subjects.emplace_back("set x16 (plain members)",
                          Must(hv::NewSet(domain, pod, PlainList(v, 16)), "set"));

    for (auto& [name, hb] : subjects) {
      // A named copy, because a lambda cannot capture a structured binding before C++20.
      const hv::HyperBinaryPtr subject = hb;
      t.Put("marshal " + name, mi, NsPerCall([&] {
              hv::ProtoPtr rec = Must(subject->ToProto(ctx), "to proto");
              std::string bytes = Must(hv::MarshalHyperBinaryProto(rec.get()), "marshal");
              g_sink = g_sink + bytes.size();
            }));
      // Encoded once outside timing, to record the size and to supply the bytes that the decode
      // loop reads.
      hv::ProtoPtr rec = Must(subject->ToProto(ctx), "to proto");
      const std::string bytes = Must(hv::MarshalHyperBinaryProto(rec.get()), "marshal");
      sizes.Put(name, mi, static_cast<double>(bytes.size()));
      // One round trip outside the timing, to be sure it loads.
      {
        auto back = Must(hv::UnmarshalHyperBinaryProto(bytes), "unmarshal");
        hv::HyperBinaryPtr hb2 = Must(hv::UnloadHyperBinary(ctx, back.get()), "unload");
        // Equal stable hashes show that decoding restored the subject; a mismatch ends the run
        // before decoding is timed.
        if (hb2->StableHash() != subject->StableHash()) {
          std::fprintf(stderr, "hv_bench: %s did not round-trip\n", name.c_str());
          std::exit(1);
        }
      }
      t.Put("unmarshal+unload " + name, mi, NsPerCall([&] {
              auto back = Must(hv::UnmarshalHyperBinaryProto(bytes), "unmarshal");
              hv::HyperBinaryPtr hb2 = Must(hv::UnloadHyperBinary(ctx, back.get()), "unload");
              g_sink = g_sink + Touch(hb2->Core());
            }));
    }
    // Index 2 is the set with sparkle members, by the insertion order above.
    const hv::HyperBinaryPtr set = subjects[2].second;
    t.Put("Repr(0) set x16 (sparkle members)", mi, NsPerCall([&] {
            std::string s = set->Repr(0);
            g_sink = g_sink + s.size();
          }));
  }
}

// The PCG fill on each SIMD target, in ns per draw, for tiles of the
// sizes the library draws (a bundle's or a vector's 64 to 256 draws) and a
// long run, with the scalar Uint64() loop beside them.
void BenchPcgFill() {
  // Column headings are draw counts; out holds 4096 words, enough for the largest.
  const size_t sizes[] = {32, 64, 256, 4096};
  std::vector<uint64_t> out(4096);
  std::printf("\n4. PCG fill -- ns per draw\n%-40s", "target");
  for (size_t n : sizes) std::printf(" %14zu", n);
  std::printf("\n%s\n", std::string(40 + 15 * 4, '-').c_str());
  hv::PcgGenerator one(1, 2);
  std::printf("%-40s", "Uint64() one at a time");
  for (size_t n : sizes) {
    const double ns = NsPerCall([&] {
      for (size_t i = 0; i < n; ++i) out[i] = one.Uint64();
      Clobber(out.data());
    });
    // Per-draw cost is the per-call time divided by n: 2560 ns for 256 draws prints 10.000.
    std::printf(" %14.3f", ns / static_cast<double>(n));
  }
  std::printf("\n");
  for (hv::SimdTarget target : hv::AvailableSimdTargets()) {
    const hv::PcgFillFunction fill = hv::PcgFillFor(target);
    // Each fill returns the advanced state, which feeds the next call, so every call draws fresh
    // numbers.
    hv::PcgWords state{1, 2};
    std::printf("%-40s", (std::string("PcgFillFor(") + hv::SimdTargetName(target) + ")").c_str());
    for (size_t n : sizes) {
      const double ns = NsPerCall([&] {
        state = fill(state, out.data(), n);
        Clobber(out.data());
      });
      std::printf(" %14.3f", ns / static_cast<double>(n));
    }
    std::printf("\n");
  }
  // Sinks one drawn word so the fills' output counts as used.
  g_sink = g_sink + out[0];
}

// Other load on the machine disturbs the figures; say how much there was.
void PrintLoad() {
  // Prints nothing where /proc/loadavg cannot be opened; fgets keeps the line's newline, so no
  // extra one is printed.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) std::printf("\nload average: %s", buf);
    std::fclose(f);
  }
}

}  // namespace

// Whether HV_BENCH_SECTIONS asks for the numbered section (all when unset).
bool Wanted(char section) {
  const char* only = std::getenv("HV_BENCH_SECTIONS");
  // Any character of the variable selects a section: "13" runs sections 1 and 3, and an empty
  // value runs none.
  return only == nullptr || std::strchr(only, section) != nullptr;
}

int main(int argc, char** argv) {
  // atof of a non-number gives 0; the next line restores the 20 ms default for that, for negative
  // values and for NaN.
  if (argc > 1) g_target_ns = std::atof(argv[1]) * 1e6;
  if (!(g_target_ns > 0)) g_target_ns = 20e6;
  // The library is initialised before any measurement; a failure ends the run.
  Check(hv::InitLibrary(), "InitLibrary");

  std::printf("hv_bench: min of %d repeats, ~%.0f ms per repeat\n", g_repeats, g_target_ns / 1e6);
  std::printf("packed bytes per vector:");
  for (int m = hv::kFirstModel; m <= hv::kLastModel; ++m)
    std::printf(" %s=%d", Table::ShortName(m).c_str(),
                hv::OffsetsTotalByte(static_cast<hv::Model>(m)));
  std::printf("\n");
  PrintLoad();
  std::fflush(stdout);

  auto t0 = Clock::now();
  if (Wanted('1')) {
    Table core("1. Vector core");
    BenchCore(core);
    core.Print(0);
    core.Print(1);
    core.Print(2, "memcpy (floor)");
    std::fflush(stdout);
  }

  if (Wanted('2')) {
    Table ops("2. Operators");
    BenchOperators(ops);
    ops.Print(0);
    ops.Print(2, "memcpy one vector (floor)");
    std::fflush(stdout);
  }

  if (Wanted('3')) {
    Table persist("3. Persistence");
    // This table stores byte counts in its ns slots; they are read back with Ns and printed by
    // hand below, not with Print.
    Table sizes("3. Encoded record size (bytes)");
    BenchPersistence(persist, sizes);
    persist.Print(0);
    persist.Print(2, "memcpy one vector (reference)");
    std::printf("\n3. Encoded record size -- bytes\n");
    std::printf("%-40s", "record");
    for (int m = hv::kFirstModel; m <= hv::kLastModel; ++m)
      std::printf(" %14s", Table::ShortName(m).c_str());
    std::printf("\n");
    for (const char* name :
         {"sparkle", "plain vector", "set x16 (sparkle members)", "set x16 (plain members)"}) {
      std::printf("%-40s", name);
      for (int m = hv::kFirstModel; m <= hv::kLastModel; ++m)
        std::printf(" %14.0f", sizes.Ns(name, m));
      std::printf("\n");
    }
  }

  if (Wanted('4')) BenchPcgFill();

  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  PrintLoad();
  // Printing the sink keeps it live; only its last digit is shown.
  std::printf("total %.1f s (sink %llu)\n", secs, static_cast<unsigned long long>(g_sink % 10));
  return 0;
}
