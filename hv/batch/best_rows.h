// The order of a search's answer, and the bounded heap that keeps the best
// rows of one query: shared by the scan (hv/batch/block_ops.cc) and the
// index (hv/search/search_index.cc), which must answer alike.
#ifndef HV_BATCH_BEST_ROWS_H_
#define HV_BATCH_BEST_ROWS_H_

#include <algorithm>
#include <cstdint>

namespace hv {

// A candidate row of a query.
struct Hit {
  int32_t score;
  int64_t index;
};

// The order of the answer: higher score first, then lower index. It is
// total over distinct rows, which is what makes the answer independent of
// how the rows were split among threads or chunks.
inline bool Better(const Hit& x, const Hit& y) {
  return x.score > y.score || (x.score == y.score && x.index < y.index);
}

// Offers a hit to a heap of at most k hits whose top is the worst kept.
inline void Offer(Hit* heap, int64_t* size, int64_t k, const Hit& hit) {
  if (*size < k) {
    heap[(*size)++] = hit;
    std::push_heap(heap, heap + *size, Better);
  } else if (Better(hit, heap[0])) {
    std::pop_heap(heap, heap + k, Better);
    heap[k - 1] = hit;
    std::push_heap(heap, heap + k, Better);
  }
}

}  // namespace hv

#endif  // HV_BATCH_BEST_ROWS_H_
