// A short random program over a small pool of vectors.
//
// The first byte picks the model (1 to 3); every following operation is one
// byte choosing what to do and a few bytes of arguments (slots, words,
// seeds, powers, weights). Operations that the library refuses are skipped;
// on every success the algebraic laws that must hold are checked:
//   - binding is commutative and associative, and agrees with BindDirect;
//   - Release(Bind[a, b], b) equals a; a bound with its inverse is the identity;
//   - Raise(p) then Raise(q) equals Raise(p*q), also through Power of every kind;
//   - every segment of a bundle holds an operand's offset (or 0, the content
//     of the fresh accumulator where rounding leaves a dial unclaimed);
//     bundles are deterministic and a bundle of one vector is that vector;
//   - sets, sequences and key/value records are their markers bound to the
//     bundles they describe; a knot's core is the binding of its parts;
//   - a cyclone raised to its period is the identity;
//   - writing any object and loading the record gives an equal object;
//   - a learner saved and loaded continues exactly as the original;
//   - collections written and loaded keep their members and checksum.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "hv/core/packed_bind.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"
#include "hv/ops/bind.h"
#include "hv/ops/bundle.h"
#include "hv/ops/frame.h"
#include "hv/ops/similarity.h"

// Runs once per process before any input; InitOrDie aborts when the library fails to start, so no
// input is ever run against an uninitialised library.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

namespace {

using base::List;
using hv::HyperBinaryPtr;
using hv::SparseSegmented;

// Size of the pool of vectors; SlotIndex takes a byte modulo this, so every byte names a slot,
// e.g. byte 13 names slot 5.
constexpr int kSlots = 8;
// Learners persist across all steps of one input, so observations, age changes and snapshots
// interleave.
constexpr int kLearners = 2;
// Records are trees even where the pool shares vectors, so the number of
// records an object writes is bounded to keep every step cheap.
constexpr uint64_t kMaxRecords = 400;
// At most this many operations run per input; bytes left over after the last step are never read.
constexpr int kMaxSteps = 64;

// Picked by Below(8) for parcels and weighted sets; the tiny, zero and negative entries reach
// weights the library may refuse or that do not add up to 1.
const std::vector<double> kWeights = {1.0, 0.5, 2.0, 0.25, 3.0, 1e-9, 0.0, -1.0};

// A pool entry. The record count travels with the object, so Store can drop a result whose written
// tree of records would grow past kMaxRecords.
struct Slot {
  HyperBinaryPtr value;
  uint64_t records = 1;  // records that writing it produces
};

// Holds the pool, two learners and a random stream. Each step reads an operation, its operand
// slots and a destination slot, checks the laws for that operation and stores the result, so later
// steps work on the results of earlier ones.
class Machine {
 public:
  // Every slot starts as a valid vector of the chosen model, so the first step already has
  // operands to work on.
  explicit Machine(hv::Model model) : model_(model) {
    for (int i = 0; i < kSlots; ++i) {
      // Slot 0 holds the sparkle of "a" and slot 7 that of "h", all in the default domain.
      slots_[i].value = Sparkle(hv::Domain(), std::string(1, static_cast<char>('a' + i)));
    }
    for (int i = 0; i < kLearners; ++i) {
      // The two learners start in domain "learner" with seeds 0 and 1, so they differ from each
      // other from the start.
      learners_[i] = HV_MUST(hv::Learner::New(model, hv::Domain::ByName("learner"),
                                              hv::Pod::BySeed(static_cast<uint64_t>(i))));
    }
    // The stream behind case 2 and the default case; it is made anew for each input, so an input
    // replays the same random vectors on every run.
    so_ = HV_MUST(hv::SparseOperation::New(model, 1, 2));
  }

  // The empty check matters because the reader returns 0 past the end; without it a short input
  // would run 64 steps of operation 0.
  void Run(hv_fuzz::Reader& in) {
    for (int step = 0; step < kMaxSteps && !in.empty(); ++step) Step(in);
  }

 private:
  // A sparkle of the word; a word with a NUL is refused (names with NUL
  // could not be shown or written), and the word without its NULs is used.
  HyperBinaryPtr Sparkle(const hv::Domain& d, const std::string& word, hv::Model m) {
    // The refusal of a word with a NUL is itself a checked property; the recursion goes only one
    // level deep, since the stripped word has no NUL. Example: "a\0b" must be refused, and then
    // "ab" is used.
    if (HasNul(word)) {
      auto refused = hv::Sparkle::WithWord(m, d, word);
      HV_CHECK(!refused.ok(), "a word with a NUL made a sparkle");
      return Sparkle(d, WithoutNul(word), m);
    }
    return std::make_shared<hv::Sparkle>(HV_MUST(hv::Sparkle::WithWord(m, d, word)));
  }
  // Static so it can also serve as the predicate of std::any_of in case 11.
  static bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }
  // Takes its argument by value and strips it in place with the erase-remove idiom.
  static std::string WithoutNul(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
  }
  // The usual case: a sparkle of the machine's own model.
  HyperBinaryPtr Sparkle(const hv::Domain& d, const std::string& word) {
    return Sparkle(d, word, model_);
  }

  // A name, word or key: mostly UTF-8, sometimes any bytes (such objects
  // work but cannot be written as records).
  std::string Name(hv_fuzz::Reader& in, size_t max_len) {
    // A first byte divisible by 4 (one value in four) picks raw bytes, which may be invalid UTF-8;
    // that is why case 18 lets the encoder refuse names.
    if (in.U8() % 4 == 0) return in.Bytes(max_len);
    return in.Word(max_len);
  }

  // Always in [0, 8); past the end of the input it is slot 0.
  int SlotIndex(hv_fuzz::Reader& in) { return static_cast<int>(in.Below(kSlots)); }
  // Returns the pool's own pointer; one object may sit in several slots, and callers never change
  // it through this.
  const HyperBinaryPtr& At(int i) const { return slots_[i].value; }

  // Past the end Below(4) gives 0, so an exhausted input yields the default domain.
  hv::Domain ReadDomain(hv_fuzz::Reader& in) {
    switch (in.Below(4)) {
      case 0: return hv::Domain();
      case 1: return hv::Domain::ByName(WithoutNul(Name(in, 6)));  // ByName does not check
      case 2: return hv::Domain::ByID(in.U64());
      default: return hv::Domain::ByName("d");
    }
  }
  // A prewired pod is one of 20 indices, 0 to 19; word pods drop NULs the same way as domains.
  hv::Pod ReadPod(hv_fuzz::Reader& in) {
    switch (in.Below(4)) {
      case 0: return hv::Pod();
      case 1: return hv::Pod::ByWord(WithoutNul(Name(in, 6)));
      case 2: return hv::Pod::ByPrewired(static_cast<int32_t>(in.Below(20)));
      default: return hv::Pod::BySeed(in.U64());
    }
  }
  // Covers the small powers -3 to 4, any 32-bit value, the powers of two 1 to 2^30, and INT32_MIN
  // up to INT32_MIN + 2, so products in case 5 wrap.
  int32_t ReadPower(hv_fuzz::Reader& in) {
    switch (in.Below(4)) {
      case 0: return static_cast<int32_t>(in.Below(8)) - 3;
      case 1: return in.I32();
      case 2: return int32_t{1} << in.Below(31);
      default: return std::numeric_limits<int32_t>::min() + static_cast<int32_t>(in.Below(3));
    }
  }
  // Up to four operand slots, at least one.
  std::vector<int> ReadOperands(hv_fuzz::Reader& in) {
    // Between 1 and 4 operands, never none, which lets callers read ops[0]; slots may repeat, e.g.
    // {2, 2, 5}.
    std::vector<int> out(1 + in.Below(4));
    for (int& i : out) i = SlotIndex(in);
    return out;
  }
  // Copies the pointers in order, duplicates included, so a repeated slot counts as two operands.
  std::vector<HyperBinaryPtr> Values(const std::vector<int>& idx) const {
    std::vector<HyperBinaryPtr> out;
    for (int i : idx) out.push_back(At(i));
    return out;
  }
  // One for the new composite plus each operand's count, repeats counted each time because records
  // are trees. Example: operands with 1 and 3 records give 5.
  uint64_t Records(const std::vector<int>& idx) const {
    uint64_t n = 1;
    for (int i : idx) n += slots_[i].records;
    return n;
  }
  // Compares every model with the first one; used to decide whether a refusal by the library is
  // allowed.
  bool SameModel(const std::vector<HyperBinaryPtr>& v) const {
    for (const auto& x : v) {
      if (x->Model() != v[0]->Model()) return false;
    }
    return true;
  }

  // The first two checks run even on results that are then dropped for size; a dropped result
  // leaves the slot's previous value in place.
  void Store(int dst, HyperBinaryPtr value, uint64_t records) {
    HV_CHECK(value != nullptr, "a successful operation gave no object");
    HV_CHECK(hv::IsKnownModel(value->Model()), "an object of model %d",
             static_cast<int>(value->Model()));
    if (records > kMaxRecords) return;
    slots_[dst] = Slot{std::move(value), records};
  }

  // The bare cores in operand order, as the Direct functions take them, so their results can be
  // compared with the wrapped operations.
  static std::vector<SparseSegmented> Cores(const std::vector<HyperBinaryPtr>& v) {
    std::vector<SparseSegmented> out;
    for (const auto& x : v) out.push_back(x->Core());
    return out;
  }

  // Vectors are compared by stable hash throughout, so one equality test serves both objects and
  // bare cores.
  static uint64_t H(const HyperBinaryPtr& x) { return x->StableHash(); }
  static uint64_t H(const SparseSegmented& x) { return x.StableHash(); }

  // Each segment of `bundle` holds the offset of one of the operands, or 0.
  static void CheckBundleMembership(const SparseSegmented& bundle,
                                    const std::vector<HyperBinaryPtr>& operands) {
    // Checks segment by segment; 0 always passes. Example: if at segment 3 the operands hold 5 and
    // 9, a bundle holding 9 or 0 there passes and one holding 7 fails.
    std::vector<uint32_t> result = bundle.Offsets();
    std::vector<std::vector<uint32_t>> offsets;
    for (const auto& x : operands) offsets.push_back(x->Core().Offsets());
    for (size_t seg = 0; seg < result.size(); ++seg) {
      bool found = result[seg] == 0;
      for (const auto& o : offsets) found = found || o[seg] == result[seg];
      HV_CHECK(found, "bundle segment %zu holds %u, which no operand has", seg, result[seg]);
    }
  }

  // The marker law: the composite is Bind[bundle, marker of its domain].
  void CheckMarker(const HyperBinaryPtr& composite, const hv::Domain& d, int32_t marker,
                   const SparseSegmented& expected_bundle) {
    // Builds the prewired marker in the composite's own model and domain, releases it from the
    // composite and expects the bundle that the caller rebuilt from the parts with the seed
    // SeedOf(d, pod).
    HyperBinaryPtr mark = std::make_shared<hv::Sparkle>(
        HV_MUST(hv::Sparkle::WithPrewired(composite->Model(), d, marker)));
    auto released = HV_MUST(hv::Release(composite, mark));
    HV_CHECK(H(released->Core()) == H(expected_bundle),
             "releasing marker %d does not give the bundle of the parts", marker);
  }

  void Step(hv_fuzz::Reader& in) {
    // Modulo 27 selects cases 0 to 25, and 26 reaches the default case; dst is read before any
    // argument, so every operation consumes it even when it later stores nothing.
    const uint8_t op = in.U8() % 27;
    const int dst = SlotIndex(in);
    switch (op) {
      case 0: {  // atomic vector of a word
        hv::Domain d = ReadDomain(in);
        Store(dst, Sparkle(d, Name(in, 8)), 1);
        break;
      }
      case 1: {  // atomic vector of a seed or a prewired symbol
        hv::Domain d = ReadDomain(in);
        if (in.U8() & 1) {
          auto s = hv::Sparkle::WithSeed(model_, d, in.U64());
          // A refused seed stores nothing and checks nothing; the prewired branch below is handled
          // the same way.
          if (s.ok()) Store(dst, std::make_shared<hv::Sparkle>(*s), 1);
        } else {
          auto s = hv::Sparkle::WithPrewired(model_, d, static_cast<int32_t>(in.Below(20)));
          if (s.ok()) Store(dst, std::make_shared<hv::Sparkle>(*s), 1);
        }
        break;
      }
      case 2: {  // random vectors from the machine's stream
        // One bit chooses a bare SparseSegmented or a random sparkle in a read domain; both draw
        // from so_, so the choice also changes every later random value of this input.
        if (in.U8() & 1) {
          Store(dst, std::make_shared<SparseSegmented>(HV_MUST(hv::NewRandomSparseSegmented(so_))),
                1);
        } else {
          Store(dst,
                std::make_shared<hv::Sparkle>(HV_MUST(hv::Sparkle::Random(ReadDomain(in), so_))),
                1);
        }
        break;
      }
      case 3: {  // bind two, with commutativity and release
        int a = SlotIndex(in), b = SlotIndex(in);
        // Binding may only fail for operands of different models, which case 24 puts into the
        // pool.
        auto ab = hv::Bind(List<HyperBinaryPtr>({At(a), At(b)}));
        if (!ab.ok()) {
          HV_CHECK(At(a)->Model() != At(b)->Model(), "bind refused: %s",
                   ab.status().Text().c_str());
          break;
        }
        // Must succeed in the reverse order because the forward order did.
        auto ba = HV_MUST(hv::Bind(List<HyperBinaryPtr>({At(b), At(a)})));
        HV_CHECK(H((*ab)->Core()) == H(ba->Core()), "binding is not commutative");
        auto direct = HV_MUST(hv::BindDirect({At(a)->Core(), At(b)->Core()}));
        HV_CHECK(H(direct) == H((*ab)->Core()), "Bind and BindDirect differ");
        HyperBinaryPtr bound = *ab;
        // Releasing either factor must give back the other one.
        auto released = HV_MUST(hv::Release(bound, At(b)));
        HV_CHECK(H(released->Core()) == H(At(a)->Core()), "Release(Bind[a, b], b) != a");
        auto released_a = HV_MUST(hv::Release(bound, At(a)));
        HV_CHECK(H(released_a->Core()) == H(At(b)->Core()), "Release(Bind[a, b], a) != b");
        HV_CHECK(HV_MUST(hv::Overlap(*At(a), *At(b))) == HV_MUST(hv::Overlap(*At(b), *At(a))),
                 "overlap is not symmetric");
        // Stored with one record more than a and b together.
        Store(dst, bound, Records({a, b}));
        break;
      }
      case 4: {  // associativity of three
        int a = SlotIndex(in), b = SlotIndex(in), c = SlotIndex(in);
        // If the three cores cannot be bound (mixed models), no law is checked; otherwise every
        // regrouping below must succeed, since all three share a model.
        auto abc = hv::BindDirect({At(a)->Core(), At(b)->Core(), At(c)->Core()});
        if (!abc.ok()) break;
        auto ab = HV_MUST(hv::BindDirect({At(a)->Core(), At(b)->Core()}));
        auto bc = HV_MUST(hv::BindDirect({At(b)->Core(), At(c)->Core()}));
        HV_CHECK(H(HV_MUST(hv::BindDirect({ab, At(c)->Core()}))) == H(*abc), "(ab)c != abc");
        HV_CHECK(H(HV_MUST(hv::BindDirect({At(a)->Core(), bc}))) == H(*abc), "a(bc) != abc");
        // A rotation of the three, checking commutativity beyond two operands.
        HV_CHECK(
            H(HV_MUST(hv::BindDirect({At(c)->Core(), At(a)->Core(), At(b)->Core()}))) == H(*abc),
            "cab != abc");
        // The domain and pod are read only here; whatever they are, the knot's core must equal the
        // plain binding.
        auto knot = HV_MUST(
            hv::NewKnot(ReadDomain(in), ReadPod(in), List<HyperBinaryPtr>({At(a), At(b), At(c)})));
        HV_CHECK(H(knot->Core()) == H(*abc), "a knot's core is not the binding of its parts");
        Store(dst, knot, Records({a, b, c}));
        break;
      }
      case 5: {  // powers compose, for every kind
        int a = SlotIndex(in);
        int32_t p = ReadPower(in), q = ReadPower(in);
        // Multiplying as unsigned wraps modulo 2^32 instead of overflowing a signed int, and the
        // laws must hold for the wrapped product. Example: p = q = 65536 gives pq = 0.
        const int32_t pq =
            static_cast<int32_t>(static_cast<uint32_t>(p) * static_cast<uint32_t>(q));
        HyperBinaryPtr x = At(a);
        // The object's Power is compared both with two Raises of its core and with one Raise by
        // the wrapped product.
        HyperBinaryPtr xp = HV_MUST(x->Power(p));
        HyperBinaryPtr xpq = HV_MUST(xp->Power(q));
        SparseSegmented raised = HV_MUST(HV_MUST(x->Core().Raise(p)).Raise(q));
        SparseSegmented direct = HV_MUST(x->Core().Raise(pq));
        HV_CHECK(H(raised) == H(direct), "Raise(%d) then Raise(%d) != Raise(%d)", p, q, pq);
        HV_CHECK(H(xpq->Core()) == H(direct), "Power(%d) then Power(%d) != Raise(%d) (kind %d)", p,
                 q, pq, static_cast<int>(x->Hint()));
        HV_CHECK(H(xp->Core()) == H(HV_MUST(x->Core().Raise(p))), "Power and Raise differ");
        // Learners and bare vectors are left out of the kind and exponent checks; for every other
        // kind the exponent multiplies with the same wrap, e.g. exponent 3 and p = -2 give -6.
        if (x->Hint() != hv::Hint::kLearner && x->Hint() != hv::Hint::kSparseSegmented) {
          HV_CHECK(xp->Hint() == x->Hint(), "Power changed the kind");
          const int32_t e =
              static_cast<int32_t>(static_cast<uint32_t>(x->Exponent()) * static_cast<uint32_t>(p));
          HV_CHECK(xp->Exponent() == e, "exponent %d after Power(%d) of exponent %d",
                   xp->Exponent(), p, x->Exponent());
        }
        // A power writes as many records as its operand.
        Store(dst, xp, slots_[a].records);
        break;
      }
      case 6: {  // inverse
        int a = SlotIndex(in);
        // The inverse must bind with the original to the identity, and releasing anything from
        // itself must give the identity.
        HyperBinaryPtr inverse = HV_MUST(hv::Inverse(At(a)));
        auto bound = HV_MUST(hv::BindDirect({At(a)->Core(), inverse->Core()}));
        HV_CHECK(bound.IsIdentity(), "x bound with its inverse is not the identity");
        auto released = HV_MUST(hv::Release(inverse, inverse));
        HV_CHECK(released->Core().IsIdentity(), "Release(x, x) is not the identity");
        Store(dst, inverse, slots_[a].records);
        break;
      }
      case 7: {  // uniform bundle
        std::vector<int> idx = ReadOperands(in);
        std::vector<HyperBinaryPtr> ops = Values(idx);
        // Both halves of the seed come from the input, so the same seed is reused below for the
        // determinism check.
        hv::Seed128 seed(in.U64(), in.U64());
        auto bundle = hv::Bundle(seed, List<HyperBinaryPtr>(ops));
        if (!bundle.ok()) {
          // A refusal is allowed only when the operands mix models.
          HV_CHECK(!SameModel(ops), "bundle refused: %s", bundle.status().Text().c_str());
          break;
        }
        auto again = HV_MUST(hv::Bundle(seed, List<HyperBinaryPtr>(ops)));
        HV_CHECK(H((*bundle)->Core()) == H(again->Core()), "bundling is not deterministic");
        auto direct = HV_MUST(hv::BundleDirect(seed, Cores(ops)));
        HV_CHECK(H(direct) == H((*bundle)->Core()), "Bundle and BundleDirect differ");
        CheckBundleMembership((*bundle)->Core(), ops);
        // When every operand has the same core, e.g. slot 4 listed three times, the bundle must be
        // that core.
        bool all_same = true;
        for (const auto& x : ops) all_same = all_same && H(x->Core()) == H(ops[0]->Core());
        if (all_same) {
          HV_CHECK(H((*bundle)->Core()) == H(ops[0]->Core()),
                   "a bundle of copies of one vector is not that vector");
        }
        Store(dst, *bundle, Records(idx));
        break;
      }
      case 8: {  // weighted parcel
        std::vector<int> idx = ReadOperands(in);
        std::vector<HyperBinaryPtr> ops = Values(idx);
        std::vector<double> w;
        // One weight per operand; a parcel the library refuses is skipped without any check.
        for (size_t i = 0; i < ops.size(); ++i) w.push_back(kWeights[in.Below(kWeights.size())]);
        auto parcel = hv::NewWeightedParcel(ReadDomain(in), ReadPod(in), List<double>(w),
                                            List<HyperBinaryPtr>(ops));
        if (!parcel.ok()) break;
        CheckBundleMembership((*parcel)->Core(), ops);
        Store(dst, *parcel, Records(idx));
        break;
      }
      case 9: {  // set, and the marker law
        std::vector<int> idx = ReadOperands(in);
        std::vector<HyperBinaryPtr> ops = Values(idx);
        hv::Domain d = ReadDomain(in);
        hv::Pod pod = ReadPod(in);
        auto set = hv::NewSet(d, pod, List<HyperBinaryPtr>(ops));
        if (!set.ok()) break;
        // The expected bundle is seeded from the set's domain and pod, as the marker law requires.
        SparseSegmented bundle = HV_MUST(hv::BundleDirect(hv::SeedOf(d, pod), Cores(ops)));
        CheckMarker(*set, d, hv::kPrewiredSetMarker, bundle);
        Store(dst, *set, Records(idx));
        break;
      }
      case 10: {  // sequence, and the marker law with positions
        std::vector<int> idx = ReadOperands(in);
        std::vector<HyperBinaryPtr> ops = Values(idx);
        hv::Domain d = ReadDomain(in);
        hv::Pod pod = ReadPod(in);
        // A start position in [-100, 65435].
        int32_t start = static_cast<int32_t>(in.U16()) - 100;
        // The members are collected first; a refusal of either the collection or the sequence
        // skips the step.
        auto members = hv::NewUniformSet(List<HyperBinaryPtr>(ops));
        if (!members.ok()) break;
        auto seq = hv::NewSequenceFull(d, pod, start, *members);
        if (!seq.ok()) break;
        hv::Sparkle step =
            HV_MUST(hv::Sparkle::WithPrewired(ops[0]->Model(), d, hv::kPrewiredStep));
        std::vector<SparseSegmented> positioned;
        for (size_t i = 0; i < ops.size(); ++i) {
          // Each member is bound with the step marker raised to its position, with unsigned wrap.
          // Example: start -100 puts member 2 at -98.
          int32_t position =
              static_cast<int32_t>(static_cast<uint32_t>(start) + static_cast<uint32_t>(i));
          positioned.push_back(
              HV_MUST(hv::BindDirect({ops[i]->Core(), HV_MUST(step.Core().Raise(position))})));
        }
        SparseSegmented bundle = HV_MUST(hv::BundleDirect(hv::SeedOf(d, pod), positioned));
        CheckMarker(*seq, d, hv::kPrewiredSequenceMarker, bundle);
        Store(dst, *seq, Records(idx));
        break;
      }
      case 11: {  // key/value record
        std::vector<int> idx = ReadOperands(in);
        std::vector<HyperBinaryPtr> ops = Values(idx);
        std::vector<std::string> keys;
        // One key per operand; one byte value in eight adds a key without a value, so the counts
        // differ.
        for (size_t i = 0; i < ops.size(); ++i) keys.push_back(Name(in, 4));
        if (in.U8() % 8 == 0) keys.push_back("extra");
        hv::Domain d = ReadDomain(in);
        hv::Pod pod = ReadPod(in);
        auto octopus = hv::NewOctopus(d, pod, List<std::string>(keys), List<HyperBinaryPtr>(ops));
        if (!octopus.ok()) {
          const bool nul_key = std::any_of(keys.begin(), keys.end(), HasNul);
          // A refusal is allowed only for mismatched counts, mixed models or a key with a NUL.
          HV_CHECK(keys.size() != ops.size() || !SameModel(ops) || nul_key, "octopus refused: %s",
                   octopus.status().Text().c_str());
          break;
        }
        // With repeated keys the lookup gives the value of the first occurrence. Example: keys
        // {"a", "b", "a"} make index 2 expect ops[0].
        for (size_t i = 0; i < keys.size(); ++i) {
          size_t first = i;
          for (size_t j = 0; j < i; ++j) {
            if (keys[j] == keys[i]) {
              first = j;
              break;
            }
          }
          HyperBinaryPtr v = (*octopus)->ValueByKey(keys[i]);
          HV_CHECK(v != nullptr && H(v) == H(ops[first]), "ValueByKey(%zu)", i);
        }
        std::vector<SparseSegmented> pairs;
        for (size_t i = 0; i < ops.size(); ++i) {
          // An empty key leaves its value unbound in the bundle; any other key is bound to its
          // value as a sparkle of the key word.
          if (keys[i].empty()) {
            pairs.push_back(ops[i]->Core());
          } else {
            hv::Sparkle key = HV_MUST(hv::Sparkle::WithWord(ops[0]->Model(), d, keys[i]));
            pairs.push_back(HV_MUST(hv::BindDirect({key.Core(), ops[i]->Core()})));
          }
        }
        SparseSegmented bundle = HV_MUST(hv::BundleDirect(hv::SeedOf(d, pod), pairs));
        CheckMarker(*octopus, d, hv::kPrewiredOctopusMarker, bundle);
        Store(dst, *octopus, Records(idx));
        break;
      }
      case 12: {  // point in a frame
        int o = SlotIndex(in), x = SlotIndex(in), y = SlotIndex(in);
        // Includes values outside [0, 1] and NaN; since NaN fails every comparison, the check
        // below fails if a NaN coordinate is ever accepted.
        static const double kCoords[] = {
            0.0, 0.25, 0.5, 1.0, 1.5, -0.1, std::numeric_limits<double>::quiet_NaN(), 0.3};
        double cx = kCoords[in.Below(8)], cy = kCoords[in.Below(8)];
        auto dart = hv::NewDart(ReadDomain(in), ReadPod(in), At(o), At(x), At(y), cx, cy);
        if (!dart.ok()) break;
        HV_CHECK(cx >= 0 && cx <= 1 && cy >= 0 && cy <= 1, "dart accepted (%f, %f)", cx, cy);
        // The point's core may take each segment only from the origin, the x vector or the y
        // vector.
        CheckBundleMembership((*dart)->Core(), {At(o), At(x), At(y)});
        Store(dst, *dart, Records({o, x, y}));
        break;
      }
      case 13: {  // cyclic vector
        // Besides powers of two, the table has 3, 0, negative periods and a large period, so
        // refusals are exercised too.
        static const int32_t kPeriods[] = {1, 2, 4, 16, 256, 3, 0, -4, 1024, 4096, -1, 65536};
        int32_t period = kPeriods[in.Below(12)];
        auto made = hv::NewCyclone(model_, ReadDomain(in), ReadPod(in), period);
        // A refused cyclone must come with no object or with one of unknown model.
        if (!made.status.ok()) {
          HV_CHECK(made.cyclone == nullptr || made.cyclone->Model() == hv::Model::kUnknown,
                   "a refused cyclone with a model");
          break;
        }
        HyperBinaryPtr c = made.cyclone;
        // Raising to the period must give the identity, so powers repeat: C^k equals C^(k+P) for
        // every k from 0 to 49.
        HV_CHECK(HV_MUST(c->Core().Raise(period)).IsIdentity(), "C^%d is not the identity", period);
        int32_t k = static_cast<int32_t>(in.Below(50));
        HV_CHECK(H(HV_MUST(c->Power(k))->Core()) == H(HV_MUST(c->Power(k + period))->Core()),
                 "C^k != C^(k+P) for P=%d", period);
        Store(dst, c, 1);
        break;
      }
      case 14: {  // learner: one observation
        auto& learner = learners_[in.Below(kLearners)];
        int a = SlotIndex(in);
        // A weight in [-1, 4].
        int32_t weight = static_cast<int32_t>(in.Below(6)) - 1;
        CheckLearnerStep(learner, [&](hv::Learner& l) { return l.BundleMultiple(*At(a), weight); });
        break;
      }
      case 15: {  // learner: a collection
        auto& learner = learners_[in.Below(kLearners)];
        std::vector<HyperBinaryPtr> ops = Values(ReadOperands(in));
        // Members of mixed models are refused, and the step is skipped.
        auto set = hv::NewUniformSet(List<HyperBinaryPtr>(ops));
        if (!set.ok()) break;
        hv::HyperBinarySetPtr members = *set;
        CheckLearnerStep(learner, [&](hv::Learner& l) { return l.BundleSet(*members); });
        break;
      }
      case 16: {  // learner snapshot into the pool
        auto& learner = learners_[in.Below(kLearners)];
        // Only learners whose record describes them completely enter the pool, so a later round
        // trip of the snapshot can hold exactly.
        if (hv_fuzz::HasFaithfulRecord(*learner)) Store(dst, learner->Clone(), 1);
        break;
      }
      case 17: {  // learner age changed from outside
        auto& learner = learners_[in.Below(kLearners)];
        // Sets the age to a value in [-2, 5]; setting it to 0 after absorbing makes the record
        // unfaithful, which the learner steps check for.
        learner->Revitalize(static_cast<int32_t>(in.Below(8)) - 2);
        break;
      }
      case 18: {  // record round trip
        int a = SlotIndex(in);
        // Names may be raw bytes from Name, so an encoder refusal over UTF-8 is allowed here; a
        // null result stores nothing.
        HyperBinaryPtr loaded = hv_fuzz::CheckRoundTrip(*At(a), /*names_may_be_invalid=*/true);
        if (loaded != nullptr) Store(dst, loaded, slots_[a].records);
        break;
      }
      case 19: {  // text forms
        // Only a crash or a failure counts here; the total length returned is not used.
        hv_fuzz::TouchTexts(*At(SlotIndex(in)));
        break;
      }
      case 20: {  // measures
        int a = SlotIndex(in), b = SlotIndex(in);
        // A refused overlap (mixed models) skips every measure.
        auto ov = hv::Overlap(*At(a), *At(b));
        if (!ov.ok()) break;
        int32_t c = At(a)->Cardinality();
        // With C segments and overlap ov, Hamming must be 2(C - ov). Example: C = 8 and ov = 5
        // give 6.
        HV_CHECK(HV_MUST(hv::Hamming(*At(a), *At(b))) == 2 * (c - *ov),
                 "Hamming != 2(C - overlap)");
        HV_CHECK(HV_MUST(hv::InnerProd(*At(a), *At(b))) == *ov, "InnerProd != overlap");
        HV_CHECK(hv::Equal(*At(a), *At(b)) == (H(At(a)) == H(At(b))), "Equal");
        // Full overlap means every segment agrees, so the cores must hash the same.
        if (*ov == c)
          HV_CHECK(H(At(a)->Core()) == H(At(b)->Core()), "full overlap, unequal hashes");
        double j = HV_MUST(hv::JaccardDistance(*At(a), *At(b)));
        HV_CHECK(!std::isnan(j), "Jaccard distance NaN");
        break;
      }
      case 21: {  // templates and replacements
        int t = SlotIndex(in), o = SlotIndex(in), n = SlotIndex(in);
        // A single replacement must equal the template bound with the new part and the inverse of
        // the old one.
        auto single = hv::ReplaceSingle(At(t), At(o), At(n));
        if (!single.ok()) break;
        HyperBinaryPtr old_inverse = HV_MUST(hv::Inverse(At(o)));
        auto expected =
            HV_MUST(hv::BindDirect({At(t)->Core(), At(n)->Core(), old_inverse->Core()}));
        HV_CHECK(H((*single)->Core()) == H(expected), "ReplaceSingle != tmpl x new x old^-1");
        // Only the first half of the seed comes from the input; the second half is fixed at 7.
        hv::Seed128 seed(in.U64(), 7);
        auto replaced =
            hv::Replace(At(t), seed, List<hv::Replacement>({hv::Replacement{At(o), At(n)}}));
        if (replaced.ok()) {
          // One replacement: the bundle of one swap is the swap itself.
          HV_CHECK(H((*replaced)->Core()) == H(expected), "Replace of one != ReplaceSingle");
        }
        auto tmpl = hv::NewTemplate(seed, List<HyperBinaryPtr>({At(o), At(n)}));
        // A template is counted at twice its parts' records. Example: o and n with one record each
        // give (1 + 1 + 1) * 2 = 6.
        if (tmpl.ok()) Store(dst, *tmpl, Records({o, n}) * 2);
        break;
      }
      case 22: {  // collections: record round trip and measures
        std::vector<int> idx = ReadOperands(in);
        std::vector<HyperBinaryPtr> ops = Values(idx);
        hv::HyperBinarySetPtr set;
        // One bit picks a weighted or a uniform collection; a second bit builds a weighted one
        // directly, bypassing NewWeightedSet's checks, but only for operands of one model.
        if (in.U8() & 1) {
          std::vector<double> w;
          for (size_t i = 0; i < ops.size(); ++i) w.push_back(kWeights[in.Below(kWeights.size())]);
          // Also weights that do not add up to 1, as a weight list written
          // after its collection was made leaves them.
          if (in.U8() & 1) {
            if (!SameModel(ops)) break;
            set = std::make_shared<hv::WeightedSet>(List<double>(w), List<HyperBinaryPtr>(ops));
          } else {
            auto made = hv::NewWeightedSet(List<double>(w), List<HyperBinaryPtr>(ops));
            if (!made.ok()) break;
            set = *made;
          }
        } else {
          auto made = hv::NewUniformSet(List<HyperBinaryPtr>(ops));
          if (!made.ok()) break;
          set = *made;
        }
        // Oversized collections are skipped before any record is written.
        if (Records(idx) > kMaxRecords) break;
        CheckSetRoundTrip(*set);
        // Both frame measures must succeed, against the collection itself and against its first
        // member.
        HV_MUST(hv::FrameInnerProduct(*set, *set));
        HV_MUST(hv::FrameCoefficient(*set, *ops[0]));
        HV_CHECK(!set->String().empty(), "empty text of a collection");
        // A set or a parcel of these members, kept for later steps.
        if (in.U8() & 1) {
          auto composite = hv::NewSetFull(ReadDomain(in), ReadPod(in), set);
          if (composite.ok()) Store(dst, *composite, Records(idx));
        } else {
          auto composite = hv::NewParcelWithParts(ReadDomain(in), ReadPod(in), set);
          if (composite.ok()) Store(dst, *composite, Records(idx));
        }
        break;
      }
      case 23: {  // clone
        int a = SlotIndex(in);
        // A clone must hash the same as its source; it is stored with a count of one record.
        HyperBinaryPtr clone = At(a)->Clone();
        HV_CHECK(H(clone) == H(At(a)), "a clone with another hash");
        Store(dst, clone, 1);
        break;
      }
      case 24: {  // a vector of another model, to exercise the refusals
        // A model from 1 to 3, as at the entry point; it may equal the machine's own model.
        int32_t m = 1 + static_cast<int32_t>(in.Below(3));
        Store(dst, Sparkle(hv::Domain(), "other", static_cast<hv::Model>(m)), 1);
        break;
      }
      case 25: {  // bundle of copies of one vector
        int a = SlotIndex(in);
        int n = 1 + static_cast<int>(in.Below(6));
        // Between 1 and 6 copies of one slot's object.
        std::vector<HyperBinaryPtr> ops(static_cast<size_t>(n), At(a));
        auto bundle =
            HV_MUST(hv::Bundle(hv::Seed128(in.U64(), in.U64()), List<HyperBinaryPtr>(ops)));
        // Only rounding of the anchors may leave a segment at 0.
        CheckBundleMembership(bundle->Core(), {At(a)});
        // One record more than the copied object.
        Store(dst, bundle, slots_[a].records + 1);
        break;
      }
      default: {  // a fresh learner from the stream
        auto& learner = learners_[in.Below(kLearners)];
        // Replaces the learner with a random one drawn from so_.
        learner = HV_MUST(hv::Learner::Random(so_));
        break;
      }
    }
  }

  // Applies `update` to the learner and to a copy restored from its record:
  // both must end in the same state, and the state must survive a record.
  template <typename Update>
  void CheckLearnerStep(std::shared_ptr<hv::Learner>& learner, Update update) {
    // A learner with an unfaithful record cannot be rebuilt from that record, so the update runs
    // unchecked and its status is dropped.
    if (!hv_fuzz::HasFaithfulRecord(*learner)) {
      update(*learner).IgnoreError();
      return;
    }
    // Encodes and loads the learner, then makes its own copy of the loaded learner, so that
    // updating the copy leaves the loaded object as it was.
    HyperBinaryPtr restored_hb =
        hv_fuzz::DecodeAndLoad(HV_MUST(hv_fuzz::Encode(*learner, nullptr)));
    auto restored =
        std::make_shared<hv::Learner>(*std::dynamic_pointer_cast<const hv::Learner>(restored_hb));
    HV_CHECK(restored->StableHash() == learner->StableHash(), "restored learner hash");
    HV_CHECK(restored->Age() == learner->Age(), "restored learner age %d vs %d", restored->Age(),
             learner->Age());
    // The same update runs on both learners; they must agree on success, on hash and on stream
    // state afterwards.
    base::Status original = update(*learner);
    base::Status copy = update(*restored);
    HV_CHECK(original.ok() == copy.ok(),
             "an update succeeded only on one of two equal learners: %s / %s",
             original.Text().c_str(), copy.Text().c_str());
    HV_CHECK(restored->StableHash() == learner->StableHash(),
             "a restored learner continued differently (%s vs %s)",
             hv_fuzz::Hex64(restored->StableHash()).c_str(),
             hv_fuzz::Hex64(learner->StableHash()).c_str());
    HV_CHECK(restored->pcg() == learner->pcg(), "restored learner stream state differs");
    // Checked again because the update may have changed the learner's age or buffer.
    if (hv_fuzz::HasFaithfulRecord(*learner)) hv_fuzz::CheckRoundTrip(*learner);
  }

  // Writing may be refused only for a weighted collection whose weights no record loads with, as
  // built by the direct branch of case 22.
  static void CheckSetRoundTrip(const hv::HyperBinarySet& set) {
    auto written = set.ToProto(base::Context::Background());
    if (!written.ok()) {
      // Only a collection kept as given, with weights no record loads with.
      HV_CHECK(set.IsWeighted() && !hv::LoadableWeights(set.Weights()).ok(),
               "a collection's record was refused: %s", written.status().Text().c_str());
      return;
    }
    hv::SetProtoPtr record = std::move(written).value();
    // The record's checksum is the wrapped sum of the member hashes, and loading must keep the
    // count, that sum and whether the collection is weighted.
    HV_CHECK(record->checksum() == hv_fuzz::MemberHashSum(set), "checksum is not the hash sum");
    auto loaded = HV_MUST(hv::UnloadHyperBinarySet(base::Context::Background(), record.get()));
    HV_CHECK(loaded->Count() == set.Count(), "member count changed");
    HV_CHECK(hv_fuzz::MemberHashSum(*loaded) == hv_fuzz::MemberHashSum(set), "members changed");
    HV_CHECK(loaded->IsWeighted() == set.IsWeighted(), "collection kind changed");
  }

  // Fixed for the machine's lifetime; case 24 puts other models into the pool through slots only.
  hv::Model model_;
  Slot slots_[kSlots];
  std::shared_ptr<hv::Learner> learners_[kLearners];
  // Created in the constructor and advanced by every random draw.
  hv::SparseOperation so_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv_fuzz::Reader in(data, size);
  // The first byte picks model 1 to 3; an empty input gives model 1 and runs no step.
  const auto model = static_cast<hv::Model>(1 + in.U8() % 3);
  // A fresh machine for each input, so nothing carries over from one input to the next.
  Machine machine(model);
  machine.Run(in);
  return 0;
}
