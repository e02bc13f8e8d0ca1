// Naming records: Domain, Pod and Exp.
//
// A Domain (namespace) and a Pod (a word, prewired symbol or bare seed in
// it) together give the 128-bit seed of a named vector: the domain's id is
// the high half and the pod's seed the low half. Names and words are kept
// beside the numbers only for the text and wire forms; vectors depend on the
// numbers alone. Exp holds the exponent of a named vector.
//
// All three are small immutable values.
#ifndef HV_KINDS_NAMING_H_
#define HV_KINDS_NAMING_H_

#include <cstdint>
#include <memory>
#include <string>

#include "hv/core/hyper_binary.h"
#include "hv/core/pcg.h"

namespace hv {

// The seed of a prewired symbol: 64-bit FNV-1 of its label in the wire
// enumeration Prewired.E (the empty label, and so the FNV offset basis, for
// a number without a label).
uint64_t HashFromPrewired(int32_t prewired);

class Domain {
 public:
  // The default domain: id 0, no name.
  Domain() = default;
  // (XXH64 of the name, name); the default domain for an empty name.
  static Domain ByName(const std::string& name);
  static Domain ByID(uint64_t id) { return Domain(id, ""); }

  uint64_t ID() const { return id_; }
  const std::string& Name() const { return name_; }
  bool IsDefault() const { return id_ == 0 && name_.empty(); }
  // The domain's text: "🔗name", the id as a value with mark "🌐", or
  // nothing. Answers whether it wrote.
  bool AppendRepr(std::string& out, ReprOptions opts) const;
  std::string String() const;
  // Only the name, or only the id; null for the default domain.
  std::unique_ptr<orvane::api::Domain> ToProto() const;

 private:
  Domain(uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  uint64_t id_ = 0;
  std::string name_;
};

class Pod {
 public:
  // The default pod: seed 0, no prewired symbol, no word.
  Pod() = default;
  // (XXH64 of the word, word); the default pod for an empty word.
  static Pod ByWord(const std::string& word);
  // (HashFromPrewired, prewired), or seed 0 for prewired 0.
  static Pod ByPrewired(int32_t prewired);
  static Pod BySeed(uint64_t seed) { return Pod(seed, 0, ""); }

  uint64_t Seed() const { return seed_; }
  int32_t Prewired() const { return prewired_; }
  const std::string& Word() const { return word_; }
  bool IsDefault() const { return seed_ == 0; }
  // "🍀label", "🌱word", the seed as a value with mark "🫛", or "IDENT".
  void AppendRepr(std::string& out, ReprOptions opts) const;
  std::string String() const;
  // Only the word, or only the prewired symbol, or only the seed; null for
  // the default pod.
  std::unique_ptr<orvane::api::Pod> ToProto() const;

 private:
  Pod(uint64_t seed, int32_t prewired, std::string word)
      : seed_(seed), prewired_(prewired), word_(std::move(word)) {}
  uint64_t seed_ = 0;
  int32_t prewired_ = 0;
  std::string word_;
};

class Exp {
 public:
  Exp() = default;
  explicit Exp(int32_t exp) : exp_(exp) {}
  int32_t Exponent() const { return exp_; }
  std::string String() const { return ""; }

 private:
  int32_t exp_ = 0;
};

// Names, words and keys never contain a NUL character: the text forms, the
// module and the package treat text as ending at the first NUL, so such a
// name would show as another and could not be asked for. The module and the
// package refuse them on the way in, Sparkle::WithWord and NewOctopus refuse
// them, and the loader refuses records holding them. ByName and ByWord
// cannot fail; their callers check. This is that check: FailedPrecondition
// "<what> contains a NUL character?" for text with a NUL, OK otherwise.
base::Status CheckNameText(const char* what, const std::string& text);

// The seed (domain id, pod seed) of a named vector.
inline Seed128 SeedOf(const Domain& d, const Pod& p) { return Seed128(d.ID(), p.Seed()); }

}  // namespace hv

#endif  // HV_KINDS_NAMING_H_
