// ScopeGuard: runs a callable when the scope ends, however it ends, unless
// dismissed. The callable must not throw; one that does ends the program,
// as a throwing destructor would.
#pragma once

#include <type_traits>
#include <utility>

namespace velkora {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }

  // The callable will not run.
  void dismiss() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace velkora
