/*
 * Builds the naming values behind a vector's seed. Domain and Pod keep a number next to an
 * optional name, word or prewired symbol, and their factories derive that number from the text by
 * hashing it. AppendRepr and String render the text form, and ToProto writes the wire form.
 * CheckNameText is the NUL check the callers of ByName and ByWord run themselves.
 */
#include "hv/kinds/naming.h"

#include "base/label.h"
#include "hv/core/hash.h"
#include "hv/records/text_form.h"

namespace hv {

uint64_t HashFromPrewired(int32_t prewired) {
  // The label is read from the wire enumeration's descriptor, so the seed follows the label text
  // and not the enum number.
  return Fnv1Hash64(base::Label(orvane::api::Prewired_E_descriptor(), prewired).label);
}

base::Status CheckNameText(const char* what, const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return HV_FAILED_PRECONDITION("%s contains a NUL character?", what);
  }
  return base::OkStatus();
}

Domain Domain::ByName(const std::string& name) {
  // An empty name gives the default domain (id 0) instead of a hash of the empty string.
  if (name.empty()) return Domain();
  return Domain(Hash64FromString(name), name);
}

bool Domain::AppendRepr(std::string& out, ReprOptions opts) const {
  // A name takes precedence over the id. A nameless domain with id 0 writes nothing and reports
  // false.
  if (!name_.empty()) {
    out += kMarkDomainName;
    out += name_;
    return true;
  }
  if (id_ != 0) return AppendValue(out, opts, kMarkDomainId, id_);
  return false;
}

std::string Domain::String() const {
  std::string out;
  AppendRepr(out, 0);
  return out;
}

std::unique_ptr<orvane::api::Domain> Domain::ToProto() const {
  if (IsDefault()) return nullptr;
  auto record = std::make_unique<orvane::api::Domain>();
  if (!name_.empty()) {
    record->set_name(name_);
  } else {
    record->set_id(id_);
  }
  return record;
}

Pod Pod::ByWord(const std::string& word) {
  if (word.empty()) return Pod();
  return Pod(Hash64FromString(word), 0, word);
}

Pod Pod::ByPrewired(int32_t prewired) {
  // Prewired 0 keeps seed 0, so the pod stays default (IsDefault tests only the seed).
  return Pod(prewired != 0 ? HashFromPrewired(prewired) : 0, prewired, "");
}

void Pod::AppendRepr(std::string& out, ReprOptions opts) const {
  // The text form picks prewired first, then word, then seed. ToProto below picks word first, then
  // prewired.
  if (prewired_ != 0) {
    out += kMarkPrewired;
    out += base::Label(orvane::api::Prewired_E_descriptor(), prewired_).label;
  } else if (!word_.empty()) {
    out += kMarkWord;
    out += word_;
  } else if (seed_ != 0) {
    AppendValue(out, opts, kMarkSeed, seed_);
  } else {
    out += "IDENT";
  }
}

std::string Pod::String() const {
  std::string out;
  AppendRepr(out, 0);
  return out;
}

std::unique_ptr<orvane::api::Pod> Pod::ToProto() const {
  if (IsDefault()) return nullptr;
  auto record = std::make_unique<orvane::api::Pod>();
  if (!word_.empty()) {
    record->set_word(word_);
  } else if (prewired_ != 0) {
    record->set_prewired(static_cast<orvane::api::Prewired_E>(prewired_));
  } else {
    record->set_seed(seed_);
  }
  return record;
}

}  // namespace hv
