// Members that most blocks leave at their empty value, held out of line: one pointer each, no
// allocation while empty. A block record is built for every line read or written, so its size
// is memory touched per byte of text.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

// A vector that costs one pointer while empty. Reads as a `const std::vector<T>&`; the usual
// vector calls are forwarded.
template <class T>
class OutOfLineVector {
 public:
  using Vector = std::vector<T>;
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = typename Vector::iterator;
  using const_iterator = typename Vector::const_iterator;

  OutOfLineVector() = default;
  // Handing over to the move assignment below means an empty argument ends with no allocation.
  OutOfLineVector(Vector v) { *this = std::move(v); }
  OutOfLineVector(std::initializer_list<T> l) { *this = Vector(l); }
  // Tests o.empty() and not just the pointer: a source that was only reserved, say reserve(8), has
  // a vector without elements, and its copy gets none at all.
  OutOfLineVector(const OutOfLineVector& o) {
    if (!o.empty()) p_ = std::make_unique<Vector>(*o.p_);
  }
  // Moving the pointer leaves the source with none, so a moved-from vector reads as empty.
  OutOfLineVector(OutOfLineVector&&) noexcept = default;
  OutOfLineVector& operator=(const OutOfLineVector& o) {
    if (this != &o) *this = o.get();
    return *this;
  }
  OutOfLineVector& operator=(OutOfLineVector&&) noexcept = default;
  // An empty value frees the vector rather than emptying it. Otherwise an existing vector is
  // assigned in place, which lets it reuse its buffer.
  OutOfLineVector& operator=(const Vector& v) {
    if (v.empty())
      p_.reset();
    else if (p_)
      *p_ = v;
    else
      p_ = std::make_unique<Vector>(v);
    return *this;
  }
  OutOfLineVector& operator=(Vector&& v) {
    if (v.empty())
      p_.reset();
    else if (p_)
      *p_ = std::move(v);
    else
      p_ = std::make_unique<Vector>(std::move(v));
    return *this;
  }
  OutOfLineVector& operator=(std::initializer_list<T> l) { return *this = Vector(l); }

  // With no vector this refers to the shared kEmpty, so don't keep the reference across a change:
  // after a first push_back it would still show no elements.
  const Vector& get() const { return p_ ? *p_ : kEmpty; }
  operator const Vector&() const { return get(); }
  // The vector itself, made when there is none.
  Vector& mut() {
    // From here on the pointer can be set while there are no elements, which is why empty() tests
    // both. The reference lasts until the vector is dropped, as by clear(), take() or assigning an
    // empty value.
    if (!p_) p_ = std::make_unique<Vector>();
    return *p_;
  }
  // The contents, leaving this empty.
  Vector take() {
    Vector out;
    if (p_) out = std::move(*p_);
    p_.reset();
    return out;
  }

  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return !p_ || p_->empty(); }
  size_t capacity() const { return p_ ? p_->capacity() : 0; }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator cbegin() const { return get().begin(); }
  const_iterator cend() const { return get().end(); }
  // With no vector, begin() and end() are both value-initialised iterators, which compare equal,
  // so a loop runs zero times and nothing is allocated.
  iterator begin() { return p_ ? p_->begin() : iterator(); }
  iterator end() { return p_ ? p_->end() : iterator(); }
  // Like front(), back() and pop_back(), this follows the pointer without a test, so the element
  // must exist.
  const T& operator[](size_t i) const { return (*p_)[i]; }
  T& operator[](size_t i) { return (*p_)[i]; }
  const T& at(size_t i) const { return get().at(i); }
  // Going through mut() makes a missing vector first, so the bounds check still runs and throws
  // std::out_of_range instead of following a null pointer. The new empty vector stays.
  T& at(size_t i) { return mut().at(i); }
  const T& front() const { return p_->front(); }
  T& front() { return p_->front(); }
  const T& back() const { return p_->back(); }
  T& back() { return p_->back(); }
  const T* data() const { return p_ ? p_->data() : nullptr; }

  void push_back(const T& v) { mut().push_back(v); }
  void push_back(T&& v) { mut().push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return mut().emplace_back(std::forward<A>(a)...);
  }
  void pop_back() { p_->pop_back(); }
  void reserve(size_t n) {
    if (n > 0) mut().reserve(n);
  }
  // resize(0) leaves a missing vector missing, but an existing one only loses its elements and
  // keeps its capacity.
  void resize(size_t n) {
    if (n > 0 || p_) mut().resize(n);
  }
  void resize(size_t n, const T& v) {
    if (n > 0 || p_) mut().resize(n, v);
  }
  void assign(size_t n, const T& v) {
    if (n == 0)
      p_.reset();
    else
      mut().assign(n, v);
  }
  // The range is not tested for emptiness, so an empty one still leaves a vector allocated, unlike
  // assign(0, v).
  template <class It>
  void assign(It first, It last) {
    mut().assign(first, last);
  }
  // Unlike std::vector::clear this gives up the capacity too, so filling it again allocates anew.
  void clear() { p_.reset(); }
  // With no vector yet the only place there is is its start.
  template <class... A>
  iterator insert(const_iterator at, A&&... a) {
    // The caller's iterator is then value-initialised or points into kEmpty. Neither belongs to
    // the new vector, so it has to be replaced.
    if (!p_) at = mut().cbegin();
    return p_->insert(at, std::forward<A>(a)...);
  }
  // Both forms need an existing vector, even to erase an empty range.
  iterator erase(const_iterator at) { return p_->erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return p_->erase(first, last); }
  void swap(OutOfLineVector& o) noexcept { p_.swap(o.p_); }

  // Compares contents, so a missing vector equals an allocated one without elements.
  friend bool operator==(const OutOfLineVector& a, const OutOfLineVector& b) {
    return a.get() == b.get();
  }
  friend bool operator==(const OutOfLineVector& a, const Vector& b) { return a.get() == b; }

 private:
  static inline const Vector kEmpty{};
  std::unique_ptr<Vector> p_;
};

// A map that costs one pointer while empty. Reads as a `const Map&`; the usual map calls are
// forwarded. Lookups in an empty one answer from a shared empty map.
template <class Map>
class OutOfLineMap {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using size_type = size_t;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  OutOfLineMap() = default;
  OutOfLineMap(Map m) { *this = std::move(m); }
  OutOfLineMap(std::initializer_list<value_type> l) { *this = Map(l); }
  OutOfLineMap(const OutOfLineMap& o) {
    if (!o.empty()) p_ = std::make_unique<Map>(*o.p_);
  }
  OutOfLineMap(OutOfLineMap&&) noexcept = default;
  OutOfLineMap& operator=(const OutOfLineMap& o) {
    if (this != &o) *this = o.get();
    return *this;
  }
  OutOfLineMap& operator=(OutOfLineMap&&) noexcept = default;
  // Follows the vector's rule: assigning an empty map to one with three entries frees the map, and
  // anything else is assigned into the map already there.
  OutOfLineMap& operator=(const Map& m) {
    if (m.empty())
      p_.reset();
    else if (p_)
      *p_ = m;
    else
      p_ = std::make_unique<Map>(m);
    return *this;
  }
  OutOfLineMap& operator=(Map&& m) {
    if (m.empty())
      p_.reset();
    else if (p_)
      *p_ = std::move(m);
    else
      p_ = std::make_unique<Map>(std::move(m));
    return *this;
  }

  const Map& get() const { return p_ ? *p_ : none(); }
  operator const Map&() const { return get(); }
  // The calls below that can insert all come through here, which keeps entries out of the shared
  // map of none().
  Map& mut() {
    if (!p_) p_ = std::make_unique<Map>();
    return *p_;
  }
  Map take() {
    Map out;
    if (p_) out = std::move(*p_);
    p_.reset();
    return out;
  }

  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return !p_ || p_->empty(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator cbegin() const { return get().begin(); }
  const_iterator cend() const { return get().end(); }
  // Both ends come from the same shared map while there is none here, so they compare equal. An
  // end() taken then must not be compared with iterators taken after the first insertion, which
  // belong to another map.
  iterator begin() { return p_ ? p_->begin() : none().begin(); }
  iterator end() { return p_ ? p_->end() : none().end(); }
  template <class K>
  const_iterator find(const K& k) const {
    return get().find(k);
  }
  template <class K>
  iterator find(const K& k) {
    // A miss without a map gives the same iterator as end(), so the usual comparison with end()
    // works and nothing is allocated.
    return p_ ? p_->find(k) : none().end();
  }
  template <class K>
  bool contains(const K& k) const {
    return p_ && p_->contains(k);
  }
  template <class K>
  size_t count(const K& k) const {
    return p_ ? p_->count(k) : 0;
  }
  template <class K>
  const mapped_type& at(const K& k) const {
    return get().at(k);
  }
  template <class K>
  mapped_type& at(const K& k) {
    // A missing key throws std::out_of_range, but a missing map has been made by then and stays.
    return mut().at(k);
  }
  template <class K>
  mapped_type& operator[](K&& k) {
    // Adds a default value for an absent key, and so allocates even when the caller only meant to
    // read; find() and contains() do not.
    return mut()[std::forward<K>(k)];
  }
  template <class... A>
  auto emplace(A&&... a) {
    return mut().emplace(std::forward<A>(a)...);
  }
  template <class K, class V>
  auto insert_or_assign(K&& k, V&& v) {
    return mut().insert_or_assign(std::forward<K>(k), std::forward<V>(v));
  }
  // No hinted forms: a hint taken while empty would point into the shared empty map.
  auto insert(const value_type& v) { return mut().insert(v); }
  auto insert(value_type&& v) { return mut().insert(std::move(v)); }
  iterator erase(const_iterator at) { return p_->erase(at); }
  // Needed beside the const_iterator form: a plain iterator would otherwise match the key template
  // below exactly and be taken for a key.
  iterator erase(iterator at) { return p_->erase(at); }
  template <class K>
  size_t erase(const K& k) {
    // Erasing the last entry keeps the empty map allocated; clear() frees it.
    return p_ ? p_->erase(k) : 0;
  }
  void clear() { p_.reset(); }
  void swap(OutOfLineMap& o) noexcept { p_.swap(o.p_); }

  friend bool operator==(const OutOfLineMap& a, const OutOfLineMap& b) { return a.get() == b.get(); }
  friend bool operator==(const OutOfLineMap& a, const Map& b) { return a.get() == b; }

 private:
  // Shared by every empty one; nothing is ever put in it.
  static Map& none() {
    // Not const, because the non-const begin(), end() and find() must return plain iterators.
    static Map empty;
    return empty;
  }
  std::unique_ptr<Map> p_;
};

// A block colour: one pointer, none for "default" (the colour of nearly every block). Reads
// as a `const std::string&`.
class BlockColor {
 public:
  BlockColor() = default;
  BlockColor(std::string_view c) { set(c); }
  // A literal converts equally well to string_view and std::string, so without this overload it
  // would be ambiguous. The pointer must not be null.
  BlockColor(const char* c) { set(std::string_view(c)); }
  BlockColor(const std::string& c) { set(std::string_view(c)); }
  BlockColor(std::string&& c) { set(std::move(c)); }
  BlockColor(const BlockColor& o) {
    if (o.p_) p_ = std::make_unique<std::string>(*o.p_);
  }
  // The source loses its string and so reads as "default" afterwards.
  BlockColor(BlockColor&&) noexcept = default;
  BlockColor& operator=(const BlockColor& o) {
    if (this != &o) {
      if (o.p_)
        set(std::string_view(*o.p_));
      else
        p_.reset();
    }
    return *this;
  }
  BlockColor& operator=(BlockColor&&) noexcept = default;
  BlockColor& operator=(std::string_view c) { return set(c); }
  BlockColor& operator=(const char* c) { return set(std::string_view(c)); }
  BlockColor& operator=(const std::string& c) { return set(std::string_view(c)); }
  BlockColor& operator=(std::string&& c) { return set(std::move(c)); }

  static const std::string& default_name() {
    static const std::string name = "default";
    return name;
  }
  bool is_default() const { return !p_; }
  // The reference may be to the held string, so it is good only until the colour is next changed;
  // setting "default" frees that string.
  const std::string& str() const { return p_ ? *p_ : default_name(); }
  operator const std::string&() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  // No pointer means "default", which has seven characters, so only a held empty string counts as
  // empty.
  bool empty() const { return p_ && p_->empty(); }

  friend bool operator==(const BlockColor& a, const BlockColor& b) { return a.str() == b.str(); }
  // Compares with text in place. Turning the right-hand side into a BlockColor would allocate a
  // string for a colour such as "blue".
  template <class S>
    requires std::convertible_to<const S&, std::string_view> &&
             (!std::same_as<std::remove_cvref_t<S>, BlockColor>)
  friend bool operator==(const BlockColor& a, const S& b) {
    return std::string_view(a.str()) == std::string_view(b);
  }

 private:
  // Keeps the rule is_default() relies on: the text "default" is never held, only shown by a null
  // pointer. Setting "blue" allocates, "red" then reuses that string, and "default" frees it.
  BlockColor& set(std::string_view c) {
    if (c == "default")
      p_.reset();
    else if (p_)
      p_->assign(c);
    else
      p_ = std::make_unique<std::string>(c);
    return *this;
  }
  // Same rule as above, but a temporary's buffer can be taken over instead of copied.
  BlockColor& set(std::string&& c) {
    if (c == "default")
      p_.reset();
    else if (p_)
      *p_ = std::move(c);
    else
      p_ = std::make_unique<std::string>(std::move(c));
    return *this;
  }

  std::unique_ptr<std::string> p_;
};

}  // namespace vell
