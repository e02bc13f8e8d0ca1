// Packed offset storage.
//
// A vector stores one s-bit offset per segment (s = 8, 10, 12, 14 or 16, the
// model's sparsity offset). Offsets are packed four segments at a time: the
// group of segments 4g..4g+3 with offsets o0..o3 is the 4s-bit integer
//
//   V = o0 << 3s | o1 << 2s | o2 << s | o3
//
// stored big-endian in Stride = s/2 bytes starting at byte g * Stride. There
// are no padding bits, so reading a group's bits from the most significant
// bit of its first byte gives o0, o1, o2, o3 in turn. This layout is what the
// stable hash covers and what the wire record carries, so it is fixed byte
// for byte.
//
// A null buffer stands for the identity vector (every offset 0): the read
// operations accept it and answer zeros; the write operations need storage.
//
// Two ways in:
//  - Packing<S>: the operations of one offset width, resolved at compile
//    time. The hot loops (overlap, bind, power, random drawing) are
//    instantiated per model (see DispatchModel in hv/core/model.h) and use these:
//    no virtual call, no branch on the model, no allocation.
//  - BitOps: the same operations behind a virtual interface, one stateless
//    instance per width, selected per model by BitOpsFor(). For code where a
//    model is only known at run time and speed does not matter.
//
// The caller guarantees that segment indices lie inside the model and that
// buffers hold at least the model's packed length. No operation reads or
// writes a byte outside the groups it addresses, except that a group read
// may look at the bytes of the groups before it (never before the buffer's
// start); the last group of a buffer is safe to address.
#ifndef HV_CORE_BIT_OPS_H_
#define HV_CORE_BIT_OPS_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/status.h"
#include "hv/core/model.h"

namespace hv {

// Packed offsets of one vector, shared by reference by every copy of the
// vector and never written once shared: the first byte of a buffer of
// OffsetsTotalByte(model) bytes, keeping its storage alive. Null is the
// absent buffer (the identity).
using PackedBytes = std::shared_ptr<const uint8_t>;

// A new zero-filled buffer of `size` bytes, for the kernel that makes it to
// fill through `*data` before it shares the buffer.
PackedBytes NewPackedBytes(size_t size, uint8_t** data);

// A new buffer of `size` bytes whose contents are unspecified, for a kernel
// that writes every byte of it through `*data` before it shares the buffer.
PackedBytes NewPackedBytesForOverwrite(size_t size, uint8_t** data);

// Whether the `size` bytes at `data` are all zero (true for size 0). Stops
// at the first 64 bytes that hold a one, so a vector answers at once.
bool AllZero(const uint8_t* data, size_t size);

// The message of a group operation called with a segment index that does not
// start a group.
inline constexpr char kSegNotMultipleOf4[] = "seg NOT multiple of 4?";

namespace bits_internal {

inline uint16_t Load16BE(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}
inline uint32_t Load32BE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
inline uint64_t Load64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}
inline void Store16BE(uint8_t* p, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}
inline void Store32BE(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}
inline void Store64BE(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace bits_internal

// Writes the four 16-bit fields of each of n draws, most significant first,
// to dials[0 .. 4n): the dials of a draw's group of four segments. The
// fields are put in reverse order within each word with whole-word shifts
// (which compilers keep in vector lanes) and then stored as they lie in
// memory, low address first.
inline void SplitDials(const uint64_t* draws, size_t n, uint16_t* dials) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are laid out low first");
  for (size_t j = 0; j < n; ++j) {
    uint64_t x = draws[j];
    x = (x << 32) | (x >> 32);
    x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
    std::memcpy(dials + 4 * j, &x, 8);
  }
}

// The packing of offset width S (bits per offset).
template <int S>
struct Packing {
  static_assert(S == 8 || S == 10 || S == 12 || S == 14 || S == 16,
                "offset widths are 8, 10, 12, 14 or 16 bits");

  static constexpr int kBits = S;
  // Bytes per group of four offsets.
  static constexpr int kStride = S / 2;
  static constexpr uint32_t kMask = (uint32_t{1} << S) - 1;

  // Reads the group that starts at segment seg (a multiple of 4) into
  // out[0..3]. A null buffer reads as zeros.
  static void Get(const uint8_t* buf, int32_t seg, uint32_t out[4]) {
    assert(seg % 4 == 0);
    if (buf == nullptr) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    const uint64_t v = LoadGroup(buf, Group(seg));
    out[0] = static_cast<uint32_t>(v >> (3 * S)) & kMask;
    out[1] = static_cast<uint32_t>(v >> (2 * S)) & kMask;
    out[2] = static_cast<uint32_t>(v >> S) & kMask;
    out[3] = static_cast<uint32_t>(v) & kMask;
  }

  // Overwrites the whole group that starts at segment seg (a multiple of 4).
  // Each offset is reduced to its low S bits, so offsets of 2^S or more wrap;
  // binding and powers rely on this.
  static void Set(uint8_t* buf, int32_t seg, uint32_t o0, uint32_t o1, uint32_t o2, uint32_t o3) {
    assert(seg % 4 == 0);
    const uint64_t v = (uint64_t{o0 & kMask} << (3 * S)) | (uint64_t{o1 & kMask} << (2 * S)) |
                       (uint64_t{o2 & kMask} << S) | uint64_t{o3 & kMask};
    StoreGroup(buf + GroupStart(Group(seg)), v);
  }

  // Reads the offset of one segment; 0 for a null buffer.
  static uint32_t GetOne(const uint8_t* buf, int32_t seg) {
    if (buf == nullptr) return 0;
    const uint8_t* group = buf + GroupStart(Group(seg));
    switch (seg & 3) {
      case 0: return Slot<0>::Get(group);
      case 1: return Slot<1>::Get(group);
      case 2: return Slot<2>::Get(group);
      default: return Slot<3>::Get(group);
    }
  }

  // Writes the low S bits of offset into one segment, keeping the bits of
  // the neighbouring segments that share its bytes.
  static void SetOne(uint8_t* buf, int32_t seg, uint32_t offset) {
    uint8_t* group = buf + GroupStart(Group(seg));
    offset &= kMask;
    switch (seg & 3) {
      case 0: Slot<0>::Set(group, offset); break;
      case 1: Slot<1>::Set(group, offset); break;
      case 2: Slot<2>::Set(group, offset); break;
      default: Slot<3>::Set(group, offset); break;
    }
  }

  // Reads the offset of segment seg + K, where seg starts a group; 0 for a
  // null buffer. GetOne with the position in the group known at compile
  // time, for loops that step through groups.
  template <int K>
  static uint32_t GetInGroup(const uint8_t* buf, int32_t seg) {
    static_assert(K >= 0 && K < 4, "a group has four segments");
    assert(seg % 4 == 0);
    if (buf == nullptr) return 0;
    return Slot<K>::Get(buf + GroupStart(Group(seg)));
  }

  // For the widths whose offsets fill whole bytes (8 and 16 bits), segment
  // i's offset is lane i of the buffer: its i-th byte, or its i-th
  // big-endian 16-bit word. Kernels work lane by lane there, in loops the
  // compiler turns into vector instructions; the other widths go group by
  // group.
  static constexpr bool kWholeLanes = S == 8 || S == 16;
  // The offset in lane i (kWholeLanes only); buf must not be null.
  static uint32_t GetLane(const uint8_t* buf, size_t i) {
    static_assert(kWholeLanes, "only for 8- and 16-bit offsets");
    if constexpr (S == 8) {
      return buf[i];
    } else {
      return bits_internal::Load16BE(buf + 2 * i);
    }
  }
  // Writes the low S bits of offset into lane i (kWholeLanes only).
  static void SetLane(uint8_t* buf, size_t i, uint32_t offset) {
    static_assert(kWholeLanes, "only for 8- and 16-bit offsets");
    if constexpr (S == 8) {
      buf[i] = static_cast<uint8_t>(offset);
    } else {
      bits_internal::Store16BE(buf + 2 * i, static_cast<uint16_t>(offset));
    }
  }

  // The low 4S bits of a 64-bit word: one whole group.
  static constexpr uint64_t kGroupMask = S == 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * S)) - 1;

  // The offset-wise sum modulo 2^S of two groups given as packed values
  // (bits above the low 4S are ignored; those of the result are 0). Each
  // offset's top bit is added apart from the rest, so that no carry crosses
  // into the next offset.
  static uint64_t AddGroups(uint64_t x, uint64_t y) {
    constexpr uint64_t kTopBits = (uint64_t{1} << (S - 1)) | (uint64_t{1} << (2 * S - 1)) |
                                  (uint64_t{1} << (3 * S - 1)) | (uint64_t{1} << (4 * S - 1));
    x &= kGroupMask;
    y &= kGroupMask;
    return ((x & ~kTopBits) + (y & ~kTopBits)) ^ ((x ^ y) & kTopBits);
  }

  // Writes group `group` from the low 4S bits of v, as Set does from four
  // offsets.
  static void SetGroup(uint8_t* buf, size_t group, uint64_t v) {
    StoreGroup(buf + GroupStart(group), v);
  }

  // The packed value of group `group` (segments 4*group to 4*group+3) in
  // its low 4S bits; the bits above them are unspecified. buf must not be
  // null. For loops that compare whole groups at once.
  static uint64_t LoadGroup(const uint8_t* buf, size_t group) {
    using namespace bits_internal;
    const uint8_t* p = buf + GroupStart(group);
    if constexpr (kStride == 8) {
      return Load64BE(p);
    } else if constexpr (kStride == 4) {
      return Load32BE(p);
    } else {
      // One 8-byte load that ends with the group's last byte. The bytes in
      // front of the group belong to the previous group; they land above
      // the group's 4S bits, where Get's field masks drop them. The first
      // group has nothing in front of it (and may be all the buffer there
      // is), so it is read piecewise.
      if (group != 0) return Load64BE(p + kStride - 8);
      uint64_t v = Load32BE(p);
      if constexpr (kStride == 5) {
        v = (v << 8) | p[4];
      } else if constexpr (kStride == 6) {
        v = (v << 16) | Load16BE(p + 4);
      } else {
        v = (v << 24) | (uint64_t{Load16BE(p + 4)} << 8) | p[6];
      }
      return v;
    }
  }

 private:
  static size_t Group(int32_t seg) { return static_cast<uint32_t>(seg) >> 2; }
  static size_t GroupStart(size_t group) { return group * kStride; }

  // Writes exactly the group's kStride bytes. Wider stores covering a
  // neighbour would have to read it back first and would stall on the store
  // just made to the previous group.
  static void StoreGroup(uint8_t* p, uint64_t v) {
    using namespace bits_internal;
    if constexpr (kStride == 8) {
      Store64BE(p, v);
    } else if constexpr (kStride == 4) {
      Store32BE(p, static_cast<uint32_t>(v));
    } else if constexpr (kStride == 5) {
      Store32BE(p, static_cast<uint32_t>(v >> 8));
      p[4] = static_cast<uint8_t>(v);
    } else if constexpr (kStride == 6) {
      Store32BE(p, static_cast<uint32_t>(v >> 16));
      Store16BE(p + 4, static_cast<uint16_t>(v));
    } else {
      Store32BE(p, static_cast<uint32_t>(v >> 24));
      Store16BE(p + 4, static_cast<uint16_t>(v >> 8));
      p[6] = static_cast<uint8_t>(v);
    }
  }

  // Position P (0..3) of a group: its S bits start P*S bits into the group
  // and span one to three bytes.
  template <int P>
  struct Slot {
    static constexpr int kFirstBit = P * S;
    static constexpr int kFirstByte = kFirstBit / 8;
    static constexpr int kBytes = (kFirstBit + S - 1) / 8 - kFirstByte + 1;
    // Shift of the offset inside the big-endian window of kBytes bytes.
    static constexpr int kShift = 8 * kBytes - kFirstBit % 8 - S;
    static constexpr uint32_t kWindowMask = kMask << kShift;

    static uint32_t Get(const uint8_t* group) {
      const uint8_t* p = group + kFirstByte;
      uint32_t w = 0;
      for (int k = 0; k < kBytes; ++k) w = (w << 8) | p[k];
      return (w >> kShift) & kMask;
    }

    static void Set(uint8_t* group, uint32_t offset) {
      uint8_t* p = group + kFirstByte;
      const uint32_t bits = offset << kShift;
      for (int k = 0; k < kBytes; ++k) {
        const int down = 8 * (kBytes - 1 - k);
        const uint8_t mine = static_cast<uint8_t>(kWindowMask >> down);
        const uint8_t value = static_cast<uint8_t>(bits >> down);
        if (mine == 0xFF) {
          p[k] = value;  // the byte lies wholly inside this segment
        } else {
          p[k] = static_cast<uint8_t>((p[k] & ~mine) | value);
        }
      }
    }
  };
};

// The packing of a model.
template <Model M>
using PackingOf = Packing<ModelTraits<M>::kSparsityOffset>;

// The packing operations behind a virtual interface. Implementations carry
// no data; the five instances live for the whole process and are reached
// through BitOpsFor().
//
// The group operations check that seg starts a group and otherwise fail with
// FailedPrecondition "seg NOT multiple of 4?", leaving the buffer and out
// untouched. Such a call is a programming error inside the library; it is
// reported as a Status rather than by aborting so that it can never take the
// host process down. (The Packing<S> templates do not check, beyond a debug
// assertion: their callers step through groups by construction.)
class BitOps {
 public:
  virtual base::Status RawBatchGet(const uint8_t* buf, int32_t seg, uint32_t out[4]) const = 0;
  virtual base::Status RawBatchSet(uint8_t* buf, int32_t seg, uint32_t o0, uint32_t o1, uint32_t o2,
                                   uint32_t o3) const = 0;
  virtual uint32_t RawGetOffset(const uint8_t* buf, int32_t seg) const = 0;
  virtual void RawSetOffset(uint8_t* buf, int32_t seg, uint32_t offset) const = 0;
  // Bytes per group of four offsets.
  virtual uint32_t Stride() const = 0;

 protected:
  constexpr BitOps() = default;
  // Never deleted through the interface: the instances are static.
  ~BitOps() = default;
};

template <int S>
class BitOpsOf final : public BitOps {
 public:
  constexpr BitOpsOf() = default;

  base::Status RawBatchGet(const uint8_t* buf, int32_t seg, uint32_t out[4]) const override {
    if ((seg & 3) != 0) return HV_FAILED_PRECONDITION("%s", kSegNotMultipleOf4);
    Packing<S>::Get(buf, seg, out);
    return base::OkStatus();
  }
  base::Status RawBatchSet(uint8_t* buf, int32_t seg, uint32_t o0, uint32_t o1, uint32_t o2,
                           uint32_t o3) const override {
    if ((seg & 3) != 0) return HV_FAILED_PRECONDITION("%s", kSegNotMultipleOf4);
    Packing<S>::Set(buf, seg, o0, o1, o2, o3);
    return base::OkStatus();
  }
  uint32_t RawGetOffset(const uint8_t* buf, int32_t seg) const override {
    return Packing<S>::GetOne(buf, seg);
  }
  void RawSetOffset(uint8_t* buf, int32_t seg, uint32_t offset) const override {
    Packing<S>::SetOne(buf, seg, offset);
  }
  uint32_t Stride() const override { return Packing<S>::kStride; }
};

using BitOps8Bit = BitOpsOf<8>;
using BitOps10Bit = BitOpsOf<10>;
using BitOps12Bit = BitOpsOf<12>;
using BitOps14Bit = BitOpsOf<14>;
using BitOps16Bit = BitOpsOf<16>;

// Every offset of a packed buffer of model m, in segment order, into
// out[0 .. Cardinality(m) - 1]; a null buffer (the identity) gives zeros.
// m must be a known model.
void UnpackOffsets(Model m, const uint8_t* packed, uint16_t* out);

// Packs Cardinality(m) offsets into out[0 .. OffsetsTotalByte(m) - 1].
// Fails with InvalidArgument "offset %u of segment %d is outside [0, %u)?"
// for the first offset that does not fit a segment, writing nothing then.
base::Status PackOffsets(Model m, const uint32_t* offsets, uint8_t* out);

// The packing of a model (MODEL_64K_8BIT -> BitOps8Bit, ...,
// MODEL_4G_16BIT -> BitOps16Bit); nullptr for any other value. The table is
// a constant, usable from any thread at any time, including during load.
const BitOps* BitOpsFor(Model m);

}  // namespace hv

#endif  // HV_CORE_BIT_OPS_H_
