// The resonator works on unpacked offsets (one uint16 per segment: every
// model's offsets fit, 16 bits at most), in plain scalar loops of integer
// arithmetic, so that every machine and every SIMD target computes the same
// answer without a kernel of its own.
//
// Each codebook is kept twice: row-major, to read a row's offsets when an
// estimate is projected (a handful of rows per step), and per segment as the
// sorted keys (offset << 16 | row), so that the overlap of a vector with
// every row costs a binary search per segment plus one increment per row
// that matches, O(S log M + M) instead of the O(S M) of comparing every row.
#include "hv/learn/resonator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "hv/core/bit_ops.h"
#include "hv/core/model.h"
#include "hv/core/parallel.h"
#include "hv/core/pcg.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

// The most (offset, weight) pairs kept per segment while the other factors'
// estimates are released from the product: a beam over their combinations.
constexpr size_t kBeam = 64;

// Sweeps without a change of answers after which the search has settled.
constexpr int32_t kPatience = 3;

uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

struct Codebook {
  int64_t rows = 0;
  std::vector<uint16_t> offsets;  // rows x segments, row-major
  std::vector<uint32_t> keys;     // segments x rows, each segment's sorted
};

// A weighted offset of a segment's distribution.
struct Entry {
  double weight;
  uint32_t offset;
};

// Heavier first, then the lower offset: a total order, so that the kept
// entries and the order they are summed in are the same everywhere.
bool Heavier(const Entry& a, const Entry& b) {
  return a.weight != b.weight ? a.weight > b.weight : a.offset < b.offset;
}

// A row taking part in an estimate, with its activation.
struct Active {
  double key;
  int32_t row;
};

bool Before(const Active& a, const Active& b) {
  return a.key != b.key ? a.key > b.key : a.row < b.row;
}

// What one thread works in; sized before the threads start, so that the
// sweeps never allocate.
struct Scratch {
  std::vector<uint16_t> product;  // segments
  // Each factor's estimate: in segment j, entries[j * top + e] has weight
  // weights[e] for e < size; a sparse superposition of rows, or a random
  // bundle (one entry of weight 1).
  std::vector<uint16_t> entries;  // factors x segments x top
  std::vector<double> weights;    // factors x top
  std::vector<int32_t> sizes;     // factors
  std::vector<Entry> beam, next;  // kBeam * top each
  std::vector<double> overlaps;   // largest codebook
  std::vector<Active> active;     // top
  std::vector<int64_t> answers;   // factors
  std::vector<int64_t> last;      // factors: the answers of the sweep before
  std::vector<int64_t> best;      // factors: the answers of the best sweep so far
};

int64_t CheckedProduct(int64_t a, int64_t b) {
  if (a != 0 && b > INT64_MAX / a) return INT64_MAX;
  return a * b;
}

int64_t CheckedSum(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

Status CheckArguments(const Block& products, const std::vector<Block>& codebooks,
                      const FactorizeOptions& o, int32_t segments) {
  if (codebooks.empty()) return HV_INVALID_ARGUMENT("no codebooks to factorize over?");
  if (codebooks.size() > static_cast<size_t>(kMaxFactors)) {
    return HV_INVALID_ARGUMENT("%d codebooks are more than %d?", static_cast<int>(codebooks.size()),
                               kMaxFactors);
  }
  const Model model = codebooks[0].model();
  for (const Block& c : codebooks) {
    if (c.model() != model) return InconsistentModelError(model, c.model());
  }
  if (products.model() != model) return ModelMismatchError(products.model(), model);
  for (size_t f = 0; f < codebooks.size(); ++f) {
    if (codebooks[f].count() == 0) return HV_INVALID_ARGUMENT("codebook %d is empty?", int(f));
    if (codebooks[f].count() > kMaxCodebookRows) {
      return HV_INVALID_ARGUMENT("codebook %d has %lld rows, more than %lld?", int(f),
                                 static_cast<long long>(codebooks[f].count()),
                                 static_cast<long long>(kMaxCodebookRows));
    }
  }
  if (o.max_iterations < 1 || o.max_iterations > kMaxIterations) {
    return HV_INVALID_ARGUMENT("max_iterations %d is outside [1, %d]?", o.max_iterations,
                               kMaxIterations);
  }
  if (o.threshold < -1 || o.threshold > segments) {
    return HV_INVALID_ARGUMENT("threshold %d is outside [0, %d]?", o.threshold, segments);
  }
  if (o.top < 1 || o.top > kMaxTop) {
    return HV_INVALID_ARGUMENT("top %d is outside [1, %d]?", o.top, kMaxTop);
  }
  if (!(o.noise >= 0.0 && o.noise <= segments)) {
    return HV_INVALID_ARGUMENT("noise %g is outside [0, %d]?", o.noise, segments);
  }
  return CheckThreads(o.threads);
}

// The bytes the call works in: the codebooks twice, each thread's scratch
// and the answers (saturating, so that absurd sizes compare as huge).
int64_t WorkingBytes(const Block& products, const std::vector<Block>& codebooks, int32_t top,
                     int64_t parts, int64_t segments) {
  const int64_t factors = static_cast<int64_t>(codebooks.size());
  int64_t bytes = 0, largest = 0;
  for (const Block& c : codebooks) {
    bytes = CheckedSum(bytes, CheckedProduct(CheckedProduct(c.count(), segments), 6));
    largest = std::max(largest, c.count());
  }
  const int64_t scratch = segments * 2 + factors * segments * top * 2 + factors * top * 8 +
                          int64_t{kBeam} * top * 32 + largest * 8 + int64_t{top} * 16 +
                          factors * 28;
  bytes = CheckedSum(bytes, CheckedProduct(parts, scratch));
  return CheckedSum(bytes, CheckedProduct(products.count(), factors * 8 + 9));
}

void IndexCodebook(const Block& block, int32_t segments, int threads, Codebook* out) {
  const int64_t rows = block.count();
  out->rows = rows;
  const size_t s = static_cast<size_t>(segments);
  for (int64_t i = 0; i < rows; ++i) {
    UnpackOffsets(block.model(), block.RowData(i),
                  out->offsets.data() + static_cast<size_t>(i) * s);
  }
  ForEachPart(segments, threads, [&](int64_t, int64_t begin, int64_t end) {
    for (int64_t j = begin; j < end; ++j) {
      uint32_t* keys = out->keys.data() + static_cast<size_t>(j) * static_cast<size_t>(rows);
      for (int64_t i = 0; i < rows; ++i) {
        keys[i] =
            (uint32_t{out->offsets[static_cast<size_t>(i) * s + static_cast<size_t>(j)]} << 16) |
            static_cast<uint32_t>(i);
      }
      std::sort(keys, keys + rows);
    }
  });
}

class Resonator {
 public:
  Resonator(const std::vector<Codebook>& books, const FactorizeOptions& o, int32_t accept,
            Model model)
      : books_(books),
        factors_(static_cast<int>(books.size())),
        segments_(Cardinality(model)),
        mask_(SegmentMask(model)),
        accept_(accept),
        top_(o.top),
        max_iterations_(o.max_iterations),
        seed_(o.seed),
        noise_(o.noise) {}

  // Factorizes the product whose offsets are in s.product; writes the
  // answers to s.answers and the result's fields for product `index`.
  void Run(Scratch& s, int64_t index, int32_t* iterations, int32_t* overlap,
           uint8_t* converged) const {
    PcgGenerator rng(SplitMix64(seed_),
                     SplitMix64(static_cast<uint64_t>(index) ^ 0xD1B54A32D192ED03ULL));
    for (int f = 0; f < factors_; ++f) RandomBundle(f, s, rng);
    std::fill(s.last.begin(), s.last.end(), -1);
    int32_t t = 0, best = -1, still = 0;
    bool done = false;
    while (t < max_iterations_ && !done) {
      ++t;
      for (int f = 0; f < factors_; ++f) Update(f, s, rng);
      const int32_t match = Match(s);
      if (match > best) {
        best = match;
        std::copy(s.answers.begin(), s.answers.end(), s.best.begin());
      }
      still = s.answers == s.last ? still + 1 : 0;
      std::copy(s.answers.begin(), s.answers.end(), s.last.begin());
      // Done when the answers bind to the product, or when they have
      // settled on a binding that explains it beyond chance (a noisy
      // product, which no binding equals). Answers that settle below that
      // are a trap of the dynamics: start again from fresh bundles.
      done = match == segments_ || (still >= kPatience && match >= accept_);
      if (!done && still >= kPatience) {
        for (int f = 0; f < factors_; ++f) RandomBundle(f, s, rng);
        still = 0;
      }
    }
    std::copy(s.best.begin(), s.best.end(), s.answers.begin());
    *iterations = t;
    *overlap = best;
    *converged = done ? 1 : 0;
  }

 private:
  const uint16_t* Row(int f, int64_t i) const {
    return books_[static_cast<size_t>(f)].offsets.data() +
           static_cast<size_t>(i) * static_cast<size_t>(segments_);
  }
  size_t Slot(int f, int32_t j) const {
    return (static_cast<size_t>(f) * static_cast<size_t>(segments_) + static_cast<size_t>(j)) *
           static_cast<size_t>(top_);
  }

  // In each segment, the offset of a row of codebook f drawn at random.
  void RandomBundle(int f, Scratch& s, PcgGenerator& rng) const {
    const uint64_t rows = static_cast<uint64_t>(books_[static_cast<size_t>(f)].rows);
    const uint16_t* base = Row(f, 0);
    for (int32_t j = 0; j < segments_; j += 2) {
      const uint64_t r = rng.Uint64();
      for (int32_t h = 0; h < 2 && j + h < segments_; ++h) {
        const uint64_t row = ((r >> (32 * h)) & 0xFFFFFFFFu) * rows >> 32;
        s.entries[Slot(f, j + h)] =
            base[row * static_cast<uint64_t>(segments_) + static_cast<uint64_t>(j + h)];
      }
    }
    s.weights[static_cast<size_t>(f) * static_cast<size_t>(top_)] = 1.0;
    s.sizes[static_cast<size_t>(f)] = 1;
  }

  // One step of factor f: its new estimate and its answer.
  void Update(int f, Scratch& s, PcgGenerator& rng) const {
    const Codebook& book = books_[static_cast<size_t>(f)];
    const int64_t rows = book.rows;
    double* alpha = s.overlaps.data();
    std::fill(alpha, alpha + rows, 0.0);
    for (int32_t j = 0; j < segments_; ++j) {
      // The distribution of the product released from the other estimates
      // in segment j: their offsets subtracted, their weights multiplied,
      // the heaviest kBeam combinations kept.
      size_t n = 1;
      s.beam[0] = Entry{1.0, s.product[static_cast<size_t>(j)]};
      for (int g = 0; g < factors_; ++g) {
        if (g == f) continue;
        const uint16_t* offsets = s.entries.data() + Slot(g, j);
        const double* weights =
            s.weights.data() + static_cast<size_t>(g) * static_cast<size_t>(top_);
        const size_t m = static_cast<size_t>(s.sizes[static_cast<size_t>(g)]);
        size_t k = 0;
        for (size_t a = 0; a < n; ++a) {
          for (size_t e = 0; e < m; ++e) {
            s.next[k++] =
                Entry{s.beam[a].weight * weights[e], (s.beam[a].offset - offsets[e]) & mask_};
          }
        }
        // Entries come in the order of the loops above, the same everywhere;
        // a pruned beam is sorted, so that the kept ones and their order
        // do not depend on how nth_element is written.
        if (k > kBeam) {
          const auto first = s.next.begin();
          std::nth_element(first, first + kBeam, first + static_cast<long>(k), Heavier);
          std::sort(first, first + kBeam, Heavier);
          k = kBeam;
        }
        std::swap(s.beam, s.next);
        n = k;
      }
      // Each row gains the weight of the offset it has in segment j.
      const uint32_t* keys = book.keys.data() + static_cast<size_t>(j) * static_cast<size_t>(rows);
      for (size_t a = 0; a < n; ++a) {
        const uint32_t want = s.beam[a].offset << 16;
        const uint32_t* hit = std::lower_bound(keys, keys + rows, want);
        for (; hit != keys + rows && (*hit & 0xFFFF0000u) == want; ++hit) {
          alpha[*hit & 0xFFFFu] += s.beam[a].weight;
        }
      }
    }

    // The answer: the row of highest overlap, the lower at a tie. The new
    // estimate: the top rows by overlap plus noise, weighted by how far they
    // pass the mean.
    int64_t answer = 0;
    double total = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
      if (alpha[i] > alpha[answer]) answer = i;
      if (noise_ > 0.0) alpha[i] += noise_ * static_cast<double>(rng.Uint64() >> 11) * 0x1p-53;
      total += alpha[i];
    }
    s.answers[static_cast<size_t>(f)] = answer;
    const double mean = total / static_cast<double>(rows);
    const size_t top = static_cast<size_t>(std::min<int64_t>(top_, rows));
    Active* heap = s.active.data();
    size_t n = 0;
    for (int64_t i = 0; i < rows; ++i) {
      const Active a{alpha[i], static_cast<int32_t>(i)};
      if (n < top) {
        heap[n++] = a;
        std::push_heap(heap, heap + n, Before);
      } else if (Before(a, heap[0])) {
        std::pop_heap(heap, heap + n, Before);
        heap[n - 1] = a;
        std::push_heap(heap, heap + n, Before);
      }
    }
    std::sort(heap, heap + n, Before);
    size_t m = 0;
    double sum = 0.0;
    while (m < n && heap[m].key > mean) sum += heap[m++].key - mean;
    if (m == 0) {
      RandomBundle(f, s, rng);
      return;
    }
    double* weights = s.weights.data() + static_cast<size_t>(f) * static_cast<size_t>(top_);
    for (size_t e = 0; e < m; ++e) {
      weights[e] = (heap[e].key - mean) / sum;
      const uint16_t* row = Row(f, heap[e].row);
      for (int32_t j = 0; j < segments_; ++j) s.entries[Slot(f, j) + e] = row[j];
    }
    s.sizes[static_cast<size_t>(f)] = static_cast<int32_t>(m);
  }

  // Segments in which the answers bound together equal the product.
  int32_t Match(const Scratch& s) const {
    int32_t match = 0;
    for (int32_t j = 0; j < segments_; ++j) {
      uint32_t sum = 0;
      for (int f = 0; f < factors_; ++f) sum += Row(f, s.answers[static_cast<size_t>(f)])[j];
      match += (sum & mask_) == s.product[static_cast<size_t>(j)];
    }
    return match;
  }

  const std::vector<Codebook>& books_;
  const int factors_;
  const int32_t segments_;
  const uint32_t mask_;
  const int32_t accept_;
  const int32_t top_;
  const int32_t max_iterations_;
  const uint64_t seed_;
  const double noise_;
};

}  // namespace

int32_t DefaultThreshold(Model model) { return Cardinality(model) / 16; }

StatusOr<FactorizeResult> Factorize(const Block& products, const std::vector<Block>& codebooks,
                                    const FactorizeOptions& options) {
  const Model model = codebooks.empty() ? products.model() : codebooks[0].model();
  const int32_t segments = Cardinality(model);
  HV_RETURN_IF_ERROR(CheckArguments(products, codebooks, options, segments));
  const int32_t threshold = options.threshold < 0 ? DefaultThreshold(model) : options.threshold;
  const int factors = static_cast<int>(codebooks.size());
  const int64_t count = products.count();
  const int64_t parts = PartCount(count, options.threads);
  const int64_t needed = WorkingBytes(products, codebooks, options.top, parts, segments);
  if (needed > options.max_bytes) {
    return HV_RESOURCE_EXHAUSTED(
        "factorizing needs %lld bytes of working memory, more than max_bytes %lld?",
        static_cast<long long>(needed), static_cast<long long>(options.max_bytes));
  }

  FactorizeResult result;
  result.factors = factors;
  result.count = count;
  std::vector<Codebook> books(codebooks.size());
  std::vector<Scratch> scratch(static_cast<size_t>(parts));
  const size_t s = static_cast<size_t>(segments);
  try {
    int64_t largest = 0;
    for (size_t f = 0; f < codebooks.size(); ++f) {
      const size_t n = static_cast<size_t>(codebooks[f].count()) * s;
      books[f].offsets.resize(n);
      books[f].keys.resize(n);
      largest = std::max(largest, codebooks[f].count());
    }
    for (Scratch& w : scratch) {
      const size_t top = static_cast<size_t>(options.top), fs = static_cast<size_t>(factors);
      w.product.resize(s);
      w.entries.resize(fs * s * top);
      w.weights.resize(fs * top);
      w.sizes.resize(fs);
      w.beam.resize(kBeam * top);
      w.next.resize(kBeam * top);
      w.overlaps.resize(static_cast<size_t>(largest));
      w.active.resize(top);
      w.answers.resize(fs);
      w.last.resize(fs);
      w.best.resize(fs);
    }
    result.indices.resize(static_cast<size_t>(count) * static_cast<size_t>(factors));
    result.iterations.resize(static_cast<size_t>(count));
    result.overlaps.resize(static_cast<size_t>(count));
    result.converged.resize(static_cast<size_t>(count));
  } catch (const std::exception&) {
    return HV_RESOURCE_EXHAUSTED("no memory to factorize %lld products",
                                 static_cast<long long>(count));
  }
  for (size_t f = 0; f < codebooks.size(); ++f) {
    IndexCodebook(codebooks[f], segments, options.threads, &books[f]);
  }

  const Resonator resonator(books, options, threshold, model);
  ForEachPart(count, options.threads, [&](int64_t part, int64_t begin, int64_t end) {
    Scratch& w = scratch[static_cast<size_t>(part)];
    for (int64_t p = begin; p < end; ++p) {
      UnpackOffsets(model, products.RowData(p), w.product.data());
      const size_t i = static_cast<size_t>(p);
      resonator.Run(w, p, &result.iterations[i], &result.overlaps[i], &result.converged[i]);
      std::copy(
          w.answers.begin(), w.answers.end(),
          result.indices.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(factors)));
    }
  });
  return result;
}

}  // namespace hv
