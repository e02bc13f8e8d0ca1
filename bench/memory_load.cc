// A load generator for hv-memory-server: clients on threads of one process
// (gRPC's C++ client, so that the figures are the server's and the
// network's, not a Python client's), each with its own channel.
//
//   memory_load get ADDRESS TOKEN CLIENTS SECONDS DOMAIN NAMES
//     Get of one chunk by key (ITEM_MEMORY_KEY of DOMAIN and a random name
//     "0".."NAMES-1"), one call at a time per client; prints one line of
//     JSON: calls, errors, calls per second, p50, p99 and p999 in ms.
//   memory_load near ADDRESS TOKEN CLIENTS SECONDS DOMAIN NAMES K
//     As get, with a near search for the K chunks nearest to the sparkle of
//     DOMAIN and a random name (made on the server: WITH_SPARKLE).
//   memory_load set ADDRESS TOKEN STREAMS COUNT DOMAIN
//     COUNT TERMINAL chunks written through STREAMS streams at once (names
//     "0".."COUNT-1" split among them); prints calls, errors, chunks/s.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvane/api/calyxor.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<orvane::api::CalyxorService::Stub> Connect(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);  // one connection per client
  return orvane::api::CalyxorService::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

int Get(const std::string& address, const std::string& token, int clients, double seconds,
        const std::string& domain, int names, int near_k) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  auto stop = Clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = Connect(address);
      std::mt19937 rng(c);
      std::uniform_int_distribution<int> pick(0, names - 1);
      bool warm = false;
      for (int i = 0; Clock::now() < stop; ++i) {
        orvane::api::GetRequest request;
        if (near_k > 0) {
          auto* near = request.mutable_selector();
          near->set_hint(orvane::api::ChunkSelectorProto::NEAR_NEIGHBOR_SEARCH);
          auto* sparkle = near->mutable_near()->add_attractors();
          sparkle->set_hint(orvane::api::ChunkSelectorProto::WITH_SPARKLE);
          sparkle->mutable_with_sparkle()->mutable_domain()->set_name(domain);
          sparkle->mutable_with_sparkle()->mutable_pod()->set_word(std::to_string(pick(rng)));
          request.mutable_session()->set_limit(near_k);
        } else {
          auto* key = request.mutable_selector();
          key->set_hint(orvane::api::ChunkSelectorProto::ITEM_MEMORY_KEY);
          key->mutable_item_memory_key()->mutable_domain()->set_name(domain);
          key->mutable_item_memory_key()->mutable_pod()->set_word(std::to_string(pick(rng)));
        }
        orvane::api::GetResponse response;
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token);
        auto start = Clock::now();
        grpc::Status status = stub->Get(&context, request, &response);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!status.ok()) ++errors;
        if (i >= 100) warm = true;  // the first calls set up the connection
        if (warm) latencies[c].push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(q * all.size()))];
  };
  std::printf(
      "{\"calls\": %zu, \"errors\": %ld, \"per_second\": %.1f, \"p50_ms\": %.4f, \"p99_ms\": %.4f, "
      "\"p999_ms\": %.4f}\n",
      all.size(), errors.load(), all.size() / seconds, at(0.5), at(0.99), at(0.999));
  return 0;
}

int Set(const std::string& address, const std::string& token, int streams, long count,
        const std::string& domain) {
  std::atomic<long> errors{0}, done{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  long per = (count + streams - 1) / streams;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      auto stub = Connect(address);
      grpc::ClientContext context;
      context.AddMetadata("authorization", "Bearer " + token);
      auto stream = stub->Stream(&context);
      long lo = s * per, hi = std::min(count, (s + 1) * per);
      std::thread reader([&] {
        orvane::api::StreamResponse response;
        while (stream->Read(&response)) {
          if (response.set().status().code() != 0) ++errors;
          ++done;
        }
      });
      for (long i = lo; i < hi; ++i) {
        orvane::api::StreamRequest request;
        auto* producer = request.mutable_set()->mutable_producer();
        producer->set_hint(orvane::api::ChunkProducerProto::TERMINAL);
        producer->mutable_args()->mutable_domain()->set_name(domain);
        producer->mutable_args()->mutable_pod()->set_word(std::to_string(i));
        if (!stream->Write(request)) break;
      }
      stream->WritesDone();
      reader.join();
      if (!stream->Finish().ok()) ++errors;
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"chunks\": %ld, \"errors\": %ld, \"per_second\": %.1f}\n", done.load(),
              errors.load(), done.load() / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 7 && a[0] == "get")
    return Get(a[1], a[2], std::stoi(a[3]), std::stod(a[4]), a[5], std::stoi(a[6]), 0);
  if (a.size() == 8 && a[0] == "near")
    return Get(a[1], a[2], std::stoi(a[3]), std::stod(a[4]), a[5], std::stoi(a[6]),
               std::stoi(a[7]));
  if (a.size() == 6 && a[0] == "set")
    return Set(a[1], a[2], std::stoi(a[3]), std::stol(a[4]), a[5]);
  std::fprintf(stderr,
               "usage: memory_load get ADDRESS TOKEN CLIENTS SECONDS DOMAIN NAMES\n"
               "       memory_load near ADDRESS TOKEN CLIENTS SECONDS DOMAIN NAMES K\n"
               "       memory_load set ADDRESS TOKEN STREAMS COUNT DOMAIN\n");
  return 2;
}
