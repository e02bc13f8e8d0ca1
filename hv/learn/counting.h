// Counting bundles: exact integer counts of the offsets seen in each segment.
//
// hv::Bundle keeps one operand per segment, chosen at random; a counting
// bundle keeps them all. Adding a vector with weight w adds w to
// count[seg][offset of the vector in seg] for every segment, so after any
// sequence of additions the counts are exactly the weighted histogram of
// the offsets, whatever the order of the additions or merges. From the
// counts come the majority vector (per segment the most frequent offset)
// and dot products with vectors and with other bundles, which is what
// centroid classifiers and their retraining need.
//
// Storage. A segment of a model holds SegmentSize(model) possible offsets.
// Segments of at most kDenseSegmentSize offsets (MODEL_64K_8BIT and
// MODEL_1M_10BIT) keep a dense array of int64 counts: 512 KiB and 8 MiB for
// the whole bundle, and an addition is one increment per segment. Wider
// segments (4,096 to 65,536 offsets) keep only the offsets seen, in hash
// tables (one region per segment, all as large as the fullest, at most one
// slot per offset, where they become a plain array): a dense
// MODEL_16M_12BIT bundle would take 128 MiB and a MODEL_4G_16BIT one
// 32 GiB, while a class of a few thousand vectors sees at most that many
// offsets per segment. At 1,024 offsets a dense segment (8 KiB) is as large
// as a hash table holding about 340 distinct offsets (24 bytes each at half
// load), which a class of a few hundred vectors already reaches; at 4,096
// it would take a class of over 1,300. Offsets whose count returned to zero
// keep their slot until the bundle is copied (copies and records hold the
// nonzero counts only); they count as zero everywhere.
//
// Bounds. Each addition of a vector with weight w raises the bundle's mass
// (the sum of |w| over everything it absorbed) by |w|; the mass bounds every
// count. An operation that would take the mass past kMaxMass (2^40) fails
// with OutOfRange and changes nothing, so counts, scores (at most 2^56) and
// the 128-bit dot products never overflow.
//
// Additions: the number of vectors absorbed never passes kMaxAdditions
// (2^62), so that any two bundles' numbers add up without overflow; an
// operation that would take it further fails with OutOfRange.
//
// Caller arrays (weights, groups) are read once, into a copy that the call
// then checks and uses: a caller that changes them during the call gets
// one consistent reading of them, never counts that disagree with the
// total, and never an index that was checked and then changed.
//
// Algebra. Binding, releasing, raising and turning act on a bundle as on
// every vector it counts: Bind(v) moves each segment's counts by v's offset
// in that segment (modulo the segment size), so that the result is, count
// for count, the bundle of every counted vector bound with v; Release(v)
// moves them back, Power(p) sends offset o to o * p (offsets that meet add
// up, as the raised vectors' offsets do), Permute(k) moves segment s's
// counts to segment s + k. Each answers a new bundle with the total, the
// additions and the mass of this one (the same vectors, changed alike), so
// its record is as valid as this one's.
//
// Majority bundles. MajorityBundle takes, per segment, the offset that the
// largest summed weight of vectors share: the bundle that keeps what most
// operands agree on, where hv::Bundle keeps one operand drawn at random.
//
// Thread safety: the const methods may run on any number of threads at
// once; a non-const method needs the bundle to itself. The methods that
// take `threads` split their work over that many threads (the results do not
// depend on the number).
#ifndef HV_LEARN_COUNTING_H_
#define HV_LEARN_COUNTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"
#include "hv/core/model.h"
#include "hv/core/pcg.h"
#include "hv/core/sparse_segmented.h"

namespace hv {

// The widest segment kept as a dense array of counts.
inline constexpr int32_t kDenseSegmentSize = 1024;
// The largest mass a bundle may reach.
inline constexpr int64_t kMaxMass = int64_t{1} << 40;
// The largest number of additions a bundle may count.
inline constexpr int64_t kMaxAdditions = int64_t{1} << 62;

// A nonzero count: `count` times the offset `offset` in segment `segment`.
struct CountEntry {
  int32_t segment;
  uint32_t offset;
  int64_t count;
  bool operator==(const CountEntry& o) const {
    return segment == o.segment && offset == o.offset && count == o.count;
  }
};

class CountingBundle {
 public:
  // An empty bundle (every count zero). Fails with "unknown model" outside
  // the five models, ResourceExhausted when the dense counts cannot be had.
  static base::StatusOr<CountingBundle> Create(hv::Model model);

  // Copies are deep (a copy of every count) and drop zero counts.
  CountingBundle(const CountingBundle& other);
  CountingBundle& operator=(const CountingBundle& other);
  CountingBundle(CountingBundle&&) noexcept;
  CountingBundle& operator=(CountingBundle&&) noexcept;
  ~CountingBundle();

  hv::Model model() const { return model_; }
  bool dense() const { return dense_; }
  // The sum of the weights added (which is also the sum of the counts of
  // every single segment).
  int64_t total() const { return total_; }
  // The number of vectors absorbed: each vector added or subtracted counts
  // once, a merged bundle brings its own number.
  int64_t additions() const { return additions_; }
  // The sum of |weight| over everything absorbed: a bound of every |count|.
  int64_t mass() const { return mass_; }

  // Adds `weight` times the vector whose packed offsets are at `packed`
  // (OffsetsTotalByte(model()) bytes; null is the identity, all offsets 0).
  // Fails with OutOfRange "weight %lld would take the mass of the counts
  // past 2^40?" or "adding would take the number of additions past 2^62?"
  // and ResourceExhausted when the counts cannot grow; either way the
  // bundle is unchanged.
  base::Status Add(const uint8_t* packed, int64_t weight);

  // Adds every row of `rows`, each with `weight`, or with weights[i] (an
  // array of rows.count() weights) for row i. Fails with "model mismatch
  // (%s vs. %s)" (the bundle's model first), with the errors of Add
  // (the weight in the message being the rows' summed |weight|) and with
  // those of CheckThreads; the bundle is unchanged then.
  base::Status AddRows(const Block& rows, int64_t weight, int threads);
  base::Status AddRows(const Block& rows, const int64_t* weights, int threads);

  // Adds factor times every count of `other` (factor -1 subtracts it); the
  // additions add up. Fails with "model mismatch (%s vs. %s)", OutOfRange
  // "merging would take the mass of the counts past 2^40?" or "merging
  // would take the number of additions past 2^62?" and ResourceExhausted;
  // the bundle is unchanged then. `other` may be *this.
  base::Status Merge(const CountingBundle& other, int64_t factor);

  // Per segment, the offset of the largest count; ties go to the smallest
  // offset, and offsets never seen count 0 (so a segment whose counts are
  // all negative or zero gives its smallest offset of count 0). Fails with
  // ResourceExhausted only.
  base::StatusOr<SparseSegmented> Majority() const;

  // For every row r of `rows`, the sum over segments of the count of r's
  // offset in that segment: out[r]. Fails with "model mismatch (%s vs. %s)"
  // and the errors of CheckThreads.
  base::StatusOr<std::vector<int64_t>> Scores(const Block& rows, int threads) const;

  // The sum over segments and offsets of this count times other's. Fails
  // with "model mismatch (%s vs. %s)".
  base::StatusOr<__int128> Dot(const CountingBundle& other) const;
  // The sum of the squares of the counts.
  __int128 Norm2() const;

  // The bundle of every counted vector bound with v: each segment's counts
  // moved by v's offset there. Fails with "model mismatch (%s vs. %s)" (the
  // bundle's model first) and ResourceExhausted.
  base::StatusOr<CountingBundle> Bind(const SparseSegmented& v) const;
  // The bundle of every counted vector bound with v's inverse: Bind's
  // inverse, Release(v).Bind(v) == *this. Fails as Bind does.
  base::StatusOr<CountingBundle> Release(const SparseSegmented& v) const;
  // The bundle of every counted vector raised to p: each count moved from
  // offset o to o * p modulo the segment size (summed where offsets meet,
  // for an even p). Power(-1) is the bundle of the inverses. Fails with
  // ResourceExhausted only.
  base::StatusOr<CountingBundle> Power(int32_t p) const;
  // The bundle of every counted vector turned by k segments (hv::Permute):
  // segment s's counts moved to segment (s + k) modulo the cardinality, k
  // any integer. Fails with ResourceExhausted only.
  base::StatusOr<CountingBundle> Permute(int64_t k) const;

  // Whether both have one model and the same counts (additions aside).
  bool operator==(const CountingBundle& other) const;

  // Every nonzero count, by segment and then offset.
  std::vector<CountEntry> Entries() const;

  // One bundle per group: bundle g holds the rows r with groups[r] == g,
  // each with weight 1 or weights[r] (weights may be null); groups holds
  // rows.count() values in [0, group_count). Fails with InvalidArgument
  // "group %lld of row %lld is outside [0, %lld)?", "group_count %lld is
  // negative?", and with the errors of Create and AddRows.
  static base::StatusOr<std::vector<CountingBundle>> GroupBy(const Block& rows,
                                                             const int64_t* groups,
                                                             int64_t group_count,
                                                             const int64_t* weights, int threads);

  // The record's reader and writer (hv/learn/counting.cc draws the bytes) need
  // to see the storage.
  friend std::string WriteCountingRecord(const CountingBundle& bundle);
  friend base::StatusOr<CountingBundle> ReadCountingRecord(const uint8_t* data, size_t size,
                                                           int64_t max_bytes);

  struct Table;  // a hash table of one shard's counts (hv/learn/counting.cc)

 private:
  explicit CountingBundle(hv::Model model);
  base::Status CheckWeights(int64_t added_mass, const char* what) const;
  // OutOfRange unless `added` more additions stay within kMaxAdditions.
  base::Status CheckAdditions(int64_t added) const;
  // AddRows with weights[r], or `weight` for every row when weights is null.
  base::Status AddRowsWith(const Block& rows, const int64_t* weights, int64_t weight, int threads);
  // A bundle of the same total, additions and mass whose count at
  // map(segment, offset) is the sum of this one's counts mapped there;
  // map(seg, offset, &to_seg, &to_offset) must keep both inside the model,
  // and to_seg == seg when keeps_segments.
  template <typename Map>
  base::StatusOr<CountingBundle> Mapped(Map map, bool keeps_segments) const;
  // Dense only: each segment's counts moved by by[segment] offsets.
  base::StatusOr<CountingBundle> Turned(const std::vector<uint32_t>& by) const;
  // Adds weight_of(r) times the vector at row_of(r) for r in [0, n); on
  // failure takes back what it added.
  template <typename RowOf, typename WeightOf>
  base::Status AddUnchecked(int64_t n, RowOf row_of, WeightOf weight_of, int threads);

  hv::Model model_;
  bool dense_ = false;
  int64_t total_ = 0;
  int64_t additions_ = 0;
  int64_t mass_ = 0;
  // Dense: segment s's counts at counts_[s * SegmentSize + offset].
  std::vector<int64_t> counts_;
  // Sparse: one table per shard of the segments (kShards of them).
  std::vector<Table> tables_;
};

// The majority bundle of the rows of `rows`, row r counted weights[r] times
// (once each when weights is null): per segment, the offset whose rows'
// summed weight is the largest. Where several offsets share the largest
// weight, the segment takes the offset of the row that hv::Bundle of these
// rows with these weights (as probabilities) and `seed` copies there, when
// that row holds one of them, or else of the first row after it, in order
// and round to the first, that holds one: so the result equals that random
// bundle in every segment where the random bundle already holds a most
// common offset, and ties never favour an offset for its value (the
// vectors two majority bundles of unrelated rows share stay at chance). The
// same rows, weights and seed give the same bits everywhere, whatever
// `threads`. Weights are read once, into a copy. Fails with
// FailedPrecondition "no members?" for no rows, InvalidArgument "weight
// %lld of row %lld is negative?" and "the weights add up to %lld, not 1 to
// 2^40?", and with the errors of CheckThreads and ResourceExhausted.
base::StatusOr<SparseSegmented> MajorityBundle(const Block& rows, const int64_t* weights,
                                               const Seed128& seed, int threads);

// Whether the bytes start with a counting bundle record's magic.
bool IsCountingRecord(const uint8_t* data, size_t size);

// The record of a bundle: model, total, additions and every nonzero count.
std::string WriteCountingRecord(const CountingBundle& bundle);

// The bundle a record holds. Every field is checked against what the
// bundle's operations guarantee (hv/learn/counting.cc lists them) before anything
// is allocated. Fails with FailedPrecondition "not a counting bundle
// record?" (no magic, or another version), "damaged counting record:
// reserved bytes not zero?", "unknown model", "damaged counting record: %zu
// bytes for %llu counts?", "damaged counting record: checksum 0x%016x,
// expected 0x%016x?", "damaged counting record: count %llu is out of order,
// out of the model, zero or past 2^40?", "damaged counting record: the
// counts of a segment take the mass past 2^40?", "damaged counting record:
// the counts do not add up to the total?" and "damaged counting record: %lld
// additions for %lld counts in one segment?" (additions negative, past
// 2^62, or fewer than the distinct offsets of a segment); with
// ResourceExhausted "counting record of %s, more than the load budget's
// max_bytes of %s?" when the bundle it holds would take more than max_bytes
// (what the load allocates: the dense counts, or every table at the size it
// is built with).
base::StatusOr<CountingBundle> ReadCountingRecord(const uint8_t* data, size_t size,
                                                  int64_t max_bytes);

}  // namespace hv

#endif  // HV_LEARN_COUNTING_H_
