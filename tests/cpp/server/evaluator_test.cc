// The evaluator over a real memory (SQLite in a temporary directory): the
// cases that need control of the clock, of when writes commit, or of the
// evaluator's limits exactly at their edges.
#include "server/memory/evaluator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hv/kinds/naming.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/records/reader.h"
#include "server/memory/chunk_memory.h"
#include "server/store/chunk_store.h"

namespace hv::server {
namespace {

using base::Code;
using orvane::api::ChunkProducerProto;
using orvane::api::ChunkSelectorProto;
using orvane::api::GetRequest;
using orvane::api::GetResponse;
using orvane::api::SetRequest;

// The one model used both for the memory opened in Open and for every sparkle built here, so the
// stable hashes the tests compare are computed the same way on both sides.
constexpr Model kModel = Model::k64K8Bit;
// A fixed clock passed to every PrepareSet and Get, so expiry can be placed exactly relative to
// it.
constexpr int64_t kNow = 1000;

// The sparkle the evaluator is expected to derive for a word in a domain; the result of WithWord
// is dereferenced as it stands, so each word and domain used must be accepted.
Sparkle Named(const std::string& word, const std::string& domain = "d") {
  return *Sparkle::WithWord(kModel, Domain::ByName(domain), word);
}

// Converts a vector into its wire record and swaps it into a fresh message, leaving the converted
// one empty.
orvane::api::HyperBinaryProto Record(const HyperBinary& vector) {
  auto record = vector.ToProto(base::Context::Background());
  EXPECT_TRUE(record.ok());
  orvane::api::HyperBinaryProto out;
  out.Swap(record->get());
  return out;
}

// Names a chunk by its key in domain "d". It is the selector that reads the memory: a key with no
// live chunk makes Get answer kNotFound.
ChunkSelectorProto Key(const std::string& word) {
  ChunkSelectorProto s;
  s.set_hint(ChunkSelectorProto::ITEM_MEMORY_KEY);
  s.mutable_item_memory_key()->mutable_domain()->set_name("d");
  s.mutable_item_memory_key()->mutable_pod()->set_word(word);
  return s;
}

// Names the sparkle of a word in domain "d". The before-read cases show it is answered without
// reading the memory.
ChunkSelectorProto WithSparkle(const std::string& word) {
  ChunkSelectorProto s;
  s.set_hint(ChunkSelectorProto::WITH_SPARKLE);
  s.mutable_with_sparkle()->mutable_domain()->set_name("d");
  s.mutable_with_sparkle()->mutable_pod()->set_word(word);
  return s;
}

ChunkSelectorProto Literal(const HyperBinary& code) {
  ChunkSelectorProto s;
  s.set_hint(ChunkSelectorProto::LITERAL);
  *s.mutable_literal()->mutable_chunk()->mutable_code() = Record(code);
  return s;
}

// Several selectors in one; each inner chunk counts toward kMostChunks.
ChunkSelectorProto Many(const std::vector<ChunkSelectorProto>& inner) {
  ChunkSelectorProto s;
  s.set_hint(ChunkSelectorProto::SELECTORS);
  for (const auto& i : inner) *s.add_selectors() = i;
  return s;
}

// A near-neighbour search. Clear() leaves the near field set but empty before the attractors go
// in, so an empty list still asks for a search.
ChunkSelectorProto Near(const std::vector<ChunkSelectorProto>& attractors) {
  ChunkSelectorProto s;
  s.set_hint(ChunkSelectorProto::NEAR_NEIGHBOR_SEARCH);
  s.mutable_near()->Clear();
  for (const auto& a : attractors) *s.mutable_near()->add_attractors() = a;
  return s;
}

// Start and limit default to 0. The nesting chain wraps selectors in Range(s) with those defaults,
// and such a chain still succeeds up to kMaxNesting.
ChunkSelectorProto Range(const ChunkSelectorProto& inner, int start = 0, int limit = 0) {
  ChunkSelectorProto s;
  s.set_hint(ChunkSelectorProto::RANGE);
  *s.mutable_range()->mutable_inner() = inner;
  s.mutable_range()->set_start(start);
  s.mutable_range()->set_limit(limit);
  return s;
}

// An empty domain leaves the args' domain unset. EmptyDomainIsTheMemorys uses this to have the
// evaluator supply its own domain.
ChunkProducerProto Producer(ChunkProducerProto::Hint hint, const std::string& word,
                            const std::string& domain = "d") {
  ChunkProducerProto p;
  p.set_hint(hint);
  if (!domain.empty()) p.mutable_args()->mutable_domain()->set_name(domain);
  p.mutable_args()->mutable_pod()->set_word(word);
  return p;
}

// Each test gets its own SQLite directory. Open can reopen the memory over the same directory with
// a different domain id.
class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(0); }
  // The evaluator is built over *memory_, so it is destroyed first. The directory is removed only
  // after both are gone; the error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    evaluator_.reset();
    memory_.reset();
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }

  // The same teardown order as TearDown applies. mkdtemp fills in the XXXXXX in place, so the
  // pattern must be a writable array. The directory is made only once, so a reopen keeps what
  // earlier Sets wrote.
  void Open(uint64_t domain_id) {
    evaluator_.reset();
    memory_.reset();
    if (dir_.empty()) {
      char pattern[] = "/tmp/hv_evaluator_test_XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir_ = pattern;
    }
    // Opens the store with the synchronous option off.
    auto store = OpenSqliteStore(dir_, SqliteOptions{false});
    ASSERT_TRUE(store.ok()) << store.status().message();
    auto memory = ChunkMemory::Open(std::move(store).value(), kModel);
    ASSERT_TRUE(memory.ok()) << memory.status().message();
    memory_ = std::move(memory).value();
    // The domain id passed here is the one that fills in any request that names no domain.
    evaluator_ = std::make_unique<Evaluator>(*memory_, domain_id);
  }

  // The two steps the server takes: PrepareSet builds a batch without touching the memory, and
  // Commit applies it. Commit returns a future, so .get() waits for the write and gives its
  // status. A refused PrepareSet is returned before anything is committed.
  base::Status Set(const ChunkProducerProto& producer, int64_t expiration = 0) {
    SetRequest request;
    *request.mutable_producer() = producer;
    request.mutable_session()->set_expiration(expiration);
    auto prepared = evaluator_->PrepareSet(request, kNow);
    if (!prepared.ok()) return prepared.status();
    return memory_->Commit(std::move(prepared->batch)).get();
  }

  // A start or limit below 0 leaves that session field unset. The tie test passes explicit cuts,
  // for example start 0 and limit k.
  GetResponse Get(const ChunkSelectorProto& selector, int64_t now = kNow, int start = -1,
                  int limit = -1) {
    GetRequest request;
    *request.mutable_selector() = selector;
    if (start >= 0) request.mutable_session()->set_start(start);
    if (limit >= 0) request.mutable_session()->set_limit(limit);
    GetResponse response;
    evaluator_->Get(request, now, &response);
    return response;
  }

  // The stable hashes of the ids read.
  static std::vector<uint64_t> Ids(const GetResponse& response) {
    std::vector<uint64_t> out;
    for (const auto& chunk : response.read()) out.push_back(chunk.id().stable_hash());
    return out;
  }

  std::string dir_;
  std::unique_ptr<ChunkMemory> memory_;
  std::unique_ptr<Evaluator> evaluator_;
};

// With expiration kNow + 10, the chunk is live at kNow + 9 and gone at exactly kNow + 10. A key
// lookup then fails with kNotFound, while a near search succeeds with no chunks.
TEST_F(EvaluatorTest, ExpiryAtTheSecond) {
  ASSERT_TRUE(Set(Producer(ChunkProducerProto::TERMINAL, "soon"), kNow + 10).ok());
  auto probe = Near({Literal(Named("soon"))});
  EXPECT_EQ(Get(Key("soon"), kNow + 9).status().code(), 0);
  EXPECT_EQ(Ids(Get(probe, kNow + 9)).front(), Named("soon").StableHash());
  EXPECT_EQ(Get(Key("soon"), kNow + 10).status().code(), static_cast<int>(Code::kNotFound));
  auto after = Get(probe, kNow + 10);
  EXPECT_EQ(after.status().code(), 0);
  EXPECT_TRUE(after.read().empty());
}

// PrepareSet already knows the id it will write, but the chunk cannot be read until the batch is
// committed.
TEST_F(EvaluatorTest, PreparedSetWritesNothingBeforeItsCommit) {
  SetRequest request;
  *request.mutable_producer() = Producer(ChunkProducerProto::TERMINAL, "later");
  auto prepared = evaluator_->PrepareSet(request, kNow);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->written.id().stable_hash(), Named("later").StableHash());
  EXPECT_EQ(Get(Key("later")).status().code(), static_cast<int>(Code::kNotFound));
  ASSERT_TRUE(memory_->Commit(std::move(prepared->batch)).get().ok());
  EXPECT_EQ(Get(Key("later")).status().code(), 0);
}

// The callback counts reads of the memory. Literals and sparkles, even inside a range, need none.
// A key needs one. Two keys plus a near search in one request still call it only once.
TEST_F(EvaluatorTest, BeforeReadIsCalledOnceAndOnlyWhenTheMemoryIsRead) {
  ASSERT_TRUE(Set(Producer(ChunkProducerProto::TERMINAL, "a")).ok());
  struct Case {
    const char* name;
    ChunkSelectorProto selector;
    int calls;
  } cases[] = {
      {"literal", Literal(Named("a")), 0},
      {"sparkle", WithSparkle("a"), 0},
      {"range of sparkles", Range(Many({WithSparkle("a"), WithSparkle("b")}), 1), 0},
      {"key", Key("a"), 1},
      {"keys and a near search", Many({Key("a"), Near({WithSparkle("a")}), Key("a")}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    GetRequest request;
    *request.mutable_selector() = c.selector;
    GetResponse response;
    evaluator_->Get(request, kNow, &response, [&] { ++calls; });
    EXPECT_EQ(response.status().code(), 0) << response.status().message();
    EXPECT_EQ(calls, c.calls);
  }
}

// Twenty sets are bundled from the same two members under the same seed, so all twenty share one
// code. The probe rebuilds that code with NewSet, so every set ties for nearest, and ties must
// come out in write order whether the cut is made by session paging or by a Range.
TEST_F(EvaluatorTest, NearTiesGoToTheChunkWrittenFirstAtEveryCut) {
  // Sets bundled under one seed from the same members have one code.
  ASSERT_TRUE(Set(Producer(ChunkProducerProto::TERMINAL, "m1")).ok());
  ASSERT_TRUE(Set(Producer(ChunkProducerProto::TERMINAL, "m2")).ok());
  std::vector<uint64_t> keys;
  for (int i = 0; i < 20; ++i) {
    ChunkProducerProto p = Producer(ChunkProducerProto::SET, "t" + std::to_string(i));
    *p.mutable_set()->mutable_members() = Many({Key("m1"), Key("m2")});
    p.mutable_args()->mutable_bundle_seed()->mutable_domain()->set_name("seeds");
    p.mutable_args()->mutable_bundle_seed()->mutable_pod()->set_word("one");
    ASSERT_TRUE(Set(p).ok());
    // The index into keys is the write order the ties must follow.
    keys.push_back(Named("t" + std::to_string(i)).StableHash());  // in the order of writes
  }
  auto code = NewSet(Domain::ByName("seeds"), Pod::ByWord("one"),
                     base::List<HyperBinaryPtr>({std::make_shared<Sparkle>(Named("m1")),
                                                 std::make_shared<Sparkle>(Named("m2"))}));
  ASSERT_TRUE(code.ok());
  auto probe = Near({Literal(**code)});
  for (int k = 1; k <= 20; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Ids(Get(probe, kNow, 0, k)), std::vector<uint64_t>(keys.begin(), keys.begin() + k));
    EXPECT_EQ(Ids(Get(Range(probe, 0, k))), std::vector<uint64_t>(keys.begin(), keys.begin() + k));
  }
  // Start 7 with limit 5 gives ties 7 through 11.
  EXPECT_EQ(Ids(Get(Range(probe, 7, 5))),
            std::vector<uint64_t>(keys.begin() + 7, keys.begin() + 12));
  // A page across the end of the ties: the members follow, less near.
  std::vector<uint64_t> tail = Ids(Get(probe, kNow, 17, 10));
  // Five chunks: the last three ties (17, 18 and 19), then the two members m1 and m2.
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(std::vector<uint64_t>(tail.begin(), tail.begin() + 3),
            std::vector<uint64_t>(keys.begin() + 17, keys.end()));
}

// chain(depth) is one WithSparkle inside depth − 1 Ranges, so it has exactly depth levels.
// kMaxNesting levels pass and one more is kResourceExhausted; producers nested through PRODUCERS
// obey the same bound.
TEST_F(EvaluatorTest, NestingEdges) {
  auto chain = [](int depth) {
    ChunkSelectorProto s = WithSparkle("a");
    for (int i = 1; i < depth; ++i) s = Range(s);
    return s;
  };
  EXPECT_EQ(Get(chain(kMaxNesting)).status().code(), 0);
  EXPECT_EQ(Get(chain(kMaxNesting + 1)).status().code(),
            static_cast<int>(Code::kResourceExhausted));
  auto producers = [](int depth) {
    ChunkProducerProto p = Producer(ChunkProducerProto::TERMINAL, "deep");
    for (int i = 1; i < depth; ++i) {
      ChunkProducerProto outer;
      outer.set_hint(ChunkProducerProto::PRODUCERS);
      *outer.mutable_producers()->mutable_primary() = p;
      p = outer;
    }
    return p;
  };
  EXPECT_TRUE(Set(producers(kMaxNesting)).ok());
  EXPECT_EQ(Set(producers(kMaxNesting + 1)).code(), Code::kResourceExhausted);
  // A producer's members start one level below it.
  ChunkProducerProto set = Producer(ChunkProducerProto::SET, "s");
  *set.mutable_set()->mutable_members() = chain(kMaxNesting - 1);
  // A set holding a chain of kMaxNesting − 1 levels reaches kMaxNesting in total, so it passes; a
  // chain of kMaxNesting goes one over.
  EXPECT_TRUE(Set(set).ok());
  *set.mutable_set()->mutable_members() = chain(kMaxNesting);
  EXPECT_EQ(Set(set).code(), Code::kResourceExhausted);
}

// Exactly kMostChunks sparkles succeed and are all returned; one more is refused.
TEST_F(EvaluatorTest, BreadthEdges) {
  std::vector<ChunkSelectorProto> many(kMostChunks, WithSparkle("a"));
  GetResponse response = Get(Many(many));
  EXPECT_EQ(response.status().code(), 0) << response.status().message();
  EXPECT_EQ(response.read_size(), kMostChunks);
  many.push_back(WithSparkle("a"));
  EXPECT_EQ(Get(Many(many)).status().code(), static_cast<int>(Code::kResourceExhausted));
  // Chunks are counted at every level: a range reads what it skips.
  many.pop_back();
  // The inner Many reads kMostChunks even though the Range passes on only the last of them, so
  // adding "b" goes over the limit.
  EXPECT_EQ(Get(Many({Range(Many(many), kMostChunks - 1), WithSparkle("b")})).status().code(),
            static_cast<int>(Code::kResourceExhausted));

  ASSERT_TRUE(Set(Producer(ChunkProducerProto::TERMINAL, "a")).ok());
  // Exactly kMostAttractors attractors are allowed; the next one is refused.
  std::vector<ChunkSelectorProto> attractors(kMostAttractors, Literal(Named("a")));
  EXPECT_EQ(Get(Near(attractors)).status().code(), 0);
  attractors.push_back(Literal(Named("a")));
  EXPECT_EQ(Get(Near(attractors)).status().code(), static_cast<int>(Code::kResourceExhausted));
}

// The primary writes x, and the LEARNER producer writes x again in the same request. The whole
// request is refused with kInvalidArgument, so y, which was valid, is not written either.
TEST_F(EvaluatorTest, OneRequestWritesAChunkOnce) {
  ChunkProducerProto p;
  p.set_hint(ChunkProducerProto::PRODUCERS);
  *p.mutable_producers()->mutable_primary() = Producer(ChunkProducerProto::TERMINAL, "x");
  *p.mutable_producers()->add_others() = Producer(ChunkProducerProto::TERMINAL, "y");
  *p.mutable_producers()->add_others() = Producer(ChunkProducerProto::LEARNER, "x");
  base::Status status = Set(p);
  EXPECT_EQ(status.code(), Code::kInvalidArgument);
  EXPECT_NE(status.message().find("twice"), std::string::npos) << status.message();
  EXPECT_EQ(Get(Key("y")).status().code(), static_cast<int>(Code::kNotFound));
  // Writing it again in another request replaces it.
  ASSERT_TRUE(Set(Producer(ChunkProducerProto::TERMINAL, "x")).ok());
  ASSERT_TRUE(Set(Producer(ChunkProducerProto::LEARNER, "x")).ok());
  // The later request's LEARNER chunk is the one read back under x.
  EXPECT_EQ(Get(Key("x")).read(0).code().hint(), orvane::api::HyperBinaryProto::LEARNER);
}

// Domain id 0 stands for the default Domain(); any other id, including the largest, goes through
// Domain::ByID. A producer and a selector that name no domain must both resolve to that domain.
TEST_F(EvaluatorTest, EmptyDomainIsTheMemorys) {
  for (uint64_t domain_id : {uint64_t{0}, uint64_t{42}, ~uint64_t{0}}) {
    SCOPED_TRACE(domain_id);
    Open(domain_id);
    Domain domain = domain_id == 0 ? Domain() : Domain::ByID(domain_id);
    uint64_t expected = Sparkle::WithWord(kModel, domain, "own")->StableHash();
    SetRequest request;
    *request.mutable_producer() = Producer(ChunkProducerProto::TERMINAL, "own", "");
    auto prepared = evaluator_->PrepareSet(request, kNow);
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->written.id().stable_hash(), expected);
    ChunkSelectorProto s;
    s.set_hint(ChunkSelectorProto::WITH_SPARKLE);
    s.mutable_with_sparkle()->mutable_pod()->set_word("own");
    EXPECT_EQ(Ids(Get(s)), std::vector<uint64_t>{expected});
  }
}

}  // namespace
}  // namespace hv::server
