// The counting bundle's record, all integers little-endian:
//
//   offset   size  field
//   0        8     magic "\0hvcount"
//   8        1     version, 1
//   9        1     model (1 to 5)
//   10       6     zero
//   16       8     total weight (int64)
//   24       8     additions (int64)
//   32       8     number of nonzero counts, E
//   40       12E   the counts, by segment and then offset, each:
//                    4  segment << 16 | offset (uint32)
//                    8  count (int64, not zero)
//   40+12E   8     XXH64 (seed 0) of every byte before it
//
// Like a block record it starts with a zero byte, so one loader tells it
// from a vector's record; the magic tells it from a block's. The reader
// checks the checksum, then every field against what the bundle's
// operations guarantee (ReadCountingRecord lists the invariants), so that a
// record changed and resealed loads only as a bundle that additions and
// merges could have made; and it measures what the bundle will take, tables
// at their final size, against the load budget before allocating any.
#include "hv/learn/counting.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "hv/core/bit_ops.h"
#include "hv/core/parallel.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/ops/bundle.h"
#include "hv/ops/permute.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

// The segments are cut into kShards shards of Cardinality / kShards
// consecutive segments (4 to 1,024, always whole groups of four): threads
// work shard by shard, so that two threads never touch one shard's counts
// and additions of many rows need no locks and no merging.
constexpr int kShards = 64;

int32_t ShardSegments(Model m) { return Cardinality(m) / kShards; }

// A shard key: (segment in the shard << 16 | offset) + 1, so that 0 marks a
// free slot.
inline uint32_t KeyOf(int32_t local, uint32_t offset) {
  return (static_cast<uint32_t>(local) << 16 | offset) + 1;
}

// |w| with the most negative int64 mapped past any allowed mass.
inline int64_t Magnitude(int64_t w) { return w == INT64_MIN ? INT64_MAX : (w < 0 ? -w : w); }

}  // namespace

// A shard's table: one region of 2^bits slots per segment of the shard,
// each an open-addressing hash table with linear probing inside the region,
// at most half full. Work goes segment by segment (every row of a batch
// for one group of segments, then the next group), so the slots it touches
// are those of a few regions at a time: they stay in cache, where one table
// over the whole shard would miss it on almost every access. All regions
// grow together, when one of them is half full.
//
// Slots are never freed (a count that returns to zero keeps its slot), so
// a key found once stays where it was until the table grows: that is what
// lets a failed addition be taken back without allocating. A region grows
// to at most one slot per offset of the segment, where the key's offset is
// its slot: a bundle's hashed counts never take more than 12 bytes per
// offset of the model, 1.5 times a dense array.
struct CountingBundle::Table {
  std::vector<uint32_t> keys;  // region r at [r << bits, (r + 1) << bits)
  std::vector<int64_t> counts;
  std::vector<uint32_t> used;  // keys per region
  int32_t regions = 0;         // segments in the shard
  int bits = 0;                // log2 of the slots of a region; 0 while there are none
  int offset_bits = 16;        // the model's: a region never has more slots than offsets

  static uint32_t RegionOf(uint32_t key) { return (key - 1) >> 16; }
  // The log2 of the slots of regions that hold `most` keys each at most
  // half full (at least 4 slots, at most one per offset).
  static int BitsFor(size_t most, int offset_bits) {
    int bits = 2;
    while (bits < offset_bits && (size_t{1} << bits) < 2 * most) ++bits;
    return bits;
  }
  // The bytes of a table of `regions` regions of 2^bits slots.
  static uint64_t BytesFor(int32_t regions, int bits) {
    const uint64_t slots = static_cast<uint64_t>(regions) << bits;
    return slots * (sizeof(uint32_t) + sizeof(int64_t)) +
           static_cast<uint64_t>(regions) * sizeof(uint32_t);
  }
  // A region of one slot per offset is indexed by the offset itself: no
  // hashing, no collision, never full.
  bool Direct() const { return bits == offset_bits; }
  size_t Probe(uint32_t key) const {
    if (Direct()) return (key - 1) & 0xFFFF;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  }

  int64_t Get(uint32_t key) const {
    if (keys.empty()) return 0;
    const size_t base = size_t{RegionOf(key)} << bits, mask = (size_t{1} << bits) - 1;
    for (size_t j = Probe(key);; j = (j + 1) & mask) {
      const uint32_t found = keys[base + j];
      if (found == key) return counts[base + j];
      if (found == 0) return 0;
    }
  }

  // Adds w to key's count; false, changing nothing, when the key is new and
  // its (hashed) region is half full.
  bool Add(uint32_t key, int64_t w) {
    if (keys.empty()) return false;
    const uint32_t region = RegionOf(key);
    const size_t base = size_t{region} << bits, mask = (size_t{1} << bits) - 1;
    size_t j = Probe(key);
    for (; keys[base + j] != 0; j = (j + 1) & mask) {
      if (keys[base + j] == key) {
        counts[base + j] += w;
        return true;
      }
    }
    if (!Direct() && 2 * (size_t{used[region]} + 1) > mask + 1) return false;
    keys[base + j] = key;
    counts[base + j] = w;
    ++used[region];
    return true;
  }

  // Regions of 2^new_bits slots (at least 4, at most one per offset),
  // keeping every key.
  Status Resize(int new_bits) {
    Table bigger;
    bigger.regions = regions;
    bigger.offset_bits = offset_bits;
    bigger.bits = std::min(offset_bits, std::max(2, new_bits));
    const size_t slots = static_cast<size_t>(regions) << bigger.bits;
    try {
      bigger.keys.assign(slots, 0);
      bigger.counts.assign(slots, 0);
      bigger.used.assign(static_cast<size_t>(regions), 0);
    } catch (const std::bad_alloc&) {
      return HV_RESOURCE_EXHAUSTED("no memory for %zu counts", slots);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != 0) bigger.Add(keys[i], counts[i]);
    }
    *this = std::move(bigger);
    return base::OkStatus();
  }

  // Adds w to key's count, growing when needed.
  Status AddGrowing(uint32_t key, int64_t w) {
    if (Add(key, w)) return base::OkStatus();
    HV_RETURN_IF_ERROR(Resize(bits + 1));
    Add(key, w);
    return base::OkStatus();
  }

  // Grows until every region has room for its keys and those of other's
  // region, so that adding other's keys cannot fail.
  Status Reserve(const Table& other) {
    size_t need = 0;
    for (int32_t r = 0; r < regions; ++r) {
      const size_t mine = used.empty() ? 0 : used[static_cast<size_t>(r)];
      const size_t theirs = other.used.empty() ? 0 : other.used[static_cast<size_t>(r)];
      need = std::max(need, mine + theirs);
    }
    int new_bits = bits;
    while (new_bits < offset_bits && need > 0 && 2 * need > (size_t{1} << new_bits)) ++new_bits;
    return new_bits == bits ? base::OkStatus() : Resize(new_bits);
  }

  // The nonzero counts as (key, count), by key.
  std::vector<std::pair<uint32_t, int64_t>> Sorted() const {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != 0 && counts[i] != 0) out.emplace_back(keys[i], counts[i]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

CountingBundle::CountingBundle(Model model) : model_(model) {}
CountingBundle::~CountingBundle() = default;
CountingBundle::CountingBundle(CountingBundle&&) noexcept = default;
CountingBundle& CountingBundle::operator=(CountingBundle&&) noexcept = default;

CountingBundle::CountingBundle(const CountingBundle& other)
    : model_(other.model_),
      dense_(other.dense_),
      total_(other.total_),
      additions_(other.additions_),
      mass_(other.mass_),
      counts_(other.counts_) {
  // A copy holds the nonzero counts only, in tables sized for them.
  tables_.resize(other.tables_.size());
  for (size_t s = 0; s < tables_.size(); ++s) {
    const Table& from = other.tables_[s];
    Table& to = tables_[s];
    to.regions = from.regions;
    to.offset_bits = from.offset_bits;
    std::vector<uint32_t> live(static_cast<size_t>(from.regions), 0);
    for (size_t i = 0; i < from.keys.size(); ++i) {
      if (from.keys[i] != 0 && from.counts[i] != 0) ++live[Table::RegionOf(from.keys[i])];
    }
    const uint32_t most = live.empty() ? 0 : *std::max_element(live.begin(), live.end());
    if (most == 0) continue;
    const int bits = Table::BitsFor(most, to.offset_bits);
    const size_t slots = static_cast<size_t>(to.regions) << bits;
    to.bits = bits;
    to.keys.assign(slots, 0);
    to.counts.assign(slots, 0);
    to.used.assign(static_cast<size_t>(to.regions), 0);
    for (size_t i = 0; i < from.keys.size(); ++i) {
      if (from.keys[i] != 0 && from.counts[i] != 0) to.Add(from.keys[i], from.counts[i]);
    }
  }
}

CountingBundle& CountingBundle::operator=(const CountingBundle& other) {
  if (this != &other) *this = CountingBundle(other);
  return *this;
}

StatusOr<CountingBundle> CountingBundle::Create(Model model) {
  if (!IsKnownModel(model)) return UnknownModelError();
  CountingBundle out(model);
  out.dense_ = SegmentSize(model) <= kDenseSegmentSize;
  try {
    if (out.dense_) {
      out.counts_.assign(static_cast<size_t>(Cardinality(model)) * SegmentSize(model), 0);
    } else {
      out.tables_.resize(kShards);
      for (Table& table : out.tables_) {
        table.regions = ShardSegments(model);
        table.offset_bits = SparsityOffset(model);
      }
    }
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for the counts of %s", ModelName(model).c_str());
  }
  return out;
}

Status CountingBundle::CheckWeights(int64_t added_mass, const char* what) const {
  if (added_mass < 0 || added_mass > kMaxMass - mass_) {
    return HV_OUT_OF_RANGE("%s would take the mass of the counts past 2^40?", what);
  }
  return base::OkStatus();
}

Status CountingBundle::CheckAdditions(int64_t added) const {
  if (added < 0 || added > kMaxAdditions - additions_) {
    return HV_OUT_OF_RANGE("adding would take the number of additions past 2^62?");
  }
  return base::OkStatus();
}

namespace {

// Rows are taken in tiles of kTileRows: a tile's rows (at most 5 MiB, in
// MODEL_1M_10BIT 320 KiB) stay in cache while the counts of one group of
// four segments after another take all of them, so that the counts (8 MiB)
// are read once per tile rather than once per row.
constexpr int64_t kTileRows = 256;

// Calls fn(seg, r) for every group of four segments starting at seg in
// [first, end) and every row r in [0, n), in the order additions take them:
// rows in tiles, and within a tile group by group, every row of the tile
// for one group before the next, so that the counts touched stay within
// four segments' at a time. Stops after `limit` calls or at the first call
// that answers false; answers the number of calls that answered true.
template <typename Fn>
int64_t Walk(int32_t first, int32_t end, int64_t n, int64_t limit, Fn fn) {
  int64_t done = 0;
  for (int64_t tile = 0; tile < n; tile += kTileRows) {
    const int64_t tile_end = std::min(n, tile + kTileRows);
    for (int32_t seg = first; seg < end; seg += 4) {
      for (int64_t r = tile; r < tile_end; ++r) {
        if (done == limit || !fn(seg, r)) return done;
        ++done;
      }
    }
  }
  return done;
}

// Where the addition of rows to a shard stopped: after `done` whole calls
// of Walk, in the group starting at `seg` of row `row`, before position `k`.
struct Stop {
  int64_t done = -1;  // -1: not started
  int32_t seg = 0;
  int64_t row = 0;
  int k = 0;
  Status status;
};

// Adds weight_of(r) times the offsets of row_of(r), r in [0, n), in the
// shard of segments [first, end) to table_of(r), in the order of Walk.
template <Model M, typename TableOf, typename RowOf, typename WeightOf>
void AddToShard(TableOf table_of, int32_t first, int32_t end, int64_t n, RowOf row_of,
                WeightOf weight_of, Stop* stop) {
  using P = PackingOf<M>;
  stop->done = Walk(first, end, n, INT64_MAX, [&](int32_t seg, int64_t r) {
    uint32_t o[4];
    P::Get(row_of(r), seg, o);
    CountingBundle::Table& table = table_of(r);
    const int64_t w = weight_of(r);
    for (int k = 0; k < 4; ++k) {
      Status status = table.AddGrowing(KeyOf(seg - first + k, o[k]), w);
      if (!status.ok()) {
        stop->seg = seg, stop->row = r, stop->k = k, stop->status = std::move(status);
        return false;
      }
    }
    return true;
  });
}

// Takes back what AddToShard added to one table before it stopped. Every
// key involved is in the table already, so this neither grows it nor fails.
template <Model M, typename RowOf, typename WeightOf>
void UndoShard(CountingBundle::Table& table, int32_t first, int32_t end, int64_t n,
               const Stop& stop, RowOf row_of, WeightOf weight_of) {
  using P = PackingOf<M>;
  uint32_t o[4];
  Walk(first, end, n, stop.done, [&](int32_t seg, int64_t r) {
    P::Get(row_of(r), seg, o);
    for (int k = 0; k < 4; ++k) table.Add(KeyOf(seg - first + k, o[k]), -weight_of(r));
    return true;
  });
  if (stop.status.ok()) return;  // it finished
  P::Get(row_of(stop.row), stop.seg, o);
  for (int k = 0; k < stop.k; ++k) {
    table.Add(KeyOf(stop.seg - first + k, o[k]), -weight_of(stop.row));
  }
}

// Adds weight_of(r) times the offsets of row_of(r), r in [0, n), in
// segments [lo, hi) to the dense counts counts_of(r).
template <Model M, typename CountsOf, typename RowOf, typename WeightOf>
void AddToDense(CountsOf counts_of, int32_t lo, int32_t hi, int64_t n, RowOf row_of,
                WeightOf weight_of) {
  using P = PackingOf<M>;
  constexpr size_t kSize = size_t{1} << ModelTraits<M>::kSparsityOffset;
  uint32_t o[4];
  for (int64_t tile = 0; tile < n; tile += kTileRows) {
    const int64_t tile_end = std::min(n, tile + kTileRows);
    for (int32_t seg = lo; seg < hi; seg += 4) {
      for (int64_t r = tile; r < tile_end; ++r) {
        P::Get(row_of(r), seg, o);
        int64_t* c = counts_of(r) + static_cast<size_t>(seg) * kSize;
        const int64_t w = weight_of(r);
        c[o[0]] += w;
        c[kSize + o[1]] += w;
        c[2 * kSize + o[2]] += w;
        c[3 * kSize + o[3]] += w;
      }
    }
  }
}

}  // namespace

template <typename RowOf, typename WeightOf>
Status CountingBundle::AddUnchecked(int64_t n, RowOf row_of, WeightOf weight_of, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const int32_t per_shard = ShardSegments(model_);
  if (dense_) {
    DispatchModel(model_, [&](auto m) {
      constexpr Model M = decltype(m)::value;
      ForEachPart(kShards, threads, [&](int64_t, int64_t begin, int64_t end) {
        const auto lo = static_cast<int32_t>(begin) * per_shard;
        const auto hi = static_cast<int32_t>(end) * per_shard;
        AddToDense<M>([&](int64_t) { return counts_.data(); }, lo, hi, n, row_of, weight_of);
      });
    });
    return base::OkStatus();
  }
  std::vector<Stop> stops;
  try {
    stops.resize(kShards);
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory to add to the counts");
  }
  DispatchModel(model_, [&](auto m) {
    constexpr Model M = decltype(m)::value;
    ForEachPart(kShards, threads, [&](int64_t, int64_t begin, int64_t end) {
      for (int64_t s = begin; s < end; ++s) {
        const int32_t first = static_cast<int32_t>(s) * per_shard;
        Table& table = tables_[static_cast<size_t>(s)];
        Stop& stop = stops[static_cast<size_t>(s)];
        AddToShard<M>([&](int64_t) -> Table& { return table; }, first, first + per_shard, n, row_of,
                      weight_of, &stop);
        if (!stop.status.ok()) return;  // the other shards of this part are left untouched
      }
    });
  });
  Status failed = base::OkStatus();
  for (const Stop& stop : stops) {
    if (!stop.status.ok()) failed = stop.status;
  }
  if (failed.ok()) return failed;
  DispatchModel(model_, [&](auto m) {
    constexpr Model M = decltype(m)::value;
    for (int s = 0; s < kShards; ++s) {
      const Stop& stop = stops[static_cast<size_t>(s)];
      if (stop.done < 0) continue;  // not started
      const int32_t first = s * per_shard;
      UndoShard<M>(tables_[static_cast<size_t>(s)], first, first + per_shard, n, stop, row_of,
                   weight_of);
    }
  });
  return failed;
}

Status CountingBundle::Add(const uint8_t* packed, int64_t weight) {
  HV_RETURN_IF_ERROR(CheckWeights(
      Magnitude(weight), base::Format("weight %lld", static_cast<long long>(weight)).c_str()));
  HV_RETURN_IF_ERROR(CheckAdditions(1));
  HV_RETURN_IF_ERROR(AddUnchecked(
      1, [&](int64_t) { return packed; }, [&](int64_t) { return weight; }, 1));
  total_ += weight;
  mass_ += Magnitude(weight);
  ++additions_;
  return base::OkStatus();
}

namespace {

// The summed |weight| of n rows, saturating past kMaxMass.
template <typename WeightOf>
int64_t MassOf(int64_t n, WeightOf weight_of) {
  int64_t mass = 0;
  for (int64_t r = 0; r < n && mass <= kMaxMass; ++r) {
    mass += std::min(Magnitude(weight_of(r)), kMaxMass + 1);
  }
  return mass;
}

}  // namespace

Status CountingBundle::AddRows(const Block& rows, int64_t weight, int threads) {
  return AddRowsWith(rows, nullptr, weight, threads);
}

Status CountingBundle::AddRows(const Block& rows, const int64_t* weights, int threads) {
  return AddRowsWith(rows, weights, 1, threads);
}

Status CountingBundle::AddRowsWith(const Block& rows, const int64_t* weights, int64_t weight,
                                   int threads) {
  if (rows.model() != model_) return ModelMismatchError(model_, rows.model());
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const int64_t n = rows.count();
  HV_RETURN_IF_ERROR(CheckAdditions(n));
  // The caller's weights are read once: the mass checked, the counts and
  // the total all come from this copy, even if the caller's array changes
  // meanwhile (another thread writing it).
  std::vector<int64_t> copied;
  if (weights != nullptr) {
    try {
      copied.assign(weights, weights + n);
    } catch (const std::bad_alloc&) {
      return HV_RESOURCE_EXHAUSTED("no memory for %lld weights", static_cast<long long>(n));
    }
  }
  const int64_t* own = weights != nullptr ? copied.data() : nullptr;
  auto weight_of = [&](int64_t r) { return own ? own[r] : weight; };
  const int64_t mass = MassOf(n, weight_of);
  HV_RETURN_IF_ERROR(CheckWeights(
      mass, base::Format("a summed |weight| of %lld", static_cast<long long>(mass)).c_str()));
  if (n == 0) return base::OkStatus();
  HV_RETURN_IF_ERROR(AddUnchecked(
      n, [&](int64_t r) { return rows.RowData(r); }, weight_of, threads));
  int64_t total = 0;
  for (int64_t r = 0; r < n; ++r) total += weight_of(r);
  total_ += total;
  mass_ += mass;
  additions_ += n;
  return base::OkStatus();
}

Status CountingBundle::Merge(const CountingBundle& other, int64_t factor) {
  if (other.model_ != model_) return ModelMismatchError(model_, other.model_);
  if (&other == this) {
    const CountingBundle copy(other);
    return Merge(copy, factor);
  }
  const int64_t scale = Magnitude(factor);
  if (other.mass_ != 0 && scale != 0 &&
      (scale > kMaxMass || other.mass_ > (kMaxMass - mass_) / scale)) {
    return HV_OUT_OF_RANGE("merging would take the mass of the counts past 2^40?");
  }
  // Merging a bundle into itself doubles its additions: 62 such merges of
  // a bundle of one vector reach the bound.
  if (other.additions_ > kMaxAdditions - additions_) {
    return HV_OUT_OF_RANGE("merging would take the number of additions past 2^62?");
  }
  const int64_t additions = additions_ + other.additions_;
  if (dense_) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += factor * other.counts_[i];
  } else {
    // Room first, for every key of other (an upper bound of the new ones),
    // so that nothing fails once the counts start to change.
    for (int s = 0; s < kShards; ++s) {
      HV_RETURN_IF_ERROR(
          tables_[static_cast<size_t>(s)].Reserve(other.tables_[static_cast<size_t>(s)]));
    }
    for (int s = 0; s < kShards; ++s) {
      const Table& from = other.tables_[static_cast<size_t>(s)];
      Table& to = tables_[static_cast<size_t>(s)];
      for (size_t i = 0; i < from.keys.size(); ++i) {
        if (from.keys[i] != 0 && from.counts[i] != 0) to.Add(from.keys[i], factor * from.counts[i]);
      }
    }
  }
  total_ += factor * other.total_;
  mass_ += scale * other.mass_;
  additions_ = additions;
  return base::OkStatus();
}

StatusOr<SparseSegmented> CountingBundle::Majority() const {
  const int32_t segments = Cardinality(model_), size = SegmentSize(model_);
  std::vector<uint32_t> winners;
  try {
    winners.assign(static_cast<size_t>(segments), 0);
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for a majority vector");
  }
  if (dense_) {
    for (int32_t seg = 0; seg < segments; ++seg) {
      const int64_t* c = counts_.data() + static_cast<size_t>(seg) * size;
      uint32_t best = 0;
      for (int32_t o = 1; o < size; ++o) {
        if (c[o] > c[best]) best = static_cast<uint32_t>(o);
      }
      winners[static_cast<size_t>(seg)] = best;
    }
  } else {
    const int32_t per_shard = ShardSegments(model_);
    for (int s = 0; s < kShards; ++s) {
      const auto sorted = tables_[static_cast<size_t>(s)].Sorted();
      size_t at = 0;
      for (int32_t local = 0; local < per_shard; ++local) {
        // This segment's nonzero counts are sorted[at, end), by offset.
        int64_t best_count = 0;
        uint32_t best = 0, first_zero = 0;
        bool any = false;
        for (; at < sorted.size() && ((sorted[at].first - 1) >> 16) == static_cast<uint32_t>(local);
             ++at) {
          const uint32_t offset = (sorted[at].first - 1) & 0xFFFF;
          const int64_t count = sorted[at].second;
          if (!any || count > best_count) best_count = count, best = offset;
          any = true;
          if (offset == first_zero) ++first_zero;  // the smallest offset of count 0 moves on
        }
        // An offset of count 0 exists unless every offset has a count; it
        // wins when nothing positive does, and beats later offsets at 0.
        const bool zero_exists = first_zero < static_cast<uint32_t>(size);
        if (zero_exists && (!any || best_count < 0)) best = first_zero;
        winners[static_cast<size_t>(s * per_shard + local)] = best;
      }
    }
  }
  HV_ASSIGN_OR_RETURN(const Block block,
                      Block::FromOffsets(model_, 1, winners.data(), winners.size()));
  return block.Row(0);
}

StatusOr<std::vector<int64_t>> CountingBundle::Scores(const Block& rows, int threads) const {
  if (rows.model() != model_) return ModelMismatchError(model_, rows.model());
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  std::vector<int64_t> out;
  try {
    out.assign(static_cast<size_t>(rows.count()), 0);
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for %lld scores", static_cast<long long>(rows.count()));
  }
  DispatchModel(model_, [&](auto m) {
    constexpr Model M = decltype(m)::value;
    using P = PackingOf<M>;
    constexpr int32_t kSegments = ModelTraits<M>::kSegments;
    constexpr size_t kSize = size_t{1} << ModelTraits<M>::kSparsityOffset;
    constexpr int32_t kPerShard = kSegments / kShards;
    ForEachPart(rows.count(), threads, [&](int64_t, int64_t begin, int64_t end) {
      uint32_t o[4];
      // |score| <= segments * mass <= 2^56: no overflow.
      if (dense_) {
        for (int64_t tile = begin; tile < end; tile += kTileRows) {
          const int64_t tile_end = std::min(end, tile + kTileRows);
          for (int32_t seg = 0; seg < kSegments; seg += 4) {
            const int64_t* c = counts_.data() + static_cast<size_t>(seg) * kSize;
            for (int64_t r = tile; r < tile_end; ++r) {
              P::Get(rows.RowData(r), seg, o);
              out[static_cast<size_t>(r)] +=
                  c[o[0]] + c[kSize + o[1]] + c[2 * kSize + o[2]] + c[3 * kSize + o[3]];
            }
          }
        }
        return;
      }
      // Regions of at most a tile's rows in slots are spread, four at a
      // time, into a dense scratch of four segments' counts: the rows then
      // read them as dense counts are read (one load each, no probing),
      // and spreading and clearing the slots costs less than the probes
      // it saves. Larger regions are probed. The scratch is one per part
      // of the rows (models of at most 4,096 offsets: 128 KiB); without
      // it, every region is probed.
      std::vector<int64_t> scratch;
      if (kSize <= 4096) {
        try {
          scratch.assign(4 * kSize, 0);
        } catch (const std::bad_alloc&) {
          scratch.clear();
        }
      }
      // In tiles of rows, group of segments by group (as Walk goes), so
      // that the lookups stay in the regions of four segments at a time.
      for (int64_t tile = begin; tile < end; tile += kTileRows) {
        const int64_t tile_end = std::min(end, tile + kTileRows);
        for (int s = 0; s < kShards; ++s) {
          const Table& table = tables_[static_cast<size_t>(s)];
          if (table.keys.empty()) continue;
          const size_t slots = size_t{1} << table.bits;
          if (!scratch.empty() && static_cast<int64_t>(slots) <= tile_end - tile) {
            int64_t* dense = scratch.data();
            for (int32_t local = 0; local < kPerShard; local += 4) {
              const size_t first = static_cast<size_t>(local) << table.bits;
              for (size_t i = first; i < first + 4 * slots; ++i) {
                const uint32_t key = table.keys[i];
                if (key == 0) continue;
                const size_t k = Table::RegionOf(key) - static_cast<uint32_t>(local);
                dense[k * kSize + ((key - 1) & 0xFFFF)] = table.counts[i];
              }
              for (int64_t r = tile; r < tile_end; ++r) {
                P::Get(rows.RowData(r), s * kPerShard + local, o);
                out[static_cast<size_t>(r)] += dense[o[0]] + dense[kSize + o[1]] +
                                               dense[2 * kSize + o[2]] + dense[3 * kSize + o[3]];
              }
              for (size_t i = first; i < first + 4 * slots; ++i) {
                const uint32_t key = table.keys[i];
                if (key == 0) continue;
                const size_t k = Table::RegionOf(key) - static_cast<uint32_t>(local);
                dense[k * kSize + ((key - 1) & 0xFFFF)] = 0;
              }
            }
            continue;
          }
          for (int32_t local = 0; local < kPerShard; local += 4) {
            for (int64_t r = tile; r < tile_end; ++r) {
              P::Get(rows.RowData(r), s * kPerShard + local, o);
              out[static_cast<size_t>(r)] +=
                  table.Get(KeyOf(local, o[0])) + table.Get(KeyOf(local + 1, o[1])) +
                  table.Get(KeyOf(local + 2, o[2])) + table.Get(KeyOf(local + 3, o[3]));
            }
          }
        }
      }
    });
  });
  return out;
}

StatusOr<__int128> CountingBundle::Dot(const CountingBundle& other) const {
  if (other.model_ != model_) return ModelMismatchError(model_, other.model_);
  __int128 sum = 0;
  if (dense_) {
    for (size_t i = 0; i < counts_.size(); ++i) {
      sum += static_cast<__int128>(counts_[i]) * other.counts_[i];
    }
    return sum;
  }
  for (int s = 0; s < kShards; ++s) {
    const Table* a = &tables_[static_cast<size_t>(s)];
    const Table* b = &other.tables_[static_cast<size_t>(s)];
    if (a->keys.size() > b->keys.size()) std::swap(a, b);  // look the smaller one's keys up
    for (size_t i = 0; i < a->keys.size(); ++i) {
      if (a->keys[i] != 0 && a->counts[i] != 0) {
        sum += static_cast<__int128>(a->counts[i]) * b->Get(a->keys[i]);
      }
    }
  }
  return sum;
}

__int128 CountingBundle::Norm2() const {
  __int128 sum = 0;
  for (int64_t c : counts_) sum += static_cast<__int128>(c) * c;
  for (const Table& table : tables_) {
    for (size_t i = 0; i < table.keys.size(); ++i) {
      if (table.keys[i] != 0) sum += static_cast<__int128>(table.counts[i]) * table.counts[i];
    }
  }
  return sum;
}

bool CountingBundle::operator==(const CountingBundle& other) const {
  if (model_ != other.model_) return false;
  if (dense_) return counts_ == other.counts_;
  for (int s = 0; s < kShards; ++s) {
    if (tables_[static_cast<size_t>(s)].Sorted() !=
        other.tables_[static_cast<size_t>(s)].Sorted()) {
      return false;
    }
  }
  return true;
}

std::vector<CountEntry> CountingBundle::Entries() const {
  std::vector<CountEntry> out;
  const int32_t size = SegmentSize(model_);
  if (dense_) {
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] != 0) {
        out.push_back({static_cast<int32_t>(i / static_cast<size_t>(size)),
                       static_cast<uint32_t>(i % static_cast<size_t>(size)), counts_[i]});
      }
    }
    return out;
  }
  const int32_t per_shard = ShardSegments(model_);
  for (int s = 0; s < kShards; ++s) {
    for (const auto& [key, count] : tables_[static_cast<size_t>(s)].Sorted()) {
      out.push_back(
          {s * per_shard + static_cast<int32_t>((key - 1) >> 16), (key - 1) & 0xFFFF, count});
    }
  }
  return out;
}

// -- algebra
//
// Each operation maps every (segment, offset) of the counts to another, one
// count at a time. Dense counts go into a fresh array; hashed counts are
// gathered by the shard they land in, then each shard's table is built at
// once at the size a copy would have (regions as large as the fullest, at
// most half full), counting the entries of a region as an upper bound of
// its keys (a power may merge some), so that no insertion ever fails.

template <typename Map>
StatusOr<CountingBundle> CountingBundle::Mapped(Map map, bool keeps_segments) const {
  CountingBundle out(model_);
  out.dense_ = dense_;
  out.total_ = total_;
  out.additions_ = additions_;
  out.mass_ = mass_;
  const int32_t segments = Cardinality(model_), size = SegmentSize(model_);
  try {
    if (dense_) {
      out.counts_.assign(counts_.size(), 0);
      for (int32_t seg = 0; seg < segments; ++seg) {
        const int64_t* from = counts_.data() + static_cast<size_t>(seg) * size;
        for (int32_t o = 0; o < size; ++o) {
          if (from[o] == 0) continue;
          int32_t to_seg;
          uint32_t to_offset;
          map(seg, static_cast<uint32_t>(o), &to_seg, &to_offset);
          out.counts_[static_cast<size_t>(to_seg) * size + to_offset] += from[o];
        }
      }
      return out;
    }
    const int32_t per_shard = ShardSegments(model_);
    if (keeps_segments) {
      // Each shard's counts stay in its shard: its table is built straight
      // from the source's, sized for the source's live keys per region.
      out.tables_.resize(kShards);
      std::vector<uint32_t> live(static_cast<size_t>(per_shard));
      for (int s = 0; s < kShards; ++s) {
        const Table& from = tables_[static_cast<size_t>(s)];
        Table& to = out.tables_[static_cast<size_t>(s)];
        to.regions = per_shard;
        to.offset_bits = SparsityOffset(model_);
        std::fill(live.begin(), live.end(), 0);
        for (size_t i = 0; i < from.keys.size(); ++i) {
          if (from.keys[i] != 0 && from.counts[i] != 0) ++live[Table::RegionOf(from.keys[i])];
        }
        const uint32_t most = *std::max_element(live.begin(), live.end());
        if (most == 0) continue;
        HV_RETURN_IF_ERROR(to.Resize(Table::BitsFor(most, to.offset_bits)));
        for (size_t i = 0; i < from.keys.size(); ++i) {
          if (from.keys[i] == 0 || from.counts[i] == 0) continue;
          const auto local = static_cast<int32_t>(Table::RegionOf(from.keys[i]));
          int32_t to_seg;
          uint32_t to_offset;
          map(s * per_shard + local, (from.keys[i] - 1) & 0xFFFF, &to_seg, &to_offset);
          if (!to.Add(KeyOf(local, to_offset), from.counts[i])) {
            return HV_INTERNAL("counting bundle: a table sized for its counts is full");
          }
        }
      }
      return out;
    }
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> moved(kShards);
    for (int s = 0; s < kShards; ++s) {
      const Table& from = tables_[static_cast<size_t>(s)];
      for (size_t i = 0; i < from.keys.size(); ++i) {
        if (from.keys[i] == 0 || from.counts[i] == 0) continue;
        const auto seg = s * per_shard + static_cast<int32_t>(Table::RegionOf(from.keys[i]));
        int32_t to_seg;
        uint32_t to_offset;
        map(seg, (from.keys[i] - 1) & 0xFFFF, &to_seg, &to_offset);
        moved[static_cast<size_t>(to_seg / per_shard)].emplace_back(
            KeyOf(to_seg % per_shard, to_offset), from.counts[i]);
      }
    }
    out.tables_.resize(kShards);
    std::vector<uint32_t> in_region(static_cast<size_t>(per_shard));
    for (int s = 0; s < kShards; ++s) {
      Table& to = out.tables_[static_cast<size_t>(s)];
      to.regions = per_shard;
      to.offset_bits = SparsityOffset(model_);
      const auto& entries = moved[static_cast<size_t>(s)];
      if (entries.empty()) continue;
      std::fill(in_region.begin(), in_region.end(), 0);
      for (const auto& [key, count] : entries) ++in_region[Table::RegionOf(key)];
      HV_RETURN_IF_ERROR(to.Resize(
          Table::BitsFor(*std::max_element(in_region.begin(), in_region.end()), to.offset_bits)));
      for (const auto& [key, count] : entries) {
        if (!to.Add(key, count)) {
          return HV_INTERNAL("counting bundle: a table sized for its counts is full");
        }
      }
      moved[static_cast<size_t>(s)] = {};  // let the memory go as the tables fill
    }
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for the counts of %s", ModelName(model_).c_str());
  }
  return out;
}

// Dense counts moved by `by[seg]` in every segment: each segment's array
// turned, two copies a segment.
StatusOr<CountingBundle> CountingBundle::Turned(const std::vector<uint32_t>& by) const {
  CountingBundle out(model_);
  out.dense_ = true;
  out.total_ = total_;
  out.additions_ = additions_;
  out.mass_ = mass_;
  const size_t size = static_cast<size_t>(SegmentSize(model_));
  try {
    out.counts_.resize(counts_.size());
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for the counts of %s", ModelName(model_).c_str());
  }
  for (size_t seg = 0; seg < by.size(); ++seg) {
    const int64_t* from = counts_.data() + seg * size;
    int64_t* to = out.counts_.data() + seg * size;
    const size_t shift = by[seg] & (size - 1);
    std::copy(from, from + size - shift, to + shift);
    std::copy(from + size - shift, from + size, to);
  }
  return out;
}

StatusOr<CountingBundle> CountingBundle::Bind(const SparseSegmented& v) const {
  if (v.Model() != model_) return ModelMismatchError(model_, v.Model());
  const std::vector<uint32_t> by = v.Offsets();
  if (dense_) return Turned(by);
  const uint32_t mask = static_cast<uint32_t>(SegmentSize(model_)) - 1;
  return Mapped(
      [&](int32_t seg, uint32_t o, int32_t* to_seg, uint32_t* to_offset) {
        *to_seg = seg;
        *to_offset = (o + by[static_cast<size_t>(seg)]) & mask;
      },
      true);
}

StatusOr<CountingBundle> CountingBundle::Release(const SparseSegmented& v) const {
  if (v.Model() != model_) return ModelMismatchError(model_, v.Model());
  std::vector<uint32_t> by = v.Offsets();
  const uint32_t mask = static_cast<uint32_t>(SegmentSize(model_)) - 1;
  if (dense_) {
    for (uint32_t& o : by) o = (0u - o) & mask;
    return Turned(by);
  }
  return Mapped(
      [&](int32_t seg, uint32_t o, int32_t* to_seg, uint32_t* to_offset) {
        *to_seg = seg;
        *to_offset = (o - by[static_cast<size_t>(seg)]) & mask;
      },
      true);
}

StatusOr<CountingBundle> CountingBundle::Power(int32_t p) const {
  // As the power kernel raises offsets: the product modulo 2^32, then the
  // segment's bits (a negative p is its two's complement, which is p modulo
  // every segment size).
  const uint32_t mask = static_cast<uint32_t>(SegmentSize(model_)) - 1;
  const auto factor = static_cast<uint32_t>(p);
  return Mapped(
      [&](int32_t seg, uint32_t o, int32_t* to_seg, uint32_t* to_offset) {
        *to_seg = seg;
        *to_offset = (o * factor) & mask;
      },
      true);
}

StatusOr<CountingBundle> CountingBundle::Permute(int64_t k) const {
  const int32_t shift = ShiftOf(model_, k), segments = Cardinality(model_);
  return Mapped(
      [&](int32_t seg, uint32_t o, int32_t* to_seg, uint32_t* to_offset) {
        *to_seg = seg + shift < segments ? seg + shift : seg + shift - segments;
        *to_offset = o;
      },
      false);
}

// -- majority bundles
//
// A segment's winner needs the offsets of every row in that segment; rows
// are read a chunk of segments at a time (one stretch of each row's bytes)
// into a column per segment, so that the rows are read once per chunk rather
// than once per segment. Per segment, a histogram of the segment size (at
// most 512 KiB, a thread's own) takes the weights, is read at the rows'
// offsets for the largest sum and the tie, and is cleared at the same
// offsets: the work is linear in the rows, whatever the segment size.

StatusOr<SparseSegmented> MajorityBundle(const Block& rows, const int64_t* weights,
                                         const Seed128& seed, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const int64_t n = rows.count();
  if (n == 0) return HV_FAILED_PRECONDITION("no members?");
  const Model model = rows.model();
  const int32_t segments = Cardinality(model), size = SegmentSize(model);
  std::vector<int64_t> own;
  std::vector<double> probabilities;
  try {
    if (weights != nullptr) {
      own.assign(weights, weights + n);  // read once, then checked and used
      probabilities.resize(static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for %lld weights", static_cast<long long>(n));
  }
  if (weights != nullptr) {
    int64_t sum = 0;
    for (int64_t r = 0; r < n; ++r) {
      const int64_t w = own[static_cast<size_t>(r)];
      if (w < 0) {
        return HV_INVALID_ARGUMENT("weight %lld of row %lld is negative?",
                                   static_cast<long long>(w), static_cast<long long>(r));
      }
      sum = std::min(sum + std::min(w, kMaxMass + 1), kMaxMass + 1);
      probabilities[static_cast<size_t>(r)] = static_cast<double>(w);
    }
    if (sum == 0) return HV_INVALID_ARGUMENT("the weights add up to 0?");
    if (sum > kMaxMass) return HV_INVALID_ARGUMENT("the weights add up to more than 2^40?");
    HV_ASSIGN_OR_RETURN(probabilities, BundleWeights(std::move(probabilities)));
  } else {
    // An equal-weight bundle's weights, as its collection gives them.
    try {
      probabilities.assign(static_cast<size_t>(n), 1.0 / static_cast<double>(n));
    } catch (const std::bad_alloc&) {
      return HV_RESOURCE_EXHAUSTED("no memory for %lld weights", static_cast<long long>(n));
    }
  }
  // Which row hv::Bundle copies in each segment: the tie's first candidate.
  HV_ASSIGN_OR_RETURN(const std::vector<int32_t> choices,
                      BundleChoices(model, PcgGenerator(seed.High(), seed.Low()), probabilities));
  const int64_t* w = weights != nullptr ? own.data() : nullptr;

  // Chunks of groups of four segments, a column of n offsets per segment,
  // at most about 4 MiB of columns.
  const int64_t groups = segments / 4;
  const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(16, (int64_t{1} << 18) / n));
  const int64_t parts = PartCount(groups, threads);
  std::vector<uint32_t> winners;
  std::vector<std::vector<int64_t>> histograms;
  std::vector<std::vector<uint32_t>> columns;
  try {
    winners.assign(static_cast<size_t>(segments), 0);
    histograms.resize(static_cast<size_t>(parts));
    columns.resize(static_cast<size_t>(parts));
    for (int64_t p = 0; p < parts; ++p) {
      histograms[static_cast<size_t>(p)].assign(static_cast<size_t>(size), 0);
      columns[static_cast<size_t>(p)].resize(static_cast<size_t>(chunk * 4 * n));
    }
  } catch (const std::exception&) {  // bad_alloc, or length_error
    return HV_RESOURCE_EXHAUSTED("no memory for the majority of %lld rows",
                                 static_cast<long long>(n));
  }
  DispatchModel(model, [&](auto m) {
    constexpr Model M = decltype(m)::value;
    using P = PackingOf<M>;
    ForEachPart(groups, threads, [&](int64_t part, int64_t begin, int64_t end) {
      int64_t* counts = histograms[static_cast<size_t>(part)].data();
      uint32_t* column = columns[static_cast<size_t>(part)].data();
      for (int64_t g0 = begin; g0 < end; g0 += chunk) {
        const int64_t g1 = std::min(end, g0 + chunk);
        uint32_t o[4];
        for (int64_t r = 0; r < n; ++r) {
          const uint8_t* row = rows.RowData(r);
          for (int64_t g = g0; g < g1; ++g) {
            P::Get(row, static_cast<int32_t>(4 * g), o);
            for (int k = 0; k < 4; ++k) column[((g - g0) * 4 + k) * n + r] = o[k];
          }
        }
        for (int64_t j = 0; j < (g1 - g0) * 4; ++j) {
          const uint32_t* at = column + j * n;
          const int64_t seg = 4 * g0 + j;
          int64_t best = 0;
          for (int64_t r = 0; r < n; ++r) counts[at[r]] += w != nullptr ? w[r] : 1;
          for (int64_t r = 0; r < n; ++r) best = std::max(best, counts[at[r]]);
          const int64_t chosen = choices[static_cast<size_t>(seg)];
          int64_t r = chosen < n ? chosen : 0;
          while (counts[at[r]] != best) r = r + 1 < n ? r + 1 : 0;  // one row holds best
          winners[static_cast<size_t>(seg)] = at[r];
          for (int64_t i = 0; i < n; ++i) counts[at[i]] = 0;
        }
      }
    });
  });
  HV_ASSIGN_OR_RETURN(const Block block,
                      Block::FromOffsets(model, 1, winners.data(), winners.size()));
  return block.Row(0);
}

StatusOr<std::vector<CountingBundle>> CountingBundle::GroupBy(const Block& rows,
                                                              const int64_t* groups,
                                                              int64_t group_count,
                                                              const int64_t* weights, int threads) {
  if (group_count < 0) {
    return HV_INVALID_ARGUMENT("group_count %lld is negative?",
                               static_cast<long long>(group_count));
  }
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  const int64_t n = rows.count();
  // The caller's groups and weights are read once, into copies: a group
  // checked and then changed by another thread would index past the
  // bundles, and weights that changed would make counts and totals differ.
  std::vector<int64_t> own_groups, own_weights;
  std::vector<int64_t> mass;
  std::vector<CountingBundle> out;
  try {
    own_groups.assign(groups, groups + n);
    if (weights != nullptr) own_weights.assign(weights, weights + n);
    mass.assign(static_cast<size_t>(group_count), 0);
    out.reserve(static_cast<size_t>(group_count));
  } catch (const std::exception&) {  // bad_alloc, or length_error for a huge group_count
    return HV_RESOURCE_EXHAUSTED("no memory for %lld groups", static_cast<long long>(group_count));
  }
  groups = own_groups.data();
  if (weights != nullptr) weights = own_weights.data();
  for (int64_t r = 0; r < n; ++r) {
    if (groups[r] < 0 || groups[r] >= group_count) {
      return HV_INVALID_ARGUMENT("group %lld of row %lld is outside [0, %lld)?",
                                 static_cast<long long>(groups[r]), static_cast<long long>(r),
                                 static_cast<long long>(group_count));
    }
    int64_t& m = mass[static_cast<size_t>(groups[r])];
    m = std::min(m + std::min(Magnitude(weights ? weights[r] : 1), kMaxMass + 1), kMaxMass + 1);
  }
  for (int64_t g = 0; g < group_count; ++g) {
    HV_ASSIGN_OR_RETURN(CountingBundle bundle, Create(rows.model()));
    HV_RETURN_IF_ERROR(bundle.CheckWeights(
        mass[static_cast<size_t>(g)],
        base::Format("the summed |weight| of group %lld", static_cast<long long>(g)).c_str()));
    out.push_back(std::move(bundle));
  }
  // Each thread takes shards of every group's bundle, and reads all rows.
  const Model model = rows.model();
  const int32_t per_shard = ShardSegments(model);
  const bool dense = SegmentSize(model) <= kDenseSegmentSize;
  std::vector<Stop> stops(static_cast<size_t>(kShards));
  // The rows are taken group by group (a counting sort of their indices),
  // so that consecutive rows go to one bundle's counts, which stay in cache,
  // rather than to a different bundle each time.
  std::vector<int64_t> order, starts;
  try {
    order.resize(static_cast<size_t>(n));
    starts.assign(static_cast<size_t>(group_count) + 1, 0);
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for %lld rows", static_cast<long long>(n));
  }
  for (int64_t r = 0; r < n; ++r) ++starts[static_cast<size_t>(groups[r]) + 1];
  for (size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
  for (int64_t r = 0; r < n; ++r)
    order[static_cast<size_t>(starts[static_cast<size_t>(groups[r])]++)] = r;
  auto at = [&](int64_t i) { return order[static_cast<size_t>(i)]; };
  auto row_of = [&](int64_t i) { return rows.RowData(at(i)); };
  auto weight_of = [&](int64_t i) { return weights ? weights[at(i)] : int64_t{1}; };
  auto bundle_of = [&](int64_t i) -> CountingBundle& {
    return out[static_cast<size_t>(groups[at(i)])];
  };
  DispatchModel(model, [&](auto m) {
    constexpr Model M = decltype(m)::value;
    ForEachPart(kShards, threads, [&](int64_t, int64_t begin, int64_t end) {
      if (dense) {
        const auto lo = static_cast<int32_t>(begin) * per_shard;
        const auto hi = static_cast<int32_t>(end) * per_shard;
        AddToDense<M>([&](int64_t i) { return bundle_of(i).counts_.data(); }, lo, hi, n, row_of,
                      weight_of);
        return;
      }
      for (int64_t s = begin; s < end; ++s) {
        const int32_t first = static_cast<int32_t>(s) * per_shard;
        auto table_of = [&](int64_t i) -> Table& {
          return bundle_of(i).tables_[static_cast<size_t>(s)];
        };
        Stop& stop = stops[static_cast<size_t>(s)];
        AddToShard<M>(table_of, first, first + per_shard, n, row_of, weight_of, &stop);
        if (!stop.status.ok()) return;
      }
    });
  });
  for (const Stop& stop : stops) HV_RETURN_IF_ERROR(stop.status);
  for (int64_t r = 0; r < n; ++r) {
    CountingBundle& bundle = out[static_cast<size_t>(groups[r])];
    const int64_t w = weights ? weights[r] : 1;
    bundle.total_ += w;
    bundle.mass_ += Magnitude(w);
    ++bundle.additions_;
  }
  return out;
}

// -- the record

namespace {

constexpr char kMagic[8] = {'\0', 'h', 'v', 'c', 'o', 'u', 'n', 't'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderBytes = 40;
constexpr size_t kEntryBytes = 12;

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

bool IsCountingRecord(const uint8_t* data, size_t size) {
  return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

std::string WriteCountingRecord(const CountingBundle& bundle) {
  const std::vector<CountEntry> entries = bundle.Entries();
  std::string out(kMagic, sizeof kMagic);
  out.reserve(kHeaderBytes + kEntryBytes * entries.size() + 8);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(bundle.model()));
  out.append(6, '\0');
  Put(out, static_cast<uint64_t>(bundle.total()), 8);
  Put(out, static_cast<uint64_t>(bundle.additions()), 8);
  Put(out, entries.size(), 8);
  for (const CountEntry& e : entries) {
    Put(out, static_cast<uint64_t>(e.segment) << 16 | e.offset, 4);
    Put(out, static_cast<uint64_t>(e.count), 8);
  }
  Put(out, XXH64(out.data(), out.size(), 0), 8);
  return out;
}

StatusOr<CountingBundle> ReadCountingRecord(const uint8_t* data, size_t size, int64_t max_bytes) {
  if (size < kHeaderBytes + 8 || !IsCountingRecord(data, size) || data[8] != kVersion) {
    return HV_FAILED_PRECONDITION("not a counting bundle record?");
  }
  for (size_t i = 10; i < 16; ++i) {
    if (data[i] != 0)
      return HV_FAILED_PRECONDITION("damaged counting record: reserved bytes not zero?");
  }
  const auto model = static_cast<hv::Model>(data[9]);
  if (!IsKnownModel(model)) return UnknownModelError();
  const uint64_t count = Get(data + 32, 8);
  const size_t body = size - kHeaderBytes - 8;
  if (count > body / kEntryBytes || count * kEntryBytes != body) {
    return HV_FAILED_PRECONDITION("damaged counting record: %zu bytes for %llu counts?", body,
                                  static_cast<unsigned long long>(count));
  }
  const uint64_t expected = Get(data + size - 8, 8);
  const uint64_t checksum = XXH64(data, size - 8, 0);
  if (checksum != expected) {
    return HV_FAILED_PRECONDITION("damaged counting record: checksum 0x%016" PRIx64
                                  ", expected 0x%016" PRIx64 "?",
                                  checksum, expected);
  }
  const auto total = static_cast<int64_t>(Get(data + 16, 8));
  const auto additions = static_cast<int64_t>(Get(data + 24, 8));
  const int32_t segments = Cardinality(model), seg_size = SegmentSize(model);
  const int32_t per_shard = ShardSegments(model);
  const bool dense = seg_size <= kDenseSegmentSize;
  auto entry = [&](uint64_t i, uint32_t* key, int64_t* value) {
    const uint8_t* p = data + kHeaderBytes + i * kEntryBytes;
    *key = static_cast<uint32_t>(Get(p, 4));
    *value = static_cast<int64_t>(Get(p + 4, 8));
  };

  // First pass: every invariant, and the size of every table, before
  // anything is allocated.
  //   counts      keys strictly increasing (by segment, then offset, no
  //               repeats), inside the model, nonzero, |count| <= 2^40
  //               (the mass bounds every count);
  //   total       what the counts of every segment add up to (a segment
  //               without counts adds up to 0): each vector absorbed puts
  //               its weight in exactly one offset of every segment;
  //   mass        not stored; the largest summed |count| of a segment,
  //               which must not pass 2^40, and with it |total| does not;
  //   additions   0 to 2^62, and at least the number of counts of any one
  //               segment (a segment's distinct offsets come from distinct
  //               vectors, and a merge brings the additions of its counts).
  int64_t mass = 0;
  int64_t most_in_segment = 0;
  uint32_t most_in_shard[kShards] = {};
  {
    int64_t current = -1, seg_count = 0, seg_mass = 0, seg_segments = 0;
    __int128 seg_sum = 0;
    uint32_t previous_key = 0;
    bool balanced = true;
    auto close_segment = [&]() {
      if (current >= 0) {
        balanced = balanced && seg_sum == total;
        mass = std::max(mass, seg_mass);
        most_in_segment = std::max(most_in_segment, seg_count);
        uint32_t& most = most_in_shard[current / per_shard];
        most = std::max(most, static_cast<uint32_t>(seg_count));
        ++seg_segments;
      }
      seg_count = seg_mass = 0;
      seg_sum = 0;
    };
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t key;
      int64_t value;
      entry(i, &key, &value);
      const auto seg = static_cast<int64_t>(key >> 16);
      const uint32_t offset = key & 0xFFFF;
      if ((i > 0 && key <= previous_key) || seg >= segments ||
          offset >= static_cast<uint32_t>(seg_size) || value == 0 || Magnitude(value) > kMaxMass) {
        return HV_FAILED_PRECONDITION(
            "damaged counting record: count %llu is out of order, out of the model, zero or "
            "past 2^40?",
            static_cast<unsigned long long>(i));
      }
      previous_key = key;
      if (seg != current) {
        close_segment();
        current = seg;
      }
      ++seg_count;
      seg_sum += value;
      seg_mass = std::min(seg_mass + Magnitude(value), kMaxMass + 1);
    }
    close_segment();
    // Segments without counts add up to 0.
    if (seg_segments < segments && total != 0) balanced = false;
    if (mass > kMaxMass) {
      return HV_FAILED_PRECONDITION(
          "damaged counting record: the counts of a segment take the mass past 2^40?");
    }
    if (!balanced) {
      return HV_FAILED_PRECONDITION(
          "damaged counting record: the counts do not add up to the total?");
    }
  }
  if (additions < 0 || additions > kMaxAdditions || additions < most_in_segment) {
    return HV_FAILED_PRECONDITION(
        "damaged counting record: %lld additions for %lld counts in one "
        "segment?",
        static_cast<long long>(additions), static_cast<long long>(most_in_segment));
  }

  // What the load allocates, all of it at once: the dense counts, or the
  // tables, each built at its final size (the size a copy has: every region
  // as large as the fullest one of its table, at most half full), so that
  // nothing grows and nothing is allocated twice while the counts go in.
  uint64_t need = 0;
  std::array<int, kShards> bits{};
  if (dense) {
    need = uint64_t{sizeof(int64_t)} * static_cast<uint64_t>(segments) *
           static_cast<uint64_t>(seg_size);
  } else {
    need = kShards * sizeof(CountingBundle::Table);
    for (int s = 0; s < kShards; ++s) {
      if (most_in_shard[s] == 0) continue;
      bits[static_cast<size_t>(s)] =
          CountingBundle::Table::BitsFor(most_in_shard[s], SparsityOffset(model));
      need += CountingBundle::Table::BytesFor(per_shard, bits[static_cast<size_t>(s)]);
    }
  }
  if (need > static_cast<uint64_t>(max_bytes)) {
    return HV_RESOURCE_EXHAUSTED(
        "counting record of %s, more than the load budget's max_bytes of %s?",
        base::FormatBytes(static_cast<int64_t>(std::min<uint64_t>(need, INT64_MAX))).c_str(),
        base::FormatBytes(max_bytes).c_str());
  }

  // Second pass: the counts go in.
  HV_ASSIGN_OR_RETURN(CountingBundle bundle, CountingBundle::Create(model));
  if (!dense) {
    for (int s = 0; s < kShards; ++s) {
      if (bits[static_cast<size_t>(s)] == 0) continue;
      HV_RETURN_IF_ERROR(
          bundle.tables_[static_cast<size_t>(s)].Resize(bits[static_cast<size_t>(s)]));
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t key;
    int64_t value;
    entry(i, &key, &value);
    const int32_t seg = static_cast<int32_t>(key >> 16);
    const uint32_t offset = key & 0xFFFF;
    if (dense) {
      bundle.counts_[static_cast<size_t>(seg) * static_cast<size_t>(seg_size) + offset] = value;
    } else if (!bundle.tables_[static_cast<size_t>(seg / per_shard)].Add(
                   KeyOf(seg % per_shard, offset), value)) {
      return HV_INTERNAL("counting record: a table sized for its counts is full");
    }
  }
  bundle.total_ = total;
  bundle.additions_ = additions;
  bundle.mass_ = mass;
  return bundle;
}

}  // namespace hv
