// A memo of pointers into the object that holds it. A copy or a move of the holder starts
// without one, and a move leaves the source without one too: either way the pointers would name
// the other object's parts.
#pragma once

namespace vell {

// `Memo` is a plain aggregate whose default value means "nothing remembered".
template <class Memo>
struct OwnerMemo : Memo {
  OwnerMemo() = default;
  OwnerMemo(const OwnerMemo&) noexcept : Memo{} {}
  OwnerMemo& operator=(const OwnerMemo&) noexcept {
    forget();
    return *this;
  }
  OwnerMemo(OwnerMemo&& other) noexcept : Memo{} { other.forget(); }
  OwnerMemo& operator=(OwnerMemo&& other) noexcept {
    forget();
    other.forget();
    return *this;
  }
  ~OwnerMemo() = default;

  void forget() noexcept { static_cast<Memo&>(*this) = Memo{}; }
};

}  // namespace vell
