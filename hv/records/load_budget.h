// What one load of a record may cost.
//
// A record is small next to what it describes: a member record of two bytes
// stands for a vector of up to 128 KiB, and a set of thousands of them is
// bundled from all of them. So before building anything, the loader walks
// the decoded record once (without recursion) and adds up what building it
// would allocate, how many member records its collections hold and how deep
// its composites nest. A record over any limit of the budget is refused with
// ResourceExhausted, naming the limit and how to raise it; nothing it
// describes has been built by then.
//
// The budget travels in the call context under the "load budget" key of
// package hv; a context without one loads with the defaults below. Contexts
// are immutable and may be shared by any number of threads.
#ifndef HV_RECORDS_LOAD_BUDGET_H_
#define HV_RECORDS_LOAD_BUDGET_H_

#include <cstdint>

#include "base/context.h"
#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "orvane/api/hv.pb.h"

namespace hv {

struct LoadBudget {
  // Bytes that building the record's objects may allocate, estimated from
  // the record before anything is built (an upper bound of what the load
  // allocates, not counting the record itself).
  int64_t max_bytes = int64_t{1} << 30;  // 1 GiB
  // Member records in all the record's collections together.
  int64_t max_members = int64_t{1} << 20;  // 1,048,576
  // Levels of composite nesting; no composite nests deeper than kMaxNesting,
  // which is therefore also the largest value a budget may hold.
  int32_t max_depth = kMaxNesting;
};

// The "load budget" key of package hv.
const base::ContextKey& LoadBudgetKey();

// Fails with InvalidArgument for a limit below 1, or a depth above
// kMaxNesting.
base::Status CheckBudget(const LoadBudget& budget);

// A context that is `parent` plus the budget; fails as CheckBudget.
base::StatusOr<base::ContextPtr> WithLoadBudget(base::ContextPtr parent, const LoadBudget& budget);

// The nearest budget of ctx, or the default budget. `ctx` may be null.
LoadBudget LoadBudgetOf(const base::ContextPtr& ctx);

// What loading a record costs, as the walk of CheckLoadCost finds it.
struct LoadCost {
  int64_t bytes = 0;
  int64_t members = 0;
  int32_t depth = 0;  // composite nesting, 0 for a vector made of none
};

// Walks `record` (a vector record, or a collection record when `set` is
// given instead) and refuses it with ResourceExhausted as soon as its cost
// passes a limit of `budget`: the walk never goes deeper than the depth
// allowed. `model` is the model the context gives the record (MODEL_UNKNOWN
// for none). Exactly one of record and set is non-null.
base::StatusOr<LoadCost> CheckLoadCost(const LoadBudget& budget, hv::Model model,
                                       const orvane::api::HyperBinaryProto* record,
                                       const orvane::api::HyperBinarySetProto* set);

}  // namespace hv

#endif  // HV_RECORDS_LOAD_BUDGET_H_
