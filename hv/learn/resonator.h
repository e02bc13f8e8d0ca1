// Factorization of bound products by a resonator network over block codes.
//
// Given a product s = a_1 * a_2 * ... * a_F (binding adds offsets segment by
// segment modulo the segment size) and, for each factor f, a codebook C_f of
// candidate vectors, Factorize finds the row of each codebook whose binding
// gives s. The search space is the product of the codebook sizes; the
// resonator searches it in superposition, one factor at a time. An estimate
// is a sparse superposition: in each segment, a few offsets with weights.
//
//   1. every estimate x_f starts as a random bundle of its codebook (in each
//      segment, the offset of a row drawn at random, weight 1);
//   2. for f = 1 .. F in turn: s released from every other estimate, which
//      in each segment is the distribution of s's offset minus the others'
//      offsets, weighted by the product of their weights (the heaviest 64
//      combinations kept); the similarity of row i is the sum over segments
//      of the weight the distribution gives to row i's offset, which for
//      estimates of one row each is the overlap; the new x_f is the `top`
//      rows of highest similarity, weighted by how far it passes the mean
//      similarity over the codebook (sparse activation), normalised to sum
//      1. When no row passes the mean, x_f is drawn again as in step 1;
//   3. each factor's answer is its row of highest similarity;
//   4. the sweep repeats until the answers bind to s exactly; or until the
//      answers stay the same for 3 sweeps while their binding overlaps s in
//      at least `threshold` segments (a noisy product, which no binding
//      equals); or after `max_iterations` sweeps. Answers that settle below
//      `threshold` are a trap of the dynamics: every estimate starts again
//      as in step 1. The answers returned are those of the sweep whose
//      binding overlapped s most.
//
// Keeping superpositions through the release, rather than projecting each
// estimate to one offset per segment, is what gives the capacity: the
// wrong combinations spread their weight thinly over many rows, while the
// right one concentrates on one. `noise` adds to every similarity a
// uniform draw of up to that many units (a stochastic search that escapes
// limit cycles). Weights are doubles, summed in a fixed order and compiled
// without fused multiply-adds; the random draws come from a PCG stream
// seeded by (seed, index of the product). The answer for a product depends
// only on its own bits, the codebooks, the options and its index, never on
// the number of threads or the other products, and is the same on every
// machine.
//
// Updating one factor at a time with the others' newest estimates (rather
// than all at once from the last sweep) lets a correct factor sharpen the
// next one within the same sweep.
//
// Errors, checked before any work (the first that applies):
//   InvalidArgument "no codebooks to factorize over?" for an empty list;
//   InvalidArgument "%d codebooks are more than %d?" above kMaxFactors;
//   FailedPrecondition "inconsistent model, %s vs. %s" for codebooks of
//     different models (the first codebook's model first);
//   FailedPrecondition "model mismatch (%s vs. %s)" for products of another
//     model than the codebooks (the products' model first);
//   InvalidArgument "codebook %d is empty?" for a codebook of no rows;
//   InvalidArgument "codebook %d has %lld rows, more than %d?" above
//     kMaxCodebookRows;
//   InvalidArgument "max_iterations %d is outside [1, %d]?";
//   InvalidArgument "threshold %d is outside [0, %d]?" (the segment count;
//     -1 is the default);
//   InvalidArgument "top %d is outside [1, %d]?" (kMaxTop);
//   InvalidArgument "noise %g is outside [0, %d]?" (also for NaN);
//   InvalidArgument "threads %d is not positive?" / "... more than %d?";
//   ResourceExhausted "factorizing needs %lld bytes of working memory, more
//     than max_bytes %lld?" when the working memory (the codebooks unpacked
//     and indexed, the estimates and the answers) passes max_bytes, and
//     ResourceExhausted when the memory cannot be had.
//
// Thread safety: Factorize only reads its operands (blocks are immutable) and
// may run on any number of threads at once.
#ifndef HV_LEARN_RESONATOR_H_
#define HV_LEARN_RESONATOR_H_

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "hv/batch/block.h"

namespace hv {

// Bounds on the arguments, so that the working memory and the work of one
// sweep stay within what the options say.
inline constexpr int kMaxFactors = 16;
inline constexpr int64_t kMaxCodebookRows = 65536;
inline constexpr int32_t kMaxIterations = 1000000;
inline constexpr int32_t kMaxTop = 1024;

struct FactorizeOptions {
  int32_t max_iterations = 100;
  // The overlap with the product at which settled answers are accepted
  // (step 4); -1 asks for DefaultThreshold(model).
  int32_t threshold = -1;
  // How many rows of highest overlap make each new estimate.
  int32_t top = 8;
  // Units of similarity of the uniform jitter added to every similarity.
  double noise = 0.0;
  uint64_t seed = 0;
  int threads = 1;
  // The most working memory the call may take.
  int64_t max_bytes = int64_t{1} << 30;
};

// A sixteenth of the segments: far beyond the one segment that unrelated
// vectors share on average.
int32_t DefaultThreshold(Model model);

struct FactorizeResult {
  int32_t factors = 0;
  int64_t count = 0;
  // Entry p * factors + f: the row of codebook f found for product p.
  std::vector<int64_t> indices;
  // The sweeps run for each product (1 to max_iterations).
  std::vector<int32_t> iterations;
  // The overlap of the bound answers with each product: the segment count
  // when they bind to it exactly.
  std::vector<int32_t> overlaps;
  // 1 when the answers bind to the product exactly or settled beyond chance
  // (step 4 above), else 0.
  std::vector<uint8_t> converged;
};

// Factorizes every row of `products` over `codebooks` (one per factor, in
// order).
base::StatusOr<FactorizeResult> Factorize(const Block& products,
                                          const std::vector<Block>& codebooks,
                                          const FactorizeOptions& options = {});

}  // namespace hv

#endif  // HV_LEARN_RESONATOR_H_
