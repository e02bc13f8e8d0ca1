// A list of values viewing shared storage, the list type of the library.
//
// A List is a view onto fixed-capacity element storage: the storage, the
// position of the list's first element in it, and the list's length. Its
// capacity is the number of elements from that position to the end of the
// storage. Several lists can view one storage:
//   - a sub-list views part of its source's storage, so writing an element
//     through either list is seen through the other;
//   - appending to a list below its capacity writes into the shared storage
//     just after the list's last element;
//   - appending to a full list moves it to new, larger storage holding a copy
//     of its elements; it then shares nothing with the lists that viewed the
//     old storage.
// Operations that keep a list they were given (a vector built from a byte
// list, a set built from a member list) keep such a view, not a copy.
//
// Thread safety: storage never moves once allocated, and element reads and
// writes are serialised by a lock of the storage, so sharing a storage across
// threads never corrupts it. A List value guards its own header (storage,
// start, length) with a lock as well, so that a list that one thread extends
// can be copied by another. Raw access through Data() bypasses the element
// lock and is meant for immutable use (packed vector buffers).
#ifndef HV_BASE_LIST_H_
#define HV_BASE_LIST_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

template <typename T>
class ListStorage {
 public:
  // Value-initialised elements (0, false, empty, absent).
  explicit ListStorage(size_t capacity)
      : capacity_(capacity), items_(std::make_unique<T[]>(capacity)) {}
  ListStorage(const ListStorage&) = delete;
  ListStorage& operator=(const ListStorage&) = delete;

  size_t capacity() const { return capacity_; }
  T Get(size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_[i];
  }
  void Set(size_t i, T value) {
    std::lock_guard<std::mutex> lock(mu_);
    items_[i] = std::move(value);
  }
  // Copies [first, first + n) into out.
  void CopyOut(size_t first, size_t n, T* out) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::copy(items_.get() + first, items_.get() + first + n, out);
  }
  T* data() { return items_.get(); }
  const T* data() const { return items_.get(); }

 private:
  mutable std::mutex mu_;
  const size_t capacity_;
  std::unique_ptr<T[]> items_;
};

template <typename T>
class List {
 public:
  // The empty list: no storage, length 0, capacity 0.
  List() = default;
  // A list of its own storage holding a copy of the values.
  explicit List(const std::vector<T>& values) {
    if (values.empty()) return;
    storage_ = std::make_shared<ListStorage<T>>(values.size());
    std::copy(values.begin(), values.end(), storage_->data());
    length_ = values.size();
  }
  // A list of its own storage of n value-initialised elements.
  static List OfSize(size_t n) {
    List list;
    if (n > 0) list.storage_ = std::make_shared<ListStorage<T>>(n);
    list.length_ = n;
    return list;
  }

  List(const List& other) { CopyHeader(other); }
  List& operator=(const List& other) {
    if (this != &other) {
      List copy(other);
      std::lock_guard<std::mutex> lock(mu_);
      storage_ = std::move(copy.storage_);
      start_ = copy.start_;
      length_ = copy.length_;
    }
    return *this;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return length_;
  }
  size_t capacity() const {
    std::lock_guard<std::mutex> lock(mu_);
    return storage_ ? storage_->capacity() - start_ : 0;
  }
  bool empty() const { return size() == 0; }

  // Element access; the caller checks i < size().
  T Get(size_t i) const {
    auto [storage, start, length] = Header();
    return storage->Get(start + i);
  }
  void Set(size_t i, T value) {
    auto [storage, start, length] = Header();
    storage->Set(start + i, std::move(value));
  }

  // Adds value after the last element (see the class comment).
  void Append(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t capacity = storage_ ? storage_->capacity() - start_ : 0;
    if (length_ < capacity) {
      storage_->Set(start_ + length_, std::move(value));
      ++length_;
      return;
    }
    size_t grown = std::max<size_t>(4, 2 * capacity);
    auto moved = std::make_shared<ListStorage<T>>(grown);
    if (length_ > 0) storage_->CopyOut(start_, length_, moved->data());
    moved->data()[length_] = std::move(value);
    storage_ = std::move(moved);
    start_ = 0;
    ++length_;
  }

  // The list viewing positions [st, ed) of this list's storage. The caller
  // checks st <= ed <= capacity().
  List Sub(size_t st, size_t ed) const {
    List sub;
    std::lock_guard<std::mutex> lock(mu_);
    sub.storage_ = storage_;
    sub.start_ = start_ + st;
    sub.length_ = ed - st;
    if (sub.storage_ == nullptr) sub.start_ = 0;
    return sub;
  }

  // A copy of the elements, in order.
  std::vector<T> ToVector() const {
    auto [storage, start, length] = Header();
    std::vector<T> out(length);
    if (length > 0) storage->CopyOut(start, length, out.data());
    return out;
  }

  // Shared ownership of the first element's address, keeping the storage
  // alive; null for a list without storage. Used to let a vector share the
  // bytes of the list it was made from.
  std::shared_ptr<const T> SharedData() const {
    auto [storage, start, length] = Header();
    if (storage == nullptr) return nullptr;
    return std::shared_ptr<const T>(storage, storage->data() + start);
  }

  // Shared ownership of element i in place (the storage stays alive).
  std::shared_ptr<T> ElementRef(size_t i) const {
    auto [storage, start, length] = Header();
    return std::shared_ptr<T>(storage, storage->data() + start + i);
  }

 private:
  struct HeaderCopy {
    std::shared_ptr<ListStorage<T>> storage;
    size_t start;
    size_t length;
  };
  HeaderCopy Header() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {storage_, start_, length_};
  }
  void CopyHeader(const List& other) {
    HeaderCopy h = other.Header();
    storage_ = std::move(h.storage);
    start_ = h.start;
    length_ = h.length;
  }

  mutable std::mutex mu_;
  std::shared_ptr<ListStorage<T>> storage_;
  size_t start_ = 0;
  size_t length_ = 0;
};

}  // namespace base

#endif  // HV_BASE_LIST_H_
